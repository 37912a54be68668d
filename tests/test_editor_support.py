"""Shared pieces of the editor tests: the editor module, stand-ins for the two
editor forms while they are not built, a small fake workspace window and a
builder that closes what it made. Holds no tests."""
from __future__ import annotations

import contextlib
import sys
import types

import pytest
import shiboken6
from PySide6.QtWidgets import (QCheckBox, QComboBox, QDoubleSpinBox, QHBoxLayout, QLabel, QMainWindow,
                               QPushButton, QSpacerItem, QSizePolicy, QSpinBox, QStackedWidget, QStatusBar,
                               QVBoxLayout, QWidget)

import tarvex_ext_durivud_stratify.Stratify  # noqa: F401  (loads the editor module)

ed = sys.modules["tarvex_ext_durivud_stratify.Stratify.Stratify"]

# Boundary key, widget spelling, row layout of the side panel; display order.
ROWS = [("PVD", "pvd", "horizontalLayout_40"), ("ILM", "ilm", "horizontalLayout_2"),
        ("NFLGCL", "nflgcl", "horizontalLayout_4"), ("GCLIPL", "gclipl", "horizontalLayout_5"),
        ("IPLINL", "iplinl", "horizontalLayout_6"), ("INLOPL", "inlopl", "horizontalLayout_7"),
        ("OPLONL", "oplonl", "horizontalLayout_8"), ("ELM", "elm", "horizontalLayout_9"),
        ("EZ", "ez", "horizontalLayout_10"), ("EZIZ", "eziz", "horizontalLayout_11"),
        ("IZRPE", "izrpe", "horizontalLayout_12"), ("RPEBM", "rpebm", "horizontalLayout_13"),
        ("SATHAL", "sathal", "horizontalLayout_14"), ("CHOROID", "choroid", "horizontalLayout_21")]


def forms_built() -> bool:
    try:
        ed.Ui_Stratify()
        ed.Ui_LayerSegSideControlPanel()
    except NotImplementedError:
        return False
    return True


class FakeUiStratify:
    """The header form's layouts and widgets the editor uses, in the form's order."""

    def setupUi(self, w):
        self.horizontalLayout = QHBoxLayout(w)
        self.horizontalLayout_3 = QHBoxLayout()
        self.verticalLayout = QVBoxLayout()
        self.horizontalLayout_33 = QHBoxLayout()
        for name, cls in (("pushButton_hide_right", QPushButton), ("pushButton_layoutdirection", QPushButton),
                          ("doubleSpinBox_bframeA_cmbar_low", QDoubleSpinBox),
                          ("doubleSpinBox_bframeA_cmbar_high", QDoubleSpinBox),
                          ("pushButton_bframeA_curves", QPushButton)):
            setattr(self, name, cls(w))
            self.horizontalLayout_33.addWidget(getattr(self, name))
        self.verticalLayout.addLayout(self.horizontalLayout_33)
        self.horizontalLayout_3.addLayout(self.verticalLayout)
        self.verticalLayout_2 = QVBoxLayout()
        self.horizontalLayout_36 = QHBoxLayout()
        for name, cls in (("pushButton_bframe_type", QPushButton), ("doubleSpinBox_bframeB_cmbar_low", QDoubleSpinBox),
                          ("doubleSpinBox_bframeB_cmbar_high", QDoubleSpinBox), ("pushButton_hide_left", QPushButton)):
            setattr(self, name, cls(w))
            self.horizontalLayout_36.addWidget(getattr(self, name))
        self.verticalLayout_2.addLayout(self.horizontalLayout_36)
        self.horizontalLayout_3.addLayout(self.verticalLayout_2)
        self.horizontalLayout.addLayout(self.horizontalLayout_3)
        self.verticalLayout_3 = QVBoxLayout()
        self.horizontalLayout_31 = QHBoxLayout()
        for name, cls in (("comboBox_enfaceA_Slab", QComboBox), ("pushButton_enface_mode", QPushButton),
                          ("doubleSpinBox_enfaceA_cmbar_low", QDoubleSpinBox),
                          ("doubleSpinBox_enfaceA_cmbar_high", QDoubleSpinBox), ("pushButton_transp", QPushButton)):
            setattr(self, name, cls(w))
            self.horizontalLayout_31.addWidget(getattr(self, name))
        self.verticalLayout_3.addLayout(self.horizontalLayout_31)
        self.horizontalLayout_32 = QHBoxLayout()
        self.label_10 = QLabel("3D Viewer", w)
        self.horizontalLayout_32.addWidget(self.label_10)
        self.horizontalSpacer_3 = QSpacerItem(40, 20, QSizePolicy.Policy.Expanding, QSizePolicy.Policy.Minimum)
        self.horizontalLayout_32.addItem(self.horizontalSpacer_3)
        for name, cls in (("checkBox_all_curves_3d", QCheckBox), ("comboBox_3d_mode", QComboBox),
                          ("pushButton_reset", QPushButton)):
            setattr(self, name, cls(w))
            self.horizontalLayout_32.addWidget(getattr(self, name))
        self.verticalLayout_3.addLayout(self.horizontalLayout_32)
        self.horizontalLayout.addLayout(self.verticalLayout_3)


class FakeUiSidePanel:
    """The side panel's controls and boundary rows the editor uses."""

    def setupUi(self, w):
        self.verticalLayout = QVBoxLayout(w)
        for name, cls in (("pushButton_ai_seg", QPushButton), ("checkBox_sparse", QCheckBox),
                          ("comboBox_gpu", QComboBox), ("comboBox_corrector", QComboBox),
                          ("spinBox_Interp_step", QSpinBox), ("pushButton_Switch_Interp", QPushButton),
                          ("pushButton_Restart_Interp", QPushButton), ("checkBox_keep_fluid", QCheckBox),
                          ("pushButton_save_to_file", QPushButton)):
            setattr(self, name, cls(w))
            self.verticalLayout.addWidget(getattr(self, name))
        self.comboBox_corrector.addItems(["None", "Liner", "Livewire", "Anchors"])
        self.spinBox_Interp_step.setRange(2, 99)
        self.spinBox_Interp_step.setValue(10)
        for _key, lower, row in ROWS:
            layout = QHBoxLayout()
            setattr(self, row, layout)
            check, combo = QCheckBox(w), QComboBox(w)
            combo.addItems(["--", "-"])
            setattr(self, f"checkBox_{lower}", check)
            setattr(self, f"comboBox_{lower}_line", combo)
            layout.addWidget(check)
            layout.addWidget(combo)
            self.verticalLayout.addLayout(layout)
        self.checkBox_all = QCheckBox(w)
        self.verticalLayout.addWidget(self.checkBox_all)


@pytest.fixture
def editor_forms(monkeypatch):
    """The real forms when built, else the stand-ins (module names are looked up at each call)."""
    if not forms_built():
        monkeypatch.setattr(ed, "Ui_Stratify", FakeUiStratify)
        monkeypatch.setattr(ed, "Ui_LayerSegSideControlPanel", FakeUiSidePanel)


class FakeWindow(QMainWindow):
    """The parts of the workspace window the editor reads, recording saves."""

    def __init__(self, app_context=None, frames=10):
        super().__init__()
        self.app_context = app_context
        self.saves = 0
        self.gCurve_data = None
        self.oct_data = self.octa_data = self.oct_data_flatten = self.octa_data_flatten = None
        self.oct_data_range = [0, 1]
        self.octa_data_range = [0, 1]
        central = QWidget(self)
        self.setCentralWidget(central)
        ui = types.SimpleNamespace()
        ui.statusbar = QStatusBar(self)
        self.setStatusBar(ui.statusbar)
        ui.horizontalLayout_15 = QHBoxLayout(central)
        ui.stackedWidget = QStackedWidget(central)
        ui.horizontalLayout_15.addWidget(ui.stackedWidget)
        ui.spinBox_frameIdx = QSpinBox(central)
        ui.spinBox_frameIdx.setRange(1, frames)
        ui.checkBox_OCTA = QCheckBox(central)
        ui.comboBox_flatten = QComboBox(central)
        ui.comboBox_flatten.addItems(["None", "Fitting", "RPE-BM"])
        self.ui = ui
        self.status_mouse_pos = QLabel(self)
        self.status_pixel_value_pos = QLabel(self)

    def on_saveData(self):
        self.saves += 1


@pytest.fixture
def make_editor(qtbot, editor_forms, monkeypatch):
    """make_editor(window=None, **kwargs) builds an editor on a fake window
    (made when not given); everything made is closed at the end."""
    made = []

    def make(window=None, app_context=None, devices=None, **kwargs):
        if devices is not None:
            monkeypatch.setattr(ed, "get_available_devices", lambda: devices)
        if window is None:
            window = FakeWindow(app_context=app_context)
            made.append(window)
        editor = ed.Stratify(parentWindow=window, app_context=app_context, **kwargs)
        made.append(editor)
        made.append(editor.LayerSegCtrlPanelWidget)
        return editor

    yield make
    for w in reversed(made):
        if not shiboken6.isValid(w):
            continue
        for view in ("imgView_bframe_a", "imgView_bframe_b", "imgView_enface"):
            v = getattr(w, view, None)
            if v is not None:
                v.close()
        # The editor's close handler may not be built yet.
        with contextlib.suppress(NotImplementedError):
            w.close()
        w.deleteLater()
