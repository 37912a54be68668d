// Generated form of the scan-resolution calculator.
#include "glue.h"

TVX_MODULE_INIT(ResolutionCalcDlg, m) {
    tvx::define_unbuilt_class("Ui_ResolutionCalcDlg", py::none());
}
