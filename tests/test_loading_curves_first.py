"""A segmentation loaded before its volume: the window shows its frames, and
a later volume of its size, on every road, keeps the curves with the user's
hand edits. Through the real window, the real editor, real files and the
real background loader."""
import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import drop, install_boxes, mime
from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import DataProcessing as dp
from tvx_testing import load_data as load, status, volume_file, wait_idle

SIZE = (3, 40, 30)
SCAN = (np.arange(np.prod(SIZE)) % 251).astype(np.uint8).reshape(SIZE)
ILM = 1  # its row in the editor's boundary list


@pytest.fixture
def window(load_window):
    return load_window


def seg_file(tmp_path):
    curve = dp.create_zero_curve(*SIZE)
    for rows in curve["curves"].values():
        rows[...] = 10.0
    path = tmp_path / "scan.json"
    FileIO.write_curve_json_file(str(path), curve)
    return path


def finished(qtbot, w):
    qtbot.waitUntil(lambda: status(w) != "Loading Data..." and w._volume_load_worker is None, timeout=10000)


# ---- the segmentation alone

def seg_by_load_data(qtbot, w, tmp_path, monkeypatch):
    assert load(qtbot, w, seg=seg_file(tmp_path)) == "Data Loaded"


def seg_by_drop(qtbot, w, tmp_path, monkeypatch):
    drop(w, mime([seg_file(tmp_path)]))
    finished(qtbot, w)
    assert status(w) == "Data Loaded"


def frames_shown(w):
    return w.ui.lineEdit_totalFrame.text(), w.ui.spinBox_frameIdx.maximum()


def hand_edit_on_frame_2(w):
    """The user drags the ILM on B-frame B of frame 2 to depth 4."""
    w.ui.spinBox_frameIdx.setValue(2)
    w.Stratify.bframe_plot_b.sigCurveChanged.emit(ILM, np.full(SIZE[2], 4.0))
    assert np.all(w.gCurve_data["curves"]["ILM"][1] == 4.0)


def edited_curve_shown(w):
    return any(np.all(c == 4.0) for c in w.Stratify.bframe_plot_a.current_curves())


@pytest.mark.parametrize("curves_by", [seg_by_load_data, seg_by_drop])
def test_a_segmentation_alone_shows_its_frames(qtbot, window, tmp_path, monkeypatch, curves_by):
    install_boxes(monkeypatch, ["default"])
    curves_by(qtbot, window, tmp_path, monkeypatch)
    assert window.oct_data is None and window.octa_data is None
    assert frames_shown(window) == ("3", 3)
    assert window.volume_size == SIZE and window.curve_data_dict["volume_size"] == SIZE
    assert window.gCurve_data["volume_size"] == SIZE
    # every frame of the curves can be browsed to and edited
    hand_edit_on_frame_2(window)
    assert edited_curve_shown(window)


# ---- then the scan's volume

def oct_by_load_data(qtbot, w, tmp_path, volume=SCAN):
    return load(qtbot, w, volume_file(tmp_path, "scan.foct", volume))


def octa_by_load_data(qtbot, w, tmp_path, volume=SCAN):
    return load(qtbot, w, octa=volume_file(tmp_path, "scan.ssada", volume))


def dropped(qtbot, w, path, *answers):
    ws.QMessageBox.answers[:] = list(answers)
    drop(w, mime([path]))
    finished(qtbot, w)
    return status(w)


def oct_by_drop(qtbot, w, tmp_path, volume=SCAN):
    return dropped(qtbot, w, volume_file(tmp_path, "scan.foct", volume), "default")


def octa_by_drop(qtbot, w, tmp_path, volume=SCAN):
    return dropped(qtbot, w, volume_file(tmp_path, "scan.ssada", volume), "default")


def oct_by_data_file(qtbot, w, tmp_path, volume=SCAN):
    path = tmp_path / "scan.tvx"
    FileIO.write_tvx_file(path, {"oct": volume})
    return dropped(qtbot, w, path)


def octa_by_data_file(qtbot, w, tmp_path, volume=SCAN):
    path = tmp_path / "scan.tvx"
    FileIO.write_tvx_file(path, volume)
    return dropped(qtbot, w, path, "OCTA")


def placed(w, volume, kind):
    """A host variable dropped on the window and declared `kind`."""
    w.app_context.get_component("workspace_manager").update_workspace_data({"scan": volume})
    w._update_datasource_dropdown()
    ws.QMessageBox.answers[:] = [kind]
    drop(w, mime(text="ws.scan"))
    return "Data Loaded" if getattr(w, kind.lower() + "_data") is not None else status(w)


def oct_by_variable(qtbot, w, tmp_path, volume=SCAN):
    return placed(w, volume, "OCT")


def octa_by_variable(qtbot, w, tmp_path, volume=SCAN):
    return placed(w, volume, "OCTA")


VOLUME_ROADS = [oct_by_load_data, octa_by_load_data, oct_by_drop, octa_by_drop, oct_by_data_file, octa_by_data_file,
                oct_by_variable, octa_by_variable]


@pytest.mark.parametrize("curves_by", [seg_by_load_data, seg_by_drop])
@pytest.mark.parametrize("volume_by", VOLUME_ROADS)
def test_a_volume_of_their_size_keeps_the_curves_and_their_edits(qtbot, window, tmp_path, monkeypatch,
                                                                 curves_by, volume_by):
    install_boxes(monkeypatch, ["default"])
    curves_by(qtbot, window, tmp_path, monkeypatch)
    hand_edit_on_frame_2(window)
    curves, container = window.gCurve_data, window.curve_data_dict
    edited = {k: a.copy() for k, a in curves["curves"].items()}

    assert volume_by(qtbot, window, tmp_path) == "Data Loaded"
    volume = window.oct_data if window.oct_data is not None else window.octa_data
    np.testing.assert_array_equal(volume, SCAN)
    assert window.gCurve_data is curves and window.curve_data_dict["None_012"] is curves
    assert window.curve_data_dict is container or window.curve_data_dict["volume_size"] == SIZE
    for key, rows in edited.items():
        np.testing.assert_array_equal(window.gCurve_data["curves"][key], rows, err_msg=key)
    assert frames_shown(window) == ("3", 3) and window.volume_size == SIZE
    window.ui.spinBox_frameIdx.setValue(2)
    assert edited_curve_shown(window)


@pytest.mark.parametrize("other", [(2, 40, 30), (4, 36, 20)])
@pytest.mark.parametrize("volume_by", VOLUME_ROADS)
def test_a_volume_of_another_size_still_starts_with_zero_curves(qtbot, window, tmp_path, monkeypatch, volume_by,
                                                                other):
    install_boxes(monkeypatch, ["default"])
    seg_by_load_data(qtbot, window, tmp_path, monkeypatch)
    hand_edit_on_frame_2(window)
    volume = (np.arange(np.prod(other)) % 200).astype(np.uint8).reshape(other)
    assert volume_by(qtbot, window, tmp_path, volume) == "Data Loaded"
    assert tuple(window.volume_size) == other
    assert tuple(window.curve_data_dict["volume_size"]) == other and window.gCurve_data["volume_size"] == other
    assert window.gCurve_data["curves"]["ILM"].shape == (other[0], other[2])
    assert np.all(window.gCurve_data["curves"]["ILM"] == 0)
    assert frames_shown(window) == (str(other[0]), other[0])
