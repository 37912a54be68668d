"""Shared pieces of the editor view tests: the real editor inside a real
workspace window, a tiny volume put into the window state, and a recorder
of refresh requests. Holds no tests."""
from __future__ import annotations

import contextlib

import numpy as np
import pytest

from tvx_testing import editor_module, open_workspace, set_flags

ed = editor_module()

@pytest.fixture
def window(qtbot, app_context):
    w = open_workspace(qtbot, app_context)
    yield w
    with contextlib.suppress(RuntimeError):
        w.close()


@pytest.fixture
def editor(window):
    return window.Stratify


def load(window, oct_data, octa_data=None, curves=None):
    """Puts volumes (frames x depth x A-scans) and curves into the window state."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    frames, depth, ascans = oct_data.shape
    window.oct_data = oct_data
    window.octa_data = octa_data
    window.oct_data_range = [float(np.nanmin(oct_data)), float(np.nanmax(oct_data))]
    if octa_data is not None:
        window.octa_data_range = [float(np.nanmin(octa_data)), float(np.nanmax(octa_data))]
    window.curve_data_dict = ws.dp.create_zero_curve_dict(frames, depth, ascans)
    window.gCurve_data = window.curve_data_dict["None_012"]
    for key, value in (curves or {}).items():
        window.gCurve_data["curves"][key][...] = value
    spin = window.ui.spinBox_frameIdx
    spin.blockSignals(True)
    spin.setMinimum(1)
    spin.setMaximum(frames)
    spin.setValue(1)
    spin.blockSignals(False)
    return window.gCurve_data


@pytest.fixture
def refreshes(editor, monkeypatch):
    """Records (method, flags) of every refresh request instead of drawing."""
    calls = []

    def recorder(name):
        def record(updateItems=None, browse_mode=False):
            calls.append((name, set_flags(updateItems) if updateItems is not None else set()))
        return record

    monkeypatch.setattr(editor, "_refreshGUI", recorder("_refreshGUI"))
    monkeypatch.setattr(editor, "request_bframe_refresh", recorder("request_bframe_refresh"))
    return calls
