// Custom loader settings dialog.
#include "glue.h"

TVX_MODULE_INIT(retina_loader_settings, m) {}
