"""Dropped ".mat" and ".tvx" data files: the background read into a payload,
its application, the question about one value, workspace volumes and label
arrays."""
import logging

import numpy as np
import pytest
from scipy.io import savemat

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import drop, install_boxes, mime, record_calls, record_status
from tarvex.utils.dataDict import DataDict
from tarvex.utils.utilsDataProcessing import DataProcessing as dp

W = ws.DurivudStratify
VOL = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)


@pytest.fixture
def window(make_window):
    w = make_window()
    record_status(w)
    return w


@pytest.fixture
def read(window):
    return lambda path, progress=None: window._read_dropped_tvx_mat_payload(path, progress)


def test_start_of_the_read(window):
    calls = record_calls(window, "_start_volume_load")
    window._load_dropped_tvx_mat_file("/d/SCAN.MAT")
    [(_, ([job], ctx), _)] = calls
    assert ctx == {"mode": "tvx_mat_drop", "file_path": "/d/SCAN.MAT", "ext": ".mat"}
    assert set(job) == {"kind", "path", "loader"} and job["kind"] == "tvx_mat_drop"
    assert job["loader"] == window._read_dropped_tvx_mat_payload


@pytest.mark.parametrize("content, expected", [
    (VOL, {"kind": "bare", "value": VOL}),
    ({"data": VOL}, {"kind": "bare", "value": VOL}),
    ({"data": VOL, "x": 1}, {"kind": "dict", "oct": None, "octa": None, "curve": None}),
    ({"oct": {"data": VOL}, "seg": {"curves": 1}}, {"kind": "dict", "oct": VOL, "octa": None, "curve": {"curves": 1}}),
    ({"curve": None, "seg": 5}, {"kind": "dict", "oct": None, "octa": None, "curve": 5}),
    ({"curves": {}, "volume_size": [1, 2, 3]}, {"kind": "dict", "oct": None, "octa": None,
                                                "curve": {"curves": {}, "volume_size": [1, 2, 3]}}),
    ({"oct": [1, 2, 3], "octa": VOL}, {"kind": "dict", "oct": None, "octa": VOL, "curve": None}),
    ([1, 2], {"kind": "unsupported"}),
])
def test_host_data_file_payloads(read, tmp_path, content, expected):
    path = str(tmp_path / "a.TVX")
    ws.fio.write_tvx_file(path, content)
    seen = []
    payload = read(path, lambda p, t: seen.append((p, t)))
    assert payload.pop("file_path") == path and payload.pop("ext") == ".tvx"
    assert set(payload) == set(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(payload[key], value)
        else:
            assert payload[key] == value, key
    assert seen == [(5, "Reading .tvx file..."), (95, "Preparing data...")]


def test_unreadable_and_empty_host_files(read, tmp_path, monkeypatch, caplog):
    bad = tmp_path / "bad.tvx"
    bad.write_text("junk")
    seen = []
    with caplog.at_level(logging.ERROR):
        assert read(str(bad), lambda p, t: seen.append(p)) == {"kind": "error", "file_path": str(bad), "ext": ".tvx"}
    assert seen == [5] and "Failed to read dropped .tvx file" in caplog.text
    monkeypatch.setattr(ws.fio, "read_tvx_file", lambda p: None)
    caplog.clear()
    assert read("/d/n.tvx")["kind"] == "error" and caplog.text == ""


def test_mat_selective_read(read, tmp_path, monkeypatch):
    path = str(tmp_path / "s.MAT")
    savemat(path, {"imgMat": VOL, "other": np.zeros(3)})
    full = []
    monkeypatch.setattr(ws.fio, "read_mat_file", lambda *a, **k: full.append(a))
    payload = read(path)
    assert payload["kind"] == "dict" and payload["ext"] == ".mat" and full == []
    np.testing.assert_array_equal(payload["oct"], VOL)
    assert payload["octa"] is None and payload["curve"] is None


def test_mat_curve_through_the_curve_reader_and_fallbacks(read, tmp_path, monkeypatch, caplog):
    curve = dp.create_zero_curve(2, 3, 4)
    path = str(tmp_path / "c.mat")
    savemat(path, {"ILM": np.ones((2, 4)), "volume_size": np.array([2, 3, 4]), "permute": "0,1,2"})
    payload = read(path)
    assert payload["kind"] == "dict" and payload["curve"]["curves"]["ILM"].shape == (2, 4)
    # the selective read fails: one debug entry, then the full read decides
    monkeypatch.setattr(ws.fio, "_mat_load_selected", lambda *a: (_ for _ in ()).throw(OSError("v7.3")))
    monkeypatch.setattr(ws.fio, "read_mat_file", lambda p, progress_callback=None: VOL)
    with caplog.at_level(logging.DEBUG):
        assert read(path)["kind"] == "bare"
    assert "Selective MAT read failed; falling back to full read" in caplog.text
    monkeypatch.setattr(ws.fio, "read_mat_file", lambda p, progress_callback=None: (_ for _ in ()).throw(OSError()))
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        assert read(path) == {"kind": "error", "file_path": path, "ext": ".mat"}
    assert "Failed to read dropped .mat file" in caplog.text
    assert W._mat_curve_from_dict({"seg": {"data": VOL}}, "/x.mat") is VOL
    assert W._mat_curve_from_dict({"curves": curve["curves"], "volume_size": (2, 3, 4)}, "/x.mat")["volume_size"]


def test_small_statics(caplog):
    assert W._unwrap_tvx_mat_value({"data": VOL}) is VOL
    assert W._unwrap_tvx_mat_value({"data": [1]}) == {"data": [1]}
    conv = W._convert_mat_selected({"a": 1, "b": 2})
    assert conv == {"a": 1, "b": 2}

    def boom(path):
        raise OSError("nope")

    with caplog.at_level(logging.WARNING):
        assert W._safe_read(boom, "/x") is None
    assert "Failed to read /x with boom: nope" in caplog.text
    assert W._safe_read(lambda p: p * 2, "ab") == "abab"


@pytest.mark.parametrize("mapping", [dict, __import__("collections").OrderedDict, DataDict])
def test_dictionary_subclasses_count_as_dictionaries(read, tmp_path, monkeypatch, mapping):
    curve = dp.create_zero_curve(2, 3, 4)
    assert W._convert_mat_selected(mapping(a=1, b=2)) == {"a": 1, "b": 2}
    assert W._mat_curve_from_dict(mapping(curve=curve), "/x.mat") is curve
    # a selective MATLAB read that answers with such a mapping is used as it is
    monkeypatch.setattr(ws.fio, "_mat_load_selected", lambda *a: mapping(imgMat=VOL, curve=curve))
    payload = read(str(tmp_path / "s.mat"))
    assert payload["kind"] == "dict" and payload["oct"] is VOL and payload["curve"] is curve
    for helper, args in ((W._convert_mat_selected, ([("a", 1)],)), (W._mat_curve_from_dict, ([], "/x.mat"))):
        with pytest.raises(TypeError, match="has incorrect type"):
            helper(*args)


@pytest.mark.parametrize("payload, ctx, outcome", [
    ({"kind": "error"}, {"file_path": "/d/SCAN.MAT"}, ("status", "Failed to read .mat file")),
    ({"kind": "unsupported"}, {"file_path": "/d/a.tvx", "ext": ".tvx"}, ("status", "Unrecognized data in .tvx file")),
    ({"kind": "bare", "value": VOL}, {"file_path": "/d/a.tvx"}, ("_ask_tvx_mat_data_type", ("/d/a.tvx", VOL))),
    ({"kind": "dict", "oct": None, "octa": VOL, "curve": {}}, {"file_path": "/d/a.tvx", "ext": ".tvx"},
     ("_select_tvx_mat_field", ("/d/a.tvx", ".tvx"))),
    (None, {"file_path": "/d/a.mat", "ext": ".mat"}, ("_select_tvx_mat_field", ("/d/a.mat", ".mat"))),
    ({"kind": "dict", "oct": VOL, "octa": None, "curve": 7}, {"file_path": "/d/a.mat"},
     ("load_droped_file", ("/d/a.mat", "group"))),
])
def test_finished_read_is_applied(window, payload, ctx, outcome):
    calls = record_calls(window, "_ask_tvx_mat_data_type", "_select_tvx_mat_field", "load_droped_file")
    result = {} if payload is None else {"tvx_mat_drop": payload}
    window._on_tvx_mat_drop_finished(result, ctx)
    if outcome[0] == "status":
        assert window.messages == [(outcome[1], 5000)] and calls == []
    else:
        [(name, args, kw)] = calls
        assert name == outcome[0] and args == outcome[1]
        if name == "load_droped_file":
            assert kw["group_data"] == {"oct": VOL, "octa": None, "seg": 7}


@pytest.mark.parametrize("ext, picker", [(".tvx", "LoadTvxData"), (".mat", "LoadMatData"), ("", "LoadMatData")])
def test_field_picker(window, monkeypatch, ext, picker):
    from PySide6.QtWidgets import QDialog

    made = []

    class Picker:
        def __init__(self, parentWindow):
            made.append(self)
            self.parentWindow = parentWindow
            self.ui = type("Ui", (), {})()
            from PySide6.QtWidgets import QLineEdit
            self.ui.lineEdit_filename = QLineEdit()
            self.selected_data = VOL

        def exec_(self):
            return QDialog.DialogCode.Accepted

    monkeypatch.setattr(ws, picker, Picker)
    calls = record_calls(window, "_ask_tvx_mat_data_type")
    window._select_tvx_mat_field("/d/f" + ext, ext)
    assert made[0].parentWindow is window and made[0].ui.lineEdit_filename.text() == "/d/f" + ext
    assert calls == [("_ask_tvx_mat_data_type", ("/d/f" + ext, VOL), {})]
    Picker.exec_ = lambda self: QDialog.DialogCode.Rejected
    window._select_tvx_mat_field("/d/f" + ext, ext)
    assert window.messages == [("No data field selected", 5000)]


def test_field_picker_that_cannot_be_built(window, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)

    def broken(parentWindow):
        raise RuntimeError("no Qt")

    monkeypatch.setattr(ws, "LoadMatData", broken)
    with caplog.at_level(logging.ERROR):
        window._select_tvx_mat_field("/d/f.mat", ".mat")
    assert boxes.shown == [("critical", "Error", "Failed to open the field selection dialog:\nno Qt")]
    assert "Failed to open the field-selection dialog: no Qt" in caplog.text


@pytest.mark.parametrize("value, title, text", [
    ([1], "Invalid Data Type", "Variable 'v' has unsupported type.\nExpected: numpy.ndarray (3D) or dict "
                               "(segmentation)\nGot: list"),
    (None, "Invalid Data Type", None),
    (np.zeros((496, 512)), "Invalid Array Dimensions",
     "Variable 'v' is not a 3D array.\nExpected: 3D array (frames, rows, cols)\nGot: 2D array with shape (496, 512)"),
    ({"data": VOL, "more": 1}, "Invalid Segmentation Data",
     "Variable 'v' is a dict but not valid segmentation data.\nMissing required fields for segmentation."),
    ({"curve": VOL, "x": 1}, "Invalid Segmentation Data", None),
])
def test_value_refusals(window, monkeypatch, value, title, text):
    boxes = install_boxes(monkeypatch)
    assert window._prompt_dropped_value_data_type("v", value) is False
    [(kind, got_title, got_text)] = boxes.shown
    assert kind == "warning" and got_title == title
    if text:
        assert got_text == text
    if value is None:
        assert got_text.endswith("Got: NoneType")


def test_segmentation_dictionary_from_the_workspace(window, monkeypatch):
    boxes = install_boxes(monkeypatch, [boxes_yes := ws.QMessageBox.StandardButton.Yes])
    applied = record_calls(window, "_apply_curve_to_state", result=True)
    window.ui.comboBox_Seg.addItem("seg1")
    changed = []
    monkeypatch.setattr(window, "_on_SegData_changed", lambda *a: changed.append(a))
    curve = dict(dp.create_zero_curve(2, 3, 4))
    assert window._prompt_dropped_value_data_type("seg1", {"curve": curve, "x": 1}, workspace_var_name="seg1")
    assert boxes.shown == [("question", "Load Segmentation Data",
                            "Variable 'seg1' is segmentation data.\n\nLoad as segmentation?")]
    assert window.ui.comboBox_Seg.currentText() == "seg1" and changed == []
    assert window.ui.lineEdit_transfer_seg_name.text() == "seg1" and window.ui.lineEdit_SegFilename.text() == ""
    [(_, (given, source), _)] = applied
    assert isinstance(given, DataDict) and source == "seg1"
    install_boxes(monkeypatch, [ws.QMessageBox.StandardButton.No])
    assert window._prompt_dropped_value_data_type("seg1", curve, file_path="/d/c.tvx") is False
    assert len(applied) == 1 and boxes_yes


@pytest.mark.parametrize("answer, file_path, expect", [
    ("OCT", "/d/a.tvx", ("_load_tvx_mat_value", "oct")),
    ("OCTA", "", ("_load_dropped_workspace_volume", "octa")),
    ("Seg", None, ("_load_layer_seg_from_array", None)),
    ("Cancel", None, None),
    (None, None, None),
])
def test_array_question(window, monkeypatch, answer, file_path, expect):
    boxes = install_boxes(monkeypatch, [answer])
    calls = record_calls(window, "_load_tvx_mat_value", "_load_dropped_workspace_volume",
                         "_load_layer_seg_from_array", result=False)
    window.oct_data = VOL
    got = window._prompt_dropped_value_data_type("v", {"data": VOL}, file_path=file_path, workspace_var_name="ws1")
    [box] = boxes.made
    assert box.text == ("OCT data is already loaded.\n\nVariable 'v' is a 3D array.\nShape: (2, 3, 4)\n"
                        "Data type: uint8\n\nLoad it as:") and box.default is None
    if expect is None:
        assert got is False and calls == []
        return
    [(name, args, kw)] = calls
    assert name == expect[0]
    if name == "_load_tvx_mat_value":
        assert args == ("/d/a.tvx", VOL, "oct") and got is True
    elif name == "_load_dropped_workspace_volume":
        assert args == (VOL, "ws1", "octa") and got is True
    else:
        assert got is False and kw == {"file_path": None, "workspace_var_name": "ws1"}


def test_value_from_file_goes_through_a_group_load(window):
    calls = record_calls(window, "load_droped_file")
    window._load_tvx_mat_value("/d/a.mat", {"data": VOL}, "octa")
    window._load_tvx_mat_value("/d/a.mat", 5, "seg")
    assert [c[2]["group_data"] for c in calls] == [{"oct": None, "octa": VOL, "seg": None},
                                                   {"oct": None, "octa": None, "seg": 5}]


def test_workspace_volumes(window, monkeypatch):
    install_boxes(monkeypatch)
    window.Stratify.calls = []
    vol = np.ones((2, 3, 4), np.float32)
    vol[0, 0, 0] = np.nan
    window.octa_data = np.zeros((2, 3, 4))
    window.curve_data_dict = dp.create_zero_curve_dict(9, 9, 9)
    window._load_dropped_workspace_volume(vol, "scan", "oct")
    assert window.octa_data is None and window.oct_data_raw[0, 0, 0] == 0
    assert window.oct_data_raw is not vol and window.oct_data_range == [0.0, 1.0]
    assert tuple(window.curve_data_dict["volume_size"]) == (2, 3, 4)
    assert window.gCurve_data is window.curve_data_dict[dp.generate_curve_dict_key("0,1,2", "None")]
    assert window.ui.lineEdit_transfer_oct_name.text() == "scan"
    assert ("Loaded OCT data from 'scan'", 3000) in window.messages
    # an OCTA of the same shape keeps the OCT volume and curves
    container = window.curve_data_dict
    window._load_dropped_workspace_volume(np.zeros((2, 3, 4)), None, "octa")
    assert window.oct_data is not None and window.curve_data_dict is container
    assert tuple(window.volume_size) == (2, 3, 4) and ("Loaded OCTA data from 'workspace'", 3000) in window.messages
    with pytest.raises(TypeError):
        window._load_dropped_workspace_volume(vol, 3, "oct")


def test_workspace_octa_of_another_shape_kept_out(window, monkeypatch):
    boxes = install_boxes(monkeypatch, [ws.QMessageBox.StandardButton.No])
    window._load_dropped_workspace_volume(np.ones((2, 3, 4)), "a", "oct")
    window._load_dropped_workspace_volume(np.full((2, 3, 4), 5.0), "a2", "octa")
    previous = {n: getattr(window, n) for n in ("octa_data", "octa_data_raw", "octa_data_range")}
    window._load_dropped_workspace_volume(np.full((5, 3, 4), 90.0), "b", "octa")
    assert [b[:2] for b in boxes.shown] == [("question", "Data Size Mismatch")]
    assert window.messages[-1] == ("OCTA not loaded: size does not match OCT", 5000)
    # the OCTA put back keeps its own display range, not the refused volume's
    for name, value in previous.items():
        assert getattr(window, name) is value, name


def test_a_placed_workspace_volume_is_a_private_copy(make_window, app_context, monkeypatch):
    window = make_window()
    record_status(window)
    host_oct, host_octa = np.arange(24, dtype=np.float32).reshape(2, 3, 4), np.ones((2, 3, 4), np.uint8)
    app_context.get_component("workspace_manager").update_workspace_data({"scan": host_oct, "flow": host_octa})
    window._update_datasource_dropdown()  # the lists name the variables, so placing one selects it there
    install_boxes(monkeypatch, ["OCT", "OCTA"])
    for name in ("scan", "flow"):
        assert drop(window, mime(text="ws." + name)).isAccepted()
    for attr in ("oct_data", "oct_data_raw", "octa_data", "octa_data_raw"):
        held = getattr(window, attr)
        assert not np.shares_memory(held, host_oct) and not np.shares_memory(held, host_octa), attr
    np.testing.assert_array_equal(window.oct_data_raw, host_oct)
    assert window.ui.comboBox_OCT.currentText() == "scan" and window.ui.comboBox_OCTA.currentText() == "flow"
    host_oct[:] = -1  # the host changing its variable leaves the window's volume alone
    assert window.oct_data_raw.min() == 0


def test_workspace_octa_in_empty_window(window, monkeypatch):
    window._load_dropped_workspace_volume(np.ones((2, 5, 6)), "", "octa")
    assert tuple(window.volume_size) == (2, 5, 6) and tuple(window.curve_data_dict["volume_size"]) == (2, 5, 6)


def labels():
    lab = np.zeros((4, 6, 2), np.uint8)  # as dropped: cols, rows, frames
    lab[:, 3:, :] = 1
    return lab


def test_label_array_conversion(window, monkeypatch, caplog):
    install_boxes(monkeypatch)
    window._load_dropped_workspace_volume(np.ones((2, 6, 4)), "scan", "oct")
    with caplog.at_level(logging.INFO):
        assert window._load_layer_seg_from_array(labels(), "seg.tif", file_path="/d/seg.tif") is True
    curve = window.gCurve_data
    assert window.curve_data_dict["None_012"] is curve and dp.validate_curve(curve)
    np.testing.assert_array_equal(curve["curves"]["PVD"], np.full((2, 4), 3.0))
    assert window.ui.lineEdit_SegFilename.text() == "/d/seg.tif"
    # the transfer-name field keeps names usable as variables
    assert window.ui.lineEdit_transfer_seg_name.text() == "seg_tif"
    assert ("Converted layer segmentation 'seg.tif' to curve data", 5000) in window.messages
    assert "Converted 'seg.tif' (3D array) to curve data and loaded into Stratify" in caplog.text


def test_label_array_without_volume_and_refusals(window, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)
    tabs = record_calls(window, "onTabChanged")
    assert window._load_layer_seg_from_array(labels(), "lab", workspace_var_name="lab") is True
    assert tuple(window.curve_data_dict["volume_size"]) == (2, 6, 4) and tabs[-1][2] == {"autoRange": True}
    with caplog.at_level(logging.WARNING):
        assert window._load_layer_seg_from_array(np.zeros((2, 2, 2)), "lab", workspace_var_name="lab") is False
    assert "(source: lab)" in caplog.text and boxes.shown[-1][1] == "Not Layer Segmentation Data"
    assert boxes.shown[-1][2].startswith("'lab' cannot be read as a layer segmentation:\n")
    window.volume_size = (9, 9, 9)
    assert window._load_layer_seg_from_array(labels(), "lab") is False
    assert boxes.shown[-1] == ("warning", "Conversion Failed", "Could not convert 'lab' to curve data.")
    window.volume_size = (1, 2)
    assert window._load_layer_seg_from_array(labels(), "lab") is False
    assert boxes.shown[-1][1] == "Conversion Error"
    assert boxes.shown[-1][2].startswith("Failed to convert variable 'lab' to curve data:\n")


def test_dropped_mat_file_end_to_end(qtbot, make_window, tmp_path, monkeypatch):
    """A MATLAB file with an OCT volume dropped on the window is read in the
    background and loaded as a group."""
    w = make_window()
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    path = tmp_path / "eye.mat"
    savemat(path, {"oct": VOL.astype(np.float32)})
    assert drop(w, mime([path])).isAccepted()
    qtbot.waitUntil(lambda: w.oct_data is not None and w._volume_load_worker is None, timeout=10000)
    np.testing.assert_array_equal(w.oct_data_raw, VOL)
