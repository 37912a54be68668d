"""The editor's two generated forms: view headers and side control panel."""
import importlib
import traceback
from pathlib import Path

import pytest
from PySide6.QtCore import QCoreApplication, SIGNAL, Qt, Slot
from PySide6.QtWidgets import QLabel, QSizePolicy, QWidget

from forms_testing import Recorder, check_module_shape, check_props, check_tree, connections, layout_item, snapshot
from forms_testing import get as _get, size as _size

PKG = "tarvex_ext_durivud_stratify"
ROOT = Path(__file__).resolve().parent.parent
MAX = 16777215
P = QSizePolicy.Policy
RIGHT_VCENTER = Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter

CORE_NAMES = {"QCoreApplication", "QDate", "QDateTime", "QLocale", "QMetaObject", "QObject", "QPoint", "QRect",
              "QSize", "QTime", "QUrl", "Qt"}
GUI_NAMES = {"QBrush", "QColor", "QConicalGradient", "QCursor", "QFont", "QFontDatabase", "QGradient", "QIcon",
             "QImage", "QKeySequence", "QLinearGradient", "QPainter", "QPalette", "QPixmap", "QRadialGradient",
             "QTransform"}

# ------------------------------------------------------------------ trees --
# Indentation is containment, children in the order they are added.

HEADER_TREE = """
horizontalLayout QHBoxLayout
  horizontalLayout_3 QHBoxLayout
    verticalLayout QVBoxLayout
      horizontalLayout_33 QHBoxLayout
        pushButton_hide_right QPushButton
        pushButton_layoutdirection QPushButton
        doubleSpinBox_bframeA_cmbar_low QDoubleSpinBox
        doubleSpinBox_bframeA_cmbar_high QDoubleSpinBox
        pushButton_bframeA_curves QPushButton
    verticalLayout_2 QVBoxLayout
      horizontalLayout_36 QHBoxLayout
        pushButton_bframe_type QPushButton
        doubleSpinBox_bframeB_cmbar_low QDoubleSpinBox
        doubleSpinBox_bframeB_cmbar_high QDoubleSpinBox
        pushButton_hide_left QPushButton
  verticalLayout_3 QVBoxLayout
    horizontalLayout_31 QHBoxLayout
      comboBox_enfaceA_Slab QComboBox
      pushButton_enface_mode QPushButton
      doubleSpinBox_enfaceA_cmbar_low QDoubleSpinBox
      doubleSpinBox_enfaceA_cmbar_high QDoubleSpinBox
      pushButton_transp QPushButton
    horizontalLayout_32 QHBoxLayout
      label_10 QLabel
      horizontalSpacer_3 QSpacerItem
      checkBox_all_curves_3d QCheckBox
      comboBox_3d_mode QComboBox
      pushButton_reset QPushButton
"""

# (key, row layout, check box text, checked at start, stretch at index 0)
BOUNDARY_ROWS = [
    ("pvd", "horizontalLayout_40", "0. PVD", False, 0),
    ("ilm", "horizontalLayout_2", "1. ILM", True, 0),
    ("nflgcl", "horizontalLayout_4", "2. NFL/GCL", True, 2),
    ("gclipl", "horizontalLayout_5", "3. GCL/IPL", False, 2),
    ("iplinl", "horizontalLayout_6", "4. IPL/INL", True, 2),
    ("inlopl", "horizontalLayout_7", "5. INL/OPL", True, 2),
    ("oplonl", "horizontalLayout_8", "6. OPL/ONL", True, 2),
    ("elm", "horizontalLayout_9", "7. ELM", False, 2),
    ("ez", "horizontalLayout_10", "8. EZ", True, 2),
    ("eziz", "horizontalLayout_11", "9. EZ/IZ", True, 2),
    ("izrpe", "horizontalLayout_12", "10. IZ/RPE", False, 2),
    ("rpebm", "horizontalLayout_13", "11. RPE/BM", True, 2),
    ("sathal", "horizontalLayout_14", "12. SAT/HAL", False, 2),
    ("choroid", "horizontalLayout_21", "13. CHOROID", True, 2),
]

PANEL_TREE = """
verticalLayout QVBoxLayout
  groupBox_3 QGroupBox
    verticalLayout_7 QVBoxLayout
      pushButton_ai_seg QPushButton
      checkBox_sparse QCheckBox
      horizontalLayout_46 QHBoxLayout
        label_30 QLabel
        comboBox_gpu QComboBox
      horizontalLayout_26 QHBoxLayout
        label_4 QLabel
        comboBox_corrector QComboBox
      horizontalLayout_25 QHBoxLayout
        label_3 QLabel
        spinBox_Interp_step QSpinBox
      pushButton_Switch_Interp QPushButton
      pushButton_Restart_Interp QPushButton
      checkBox_keep_fluid QCheckBox
      pushButton_save_to_file QPushButton
  groupBox QGroupBox
    horizontalLayout_22 QHBoxLayout
      verticalLayout_5 QVBoxLayout
""" + "".join(
    f"        {lay} QHBoxLayout\n          checkBox_{k} QCheckBox\n          comboBox_{k}_line QComboBox\n"
    for k, lay, *_ in BOUNDARY_ROWS
) + """        checkBox_all QCheckBox
        verticalSpacer QSpacerItem
  verticalSpacer_2 QSpacerItem
"""

# ------------------------------------------------------------- properties --
# name -> {check: expected}; checks are read by GETTERS (or obj.<check>()).

HEADER_BUTTON = {"min": (22, 22), "max": (22, 22), "text": "", "ownFont": False, "styleSheet": "", "toolTip": ""}
CORNER_BUTTON = {"min": (0, 0), "max": (24, 24), "styleSheet": "border:none", "iconSize": (22, 22), "text": ""}
SPIN = {"min": (0, 21), "max": (80, MAX), "decimals": 2, "singleStep": 0.01, "ownFont": False,
        "alignment": Qt.AlignmentFlag.AlignLeft | Qt.AlignmentFlag.AlignVCenter}
LOW = {**SPIN, "range": (0.0, 0.99), "value": 0.0, "text": "0.00"}
HIGH = {**SPIN, "range": (0.01, 1.0), "value": 1.0, "text": "1.00"}
HEADER_COMBO = {"ownFont": True, "font": 10, "items": [], "currentIndex": -1, "editable": False}

HEADER_PROPS = {
    "horizontalLayout": {"spacing": 2, "margins": (0, 0, 0, 0), "stretches": [5, 3]},
    "horizontalLayout_3": {"spacing": 3, "margins": (0, 0, 0, 0), "stretches": [1, 1]},
    "verticalLayout": {"spacing": 1, "margins": (0, 0, 0, 0), "stretches": [0]},
    "verticalLayout_2": {"spacing": 1, "margins": (0, 0, 0, 0)},
    # -1 of a nested layout reads as 0.
    "horizontalLayout_33": {"spacing": 2, "margins": (1, 0, 1, 0), "stretches": [0] * 5},
    "horizontalLayout_36": {"spacing": 2, "margins": (1, 0, 1, 0)},
    "verticalLayout_3": {"spacing": 2, "margins": (0, 0, 0, 0), "stretches": [0, 0]},
    "horizontalLayout_31": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "horizontalLayout_32": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "pushButton_hide_right": HEADER_BUTTON,
    "pushButton_layoutdirection": HEADER_BUTTON,
    "pushButton_bframeA_curves": HEADER_BUTTON,
    "pushButton_bframe_type": HEADER_BUTTON,
    "pushButton_hide_left": HEADER_BUTTON,
    "doubleSpinBox_bframeA_cmbar_low": LOW,
    "doubleSpinBox_bframeA_cmbar_high": HIGH,
    "doubleSpinBox_bframeB_cmbar_low": LOW,
    "doubleSpinBox_bframeB_cmbar_high": HIGH,
    "doubleSpinBox_enfaceA_cmbar_low": LOW,
    "doubleSpinBox_enfaceA_cmbar_high": HIGH,
    "comboBox_enfaceA_Slab": {**HEADER_COMBO, "min": (90, 21), "max": (130, MAX)},
    "comboBox_3d_mode": {**HEADER_COMBO, "min": (90, 21), "max": (120, MAX)},
    "pushButton_enface_mode": {"min": (56, 21), "max": (72, MAX), "text": "Layer", "ownFont": False, "iconNull": True},
    "pushButton_transp": CORNER_BUTTON,
    "pushButton_reset": CORNER_BUTTON,
    "label_10": {"text": "3D Viewer", "ownFont": False, "min": (0, 0), "max": (MAX, MAX)},
    "horizontalSpacer_3": {"spacer": (40, 20, P.Expanding, P.Minimum)},
    "checkBox_all_curves_3d": {"checked": False, "text": "All Curves", "ownFont": False, "toolTip": ""},
}

SPARSE_TIP = ("<html><head/><body><p>Enable sparse mode to perform segmentation. "
              "This mode is suitable for sparse sanning OCT data. </p></body></html>")
PANEL_BUTTON = {"min": (0, 0), "max": (MAX, 24), "font": 10, "enabled": True, "toolTip": ""}

PANEL_PROPS = {
    "verticalLayout": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "groupBox_3": {"min": (0, 0), "max": (MAX, MAX), "font": 10, "styleSheet": "", "title": ""},
    "verticalLayout_7": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "pushButton_ai_seg": {**PANEL_BUTTON, "text": "Run AI Segmentation"},
    "checkBox_sparse": {"checked": False, "font": 10, "text": "Sparse data mode", "toolTip": SPARSE_TIP},
    "horizontalLayout_26": {"spacing": 3},
    "label_30": {"max": (MAX, MAX), "alignment": RIGHT_VCENTER, "font": 10, "ownFont": False, "text": "Device:"},
    "comboBox_gpu": {"min": (140, 0), "max": (120, MAX), "items": [], "font": 10, "ownFont": False},
    "label_4": {"font": 9, "ownFont": True, "styleSheet": "border:none", "lineWidth": 0, "alignment": RIGHT_VCENTER,
                "text": "Corrector:"},
    "comboBox_corrector": {"min": (140, 0), "max": (120, 24), "font": 9, "currentIndex": 0, "currentText": "None",
                           "items": ["None", "Liner", "Livewire", "Anchors"], "editable": False},
    "label_3": {"max": (MAX, MAX), "font": 9, "alignment": RIGHT_VCENTER, "text": "Interpolation Step:"},
    "spinBox_Interp_step": {"min": (0, 0), "range": (2, 99), "value": 10, "prefix": "", "suffix": "", "font": 10},
    "pushButton_Switch_Interp": {**PANEL_BUTTON, "iconSize": (55, 24), "text": "Interpolation"},
    "pushButton_Restart_Interp": {**PANEL_BUTTON, "text": "Restart Interplation"},
    "checkBox_keep_fluid": {"checked": False, "font": 10, "text": "Keep Fluid volume"},
    "pushButton_save_to_file": {**PANEL_BUTTON, "text": "Save"},
    "groupBox": {"min": (0, 0), "max": (MAX, 350), "font": 10, "styleSheet": "", "title": "Layer boundaries"},
    "horizontalLayout_22": {"spacing": 3, "margins": (0, 0, 0, 0)},
    "verticalLayout_5": {"spacing": 0, "margins": (0, 0, 0, 0)},
    "checkBox_all": {"checked": False, "font": 10, "ownFont": True, "text": "Select All", "min": (0, 0), "max": (MAX, MAX)},
    "verticalSpacer": {"spacer": (20, 0, P.Minimum, P.Expanding)},
    "verticalSpacer_2": {"spacer": (20, 40, P.Minimum, P.Expanding)},
    **{lay: {"spacing": 1, "stretches": [s0, 1]} for k, lay, text, checked, s0 in BOUNDARY_ROWS},
    **{f"checkBox_{k}": {"min": (115, 0), "max": (115, MAX), "font": 10, "ownFont": True, "text": text, "checked": checked,
                         "styleSheet": "", "tristate": False}
       for k, lay, text, checked, s0 in BOUNDARY_ROWS},
    **{f"comboBox_{k}_line": {"min": (24, 0), "max": (45, MAX), "font": 10, "ownFont": True, "items": ["--", "-"],
                              "currentIndex": 0, "currentText": "--", "editable": False}
       for k, *_ in BOUNDARY_ROWS},
}

# Texts in the order retranslateUi translates them (empty texts are not translated).
HEADER_ORDER = ["Form", "Layer", "3D Viewer", "All Curves"]
PANEL_ORDER = [
    "Form", "Run AI Segmentation", SPARSE_TIP, "Sparse data mode", "Device:", "Corrector:",
    "None", "Liner", "Livewire", "Anchors", "Interpolation Step:", "Interpolation", "Restart Interplation",
    "Keep Fluid volume", "Save", "Layer boundaries",
    *[t for k, lay, text, *_ in BOUNDARY_ROWS for t in (text, "--", "-")],
    "Select All",
]

FORMS = {
    "header": dict(module="Stratify.StratifyUI", cls="Ui_Stratify", name="Stratify", size=(974, 574),
                   tree=HEADER_TREE, props=HEADER_PROPS, order=HEADER_ORDER, members=28,
                   widgets={"QApplication", "QCheckBox", "QComboBox", "QDoubleSpinBox", "QHBoxLayout", "QLabel",
                            "QPushButton", "QSizePolicy", "QSpacerItem", "QVBoxLayout", "QWidget"}),
    "panel": dict(module="Stratify.StratifySidePanelUI", cls="Ui_LayerSegSideControlPanel",
                  name="LayerSegSideControlPanel", size=(228, 610), tree=PANEL_TREE, props=PANEL_PROPS,
                  order=PANEL_ORDER, members=66,
                  widgets={"QApplication", "QCheckBox", "QComboBox", "QGroupBox", "QHBoxLayout", "QLabel",
                           "QPushButton", "QSizePolicy", "QSpacerItem", "QSpinBox", "QVBoxLayout", "QWidget"}),
}


def _module(form):
    return importlib.import_module(f"{PKG}.{FORMS[form]['module']}")


def _build(qtbot, form, root=None):
    root = root if root is not None else QWidget()
    qtbot.addWidget(root)
    ui = getattr(_module(form), FORMS[form]["cls"])()
    ui.setupUi(root)
    return ui, root


def _snapshot(ui, form):
    return snapshot(ui, FORMS[form]["props"])


# ------------------------------------------------------------------ tests --


@pytest.mark.parametrize("form", list(FORMS))
def test_members_classes_and_containment(qtbot, form):
    ui, root = _build(qtbot, form)
    check_tree(ui, root, FORMS[form]["tree"], FORMS[form]["members"])


@pytest.mark.parametrize("form", list(FORMS))
def test_properties(qtbot, form):
    ui, root = _build(qtbot, form)
    check_props(ui, FORMS[form]["props"])


@pytest.mark.parametrize("form", list(FORMS))
def test_root_name_size_and_title(qtbot, form):
    f = FORMS[form]
    ui, root = _build(qtbot, form)
    assert root.objectName() == f["name"]
    assert _size(root.size()) == f["size"]
    assert root.windowTitle() == "Form"
    named = QWidget()
    named.setObjectName("LayerSegCtrlPanelWidget")
    ui, named = _build(qtbot, form, named)
    assert named.objectName() == "LayerSegCtrlPanelWidget"
    assert _size(named.size()) == f["size"]


@pytest.mark.parametrize("form", list(FORMS))
def test_texts_translated_in_order_and_context(qtbot, form):
    f = FORMS[form]
    ui, root = _build(qtbot, form)
    rec = Recorder()
    QCoreApplication.installTranslator(rec)
    rec.calls.clear()  # installing asks Qt's own strings first
    try:
        ui.retranslateUi(root)
    finally:
        QCoreApplication.removeTranslator(rec)
    # The widget's own object name does not change the context.
    assert rec.calls == [(f["name"], t, None) for t in f["order"]]
    ctx = f["name"]
    assert root.windowTitle() == f"{ctx}|Form"
    for name, checks in f["props"].items():
        obj = getattr(ui, name)
        for check in ("text", "title", "toolTip", "prefix"):
            if check in checks and not (check == "text" and hasattr(obj, "cleanText")):
                want = checks[check]
                # Empty texts are set directly, never through the translator.
                assert _get(obj, check) == (f"{ctx}|{want}" if want else ""), (name, check)
        if checks.get("items"):
            assert _get(obj, "items") == [f"{ctx}|{t}" for t in checks["items"]]


@pytest.mark.parametrize("form", list(FORMS))
def test_retranslate_again_changes_nothing(qtbot, form):
    ui, root = _build(qtbot, form)
    before = _snapshot(ui, form)
    ui.retranslateUi(root)
    ui.retranslateUi(LayerSegSideControlPanel=root) if form == "panel" else ui.retranslateUi(Stratify=root)
    assert _snapshot(ui, form) == before
    assert root.windowTitle() == "Form"


@pytest.mark.parametrize("form", list(FORMS))
def test_module_namespace_and_signatures(form):
    f = FORMS[form]
    public = check_module_shape(_module(form), f["cls"], f["name"])
    assert public == CORE_NAMES | GUI_NAMES | f["widgets"]
    with pytest.raises(TypeError):
        getattr(_module(form), f["cls"])().setupUi(QWidget(), QWidget())


@pytest.mark.parametrize("form, patched, built, missing", [
    ("header", "QCheckBox", "label_10", "checkBox_all_curves_3d"),
    ("panel", "QSpinBox", "label_3", "spinBox_Interp_step"),
])
def test_failure_keeps_what_was_built(qtbot, monkeypatch, form, patched, built, missing):
    f = FORMS[form]
    mod = _module(form)

    def boom(*a, **k):
        raise RuntimeError("not today")

    monkeypatch.setattr(mod, patched, boom)
    root = QWidget()
    qtbot.addWidget(root)
    ui = getattr(mod, f["cls"])()
    with pytest.raises(RuntimeError, match="not today") as exc:
        ui.setupUi(root)
    entries = {fr.f_code.co_name: line for fr, line in traceback.walk_tb(exc.value.__traceback__)}
    line = entries[f"{mod.__name__}.{f['cls']}.setupUi"]
    # The entry points at the table row that raised.
    source = ROOT / "src" / f["module"].replace(".", "/") / "form.cpp"
    assert f"{missing} {patched}" in source.read_text().splitlines()[line - 1]
    assert getattr(ui, built).objectName() == built and not hasattr(ui, missing)
    # The texts come last, so none was set.
    assert getattr(ui, built).text() == "" and root.windowTitle() == ""
    monkeypatch.undo()
    ui2, root2 = _build(qtbot, form)
    assert getattr(ui2, missing).parentWidget() is not None


# ------------------------------------------------------- header edge cases --


def test_header_insert_positions_used_by_editor(qtbot):
    ui, w = _build(qtbot, "header")
    bars = {}
    for row, low, high in (("horizontalLayout_33", "doubleSpinBox_bframeA_cmbar_low", "doubleSpinBox_bframeA_cmbar_high"),
                           ("horizontalLayout_36", "doubleSpinBox_bframeB_cmbar_low", "doubleSpinBox_bframeB_cmbar_high"),
                           ("horizontalLayout_31", "doubleSpinBox_enfaceA_cmbar_low", "doubleSpinBox_enfaceA_cmbar_high")):
        lay = getattr(ui, row)
        pos = 3 if row != "horizontalLayout_36" else 2
        bars[row] = QLabel("bar")
        lay.insertWidget(pos, bars[row])
        # The colour bar sits between the low and the high box.
        assert layout_item(lay, pos - 1) is getattr(ui, low) and layout_item(lay, pos + 1) is getattr(ui, high)
    views = {c: QLabel(c) for c in ("verticalLayout", "verticalLayout_2", "verticalLayout_3")}
    for col, view in views.items():
        getattr(ui, col).insertWidget(1, view)
    view3d = QLabel("3d")
    ui.verticalLayout_3.insertWidget(3, view3d)
    assert [layout_item(ui.verticalLayout, i) for i in range(2)] == [ui.horizontalLayout_33, views["verticalLayout"]]
    assert [layout_item(ui.verticalLayout_2, i) for i in range(2)] == [ui.horizontalLayout_36,
                                                                          views["verticalLayout_2"]]
    assert [layout_item(ui.verticalLayout_3, i) for i in range(4)] == [
        ui.horizontalLayout_31, views["verticalLayout_3"], ui.horizontalLayout_32, view3d]


def test_header_spin_boxes_are_independent_and_clamped(qtbot):
    ui, w = _build(qtbot, "header")
    for col in ("bframeA", "bframeB", "enfaceA"):
        low = getattr(ui, f"doubleSpinBox_{col}_cmbar_low")
        high = getattr(ui, f"doubleSpinBox_{col}_cmbar_high")
        low.setValue(0.95)
        high.setValue(0.02)
        assert (low.value(), high.value()) == (0.95, 0.02)
        low.setValue(5.0)
        high.setValue(-1.0)
        assert (low.value(), high.value()) == (0.99, 0.01)
        low.setValue(0.123)
        assert low.text() == "0.12"
        high.stepUp()
        assert high.value() == pytest.approx(0.02)
    # The form wires nothing: a change in one box leaves the others alone.
    assert ui.doubleSpinBox_bframeA_cmbar_low.value() == ui.doubleSpinBox_enfaceA_cmbar_low.value() == 0.12


def test_header_widgets_all_children_of_the_widget(qtbot):
    ui, w = _build(qtbot, "header")
    widgets = [v for v in vars(ui).values() if isinstance(v, QWidget)]
    assert len(widgets) == 18 and all(x.parentWidget() is w for x in widgets)
    assert ui.horizontalLayout.parent() is w
    # Only the two combo boxes carry the 10-point font; everything else keeps the widget's.
    base = w.font().pointSize()
    assert sorted(x.objectName() for x in widgets if x.font().pointSize() != base) == [
        "comboBox_3d_mode", "comboBox_enfaceA_Slab"]


def test_header_geometry(qtbot):
    ui, w = _build(qtbot, "header")
    # Views as the editor inserts them, so the columns can take their stretch.
    views = [QWidget() for _ in range(3)]
    for col, view in zip(("verticalLayout", "verticalLayout_2", "verticalLayout_3"), views):
        getattr(ui, col).insertWidget(1, view)
    w.show()
    qtbot.waitUntil(lambda: ui.pushButton_hide_right.width() == 22)
    for b in (ui.pushButton_hide_right, ui.pushButton_layoutdirection, ui.pushButton_bframeA_curves,
              ui.pushButton_bframe_type, ui.pushButton_hide_left):
        assert _size(b.size()) == (22, 22)
    assert ui.doubleSpinBox_bframeA_cmbar_low.width() <= 80
    assert ui.pushButton_transp.width() <= 24 and ui.pushButton_reset.height() <= 24
    # The spacer pushes the 3-D controls to the right edge of their column.
    assert ui.checkBox_all_curves_3d.x() > ui.label_10.geometry().right() + 10
    # The two B-frame columns share the left 5/8, the right column takes 3/8.
    assert views[0].x() == 0
    assert abs(views[1].x() - w.width() * 5 / 16) < 10
    assert abs(views[2].x() - w.width() * 5 / 8) < 10
    # Each view sits directly under its header row.
    assert views[0].y() > ui.pushButton_hide_right.geometry().bottom()
    assert views[2].geometry().bottom() < ui.label_10.y()


def test_header_connects_only_by_name(qtbot):
    calls = []

    class Editor(QWidget):
        @Slot()
        def on_pushButton_reset_clicked(self):
            calls.append("reset")

    ui, w = _build(qtbot, "header", Editor())
    ui.pushButton_reset.click()
    ui.pushButton_transp.click()
    assert calls == ["reset"]
    assert ui.pushButton_enface_mode.receivers(SIGNAL("clicked(bool)")) == 0


# -------------------------------------------------------- panel edge cases --


def test_panel_initial_states(qtbot):
    ui, w = _build(qtbot, "panel")
    checked = [i for i, (k, *_) in enumerate(BOUNDARY_ROWS) if getattr(ui, f"checkBox_{k}").isChecked()]
    assert checked == [1, 2, 4, 5, 6, 8, 9, 11, 13]
    assert not ui.checkBox_all.isChecked()
    sb = ui.spinBox_Interp_step
    sb.setValue(1)
    assert sb.value() == 2
    sb.setValue(100)
    assert sb.value() == 99 and sb.text() == "99"
    assert ui.comboBox_gpu.count() == 0 and ui.comboBox_gpu.currentIndex() == -1
    assert ui.groupBox_3.title() == "" and ui.groupBox_3.parentWidget() is w and ui.groupBox.parentWidget() is w
    assert [layout_item(ui.verticalLayout, i) for i in range(3)] == [ui.groupBox_3, ui.groupBox, ui.verticalSpacer_2]
    assert ui.verticalLayout.parent() is w and w.layout() is ui.verticalLayout


def test_panel_nothing_connected(qtbot):
    ui, w = _build(qtbot, "panel")
    assert connections(ui) == {}
    # Toggling a check box changes no other widget.
    before = _snapshot(ui, "panel")
    ui.checkBox_all.click()
    ui.checkBox_pvd.click()
    after = _snapshot(ui, "panel")
    assert after["checkBox_all"]["checked"] and after["checkBox_pvd"]["checked"]
    after["checkBox_all"]["checked"] = after["checkBox_pvd"]["checked"] = False
    assert after == before


def test_panel_combo_sizes_are_not_adjusted(qtbot):
    ui, w = _build(qtbot, "panel")
    for cb in (ui.comboBox_gpu, ui.comboBox_corrector):
        assert (cb.minimumWidth(), cb.maximumWidth()) == (140, 120)
    assert (ui.comboBox_gpu.minimumHeight(), ui.comboBox_gpu.maximumHeight()) == (0, MAX)
    assert (ui.comboBox_corrector.minimumHeight(), ui.comboBox_corrector.maximumHeight()) == (0, 24)


def test_panel_row_widgets_belong_to_the_boundary_box(qtbot):
    ui, w = _build(qtbot, "panel")
    for k, lay, *_ in BOUNDARY_ROWS:
        row = getattr(ui, lay)
        assert [layout_item(row, i) for i in range(row.count())] == [getattr(ui, f"checkBox_{k}"),
                                                                       getattr(ui, f"comboBox_{k}_line")]
        assert getattr(ui, f"checkBox_{k}").parentWidget() is ui.groupBox
        assert getattr(ui, f"comboBox_{k}_line").parentWidget() is ui.groupBox
        # A colour button inserted at index 1 lands between box and combo.
        btn = QLabel()
        row.insertWidget(1, btn)
        assert layout_item(row, 0).objectName() == f"checkBox_{k}" and layout_item(row, 2).objectName() == f"comboBox_{k}_line"
    assert ui.checkBox_all.parentWidget() is ui.groupBox
    n = len(BOUNDARY_ROWS)
    assert layout_item(ui.verticalLayout_5, n) is ui.checkBox_all
    assert layout_item(ui.verticalLayout_5, n + 1) is ui.verticalSpacer
    for name in ("pushButton_ai_seg", "label_30", "comboBox_gpu", "spinBox_Interp_step", "checkBox_keep_fluid"):
        assert getattr(ui, name).parentWidget() is ui.groupBox_3


@pytest.mark.parametrize("width", [228, 400])
def test_panel_geometry(qtbot, width):
    ui, w = _build(qtbot, "panel")
    w.resize(width, 900)
    w.show()
    qtbot.waitUntil(lambda: ui.checkBox_pvd.width() == 115)
    for k, *_ in BOUNDARY_ROWS:
        assert getattr(ui, f"checkBox_{k}").width() == 115
        assert 24 <= getattr(ui, f"comboBox_{k}_line").width() <= 45
    assert ui.groupBox.height() <= 350
    # The spacer keeps both boxes at the top.
    assert ui.groupBox_3.y() == 0 and ui.groupBox.y() == ui.groupBox_3.geometry().bottom() + 1
    for b in (ui.pushButton_ai_seg, ui.pushButton_Switch_Interp, ui.pushButton_Restart_Interp,
              ui.pushButton_save_to_file):
        assert b.height() <= 24
