// Generated form of the load-data settings dialog.
#include "glue.h"

TVX_MODULE_INIT(LoaderSettingsForm, m) {
    tvx::define_unbuilt_class("Ui_LoaderSettingsForm", py::none());
}
