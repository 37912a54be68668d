"""Shared pieces of the editor tests: the editor module, a small fake
workspace window and a builder that closes what it made. Holds no tests."""
from __future__ import annotations

import types

import pytest
import shiboken6
from PySide6.QtWidgets import (QCheckBox, QComboBox, QHBoxLayout, QLabel, QMainWindow, QSpinBox, QStackedWidget,
                               QStatusBar, QWidget)

from tvx_testing import editor_module

ed = editor_module()

# Boundary key, widget spelling, row layout of the side panel; display order.
ROWS = [("PVD", "pvd", "horizontalLayout_40"), ("ILM", "ilm", "horizontalLayout_2"),
        ("NFLGCL", "nflgcl", "horizontalLayout_4"), ("GCLIPL", "gclipl", "horizontalLayout_5"),
        ("IPLINL", "iplinl", "horizontalLayout_6"), ("INLOPL", "inlopl", "horizontalLayout_7"),
        ("OPLONL", "oplonl", "horizontalLayout_8"), ("ELM", "elm", "horizontalLayout_9"),
        ("EZ", "ez", "horizontalLayout_10"), ("EZIZ", "eziz", "horizontalLayout_11"),
        ("IZRPE", "izrpe", "horizontalLayout_12"), ("RPEBM", "rpebm", "horizontalLayout_13"),
        ("SATHAL", "sathal", "horizontalLayout_14"), ("CHOROID", "choroid", "horizontalLayout_21")]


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
def make_editor(qtbot, monkeypatch):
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
        w.close()
        w.deleteLater()
