// The segmentation editor widget.
#include "glue.h"

TVX_MODULE_INIT(Stratify, m) {
    tvx::define_unbuilt_class("Stratify", tvx::import_from("PySide6.QtWidgets", "QWidget"));
}
