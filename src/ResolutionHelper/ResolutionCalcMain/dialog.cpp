// Scan-resolution calculator dialog.
#include "glue.h"

TVX_MODULE_INIT(ResolutionCalcMain, m) {
    tvx::define_unbuilt_class("CalculateResolution", tvx::import_from("PySide6.QtWidgets", "QDialog"));
}
