// Group data import dialog.
#include "glue.h"

TVX_MODULE_INIT(GroupImportMain, m) {
    tvx::define_unbuilt_class("LoadGroupDataClass", tvx::import_from("PySide6.QtWidgets", "QDialog"));
}
