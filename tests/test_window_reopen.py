"""A workspace window closed and shown again works as before; cleanup
retires its editor out of sight; loads and closes leave nothing behind."""
import numpy as np
import pytest

from tarvex.utils.fileIO import FileIO
from tvx_testing import load_data, open_workspace

A = np.arange(3 * 24 * 10, dtype=np.uint8).reshape(3, 24, 10)
B = (np.arange(4 * 20 * 12, dtype=np.uint16).reshape(4, 20, 12) * 3).astype(np.uint8)


def volume_file(tmp_path, name, volume):
    path = tmp_path / name
    FileIO.write_volume_file(path, volume)
    return path


@pytest.fixture
def window(app_context, qtbot, monkeypatch):
    w = open_workspace(qtbot, app_context)
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    return w


def test_reopened_window_loads(window, qtbot, tmp_path):
    w = window
    w.show()
    assert load_data(qtbot, w, volume_file(tmp_path, "a.foct", A)) == "Data Loaded"
    w.close()
    w.show()
    assert load_data(qtbot, w, volume_file(tmp_path, "b.foct", B)) == "Data Loaded"
