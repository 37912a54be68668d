"""Applying load results, drops and curve dictionaries to the workspace, the
OCT/OCTA size check and the host-workspace lists."""
import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex.utils.utilsDataProcessing import DataProcessing as dp
from tvx_testing import MessageBoxes


class Answers(MessageBoxes):
    """Logs each box in the window's log as (kind, title, text) and answers
    its questions from the window's `answers`."""

    def __init__(self, window):
        super().__init__()
        self.window = window

    def choose(self, box):
        super().choose(box)
        self.window.log.append((box.kind, box.title, box.text))
        return self.window.answers.pop(0) if box.kind == "question" else self.StandardButton.Ok


@pytest.fixture
def window(make_window, monkeypatch):
    w = make_window()
    w.log = []
    w.ui.statusbar.showMessage = lambda *a: w.log.append(("status",) + a)
    w.updateResolutionDlg = lambda: w.log.append(("resolution",))
    w._remember_dir = lambda p: w.log.append(("remember", p))
    w.answers = []
    monkeypatch.setattr(ws, "QMessageBox", Answers(w))
    return w


YES, NO = ws.QMessageBox.StandardButton.Yes, ws.QMessageBox.StandardButton.No


def vol(shape, value=0):
    return np.full(shape, value, dtype=np.float32)


def statuses(w):
    return [e[1] for e in w.log if e[0] == "status"]


def test_oct_alone_after_a_reset(window):
    oct = vol((4, 6, 5), 2)
    window._apply_loadData_result({"oct": oct, "oct_range": [1.0, 9.0]}, {"has_oct": True, "keep_curve": False})
    assert window.oct_data_raw is oct and window.volume_size == (4, 6, 5) and window.oct_data_range == [1.0, 9.0]
    assert window.curve_data_dict["volume_size"] == (4, 6, 5)
    assert window.gCurve_data is window.curve_data_dict["None_012"]
    assert window.ui.spinBox_frameIdx.maximum() == 4 and window.ui.lineEdit_totalFrame.text() == "4"
    assert window.log.index(("status", "Data Loaded", 5000)) < window.log.index(("resolution",))
    assert (window.flatten_offset, window.flatten_baseline) == (0, -1)


def test_segmentation_without_size_takes_the_volume_size_and_its_own_key(window):
    curve = dp.create_zero_curve(4, 6, 5, permute="0,2,1", flip="LeftRight")
    curve["volume_size"] = None
    window._apply_loadData_result({"oct": vol((4, 6, 5)), "curve": curve},
                                  {"has_oct": True, "has_seg": True, "keep_curve": False})
    key = dp.generate_curve_dict_key("0,2,1", "LeftRight")
    assert curve["volume_size"] == (4, 6, 5)
    assert window.curve_data_dict[key] is curve and window.ui.comboBox_flip.currentText() == "Left-Right"


def test_invalid_segmentation_gives_the_zero_dictionary(window):
    window._apply_loadData_result({"oct": vol((2, 3, 4)), "curve": {"curves": "bad"}},
                                  {"has_oct": True, "has_seg": True, "keep_curve": False})
    assert window.gCurve_data is window.curve_data_dict["None_012"]
    assert statuses(window)[-1] == "Data Loaded; Segmentation not loaded: the file could not be read as a segmentation"


@pytest.mark.parametrize("answer", [YES, NO])
def test_octa_of_another_shape(window, answer):
    oct, octa = vol((2, 3, 4)), vol((2, 3, 5))
    window.answers = [answer]
    window._apply_loadData_result({"oct": oct, "octa": octa},
                                  {"has_oct": True, "has_octa": True, "keep_curve": False})
    [(_, title, text)] = [e for e in window.log if e[0] == "question"]
    assert title == "Data Size Mismatch" and text == (
        "The OCTA data size (2, 3, 5) does not match the loaded OCT data size (2, 3, 4).\n\n"
        "Loading it will remove the OCT data. Do you want to continue?")
    if answer == YES:
        assert window.oct_data is None and window.octa_data is octa and ("resolution",) not in window.log
        assert window.volume_size == (2, 3, 5)
    else:
        assert window.octa_data is None and window.oct_data is oct
        s = statuses(window)
        assert s.index("OCTA not loaded: size does not match OCT") < s.index("Data Loaded")


def test_nothing_loaded_changes_nothing_and_says_so(window):
    kept = dp.create_zero_curve_dict(1, 1, 1)
    window.curve_data_dict, window.gCurve_data = kept, kept["None_012"]
    window._apply_loadData_result({}, {"has_oct": True, "has_seg": True})
    assert statuses(window) == ["OCT not loaded: no OCT volume could be read from ''"]
    window._apply_loadData_result({}, {"has_seg": False})
    assert window.curve_data_dict is kept and statuses(window)[-1] == "No data was loaded"


def test_segmentation_alone_in_an_empty_window(window):
    curve = dp.create_zero_curve(1, 1, 1)
    window._apply_loadData_result({"curve": curve}, {"has_seg": True, "keep_curve": False})
    assert window.curve_data_dict["volume_size"] == (1, 1, 1) and window.gCurve_data is curve


# ---- drops
def test_oct_drop(window):
    window.octa_data = window.octa_data_raw = vol((9, 9, 9))
    oct = vol((3, 7, 5))
    window._apply_drop_load_result({"oct": oct}, {"file_path": "/d/eye.foct", "file_type": "oct"})
    assert window.ui.lineEdit_OCTFilename.text() == "/d/eye.foct" and window.octa_data is None
    assert window.curve_data_dict["volume_size"] == (3, 7, 5)
    assert (window.ui.spinBox_roi_top.maximum(), window.ui.spinBox_roi_bot.maximum()) == (6, 7)
    assert window.log[0] == ("remember", "/d/eye.foct")
    assert window.log.index(("resolution",)) < window.log.index(("status", "Data Loaded", 5000))


@pytest.mark.parametrize("answer", [None, YES, NO])
def test_octa_drop(window, answer):
    oct = vol((3, 7, 5))
    window.oct_data = window.oct_data_raw = oct
    kept = dp.create_zero_curve_dict(3, 7, 5)
    window.curve_data_dict = kept
    window.ui.lineEdit_OCTAFilename.setText("before")
    octa = vol((3, 7, 5) if answer is None else (3, 7, 6))
    window.answers = [answer]
    window._apply_drop_load_result({"octa": octa}, {"file_path": "/d/a.ssada", "file_type": "octa",
                                                    "prev_octa_path": "before"})
    if answer == NO:
        assert window.octa_data is None and window.ui.lineEdit_OCTAFilename.text() == "before"
        assert "Data Loaded" not in statuses(window)
    else:
        assert window.octa_data is octa and window.ui.lineEdit_OCTAFilename.text() == "/d/a.ssada"
        assert window.volume_size == octa.shape and "Data Loaded" in statuses(window)
        assert (window.curve_data_dict is kept) == (answer is None)


def test_seg_drop_with_another_size_is_refused(window):
    window.oct_data = window.oct_data_raw = vol((3, 7, 5))
    kept = window.curve_data_dict = dp.create_zero_curve_dict(3, 7, 5)
    curve = dp.create_zero_curve(2, 4, 6, flip="UpDown")
    window._apply_drop_load_result({"curve": curve}, {"file_path": "/d/c.json", "file_type": "seg"})
    assert window.curve_data_dict is kept and window.curve_data_dict["UpDown_012"] is not curve
    assert statuses(window)[-1] == ("Segmentation not loaded: the segmentation is for a volume of 2 x 4 x 6, "
                                    "not the loaded volume of 3 x 7 x 5")
    assert window.ui.lineEdit_SegFilename.text() == ""


def test_group_drop(window):
    oct, octa = vol((2, 3, 4)), vol((2, 3, 4), 5)
    seg = dp.create_zero_curve(2, 3, 4)
    window._apply_drop_load_result({"group": {"oct": oct, "octa": octa, "seg": seg, "octa_range": [0, 9]}},
                                   {"file_path": "/d/r.tvximage", "file_type": "group"})
    for field in ("lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename"):
        assert getattr(window.ui, field).text() == "/d/r.tvximage"
    assert [e for e in window.log if e[0] == "remember"] == [("remember", "/d/r.tvximage")]
    assert window.gCurve_data is seg and window.octa_data_range == [0, 9] and ("resolution",) in window.log


def test_empty_group_and_unknown_type(window):
    window._apply_drop_load_result({}, {"file_path": "/d/x", "file_type": "group"})
    assert window.gCurve_data is window.curve_data_dict["None_012"] and statuses(window)[-1] == "Data Loaded"
    window._apply_drop_load_result({}, {"file_type": "other"})
    assert statuses(window)[-1] == "Invalid file type"


# ---- curve dictionaries
def test_apply_curve_to_state(window):
    assert window._apply_curve_to_state(None) is False and window._apply_curve_to_state({"curves": 1}) is False
    assert window.curve_data_dict is None and window.log == []
    curve = dp.create_zero_curve(1, 1, 1)
    del curve["volume_size"]
    del curve["flip"]
    assert window._apply_curve_to_state(curve, "ws_var") is True
    assert curve["volume_size"] == (1, 1, 1) and window.curve_data_dict["None_012"] is curve
    assert statuses(window)[-1] == "Loaded segmentation data from 'ws_var'"
    window.oct_data = window.oct_data_raw = vol((3, 7, 5))
    other = dp.create_zero_curve(3, 7, 5)
    other["volume_size"] = [3.0, 7.0, 5.0]
    window._apply_curve_to_state(other)
    assert other["volume_size"] == (3, 7, 5) and window.ui.spinBox_roi_bot.maximum() == 7
    assert statuses(window)[-1] == "Loaded segmentation data from ''"
    with pytest.raises(TypeError):
        window._apply_curve_to_state(other, None)
    # curves for another size are refused; the ones held stay
    held = window.curve_data_dict
    assert window._apply_curve_to_state(dp.create_zero_curve(2, 4, 6), "big") is False
    assert window.curve_data_dict is held and window.gCurve_data is other
    assert statuses(window)[-1].startswith("Segmentation not loaded: the segmentation is for a volume of 2 x 4 x 6")


# ---- host-workspace lists
class Manager:
    def __init__(self, data):
        self.data = data

    def get_workspace_data(self):
        return self.data


class Context:
    def __init__(self, manager):
        self.manager = manager

    def get_component(self, name):
        return self.manager


def test_workspace_lists(window):
    oct = np.array([[[np.nan, 2.0]]] * 3)
    curve = dp.create_zero_curve(3, 1, 2, flip="LeftRight")
    window.app_context = Context(Manager({"v": oct, "wrapped": {"curve": curve}}))
    for box in (window.ui.comboBox_OCT, window.ui.comboBox_Seg):
        box.blockSignals(True)
        box.addItem("v")
        box.addItem("wrapped")
        box.blockSignals(False)
    window.ui.comboBox_OCT.setCurrentText("v")
    assert window.oct_data is not oct and window.oct_data[0, 0, 0] == 0 and window.oct_data_range == [0.0, 2.0]
    assert window.curve_data_dict["volume_size"] == (3, 1, 2) and window.ui.spinBox_frameIdx.maximum() == 3
    window.ui.comboBox_Seg.setCurrentText("wrapped")
    assert window.curve_data_dict["LeftRight_012"] is curve
    window.ui.comboBox_OCT.setCurrentIndex(0)
    assert window.oct_data is None
    window.ui.comboBox_Seg.setCurrentIndex(0)
    assert window.gCurve_data["volume_size"] == (1, 1, 1)
