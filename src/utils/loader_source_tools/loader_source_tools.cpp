#include "glue.h"

TVX_MODULE_INIT(loader_source_tools, m) {}
