"""Load Data, open-file dialogs, loader choice per path, custom loader
selection and companion path completion."""
import os
from pathlib import Path

import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex.utils.fileIO import FileIO
from tvx_testing import set_fields


@pytest.fixture
def window(make_window):
    w = make_window()
    w.messages = []
    w.ui.statusbar.showMessage = lambda *a: w.messages.append(a)
    w.started = []
    w._start_volume_load = lambda jobs, ctx: w.started.append((jobs, ctx))
    w.resets = []
    w._reset_for_new_data = lambda clear_file_paths=False: w.resets.append(clear_file_paths)
    return w


def files(tmp_path, *names):
    out = []
    for n in names:
        p = tmp_path / n
        p.write_bytes(b"x")
        out.append(str(p))
    return out


def test_no_existing_file_is_refused(window, tmp_path):
    set_fields(window, "", str(tmp_path), str(tmp_path / "missing.json"))
    window.loadData()
    assert window.messages == [("Invalid file path", 5000)] and window.started == [] and window.resets == []


def test_every_existing_file_becomes_a_job(window, tmp_path):
    oct, octa, seg = files(tmp_path, "a.foct", "a.ssada", "a.json")
    set_fields(window, oct, octa, seg)
    window.loadData()
    [(jobs, ctx)] = window.started
    assert ctx == {"mode": "loadData", "has_oct": True, "has_octa": True, "has_seg": True}
    assert [(j["kind"], j["path"]) for j in jobs] == [("oct", oct), ("octa", octa), ("seg", seg)]
    assert jobs[0]["loader"] == ws.DurivudStratify.loadOCTFile and jobs[1]["loader"] == ws.DurivudStratify.loadOCTAFile
    assert jobs[2]["loader"] == ws.DurivudStratify.loadCurveFile and "sanitize" not in jobs[2]
    assert jobs[0]["sanitize"] == ws.DurivudStratify._sanitize_float_volume
    assert jobs[1]["intensity_range"] == ws.DurivudStratify._data_intensity_range
    # nothing is cleared before the files are read
    assert window.resets == []


@pytest.mark.parametrize("loaded, names, kinds", [
    ("volume", ("", "", "s.json"), ["seg"]),
    ("volume+curve", ("", "a.ssada", ""), ["octa"]),
    ("volume+curve", ("a.foct", "", "gone.json"), ["oct"]),
    ("nothing", ("", "a.ssada", ""), ["octa"]),
])
def test_load_data_starts_without_touching_the_window(window, tmp_path, loaded, names, kinds):
    if "volume" in loaded:
        window.oct_data = np.zeros((1, 1, 1))
    if "curve" in loaded:
        window.curve_data_dict = {"None_012": {}}
    held = (window.oct_data, window.curve_data_dict)
    paths = [str(tmp_path / n) if n else "" for n in names]
    for p in paths:
        if p and "gone" not in p:
            open(p, "wb").close()
    set_fields(window, *paths)
    window.loadData()
    [(jobs, ctx)] = window.started
    assert [j["kind"] for j in jobs] == kinds and "keep_curve" not in ctx
    assert window.resets == [] and (window.oct_data, window.curve_data_dict) == held


def test_fields_are_written_back_without_their_handlers(window, tmp_path, monkeypatch):
    [oct] = files(tmp_path, "a.foct")
    set_fields(window, oct, "typed", "")
    changed = []
    window._on_OCTFile_changed = lambda: changed.append(1)
    window.loadData()
    assert changed == [] and window.ui.lineEdit_OCTAFilename.text() == "typed"


@pytest.mark.parametrize("kind, title, field, filters", [
    ("OCT", "Open OCT File", "lineEdit_OCTFilename", "oct_file_filters"),
    ("OCTA", "Open OCTA File", "lineEdit_OCTAFilename", "octa_file_filters"),
    ("Seg", "Open Segmentation File", "lineEdit_SegFilename", "seg_file_filters"),
])
def test_open_file_dialog(window, monkeypatch, tmp_path, kind, title, field, filters):
    asked = []
    answer = {"path": str(tmp_path / "chosen.x")}
    monkeypatch.setattr(ws.QFileDialog, "getOpenFileName",
                        staticmethod(lambda *a: asked.append(a) or (answer["path"], "f")))
    window.on_openFileDialog(kind)
    assert asked == [(window, title, window._dialog_dir(), getattr(window, filters))]
    assert getattr(window.ui, field).text() == answer["path"] and window.started == []
    answer["path"] = ""
    window.on_openFileDialog(kind)
    assert getattr(window.ui, field).text() == str(tmp_path / "chosen.x")
    window.on_openFileDialog("Other")
    assert len(asked) == 2


# ---- custom loader selection
def custom(file_path):
    return None


def settings(filter_text="", module="mine", function="read", loaded=True):
    return {"path": "/x", "loaded_functions": {"mine": {"read": custom}} if loaded else {},
            "oct_loader": {"module": module, "function": function, "filter": filter_text},
            "octa_loader": {"module": "default", "function": "read", "filter": ""},
            "seg_loader": "not a dict"}


@pytest.mark.parametrize("conf, path, expected", [
    (None, "/a/b.foct", "builtin"),
    (settings(), "/a/b.foct", "custom"),
    (settings(), "", "builtin"),
    (settings(" ; ;"), "/a/b.foct", "custom"),
    (settings("*.foct;*.oct"), "/a/B.FOCT", "custom"),
    (settings("*.foct *.oct"), "/a/b.oct.bak", "builtin"),
    (settings("scan*"), "/data/SCAN01.x", "custom"),
    (settings("scan*"), "/scans/a.x", "builtin"),
    (settings(".foct"), "/a/b.foct", "builtin"),
    (settings(module="default"), "/a/b.foct", "builtin"),
    (settings(function=""), "/a/b.foct", "builtin"),
    (settings(loaded=False), "/a/b.foct", "builtin"),
])
def test_loader_choice_for_oct(window, conf, path, expected):
    window.data_loader_settings = conf
    loader = window._oct_loader_for_path(path)
    assert loader is custom if expected == "custom" else loader == ws.DurivudStratify.loadOCTFile


def test_selection_per_kind(window):
    window.data_loader_settings = settings()
    assert window._octa_loader_for_path("/a.ssada") == ws.DurivudStratify.loadOCTAFile
    assert window._seg_loader_for_path("/a.json") == ws.DurivudStratify.loadCurveFile
    assert window._loader_settings_entry("seg") is None and window._loader_settings_entry("other") is None
    assert window._custom_loader_configured("oct") and not window._custom_loader_configured("octa")
    assert window._get_custom_loader_function("other") is None
    assert window._should_use_custom_loader("oct", None) is False
    with pytest.raises(TypeError):
        window._oct_loader_for_path(None)


def test_settings_dialog(window, monkeypatch):
    made = []

    class Dialog:
        result = ws.QDialog.DialogCode.Accepted
        returned = {"new": 1}

        def __init__(self, parent, current):
            made.append((parent, current))

        def exec_(self):
            return Dialog.result

        def get_loader_settings(self):
            return Dialog.returned

    monkeypatch.setattr(ws, "LoadDataSettings", Dialog)
    window.data_loader_settings = {"old": 1}
    window._on_Load_Settings()
    assert made == [(window, {"old": 1})] and window.data_loader_settings == {"new": 1}
    Dialog.result, Dialog.returned = ws.QDialog.DialogCode.Rejected, None
    window._on_Load_Settings()
    assert window.data_loader_settings == {"new": 1}
    Dialog.result = ws.QDialog.DialogCode.Accepted
    window._on_Load_Settings()
    assert window.data_loader_settings is None


# ---- companion paths
def test_companions_are_filled_in_from_the_oct_path(window, tmp_path):
    oct, octa, json_, bundle = files(tmp_path, "scan01.foct", "scan01.ssada", "scan01.json", "scan01.tvximage")
    os.utime(json_, (1000, 1000))
    os.utime(bundle, (2000, 2000))
    window.ui.lineEdit_OCTFilename.setText(f'"{oct}"')
    assert window.ui.lineEdit_OCTFilename.text() == oct
    assert window.ui.lineEdit_OCTAFilename.text() == octa
    assert window.ui.lineEdit_SegFilename.text() == bundle


def test_no_companion_keeps_octa_and_appends_seg_patterns(window, tmp_path):
    [other, seg] = files(tmp_path, "scan01.xyz", "scan01.xyz.json")
    window.ui.lineEdit_OCTAFilename.setText("left over")
    window.ui.lineEdit_SegFilename.setText("old")
    window.ui.lineEdit_OCTFilename.setText(other)
    assert window.ui.lineEdit_OCTAFilename.text() == "left over"
    assert window.ui.lineEdit_SegFilename.text() == seg
    [upper] = files(tmp_path, "SCAN02.FOCT")
    window.ui.lineEdit_OCTFilename.setText(upper)
    assert window.ui.lineEdit_SegFilename.text() == ""
    window.messages.clear()
    window.ui.lineEdit_OCTFilename.setText("")
    assert window.messages == [("File not found", 5000)] and window.ui.lineEdit_OCTAFilename.text() == "left over"


def test_a_pair_mapping_a_file_onto_itself_is_skipped(window, tmp_path):
    window.data_extension_pairs = {"": "", ".foct": ".ssada"}
    oct, octa = files(tmp_path, "a.foct", "a.ssada")
    window.ui.lineEdit_OCTFilename.setText(oct)
    assert window.ui.lineEdit_OCTAFilename.text() == octa


def test_real_load_data_road(make_window, qtbot, tmp_path, monkeypatch):
    window = make_window()
    window.updateResolutionDlg = lambda: None
    vol = np.arange(3 * 8 * 6, dtype=np.uint8).reshape(3, 8, 6)
    FileIO.write_volume_file(tmp_path / "eye.foct", vol)
    FileIO.write_volume_file(tmp_path / "eye.ssada", vol + 1)
    window.ui.lineEdit_OCTFilename.setText(str(tmp_path / "eye.foct"))
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(lambda: window._volume_load_worker is None, timeout=10000)
    np.testing.assert_array_equal(window.oct_data_raw, vol)
    np.testing.assert_array_equal(window.octa_data_raw, vol + 1)
    assert window.volume_size == (3, 8, 6) and window.oct_data_range == [0.0, 143.0]
    assert window.gCurve_data is window.curve_data_dict["None_012"]
    assert window.ui.statusbar.currentMessage() == "Data Loaded"


SHIPPED_SETTINGS = (Path(ws.__file__).parent / "settings.ini").read_text()


@pytest.mark.parametrize("settings", [SHIPPED_SETTINGS, "[DATA_PAIRS]\nOCTExtensions = .mat,.dcm\n"
                                      "OCTAExtensions = .mat,.dcm\nSegExtensions = .json,.mat,.dcm\n"],
                         ids=["shipped", "same suffix for every kind"])
def test_an_oct_file_is_never_its_own_companion(make_window, tmp_path, settings):
    window = make_window(settings)
    for i, suffix in enumerate(window.oct_file_extensions):
        (tmp_path / str(i)).mkdir()
        [oct] = files(tmp_path / str(i), "scan" + suffix)
        window.ui.lineEdit_SegFilename.setText("old")
        window.ui.lineEdit_OCTFilename.setText(oct)
        assert window.ui.lineEdit_SegFilename.text() == "", suffix
        assert window.ui.lineEdit_OCTAFilename.text() != oct, suffix
    # a real segmentation beside it is still found
    [oct, seg] = files(tmp_path, "eye.dcm", "eye_seg.dcm" if settings is SHIPPED_SETTINGS else "eye.json")
    window.ui.lineEdit_OCTFilename.setText(oct)
    assert window.ui.lineEdit_SegFilename.text() == seg
