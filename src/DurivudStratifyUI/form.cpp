// Generated form of the workspace window.
#include "forms.h"

namespace {

// Each widget name in this table is looked up by the window code through `ui`, so renaming one, or
// changing a selector's item text, breaks that code. The comboBox_permute items are split on
// commas into the axis order given to np.transpose: "1,2,0" becomes [1, 2, 0], and "0,1,2" leaves
// the volumes unpermuted. On comboBox_flip, "Left-Right" flips axis 2, "Up-Down" flips axis 1, and
// any other text flips nothing. On comboBox_flatten, "None" skips flattening.
const tvx::forms::Table kForm{__FILE__, __LINE__, R"(
DurivudStratify QMainWindow resize=1138,854 windowTitle="Retivue"
  centralwidget QWidget
    horizontalLayout_15 QHBoxLayout spacing=1 contentsMargins=1,1,1,2
      widget_side_panel QWidget minimumSize=253,0 maximumSize=253,16777215 styleSheet="b"
        verticalLayout_3 QVBoxLayout spacing=5 contentsMargins=1,1,1,1
          groupBox_4 QGroupBox minimumSize=0,150 maximumSize=16777215,150 font=10 title=""
            horizontalLayout_16 QHBoxLayout spacing=0 contentsMargins=0,0,0,0
              tabWidget_dataSource QTabWidget font=10 styleSheet=""
                tab QWidget tabText="Workspace"
                  verticalLayout_10 QVBoxLayout spacing=3 contentsMargins=0,0,0,0
                    horizontalLayout_17 QHBoxLayout spacing=2
                      label_5 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCT:"
                      comboBox_OCT QComboBox items="-" minimumSize=0,21 maximumSize=16777215,16777215
                      pushButton_refreshDatalist QPushButton maximumSize=21,21 icon="view-refresh" text=""
                    horizontalLayout_18 QHBoxLayout spacing=2
                      label_6 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCTA:"
                      comboBox_OCTA QComboBox items="-" minimumSize=0,21 maximumSize=16777215,16777215
                    horizontalLayout_19 QHBoxLayout spacing=2
                      label_7 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="Segment:"
                      comboBox_Seg QComboBox items="-" minimumSize=0,21 maximumSize=16777215,16777215
                tab_2 QWidget tabText="File"
                  verticalLayout_4 QVBoxLayout spacing=3 contentsMargins=0,0,0,0
                    horizontalLayout_23 QHBoxLayout spacing=2
                      label_8 QLabel minimumSize=75,0 maximumSize=75,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCT: "
                      lineEdit_OCTFilename QLineEdit minimumSize=0,21 font=10
                      pushButton_openOCT QPushButton minimumSize=0,21 styleSheet="border:none" icon="folder-open" toolTip="Load OCT Data" text=""
                    horizontalLayout_27 QHBoxLayout spacing=2
                      checkBox_OCTA QCheckBox minimumSize=15,0 maximumSize=15,16777215 layoutDirection=Qt.LayoutDirection.LeftToRight autoFillBackground=false checked=true toolTip="Uncheck will not load OCTA data" text=""
                      label_10 QLabel minimumSize=58,0 maximumSize=60,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCTA: "
                      lineEdit_OCTAFilename QLineEdit minimumSize=0,21 font=10
                      pushButton_openOCTA QPushButton minimumSize=0,21 styleSheet="border:none" icon="folder-open" toolTip="Load OCTA Data" text=""
                    horizontalLayout_28 QHBoxLayout spacing=2
                      label_9 QLabel minimumSize=75,0 maximumSize=75,16777215 font=10 styleSheet="border:none" lineWidth=0 text="Segment: "
                      lineEdit_SegFilename QLineEdit minimumSize=21,0 font=10
                      pushButton_openSeg QPushButton minimumSize=0,21 styleSheet="border:none" icon="folder-open" toolTip="Load Segmentatio Data" text=""
                    horizontalLayout QHBoxLayout stretches=1:1
                      pushButton_load_settings QPushButton text="setting..."
                      pushButton_loadData QPushButton acceptDrops=true text="Load Data"
                tab_3 QWidget tabText="Save to WS"
                  verticalLayout_8 QVBoxLayout spacing=3 contentsMargins=0,0,0,0
                    horizontalLayout_34 QHBoxLayout spacing=1
                      label_11 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCT:"
                      lineEdit_transfer_oct_name QLineEdit minimumSize=0,24 text="oct_data"
                      pushButton_transfer_oct QPushButton maximumSize=48,24 iconSize=22,22 text=">>"
                    horizontalLayout_35 QHBoxLayout spacing=1
                      label_12 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="OCTA:"
                      lineEdit_transfer_octa_name QLineEdit minimumSize=0,24 text="octa_data"
                      pushButton_transfer_octa QPushButton maximumSize=48,24 text=">>"
                    horizontalLayout_37 QHBoxLayout spacing=1
                      label_13 QLabel minimumSize=57,0 maximumSize=57,16777215 font=10 styleSheet="border:none" lineWidth=0 text="Segment:"
                      lineEdit_transfer_seg_name QLineEdit minimumSize=0,24 text="seg_data"
                      pushButton_transfer_seg QPushButton maximumSize=48,24 text=">>"
          groupBox_frame QGroupBox title=""
            verticalLayout_2 QVBoxLayout spacing=3 contentsMargins=0,0,0,0
              horizontalLayout_24 QHBoxLayout spacing=5
                label QLabel font=10 styleSheet="border:none" lineWidth=0 text="Frame:"
                spinBox_frameIdx QSpinBox sizePolicy=Expanding,Fixed minimumSize=110,0 maximumSize=16777215,16777215 minimum=1 maximum=1 stretch=1
                label_2 QLabel font=10 styleSheet="border:none" text="/"
                lineEdit_totalFrame QLineEdit minimumSize=0,0 font=10 text="1"
              pushButton_update_resolution QPushButton text="Upate data resolution"
          groupBox_5 QGroupBox minimumSize=0,40 maximumSize=16777215,40 title=""
            verticalLayout_12 QVBoxLayout spacing=3 contentsMargins=0,15,0,0
              horizontalLayout_50 QHBoxLayout spacing=3
                label_27 QLabel maximumSize=60,16777215 text="Flatten"
                comboBox_flatten QComboBox items="None","Fitting","RPE-BM"
              horizontalLayout_29 QHBoxLayout spacing=3
                label_26 QLabel maximumSize=60,16777215 text="Permute"
                comboBox_permute QComboBox items="0,1,2","0,2,1","1,0,2","1,2,0","2,0,1","2,1,0" enabled=true minimumSize=0,0 maximumSize=16777215,21
              horizontalLayout_30 QHBoxLayout spacing=3
                label_25 QLabel maximumSize=60,16777215 text="Flip Axis"
                comboBox_flip QComboBox items="None","Left-Right","Up-Down" enabled=true minimumSize=0,0 maximumSize=16777215,21
              horizontalLayout_51 QHBoxLayout spacing=2
                label_28 QLabel maximumSize=30,16777215 text="ROI:"
                spinBox_roi_top QSpinBox minimumSize=0,0 maximumSize=16777215,24
                label_29 QLabel maximumSize=3,16777215 text=":"
                spinBox_roi_bot QSpinBox minimumSize=0,0 maximumSize=16777215,24
                pushButton_auto_roi QPushButton minimumSize=0,0 maximumSize=50,21 text="Auto"
          scrollArea QScrollArea styleSheet="QScrollBar {width:2px;}" horizontalScrollBarPolicy=Qt.ScrollBarPolicy.ScrollBarAsNeeded widgetResizable=true
            scrollAreaWidgetContents QWidget geometry=0,0,249,568
              verticalLayout QVBoxLayout spacing=0 contentsMargins=0,0,0,0
                stackedWidget QStackedWidget sizePolicy=Preferred,MinimumExpanding,0,0 minimumSize=0,0 maximumSize=248,16777215
  statusbar QStatusBar
finally tabWidget_dataSource currentIndex=1
finally stackedWidget currentIndex=-1
)"};

}  // namespace

// The module's initialisation defines this single form from kForm. The window code depends on
// several values set up here. onTabChanged shows groupBox_4, groupBox_frame and groupBox_5, and
// selects the stackedWidget page by the index of "Stratify" among the tab initializers.
// spinBox_frameIdx starts with a maximum of 1 until a transform sets it to the volume's frame
// count. The two ROI spin boxes are limited to rows - 1 for the top and rows for the bottom once a
// volume is shown.
TVX_MODULE_INIT(DurivudStratifyUI, m) {
    tvx::forms::define_form(kForm);
}
