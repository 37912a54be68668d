// Generated form of the scan-resolution calculator.
#include "forms.h"

namespace {

// Layout table of the scan-resolution dialog, where indentation gives nesting and each row names
// an object, its Qt class and its properties. The dialog code looks up the inputs lineEdit,
// lineEdit_2 and lineEdit_6 and the read-only outputs lineEdit_5 and lineEdit_8 by name, so
// renaming any of them breaks it. That code also removes the accepted-to-accept connection below,
// so OK closes the dialog only after its inputs are checked.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"ui(
ResolutionCalcDlg QDialog resize=400,299 windowTitle="Scan Resolution"
  verticalLayout QVBoxLayout contentsMargins=6,6,6,6
    label_9 QLabel text="Please confirm the following is correct:"
    horizontalLayout QHBoxLayout
      label QLabel text="<html><head/><body><p><span style=\" color:#ff0000;\">* </span>Scan size in mm:</p></body></html>"
      lineEdit QLineEdit text="1"
      label_2 QLabel text=","
      lineEdit_2 QLineEdit text="1"
      label_3 QLabel text="(width, height)"
    horizontalLayout_5 QHBoxLayout
      label_8 QLabel text="<html><head/><body><p><span style=\" color:#ff0000;\">*</span> Axel resolution:</p></body></html>"
      lineEdit_6 QLineEdit readOnly=false text="1"
      label_10 QLabel text="mm/pixel"
      pushButton_help QPushButton icon="help" text=""
    line QFrame frameShape=QFrame.Shape.HLine frameShadow=QFrame.Shadow.Sunken
    label_14 QLabel text="Calculated lateral resolution:"
    horizontalLayout_3 QHBoxLayout
      label_7 QLabel text="<html><head/><body><p>Lateral resolution (width):</p></body></html>"
      lineEdit_5 QLineEdit readOnly=true text="1"
      label_11 QLabel text=" mm/pixel"
    horizontalLayout_6 QHBoxLayout
      label_12 QLabel text="<html><head/><body><p>Lateral resolution (height):</p></body></html>"
      lineEdit_8 QLineEdit readOnly=true text="1"
      label_13 QLabel text=" mm/pixel"
    buttonBox QDialogButtonBox orientation=Qt.Orientation.Horizontal standardButtons=QDialogButtonBox.StandardButton.Cancel|QDialogButtonBox.StandardButton.Ok
connect buttonBox.accepted accept
connect buttonBox.rejected reject
)ui"};

}  // namespace

// Initialises the ResolutionCalcDlg module, from which the calculator dialog imports
// Ui_ResolutionCalcDlg.
TVX_MODULE_INIT(ResolutionCalcDlg, m) {
    // Hands the table to define_form once, when the module initialises.
    tvx::forms::define_form(kForm);
}
