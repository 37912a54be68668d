// Generated form of the editor's view headers.
#include "glue.h"

TVX_MODULE_INIT(StratifyUI, m) {
    tvx::define_unbuilt_class("Ui_Stratify", py::none());
}
