// Generated form of the load-data settings dialog.
#include "forms.h"

namespace {

// Each of the three loader rows pairs a module combo box and a function combo box around a "."
// label, so a row reads as module.function. The dialog has a fixed size policy and no size grip.
// The two connect lines close it through the OK and Cancel buttons.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"(
LoaderSettingsForm QDialog param=dialog resize=356,152 sizePolicy=Fixed,Fixed,0,0 sizeGripEnabled=false modal=true windowTitle="Load Data Settings"
  verticalLayout QVBoxLayout spacing=0 contentsMargins=0,0,0,0
    groupBox QGroupBox title=""
      verticalLayout_2 QVBoxLayout spacing=5 contentsMargins=7,7,7,7
        horizontalLayout QHBoxLayout stretches=1:1
          label QLabel text="Loader Path"
          lineEdit_path QLineEdit
          pushButton_select_file QPushButton text="select file"
          pushButton_select_folder QPushButton text="select folder"
        horizontalLayout_2 QHBoxLayout stretches=1:1,3:1
          label_2 QLabel minimumSize=90,0 maximumSize=90,16777215 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="OCT Loader:"
          comboBox_oct_module QComboBox styleSheet=""
          label_5 QLabel text="."
          comboBox_oct_func QComboBox styleSheet=""
        horizontalLayout_3 QHBoxLayout stretches=1:1,3:1
          label_3 QLabel minimumSize=90,0 maximumSize=90,16777215 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="OCTA Loader:"
          comboBox_octa_module QComboBox styleSheet=""
          label_6 QLabel text="."
          comboBox_octa_func QComboBox styleSheet=""
        horizontalLayout_4 QHBoxLayout stretches=1:1,3:1
          label_4 QLabel minimumSize=90,0 maximumSize=90,16777215 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="Seg Loader:"
          comboBox_seg_module QComboBox styleSheet=""
          label_7 QLabel text="."
          comboBox_seg_func QComboBox styleSheet=""
        verticalSpacer QSpacerItem size=20,3 policy=Minimum,Expanding
        buttonBox QDialogButtonBox orientation=Qt.Orientation.Horizontal standardButtons=QDialogButtonBox.StandardButton.Cancel|QDialogButtonBox.StandardButton.Ok
connect buttonBox.accepted accept
connect buttonBox.rejected reject
)"};

}  // namespace

TVX_MODULE_INIT(LoaderSettingsForm, m) {
    // Registering the table at module load makes the form available to the code that imports
    // LoaderSettingsForm.
    tvx::forms::define_form(kForm);
}
