"""Generated forms: widget trees, properties and texts compared with tables."""
import importlib
import os
import traceback

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest
from PySide6.QtCore import QCoreApplication, Qt, Slot
from PySide6.QtGui import QColor, QIcon, QPixmap
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QFrame, QMainWindow, QSizePolicy, QWidget

from forms_testing import Recorder, check_module_shape, check_props, check_tree, connections, snapshot
from forms_testing import get as _get, policy as _policy, size as _size

PKG = "tarvex_ext_durivud_stratify"
MAX = 16777215
P = QSizePolicy.Policy
RIGHT_VCENTER = Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter
OK_CANCEL = QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel

# ------------------------------------------------------------------ trees --
# Indentation is containment, children in the order they are added.

WORKSPACE_TREE = """
centralwidget QWidget
  horizontalLayout_15 QHBoxLayout
    widget_side_panel QWidget
      verticalLayout_3 QVBoxLayout
        groupBox_4 QGroupBox
          horizontalLayout_16 QHBoxLayout
            tabWidget_dataSource QTabWidget
              tab QWidget
                verticalLayout_10 QVBoxLayout
                  horizontalLayout_17 QHBoxLayout
                    label_5 QLabel
                    comboBox_OCT QComboBox
                    pushButton_refreshDatalist QPushButton
                  horizontalLayout_18 QHBoxLayout
                    label_6 QLabel
                    comboBox_OCTA QComboBox
                  horizontalLayout_19 QHBoxLayout
                    label_7 QLabel
                    comboBox_Seg QComboBox
              tab_2 QWidget
                verticalLayout_4 QVBoxLayout
                  horizontalLayout_23 QHBoxLayout
                    label_8 QLabel
                    lineEdit_OCTFilename QLineEdit
                    pushButton_openOCT QPushButton
                  horizontalLayout_27 QHBoxLayout
                    checkBox_OCTA QCheckBox
                    label_10 QLabel
                    lineEdit_OCTAFilename QLineEdit
                    pushButton_openOCTA QPushButton
                  horizontalLayout_28 QHBoxLayout
                    label_9 QLabel
                    lineEdit_SegFilename QLineEdit
                    pushButton_openSeg QPushButton
                  horizontalLayout QHBoxLayout
                    pushButton_load_settings QPushButton
                    pushButton_loadData QPushButton
              tab_3 QWidget
                verticalLayout_8 QVBoxLayout
                  horizontalLayout_34 QHBoxLayout
                    label_11 QLabel
                    lineEdit_transfer_oct_name QLineEdit
                    pushButton_transfer_oct QPushButton
                  horizontalLayout_35 QHBoxLayout
                    label_12 QLabel
                    lineEdit_transfer_octa_name QLineEdit
                    pushButton_transfer_octa QPushButton
                  horizontalLayout_37 QHBoxLayout
                    label_13 QLabel
                    lineEdit_transfer_seg_name QLineEdit
                    pushButton_transfer_seg QPushButton
        groupBox_frame QGroupBox
          verticalLayout_2 QVBoxLayout
            horizontalLayout_24 QHBoxLayout
              label QLabel
              spinBox_frameIdx QSpinBox
              label_2 QLabel
              lineEdit_totalFrame QLineEdit
            pushButton_update_resolution QPushButton
        groupBox_5 QGroupBox
          verticalLayout_12 QVBoxLayout
            horizontalLayout_50 QHBoxLayout
              label_27 QLabel
              comboBox_flatten QComboBox
            horizontalLayout_29 QHBoxLayout
              label_26 QLabel
              comboBox_permute QComboBox
            horizontalLayout_30 QHBoxLayout
              label_25 QLabel
              comboBox_flip QComboBox
            horizontalLayout_51 QHBoxLayout
              label_28 QLabel
              spinBox_roi_top QSpinBox
              label_29 QLabel
              spinBox_roi_bot QSpinBox
              pushButton_auto_roi QPushButton
        scrollArea QScrollArea
          scrollAreaWidgetContents QWidget
            verticalLayout QVBoxLayout
              stackedWidget QStackedWidget
statusbar QStatusBar
"""

LOADER_TREE = """
verticalLayout QVBoxLayout
  groupBox QGroupBox
    verticalLayout_2 QVBoxLayout
      horizontalLayout QHBoxLayout
        label QLabel
        lineEdit_path QLineEdit
        pushButton_select_file QPushButton
        pushButton_select_folder QPushButton
      horizontalLayout_2 QHBoxLayout
        label_2 QLabel
        comboBox_oct_module QComboBox
        label_5 QLabel
        comboBox_oct_func QComboBox
      horizontalLayout_3 QHBoxLayout
        label_3 QLabel
        comboBox_octa_module QComboBox
        label_6 QLabel
        comboBox_octa_func QComboBox
      horizontalLayout_4 QHBoxLayout
        label_4 QLabel
        comboBox_seg_module QComboBox
        label_7 QLabel
        comboBox_seg_func QComboBox
      verticalSpacer QSpacerItem
      buttonBox QDialogButtonBox
"""

RESOLUTION_TREE = """
verticalLayout QVBoxLayout
  label_9 QLabel
  horizontalLayout QHBoxLayout
    label QLabel
    lineEdit QLineEdit
    label_2 QLabel
    lineEdit_2 QLineEdit
    label_3 QLabel
  horizontalLayout_5 QHBoxLayout
    label_8 QLabel
    lineEdit_6 QLineEdit
    label_10 QLabel
    pushButton_help QPushButton
  line QFrame
  label_14 QLabel
  horizontalLayout_3 QHBoxLayout
    label_7 QLabel
    lineEdit_5 QLineEdit
    label_11 QLabel
  horizontalLayout_6 QHBoxLayout
    label_12 QLabel
    lineEdit_8 QLineEdit
    label_13 QLabel
  buttonBox QDialogButtonBox
"""

GROUP_TREE = """
verticalLayout_4 QVBoxLayout
  horizontalLayout QHBoxLayout
    label QLabel
    lineEdit_filename QLineEdit
    pushButton_browser QPushButton
  horizontalLayout_5 QHBoxLayout
    verticalLayout QVBoxLayout
      horizontalLayout_2 QHBoxLayout
        label_2 QLabel
        lineEdit_oct_field QLineEdit
      listView_source_oct QListView
    verticalLayout_2 QVBoxLayout
      horizontalLayout_3 QHBoxLayout
        label_3 QLabel
        lineEdit_octa_field QLineEdit
      listView_source_octa QListView
    verticalLayout_3 QVBoxLayout
      horizontalLayout_4 QHBoxLayout
        label_4 QLabel
        lineEdit_seg_field QLineEdit
      listView_source_seg QListView
  buttonBox QDialogButtonBox
"""

# ------------------------------------------------------------- properties --
# name -> {check: expected}; checks are read by GETTERS (or obj.<check>()).

LABEL57 = {"min": (57, 0), "max": (57, MAX), "font": 10, "styleSheet": "border:none", "lineWidth": 0}
LABEL75 = {"min": (75, 0), "max": (75, MAX), "font": 10, "styleSheet": "border:none", "lineWidth": 0}
WS_COMBO = {"min": (0, 21), "max": (MAX, MAX), "items": ["-"], "currentIndex": 0}
PATH_FIELD = {"min": (0, 21), "font": 10, "text": ""}
OPEN_BUTTON = {"min": (0, 21), "styleSheet": "border:none", "text": ""}
ROW_LABEL = {"min": (90, 0), "max": (90, MAX), "alignment": RIGHT_VCENTER}
LOADER_COMBO = {"styleSheet": "", "items": []}

WORKSPACE_PROPS = {
    "horizontalLayout_15": {"spacing": 1, "margins": (1, 1, 1, 2)},
    "widget_side_panel": {"min": (253, 0), "max": (253, MAX), "styleSheet": "b"},
    "verticalLayout_3": {"spacing": 5, "margins": (1, 1, 1, 1)},
    "groupBox_4": {"min": (0, 150), "max": (MAX, 150), "font": 10, "title": ""},
    "horizontalLayout_16": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "tabWidget_dataSource": {"font": 10, "styleSheet": "", "currentIndex": 1,
                             "tabs": ["Workspace", "File", "Save to WS"]},
    "verticalLayout_10": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "horizontalLayout_17": {"spacing": 2},
    "horizontalLayout_18": {"spacing": 2},
    "horizontalLayout_19": {"spacing": 2},
    "label_5": {**LABEL57, "text": "OCT:"},
    "label_6": {**LABEL57, "text": "OCTA:"},
    "label_7": {**LABEL57, "text": "Segment:"},
    "comboBox_OCT": WS_COMBO,
    "comboBox_OCTA": WS_COMBO,
    "comboBox_Seg": WS_COMBO,
    "pushButton_refreshDatalist": {"max": (21, 21), "text": ""},
    "verticalLayout_4": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "horizontalLayout_23": {"spacing": 2},
    "horizontalLayout_27": {"spacing": 2},
    "horizontalLayout_28": {"spacing": 2},
    "horizontalLayout": {"stretches": [0, 1]},
    "label_8": {**LABEL75, "text": "OCT: "},
    "lineEdit_OCTFilename": PATH_FIELD,
    "pushButton_openOCT": {**OPEN_BUTTON, "toolTip": "Load OCT Data"},
    "checkBox_OCTA": {"min": (15, 0), "max": (15, MAX), "layoutDirection": Qt.LayoutDirection.LeftToRight,
                      "autoFillBackground": False, "checked": True, "text": "",
                      "toolTip": "Uncheck will not load OCTA data"},
    "label_10": {"min": (58, 0), "max": (60, MAX), "font": 10, "styleSheet": "border:none", "lineWidth": 0,
                 "text": "OCTA: "},
    "lineEdit_OCTAFilename": PATH_FIELD,
    "pushButton_openOCTA": {**OPEN_BUTTON, "toolTip": "Load OCTA Data"},
    "label_9": {**LABEL75, "text": "Segment: "},
    "lineEdit_SegFilename": {"min": (21, 0), "font": 10, "text": ""},
    "pushButton_openSeg": {**OPEN_BUTTON, "toolTip": "Load Segmentatio Data"},
    "pushButton_load_settings": {"text": "setting...", "acceptDrops": False},
    "pushButton_loadData": {"text": "Load Data", "acceptDrops": True},
    "verticalLayout_8": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "horizontalLayout_34": {"spacing": 1},
    "horizontalLayout_35": {"spacing": 1},
    "horizontalLayout_37": {"spacing": 1},
    "label_11": {**LABEL57, "text": "OCT:"},
    "label_12": {**LABEL57, "text": "OCTA:"},
    "label_13": {**LABEL57, "text": "Segment:"},
    "lineEdit_transfer_oct_name": {"min": (0, 24), "text": "oct_data"},
    "lineEdit_transfer_octa_name": {"min": (0, 24), "text": "octa_data"},
    "lineEdit_transfer_seg_name": {"min": (0, 24), "text": "seg_data"},
    "pushButton_transfer_oct": {"max": (48, 24), "iconSize": (22, 22), "text": ">>"},
    "pushButton_transfer_octa": {"max": (48, 24), "text": ">>"},
    "pushButton_transfer_seg": {"max": (48, 24), "text": ">>"},
    "groupBox_frame": {"title": ""},
    "verticalLayout_2": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "horizontalLayout_24": {"spacing": 5, "stretches": [0, 1, 0, 0]},
    "label": {"font": 10, "styleSheet": "border:none", "lineWidth": 0, "text": "Frame:"},
    "spinBox_frameIdx": {"min": (110, 0), "max": (MAX, MAX), "policy": (P.Expanding, P.Fixed, 0, 0),
                         "range": (1, 1), "value": 1},
    "label_2": {"font": 10, "styleSheet": "border:none", "text": "/"},
    "lineEdit_totalFrame": {"min": (0, 0), "font": 10, "text": "1"},
    "pushButton_update_resolution": {"text": "Upate data resolution"},
    "groupBox_5": {"min": (0, 40), "max": (MAX, 40), "title": ""},
    "verticalLayout_12": {"spacing": 3, "margins": (0, 15, 0, 0)},
    "horizontalLayout_50": {"spacing": 3},
    "horizontalLayout_29": {"spacing": 3},
    "horizontalLayout_30": {"spacing": 3},
    "horizontalLayout_51": {"spacing": 2},
    "label_27": {"max": (60, MAX), "text": "Flatten"},
    "label_26": {"max": (60, MAX), "text": "Permute"},
    "label_25": {"max": (60, MAX), "text": "Flip Axis"},
    "comboBox_flatten": {"items": ["None", "Fitting", "RPE-BM"], "currentText": "None", "editable": False},
    "comboBox_permute": {"items": ["0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0"], "enabled": True,
                         "min": (0, 0), "max": (MAX, 21), "currentText": "0,1,2", "editable": False},
    "comboBox_flip": {"items": ["None", "Left-Right", "Up-Down"], "enabled": True, "min": (0, 0),
                      "max": (MAX, 21), "currentText": "None", "editable": False},
    "label_28": {"max": (30, MAX), "text": "ROI:"},
    "label_29": {"max": (3, MAX), "text": ":"},
    "spinBox_roi_top": {"min": (0, 0), "max": (MAX, 24), "range": (0, 99), "value": 0},
    "spinBox_roi_bot": {"min": (0, 0), "max": (MAX, 24), "range": (0, 99), "value": 0},
    "pushButton_auto_roi": {"min": (0, 0), "max": (50, 21), "text": "Auto"},
    "scrollArea": {"styleSheet": "QScrollBar {width:2px;}", "widgetResizable": True,
                   "horizontalScrollBarPolicy": Qt.ScrollBarPolicy.ScrollBarAsNeeded},
    "scrollAreaWidgetContents": {"styleSheet": ""},
    "verticalLayout": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "stackedWidget": {"min": (0, 0), "max": (248, MAX), "policy": (P.Preferred, P.MinimumExpanding, 0, 0),
                      "count": 0, "currentIndex": -1},
}

LOADER_PROPS = {
    "verticalLayout": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "groupBox": {"title": ""},
    "verticalLayout_2": {"spacing": 5, "margins": (7, 7, 7, 7)},
    "horizontalLayout": {"stretches": [0, 1, 0, 0]},
    "horizontalLayout_2": {"stretches": [0, 1, 0, 1]},
    "horizontalLayout_3": {"stretches": [0, 1, 0, 1]},
    "horizontalLayout_4": {"stretches": [0, 1, 0, 1]},
    "label": {"text": "Loader Path", "min": (0, 0), "max": (MAX, MAX)},
    "lineEdit_path": {"text": "", "readOnly": False},
    "pushButton_select_file": {"text": "select file"},
    "pushButton_select_folder": {"text": "select folder"},
    "label_2": {**ROW_LABEL, "text": "OCT Loader:"},
    "label_3": {**ROW_LABEL, "text": "OCTA Loader:"},
    "label_4": {**ROW_LABEL, "text": "Seg Loader:"},
    "label_5": {"text": "."},
    "label_6": {"text": "."},
    "label_7": {"text": "."},
    **{f"comboBox_{k}_{f}": LOADER_COMBO for k in ("oct", "octa", "seg") for f in ("module", "func")},
    "verticalSpacer": {"spacer": (20, 3, P.Minimum, P.Expanding)},
    "buttonBox": {"orientation": Qt.Orientation.Horizontal, "standardButtons": OK_CANCEL},
}

RESOLUTION_PROPS = {
    "verticalLayout": {"margins": (6, 6, 6, 6)},
    "label_9": {"text": "Please confirm the following is correct:"},
    "label": {"text": '<html><head/><body><p><span style=" color:#ff0000;">* </span>Scan size in mm:</p></body></html>'},
    "lineEdit": {"text": "1", "readOnly": False},
    "label_2": {"text": ","},
    "lineEdit_2": {"text": "1", "readOnly": False},
    "label_3": {"text": "(width, height)"},
    "label_8": {"text": '<html><head/><body><p><span style=" color:#ff0000;">*</span> Axel resolution:</p></body></html>'},
    "lineEdit_6": {"text": "1", "readOnly": False},
    "label_10": {"text": "mm/pixel"},
    "pushButton_help": {"text": ""},
    "line": {"frameShape": QFrame.Shape.HLine, "frameShadow": QFrame.Shadow.Sunken},
    "label_14": {"text": "Calculated lateral resolution:"},
    "label_7": {"text": "<html><head/><body><p>Lateral resolution (width):</p></body></html>"},
    "lineEdit_5": {"text": "1", "readOnly": True},
    "label_11": {"text": " mm/pixel"},
    "label_12": {"text": "<html><head/><body><p>Lateral resolution (height):</p></body></html>"},
    "lineEdit_8": {"text": "1", "readOnly": True},
    "label_13": {"text": " mm/pixel"},
    "buttonBox": {"orientation": Qt.Orientation.Horizontal, "standardButtons": OK_CANCEL},
}

GROUP_PROPS = {
    "label": {"text": "File:"},
    "lineEdit_filename": {"text": "", "readOnly": False},
    "pushButton_browser": {"text": "..."},
    "label_2": {"text": "OCT:"},
    "label_3": {"text": "OCTA"},
    "label_4": {"text": "Seg:"},
    **{f"lineEdit_{k}_field": {"text": "", "readOnly": True} for k in ("oct", "octa", "seg")},
    **{f"listView_source_{k}": {"model": None, "min": (0, 0), "max": (MAX, MAX)} for k in ("oct", "octa", "seg")},
    "buttonBox": {"orientation": Qt.Orientation.Horizontal, "standardButtons": OK_CANCEL},
}


# ------------------------------------------------------------------ forms --


FORMS = {
    "workspace": dict(module="DurivudStratifyUI", cls="Ui_DurivudStratify", root=QMainWindow,
                      param="DurivudStratify", context="DurivudStratify", size=(1138, 854), title="Retivue",
                      tree=WORKSPACE_TREE, props=WORKSPACE_PROPS, members=81),
    "loader": dict(module="LoaderSettingsForm.LoaderSettingsForm", cls="Ui_LoaderSettingsForm", root=QDialog,
                   param="dialog", context="LoaderSettingsForm", size=(356, 152), title="Load Data Settings",
                   tree=LOADER_TREE, props=LOADER_PROPS, members=25),
    "resolution": dict(module="ResolutionHelper.ResolutionCalcDlg", cls="Ui_ResolutionCalcDlg", root=QDialog,
                       param="ResolutionCalcDlg", context="ResolutionCalcDlg", size=(400, 299),
                       title="Scan Resolution", tree=RESOLUTION_TREE, props=RESOLUTION_PROPS, members=24),
    "group": dict(module="GroupImportDlg.GroupImportDlg", cls="Ui_GroupImportDlg", root=QDialog,
                  param="GroupImportDlg", context="GroupImportDlg", size=(496, 343), title="Dialog",
                  tree=GROUP_TREE, props=GROUP_PROPS, members=22),
}


def _module(form):
    return importlib.import_module(f"{PKG}.{FORMS[form]['module']}")


def _build(qtbot, form, root=None):
    f = FORMS[form]
    root = root if root is not None else f["root"]()
    qtbot.addWidget(root)
    ui = getattr(_module(form), f["cls"])()
    ui.setupUi(root)
    return ui, root


@pytest.fixture
def icon_theme(tmp_path):
    """A small icon theme holding the icons the forms ask for."""
    theme = tmp_path / "icons" / "tvxtest"
    apps = theme / "16x16" / "actions"
    apps.mkdir(parents=True)
    (theme / "index.theme").write_text(
        "[Icon Theme]\nName=tvxtest\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n")
    for i, name in enumerate(("folder-open", "view-refresh", "help")):
        pm = QPixmap(16, 16)
        pm.fill(QColor(40 * i, 100, 200))
        pm.save(str(apps / f"{name}.png"))
    old_paths, old_name = QIcon.themeSearchPaths(), QIcon.themeName()
    QIcon.setThemeSearchPaths([str(tmp_path / "icons")])
    QIcon.setThemeName("tvxtest")
    yield
    QIcon.setThemeSearchPaths(old_paths)
    QIcon.setThemeName(old_name)


@pytest.mark.parametrize("form", list(FORMS))
def test_tree_properties_and_texts(qtbot, form):
    f = FORMS[form]
    ui, root = _build(qtbot, form)
    check_tree(ui, root, f["tree"], f["members"])
    check_props(ui, f["props"])
    assert root.objectName() == f["context"]
    assert _size(root.size()) == f["size"]
    assert root.windowTitle() == f["title"]

    # The only connections are Ok and Cancel to the dialog's accept and reject.
    expected = {} if form == "workspace" else {"buttonBox.accepted()": 1, "buttonBox.rejected()": 1}
    assert connections(ui) == expected

    # A second retranslateUi changes nothing and adds no items.
    before = snapshot(ui, f["props"])
    ui.retranslateUi(root)
    assert snapshot(ui, f["props"]) == before


@pytest.mark.parametrize("form", list(FORMS))
def test_texts_go_through_translation_context(qtbot, form):
    f = FORMS[form]
    root = f["root"]()
    root.setObjectName("SomethingElse")
    ui, root = _build(qtbot, form, root)
    assert root.objectName() == "SomethingElse"
    tr = Recorder()
    QCoreApplication.installTranslator(tr)
    tr.calls.clear()  # installing asks Qt's own strings first
    try:
        ui.retranslateUi(root)
    finally:
        QCoreApplication.removeTranslator(tr)
    ctx = f["context"]
    assert tr.calls and all(c == ctx and d is None for c, _, d in tr.calls)
    assert root.windowTitle() == f"{ctx}|{f['title']}"
    for name, checks in f["props"].items():
        for check in ("text", "title", "toolTip"):
            if check not in checks:
                continue
            want = checks[check]
            got = _get(getattr(ui, name), check)
            # Empty texts are set directly, the others translated in the form's context.
            assert got == (f"{ctx}|{want}" if want else ""), (name, check)
        if checks.get("items"):
            assert _get(getattr(ui, name), "items") == [f"{ctx}|{t}" for t in checks["items"]]
    if form == "workspace":
        assert _get(ui.tabWidget_dataSource, "tabs") == [f"{ctx}|{t}" for t in ("Workspace", "File", "Save to WS")]


@pytest.mark.parametrize("form", list(FORMS))
def test_module_and_signatures(form):
    f = FORMS[form]
    check_module_shape(_module(form), f["cls"], f["param"])


# ------------------------------------------------------------- edge cases --


def test_workspace_layout_geometry(qtbot):
    ui, w = _build(qtbot, "workspace")
    extra = QWidget()
    ui.horizontalLayout_15.addWidget(extra)
    w.show()
    for width in (800, 1600):
        w.resize(width, 900)
        qtbot.waitUntil(lambda: ui.widget_side_panel.width() == 253 and extra.width() > 300)
        assert ui.groupBox_4.height() == 150 and ui.groupBox_5.height() == 40
    # Extra width of the frame and load rows goes to the spin box and the load button.
    assert ui.spinBox_frameIdx.width() > ui.lineEdit_totalFrame.width()
    assert ui.pushButton_loadData.width() > ui.pushButton_load_settings.width()
    # Hidden selector rows leave the region row alone in the 25 pixels below the top margin.
    for lay in (ui.horizontalLayout_50, ui.horizontalLayout_29, ui.horizontalLayout_30):
        for i in range(lay.count()):
            lay.itemAt(i).widget().hide()
    qtbot.waitUntil(lambda: ui.spinBox_roi_top.isVisible() and ui.spinBox_roi_top.y() >= 15)
    assert ui.pushButton_auto_roi.geometry().bottom() < 40


def test_workspace_state_after_setup(qtbot):
    ui, w = _build(qtbot, "workspace")
    assert ui.spinBox_frameIdx.value() == 1
    ui.spinBox_frameIdx.stepUp()
    assert ui.spinBox_frameIdx.value() == 1
    ui.spinBox_frameIdx.setMaximum(5)
    ui.spinBox_frameIdx.stepUp()
    assert ui.spinBox_frameIdx.value() == 2
    assert ui.horizontalLayout_15.count() == 1
    assert ui.tabWidget_dataSource.currentWidget() is ui.tab_2
    assert ui.stackedWidget.currentWidget() is None
    g = ui.scrollAreaWidgetContents.geometry()
    assert (g.x(), g.y(), g.width(), g.height()) == (0, 0, 249, 568)
    assert not ui.stackedWidget.sizePolicy().hasHeightForWidth()
    assert not ui.spinBox_frameIdx.sizePolicy().hasHeightForWidth()


def test_workspace_icons(qtbot, icon_theme):
    ui, w = _build(qtbot, "workspace")
    opens = [ui.pushButton_openOCT, ui.pushButton_openOCTA, ui.pushButton_openSeg]
    assert not ui.pushButton_refreshDatalist.icon().isNull()
    assert all(not b.icon().isNull() for b in opens)
    # One shared folder icon, a different refresh icon.
    assert len({b.icon().cacheKey() for b in opens}) == 1
    assert ui.pushButton_refreshDatalist.icon().cacheKey() != opens[0].icon().cacheKey()
    default_icon_size = _size(ui.pushButton_transfer_octa.iconSize())
    assert _size(ui.pushButton_transfer_oct.iconSize()) == (22, 22) != default_icon_size
    assert _size(ui.pushButton_transfer_seg.iconSize()) == default_icon_size


def test_workspace_connects_only_by_name(qtbot):
    mod = _module("workspace")

    class Window(QMainWindow):
        def __init__(self):
            super().__init__()
            self.calls = []

        @Slot()
        def on_pushButton_loadData_clicked(self):
            self.calls.append("load")

    w = Window()
    ui, w = _build(qtbot, "workspace", w)
    ui.pushButton_loadData.click()
    assert w.calls == ["load"]
    # Nothing else is wired: the form's own buttons do nothing to the form.
    before = (ui.tabWidget_dataSource.currentIndex(), ui.comboBox_permute.currentIndex())
    for b in (ui.pushButton_auto_roi, ui.pushButton_refreshDatalist, ui.pushButton_openOCT):
        b.click()
    assert (ui.tabWidget_dataSource.currentIndex(), ui.comboBox_permute.currentIndex()) == before
    assert isinstance(w.ui if hasattr(w, "ui") else ui, mod.Ui_DurivudStratify)


def test_setup_failure_keeps_what_was_built(qtbot, monkeypatch):
    mod = _module("workspace")

    def boom(*a, **k):
        raise RuntimeError("no spin boxes today")

    monkeypatch.setattr(mod, "QSpinBox", boom)
    w = QMainWindow()
    qtbot.addWidget(w)
    ui = mod.Ui_DurivudStratify()
    with pytest.raises(RuntimeError, match="no spin boxes today") as exc:
        ui.setupUi(w)
    names = [fr.f_code.co_name for fr, _ in traceback.walk_tb(exc.value.__traceback__)]
    assert f"{PKG}.DurivudStratifyUI.Ui_DurivudStratify.setupUi" in names
    assert ui.label.text() == "" and ui.lineEdit_transfer_seg_name.objectName() == "lineEdit_transfer_seg_name"
    assert not hasattr(ui, "statusbar")
    monkeypatch.undo()
    ui2 = mod.Ui_DurivudStratify()
    w2 = QMainWindow()
    qtbot.addWidget(w2)
    ui2.setupUi(DurivudStratify=w2)
    assert w2.statusBar() is ui2.statusbar


@pytest.mark.parametrize("form", ["loader", "resolution", "group"])
@pytest.mark.parametrize("button, code", [(QDialogButtonBox.StandardButton.Ok, QDialog.DialogCode.Accepted),
                                          (QDialogButtonBox.StandardButton.Cancel, QDialog.DialogCode.Rejected)])
def test_dialog_buttons_close_with_result(qtbot, form, button, code):
    ui, d = _build(qtbot, form)
    seen = []
    d.finished.connect(seen.append)
    d.show()
    ui.buttonBox.button(button).click()
    assert seen == [code.value] and d.result() == code.value and not d.isVisible()


def test_loader_dialog_settings(qtbot):
    ui, d = _build(qtbot, "loader")
    assert d.isModal() and not d.isSizeGripEnabled()
    assert _policy(d) == (P.Fixed, P.Fixed, 0, 0)
    d.resize(700, 200)
    d.show()
    qtbot.waitUntil(lambda: ui.comboBox_oct_module.width() > 150)
    for lab in (ui.label_2, ui.label_3, ui.label_4):
        assert lab.width() == 90
    for a, b in ((ui.comboBox_oct_module, ui.comboBox_oct_func), (ui.comboBox_seg_module, ui.comboBox_seg_func)):
        assert abs(a.width() - b.width()) <= 1
    assert ui.lineEdit_path.width() > ui.pushButton_select_file.width()
    # No behaviour of its own: typing or choosing changes nothing else.
    ui.lineEdit_path.setText("/tmp/x")
    ui.comboBox_oct_module.addItem("m")
    assert ui.comboBox_oct_func.count() == 0 and d.result() == 0


def test_resolution_help_button_without_theme_icon(qtbot, tmp_path):
    old = (QIcon.themeSearchPaths(), QIcon.fallbackSearchPaths(), QIcon.themeName())
    QIcon.setThemeSearchPaths([str(tmp_path)])
    QIcon.setFallbackSearchPaths([])
    QIcon.setThemeName("no-such-theme")
    try:
        ui, d = _build(qtbot, "resolution")
    finally:
        QIcon.setThemeSearchPaths(old[0])
        QIcon.setFallbackSearchPaths(old[1])
        QIcon.setThemeName(old[2])
    assert ui.pushButton_help.icon().isNull() and ui.pushButton_help.text() == ""
    clicks = []
    ui.pushButton_help.clicked.connect(lambda: clicks.append(1))
    ui.pushButton_help.click()
    assert clicks == [1]


def test_resolution_help_icon_from_theme(qtbot, icon_theme):
    ui, d = _build(qtbot, "resolution")
    assert not ui.pushButton_help.icon().isNull()


def test_group_fields(qtbot):
    ui, d = _build(qtbot, "group")
    assert d.isModal()
    d.show()
    ui.lineEdit_filename.setFocus()
    qtbot.keyClicks(ui.lineEdit_filename, "a.mat")
    assert ui.lineEdit_filename.text() == "a.mat"
    qtbot.keyClicks(ui.lineEdit_oct_field, "x")
    assert ui.lineEdit_oct_field.text() == ""
