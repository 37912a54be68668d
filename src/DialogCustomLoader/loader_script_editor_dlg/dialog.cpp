// Loader code editor dialog.
#include "glue.h"

TVX_MODULE_INIT(loader_script_editor_dlg, m) {}
