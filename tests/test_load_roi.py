"""The automatic region of interest of a loaded OCT, computed while the
window takes the load and draws it: through the real window, real files and
the real background loader, it ends exactly as the host's own call on the
volume, on the spin boxes and on the B-frame's region lines."""
import gc
import logging
import weakref

import numpy as np
import pytest
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication

from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import DataProcessing as dp
from tvx_testing import load_data, open_workspace


def band_volume(dtype, shape=(4, 40, 12)):
    rows = np.arange(shape[1], dtype=np.float64)[None, :, None]
    vol = 200.0 * np.exp(-0.5 * ((rows - 0.4 * shape[1]) / 3.0) ** 2) + np.zeros(shape)
    return vol.astype(dtype)


def with_non_finite(vol):
    vol = vol.copy()
    vol[0, 0, 0], vol[1, 5, 3], vol[2, 30, 7] = np.nan, np.inf, -np.inf
    return vol


@pytest.fixture
def window(load_window):
    return load_window


def load(qtbot, w, path):
    return load_data(qtbot, w, oct=path)


def shown_roi(w):
    return w.ui.spinBox_roi_top.value(), w.ui.spinBox_roi_bot.value()


@pytest.mark.parametrize("volume", [
    band_volume(np.float32),
    with_non_finite(band_volume(np.float32)),
    band_volume(np.uint16),
    band_volume(np.float64)[:, :, ::-1],
], ids=["float32", "float32 with NaN and infinities", "uint16", "float64"])
def test_a_loaded_volume_gets_the_hosts_region_of_interest(qtbot, window, tmp_path, volume):
    path = tmp_path / "scan.foct"
    FileIO.write_volume_file(path, volume)
    assert load(qtbot, window, path) == "Data Loaded"
    expected = dp.calculate_roi(np.nan_to_num(volume, nan=0.0, posinf=0.0, neginf=0.0))
    assert shown_roi(window) == tuple(expected)
    assert window.Stratify.bframe_plot_a.roi == [float(v) for v in expected]
    assert window._roi_in_flight is None


def dim(dtype, value):
    vol = band_volume(np.float64) * 1e-3 + value
    return vol.astype(dtype)


@pytest.mark.parametrize("volume", [
    np.full((2, 20, 6), -3.0, dtype=np.float32),
    np.full((2, 20, 6), np.nan, dtype=np.float32),
    dim(np.float32, 0.0) * np.float32(1e-42),  # a peak among the subnormal numbers
    np.full((2, 20, 6), np.finfo(np.float32).tiny / 2, dtype=np.float32),
    dim(np.float64, -1.0),
    (band_volume(np.float64) / 100).astype(np.uint16),
    np.zeros((2, 20, 6), dtype=np.uint8),
], ids=["negative", "all NaN", "subnormal band", "subnormal flat", "float64 negative", "uint16 of a few levels", "zeros"])
def test_the_region_of_a_load_equals_a_fresh_scan_of_its_volume(qtbot, window, tmp_path, caplog, volume):
    # The load reuses what its own scans of the volume found; a copy is
    # scanned anew, and both must end alike, warnings included.
    FileIO.write_volume_file(tmp_path / "v.foct", volume)
    with caplog.at_level(logging.WARNING):
        assert load(qtbot, window, tmp_path / "v.foct") == "Data Loaded"
    loaded = [r.getMessage() for r in caplog.records if "Auto ROI" in r.getMessage()]
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        fresh = window._calculate_roi_safe(window.oct_data.copy())
    assert shown_roi(window) == tuple(fresh)
    assert loaded == [r.getMessage() for r in caplog.records if "Auto ROI" in r.getMessage()]


def test_a_second_load_takes_its_own_region_and_a_flat_one_the_full_height(qtbot, window, tmp_path, caplog):
    first, flat = band_volume(np.float32), np.full((3, 30, 10), 5.0, dtype=np.float32)
    FileIO.write_volume_file(tmp_path / "a.foct", first)
    FileIO.write_volume_file(tmp_path / "b.foct", flat)
    assert load(qtbot, window, tmp_path / "a.foct") == "Data Loaded"
    assert shown_roi(window) == tuple(dp.calculate_roi(first))
    with caplog.at_level(logging.WARNING):
        assert load(qtbot, window, tmp_path / "b.foct") == "Data Loaded"
    assert shown_roi(window) == (0, 30)
    assert window.Stratify.bframe_plot_a.roi == [0.0, 30.0]
    assert sum("Auto ROI" in r.getMessage() for r in caplog.records) == 1


def test_a_turned_view_after_a_load_finds_its_region_on_the_turned_volume(qtbot, window, tmp_path):
    volume = band_volume(np.float32, (6, 40, 40))
    volume = volume + np.swapaxes(volume, 1, 2)[:, ::-1] * 0.5  # a band along the A-scans too
    FileIO.write_volume_file(tmp_path / "a.foct", volume)
    assert load(qtbot, window, tmp_path / "a.foct") == "Data Loaded"
    window.ui.comboBox_permute.setCurrentText("0,2,1")
    qtbot.waitUntil(lambda: window.oct_data.shape == (6, 40, 40) and window.oct_data is not window.oct_data_raw)
    assert shown_roi(window) == tuple(dp.calculate_roi(np.transpose(volume, (0, 2, 1))))


def test_a_window_closed_after_loads_is_freed_with_its_volume(qtbot, app_context, tmp_path):
    FileIO.write_volume_file(tmp_path / "a.foct", band_volume(np.float32))
    FileIO.write_volume_file(tmp_path / "b.foct", band_volume(np.uint16))
    w = open_workspace(qtbot, app_context)
    w.updateResolutionDlg = lambda: None
    for name in ("a.foct", "b.foct"):
        assert load(qtbot, w, tmp_path / name) == "Data Loaded"
    volume_ref, window_ref = weakref.ref(w.oct_data), weakref.ref(w)
    w.close()
    w.deleteLater()
    del w
    for _ in range(3):
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
        QApplication.processEvents()
        gc.collect()
    assert (window_ref(), volume_ref()) == (None, None)
