#include "glue.h"

TVX_MODULE_INIT(loader_script_dirs, m) {}
