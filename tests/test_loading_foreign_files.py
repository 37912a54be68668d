"""Files written by other programs: MATLAB 7.3 files (HDF5 inside) and the
MATLAB and DICOM test files that SciPy and pydicom ship, read through the
host reader and through the real Load Data and drop roads."""
import shutil
from pathlib import Path

import numpy as np
import pytest
from scipy.io import savemat

from drop_testing import drop as drag_and_drop, mime
from mat73_testing import write_mat73
from tarvex.utils.fileIO import FileIO
from tvx_testing import set_fields

SCIPY_MAT = Path(__import__("scipy.io.matlab", fromlist=["x"]).__file__).parent / "tests" / "data"
try:
    import pydicom.data

    PYDICOM_FILES = Path(pydicom.data.__file__).parent / "test_files"
except ImportError:  # pragma: no cover - pydicom is a requirement
    PYDICOM_FILES = Path("/nonexistent")

VOL = np.arange(3 * 8 * 6, dtype=np.uint8).reshape(3, 8, 6)


def shipped(folder, name):
    path = folder / name
    if not path.is_file():
        pytest.skip(f"{name} is not installed")
    return path


def same(a, b):
    """Deep equality of what the MATLAB reader gives."""
    if isinstance(a, dict):
        return isinstance(b, dict) and sorted(a) == sorted(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        if not isinstance(b, np.ndarray) or a.shape != b.shape or a.dtype != b.dtype:
            return False
        if a.dtype == object:
            return all(same(x, y) for x, y in zip(a.ravel(), b.ravel()))
        return np.array_equal(a, b)
    return type(a) is type(b) and a == b


CONTENT = {
    "oct": VOL,
    "octa": VOL.astype(np.float32) / 7,
    "scalar": 2.5,
    "count": np.int32(7),
    "name": "left eye",
    "mask": np.array([True, False, True]),
    "phase": np.array([1 + 2j, 3 - 1j]),
    "row": np.arange(5.0),
    "empty": np.zeros((0, 0)),
    "meta": {"scanner": "x", "size": np.array([3, 8, 6]), "inner": {"depth": 1.5}},
    "cells": np.array([1.0, "txt", np.arange(3.0)], dtype=object),
    "one_cell": np.array([np.arange(2.0)] + [None], dtype=object)[:1],
    "nested": {"labels": np.array(["x", "yy"], dtype=object), "runs": np.array([{"a": 1.0}, {"a": 2.0}])},
    "runs": [{"id": 1.0}, {"id": 2.0}],
}


def test_a_73_file_reads_like_the_same_72_file(tmp_path):
    v72, v73 = tmp_path / "v72.mat", tmp_path / "v73.mat"
    savemat(v72, {k: (np.array(v, dtype=object) if k == "runs" else v) for k, v in CONTENT.items()})
    write_mat73(v73, CONTENT)
    full72, full73 = FileIO.read_mat_file(v72), FileIO.read_mat_file(v73)
    assert sorted(full73) == sorted(CONTENT)
    for key in CONTENT:
        assert same(full72[key], full73[key]), key
    assert full73["oct"].shape == (3, 8, 6)  # column-major storage turned back
    # selective reads decode only what is asked
    part = FileIO.read_mat_file(v73, variable_names=["octa", "missing"])
    assert list(part) == ["octa"] and same(part["octa"], full72["octa"])
    selected = FileIO._mat_load_selected(str(v73), ["meta", "oct", "nothing"])
    assert list(selected) == ["meta", "oct"] and same(selected["meta"], full72["meta"])
    assert FileIO._mat_load_selected(str(v73), ["nothing"]) == {}


def test_scipys_own_hdf5_file_reads_like_its_72_sibling():
    h5 = FileIO.read_mat_file(shipped(SCIPY_MAT, "testhdf5_7.4_GLNX86.mat"))
    v72 = FileIO.read_mat_file(shipped(SCIPY_MAT, "testdouble_7.4_GLNX86.mat"))
    assert same(h5["testdouble"], v72["testdouble"])


@pytest.fixture
def loaded(make_window, qtbot):
    """Runs a real Load Data (fields) or a real drop (files) and waits for it."""
    window = make_window()
    window.updateResolutionDlg = lambda: None

    def wait():
        qtbot.waitUntil(lambda: window._volume_load_worker is None and window._volume_load_ctx is None,
                        timeout=10000)

    def load_data(oct="", octa="", seg=""):
        set_fields(window, oct, octa, seg)
        window.ui.pushButton_loadData.click()
        wait()
        return window

    def drop(*paths):
        assert drag_and_drop(window, mime(paths)).isAccepted()
        wait()
        return window

    return load_data, drop


def test_73_volumes_through_load_data(tmp_path, loaded):
    load_data, _ = loaded
    write_mat73(tmp_path / "eye.mat", {"oct": VOL, "note": "from MATLAB"})
    write_mat73(tmp_path / "eye_a.mat", {"octa": VOL + 1})
    w = load_data(tmp_path / "eye.mat", tmp_path / "eye_a.mat")
    np.testing.assert_array_equal(w.oct_data_raw, VOL)
    np.testing.assert_array_equal(w.octa_data_raw, VOL + 1)
    assert w.volume_size == (3, 8, 6) and w.ui.statusbar.currentMessage() == "Data Loaded"


def test_73_file_with_volume_and_curves_through_a_drop(tmp_path, loaded):
    _, drop = loaded
    from tarvex.utils.utilsDataProcessing import DataProcessing as dp

    curve = dp.create_zero_curve(3, 8, 6)
    curve["curves"]["ILM"][:] = 2.0
    stored = {"curves": dict(curve["curves"]), "volume_size": np.array(curve["volume_size"], dtype=float),
              "permute": curve["permute"], "flip": curve["flip"]}
    write_mat73(tmp_path / "scan.mat", {"oct": VOL, "octa": VOL * 2, "curve": stored})
    w = drop(tmp_path / "scan.mat")
    np.testing.assert_array_equal(w.oct_data_raw, VOL)
    np.testing.assert_array_equal(w.octa_data_raw, VOL * 2)
    np.testing.assert_array_equal(w.gCurve_data["curves"]["ILM"], np.full((3, 6), 2.0))
    assert w.ui.statusbar.currentMessage() == "Data Loaded"


def test_scipys_3d_matrix_through_load_data(tmp_path, loaded):
    load_data, _ = loaded
    src = shipped(SCIPY_MAT, "test3dmatrix_7.4_GLNX86.mat")
    expected = np.arange(1, 25, dtype=np.uint8).reshape(4, 3, 2).transpose(2, 1, 0)
    shutil.copy(src, tmp_path / "m.mat")
    w = load_data(tmp_path / "m.mat")
    np.testing.assert_array_equal(w.oct_data_raw, expected)


@pytest.mark.parametrize("name, shape", [
    ("SC_rgb_rle_2frame.dcm", (2, 100, 100)),  # multi-frame RGB
    ("examples_rgb_color.dcm", (1, 240, 320)),  # one RGB frame
    ("rtdose.dcm", (15, 10, 10)),  # multi-frame grey, 32-bit
    ("CT_small.dcm", (1, 128, 128)),  # one grey frame, signed
])
@pytest.mark.parametrize("road", ["load data", "drop"])
def test_pydicom_files_become_grey_volumes(tmp_path, loaded, name, shape, road):
    load_data, drop = loaded
    path = tmp_path / "scan.dcm"
    shutil.copy(shipped(PYDICOM_FILES, name), path)
    w = load_data(path) if road == "load data" else drop(path)
    assert w.oct_data_raw is not None and w.oct_data_raw.shape == shape and w.oct_data_raw.dtype == np.uint8
    assert w.volume_size == shape and w.ui.statusbar.currentMessage() == "Data Loaded"


def test_colour_dicom_grey_matches_the_luma_of_its_pixels():
    import pydicom

    path = shipped(PYDICOM_FILES, "SC_rgb_rle_2frame.dcm")
    rgb = pydicom.dcmread(path).pixel_array.astype(np.float64)
    grey = FileIO.read_dicom_file(path, as_uint8=False, color_mode="gray")
    luma = 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]
    assert grey.shape == rgb.shape[:3] and np.abs(grey - luma).max() <= 0.5
    assert FileIO.read_dicom_file(path, as_uint8=False).shape == rgb.shape  # the raw reader keeps colour
