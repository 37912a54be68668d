// Generated form of the workspace window.
#include "glue.h"

TVX_MODULE_INIT(DurivudStratifyUI, m) {
    tvx::define_unbuilt_class("Ui_DurivudStratify", py::none());
}
