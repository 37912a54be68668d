#include "glue.h"

TVX_MODULE_INIT(model_rejoin, m) {}
