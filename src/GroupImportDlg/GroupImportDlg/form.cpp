// Generated form of the group data import dialog.
#include "glue.h"

TVX_MODULE_INIT(GroupImportDlg, m) {
    tvx::define_unbuilt_class("Ui_GroupImportDlg", py::none());
}
