// Generated form of the editor's view headers.
#include "forms.h"

namespace {

// The editor inserts its colour bars between each low and high box and its
// views at fixed positions of the columns, so child order is fixed.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"ui(
Stratify QWidget resize=974,574 windowTitle="Form"
  horizontalLayout QHBoxLayout spacing=2 contentsMargins=0,0,0,0 stretches=0:5,1:3
    horizontalLayout_3 QHBoxLayout spacing=3 stretches=0:1,1:1
      verticalLayout QVBoxLayout spacing=1
        horizontalLayout_33 QHBoxLayout spacing=2 contentsMargins=1,-1,1,0
          pushButton_hide_right QPushButton minimumSize=22,22 maximumSize=22,22 text=""
          pushButton_layoutdirection QPushButton minimumSize=22,22 maximumSize=22,22 text=""
          doubleSpinBox_bframeA_cmbar_low QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 maximum=0.99 singleStep=0.01
          doubleSpinBox_bframeA_cmbar_high QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 minimum=0.01 maximum=1.0 singleStep=0.01 value=1.0
          pushButton_bframeA_curves QPushButton minimumSize=22,22 maximumSize=22,22 text=""
      verticalLayout_2 QVBoxLayout spacing=1
        horizontalLayout_36 QHBoxLayout spacing=2 contentsMargins=1,-1,1,-1
          pushButton_bframe_type QPushButton minimumSize=22,22 maximumSize=22,22 text=""
          doubleSpinBox_bframeB_cmbar_low QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 maximum=0.99 singleStep=0.01
          doubleSpinBox_bframeB_cmbar_high QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 minimum=0.01 maximum=1.0 singleStep=0.01 value=1.0
          pushButton_hide_left QPushButton minimumSize=22,22 maximumSize=22,22 text=""
    verticalLayout_3 QVBoxLayout spacing=2
      horizontalLayout_31 QHBoxLayout spacing=0
        comboBox_enfaceA_Slab QComboBox minimumSize=90,21 maximumSize=130,16777215 font=10
        pushButton_enface_mode QPushButton minimumSize=56,21 maximumSize=72,16777215 text="Layer"
        doubleSpinBox_enfaceA_cmbar_low QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 maximum=0.99 singleStep=0.01
        doubleSpinBox_enfaceA_cmbar_high QDoubleSpinBox minimumSize=0,21 maximumSize=80,16777215 decimals=2 minimum=0.01 maximum=1.0 singleStep=0.01 value=1.0
        pushButton_transp QPushButton maximumSize=24,24 styleSheet="border:none" iconSize=22,22 text=""
      horizontalLayout_32 QHBoxLayout spacing=0
        label_10 QLabel text="3D Viewer"
        horizontalSpacer_3 QSpacerItem size=40,20 policy=Expanding,Minimum
        checkBox_all_curves_3d QCheckBox checked=false text="All Curves"
        comboBox_3d_mode QComboBox minimumSize=90,21 maximumSize=120,16777215 font=10
        pushButton_reset QPushButton maximumSize=24,24 styleSheet="border:none" iconSize=22,22 text=""
)ui"};

}  // namespace

// Defines Ui_Stratify from kForm at import. The doubleSpinBox_<view>_cmbar_low/high names for
// bframeA, bframeB and enfaceA match the names build_rest_of_ui composes. Low boxes span 0 to
// 0.99, and high boxes span 0.01 to 1.0 starting at 1.0, both in steps of 0.01. The top-level
// stretches=0:5,1:3 splits the width 5:3 between the B-frame columns and the en-face/3-D column.
TVX_MODULE_INIT(StratifyUI, m) {
    // comboBox_3d_mode is created with no items; build_rest_of_ui adds the light presets.
    // Malformed rows raise at import with this file's line.
    tvx::forms::define_form(kForm);
}
