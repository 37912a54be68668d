// Generated form of the editor's side control panel.
#include "forms.h"

namespace {

// The editor inserts a colour button at index 1 of every boundary row and
// reads the rows by name, so row order and widget order are fixed.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"ui(
LayerSegSideControlPanel QWidget resize=228,610 windowTitle="Form"
  verticalLayout QVBoxLayout spacing=0 contentsMargins=0,0,0,0
    groupBox_3 QGroupBox minimumSize=0,0 maximumSize=16777215,16777215 font=10 styleSheet="" title=""
      verticalLayout_7 QVBoxLayout spacing=3 contentsMargins=0,0,0,0
        pushButton_ai_seg QPushButton minimumSize=0,0 maximumSize=16777215,24 text="Run AI Segmentation"
        checkBox_sparse QCheckBox toolTip="<html><head/><body><p>Enable sparse mode to perform segmentation. This mode is suitable for sparse sanning OCT data. </p></body></html>" text="Sparse data mode"
        horizontalLayout_46 QHBoxLayout
          label_30 QLabel maximumSize=16777215,16777215 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="Device:"
          comboBox_gpu QComboBox minimumSize=140,0 maximumSize=120,16777215
        horizontalLayout_26 QHBoxLayout spacing=3
          label_4 QLabel font=9 styleSheet="border:none" lineWidth=0 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="Corrector:"
          comboBox_corrector QComboBox items="None","Liner","Livewire","Anchors" minimumSize=140,0 maximumSize=120,24 font=9
        horizontalLayout_25 QHBoxLayout
          label_3 QLabel maximumSize=16777215,16777215 font=9 alignment=Qt.AlignmentFlag.AlignRight|Qt.AlignmentFlag.AlignTrailing|Qt.AlignmentFlag.AlignVCenter text="Interpolation Step:"
          spinBox_Interp_step QSpinBox minimumSize=0,0 minimum=2 value=10 prefix=""
        pushButton_Switch_Interp QPushButton minimumSize=0,0 maximumSize=16777215,24 iconSize=55,24 text="Interpolation"
        pushButton_Restart_Interp QPushButton minimumSize=0,0 maximumSize=16777215,24 text="Restart Interplation"
        checkBox_keep_fluid QCheckBox checked=false text="Keep Fluid volume"
        pushButton_save_to_file QPushButton minimumSize=0,0 maximumSize=16777215,24 text="Save"
    groupBox QGroupBox minimumSize=0,0 maximumSize=16777215,350 font=10 styleSheet="" title="Layer boundaries"
      horizontalLayout_22 QHBoxLayout spacing=3 contentsMargins=0,0,0,0
        verticalLayout_5 QVBoxLayout spacing=0 contentsMargins=-1,-1,-1,0
          horizontalLayout_40 QHBoxLayout spacing=1 stretches=1:1
            checkBox_pvd QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 text="0. PVD"
            comboBox_pvd_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_2 QHBoxLayout spacing=1 stretches=1:1
            checkBox_ilm QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="1. ILM"
            comboBox_ilm_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_4 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_nflgcl QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="2. NFL/GCL"
            comboBox_nflgcl_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_5 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_gclipl QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 text="3. GCL/IPL"
            comboBox_gclipl_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_6 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_iplinl QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="4. IPL/INL"
            comboBox_iplinl_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_7 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_inlopl QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="5. INL/OPL"
            comboBox_inlopl_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_8 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_oplonl QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="6. OPL/ONL"
            comboBox_oplonl_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_9 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_elm QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 text="7. ELM"
            comboBox_elm_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_10 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_ez QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="8. EZ"
            comboBox_ez_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_11 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_eziz QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="9. EZ/IZ"
            comboBox_eziz_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_12 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_izrpe QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 text="10. IZ/RPE"
            comboBox_izrpe_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_13 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_rpebm QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="11. RPE/BM"
            comboBox_rpebm_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_14 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_sathal QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 text="12. SAT/HAL"
            comboBox_sathal_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          horizontalLayout_21 QHBoxLayout spacing=1 stretches=0:2,1:1
            checkBox_choroid QCheckBox minimumSize=115,0 maximumSize=115,16777215 font=10 checked=true text="13. CHOROID"
            comboBox_choroid_line QComboBox items="--","-" minimumSize=24,0 maximumSize=45,16777215 font=10
          checkBox_all QCheckBox font=10 text="Select All"
          verticalSpacer QSpacerItem size=20,0 policy=Minimum,Expanding
    verticalSpacer_2 QSpacerItem size=20,40 policy=Minimum,Expanding
)ui"};

}  // namespace

// Defines Ui_LayerSegSideControlPanel from kForm when the module is imported. Its setupUi takes a
// parameter named after the root, since the table gives no param= key. Each row's widget is stored
// on the Ui object under its name. The checkBox_<name> and comboBox_<name>_line pairs follow the
// pattern build_rest_of_ui looks up per boundary. Each boundary row is a box layout holding a
// check box and a combo box. checked=true gives a boundary's default visibility, and every combo
// box gets the two line styles "--" and "-".
TVX_MODULE_INIT(StratifySidePanelUI, m) {
    // The table is parsed here, so a malformed row raises at import with this file and its source
    // line. Any QtWidgets class the rows name but PySide6 lacks raises ImportError. Combo items
    // and all texts are filled by retranslateUi, which setupUi calls before its connections.
    tvx::forms::define_form(kForm);
}
