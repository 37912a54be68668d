"""Loads of dropped files of a settled kind, multi-file drops and image
stacks, with the load recorded or run on the real background loader."""
import logging
import os

import numpy as np
import pytest

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import drop, install_boxes, mime, record_calls, record_status
from tvx_testing import stop_load

W = ws.DurivudStratify


@pytest.fixture
def window(make_window):
    w = make_window()
    record_status(w)
    w.loads = []
    w._start_volume_load = lambda jobs, ctx: w.loads.append((jobs, ctx))
    w.resets = []
    real_reset = w._reset_for_new_data
    w._reset_for_new_data = lambda **k: (w.resets.append(k), real_reset(**k))
    return w


def test_load_droped_file_refusals(window):
    window.load_droped_file("/d/a.foct")
    window.load_droped_file("/d/a.foct", "OCT")
    said = [m for m in window.messages if m != ("<clear>",)]
    assert said == [("Invalid file type", 5000)] * 2 and window.loads == [] and window.resets == []
    with pytest.raises(TypeError):
        window.load_droped_file("/d/a.foct", "oct", group_data=[1])


def test_load_file_as_type_sets_fields_and_lists(window, monkeypatch):
    calls = record_calls(window, "load_droped_file")
    monkeypatch.setattr(window, "_on_OCTAData_changed", lambda *a: calls.append(("octa-list", a, {})))
    window.ui.comboBox_OCTA.addItem("v")
    window.ui.comboBox_OCTA.setCurrentIndex(1)
    del calls[:]
    window._load_file_as_type("/d/b.ssada", "octa")
    assert window.ui.lineEdit_OCTAFilename.text() == "/d/b.ssada"
    assert window.ui.comboBox_OCTA.currentIndex() == 0
    assert calls == [("octa-list", (), {}), ("load_droped_file", ("/d/b.ssada", "octa"), {})]
    window._load_file_as_type("/d/c.json", "seg")
    assert window.ui.lineEdit_SegFilename.text() == "/d/c.json"
    assert calls[-1] == ("load_droped_file", ("/d/c.json", "seg"), {})
    window._load_file_as_type("/d/a.foct", "oct")  # runs the companion completion
    assert window.ui.lineEdit_OCTFilename.text() == "/d/a.foct"
    assert ("File not found", 5000) in window.messages
    n = len(calls)
    window._load_file_as_type("/d/a.foct", "OCT")
    assert len(calls) == n and window.messages[-1] == ("Unknown data type: OCT", 5000)


def test_segmentation_label_volume_is_converted(window, monkeypatch):
    labels = np.zeros((2, 4, 3), np.float32)
    labels[0, 0, 0] = np.nan
    read = {"/d/lab.tif": labels, "/d/none.tif": None}
    monkeypatch.setattr(W, "loadOCTFile", staticmethod(lambda p, progress_callback=None: read[p]))
    monkeypatch.setattr(W, "loadOCTAFile", staticmethod(lambda p, progress_callback=None: None))
    calls = record_calls(window, "_load_layer_seg_from_array", "load_droped_file")
    texts = []
    window.ui.lineEdit_SegFilename.textChanged.connect(texts.append)
    window._load_file_as_type("/d/lab.tif", "seg")
    [(name, (array, source), kw)] = calls
    assert name == "_load_layer_seg_from_array" and source == "lab.tif" and kw == {"file_path": "/d/lab.tif"}
    assert array[0, 0, 0] == 0  # cleaned
    assert window.ui.lineEdit_SegFilename.text() == "/d/lab.tif" and texts == [] and window.loads == []
    window._load_file_as_type("/d/none.tif", "seg")  # neither reader: the background segmentation load
    assert calls[-1] == ("load_droped_file", ("/d/none.tif", "seg"), {}) and texts == ["/d/none.tif"]


@pytest.mark.parametrize("files, answer, outcome", [
    (["a.foct"], None, False),
    (["a.png", "b.foct"], None, False),
    (["eye.foct", "eye.ssada", "eye.json"], None, False),
    (["a.foct", "b.foct", "c.ssada", "d.json"], None, ("warning", 4)),
    (["a.png", "b.png", "c.tif", "d.png"], None, ("warning", 4)),
    (["a.png", "b.tif"], None, False),
    (["a.foct"] * 5, None, False),
    (["s2.tif", "s1.tif"], None, ("stack", "oct")),
    (["s2.png", "s10.png"], "OCTA", ("stack", "octa")),
    (["s2.png", "s10.png"], "Seg", ("unsupported", None)),
    (["s2.png", "s10.png"], None, ("cancel", None)),
])
def test_multi_file_decision(window, monkeypatch, files, answer, outcome):
    boxes = install_boxes(monkeypatch, [answer])
    window.oct_file_extensions, window.octa_file_extensions = [".foct"], [".ssada"]
    calls = record_calls(window, "_load_image_stack")
    got = window._handle_multi_file_drop(files)
    assert got is bool(outcome)
    if not outcome:
        assert calls == [] and boxes.shown == [] and boxes.made == []
    elif outcome[0] == "warning":
        [(kind, title, text)] = boxes.shown
        assert title == "Unsupported Drop" and text.startswith(f"Dropped {outcome[1]} files of mixed types.\n\n")
        assert window.messages == [("<clear>",)]
    elif outcome[0] == "stack":
        assert calls == [("_load_image_stack", (files, outcome[1]), {})]
    elif outcome[0] == "unsupported":
        assert boxes.shown == [("warning", "Unsupported Drop",
                                "A group of images can only be loaded as an OCT or OCTA volume.")]
    else:
        assert window.messages == [("Load cancelled", 3000)] and calls == []
    if answer is not None or outcome and outcome[0] == "cancel":
        [box] = boxes.made
        assert box.text.startswith("The dropped images could not be identified as OCT or OCTA from their file names.")
        assert box.text.endswith("Load '2 images' as:") and box.default.text == "OCT"


def test_image_group_typed_as_segmentation_suggests_seg(window, monkeypatch):
    boxes = install_boxes(monkeypatch, ["default"])
    window.seg_file_extensions = ["_seg.png"]
    assert window._handle_multi_file_drop(["a_seg.png", "b_seg.png"]) is True
    assert boxes.made[0].default.text == "Seg" and boxes.shown[0][1] == "Unsupported Drop"


@pytest.mark.parametrize("label, kind", [("OCT", "oct"), ("Octa", "octa"), ("SEG", "seg"), ("x", "oct")])
def test_first_volume_file_is_loaded(window, caplog, label, kind):
    calls = record_calls(window, "_load_file_as_type")
    with caplog.at_level(logging.INFO):
        window.load_dropped_volume_files(["/d/1", "/d/2", "/d/3"], label)
    assert calls == [("_load_file_as_type", ("/d/1", kind), {})]
    assert window.messages == [(f"Loaded 1 of 3 {label} file(s). Additional files ignored.", 5000)]
    assert f"Loaded 3 {label} file(s) via drag-drop" in caplog.text
    window.load_dropped_volume_files(["/d/1"], label)
    assert window.messages[-1] == (f"Loaded {label} file via drag-drop", 3000)


def test_segmentation_files_and_failures(window, monkeypatch, caplog):
    boxes = install_boxes(monkeypatch)
    calls = record_calls(window, "_load_file_as_type")
    window.load_dropped_seg_files(["/d/a.json", "/d/b.json"])
    window.load_dropped_seg_files(["/d/a.json"])
    window.load_dropped_seg_files([])
    window.load_dropped_volume_files([], "OCT")
    assert [c[1] for c in calls] == [("/d/a.json", "seg")] * 2
    assert window.messages == [("Loaded 1 of 2 segmentation file(s). Additional files ignored.", 5000),
                               ("Loaded segmentation file via drag-drop", 3000)]

    def fail(*a):
        raise OSError("gone")

    window._load_file_as_type = fail
    with caplog.at_level(logging.ERROR):
        window.load_dropped_volume_files(["/d/a.foct"], "OCTA")
        window.load_dropped_seg_files(["/d/a.json"])
    assert boxes.shown == [("critical", "Error", "Failed to load OCTA files:\ngone"),
                           ("critical", "Error", "Failed to load segmentation files:\ngone")]
    assert "Error loading dropped OCTA files: gone" in caplog.text
    assert "Error loading dropped segmentation files: gone" in caplog.text


def write_png(path, array):
    from PySide6.QtGui import QImage

    a = np.ascontiguousarray(array, dtype=np.uint8)
    fmt = QImage.Format.Format_RGB888 if a.ndim == 3 else QImage.Format.Format_Grayscale8
    QImage(a.data, a.shape[1], a.shape[0], a.strides[0], fmt).copy().save(str(path))


def test_stacking_reads_and_reports(tmp_path):
    import tifffile

    tifffile.imwrite(tmp_path / "a.tif", np.ones((3, 4, 5), np.uint8))
    tifffile.imwrite(tmp_path / "b.tif", np.full((5, 4, 5), 2, np.uint8))
    write_png(tmp_path / "c.png", np.full((4, 5, 3), 90))
    paths = [str(tmp_path / n) for n in ("a.tif", "b.tif", "c.png")]
    seen = []
    vol = W._stack_images_loader(paths, progress_callback=lambda p, t: seen.append((p, t)))
    assert vol.shape == (9, 4, 5) and vol[0, 0, 0] == 1 and vol[3, 0, 0] == 2 and vol[8, 0, 0] == 90
    assert seen == [(0, "Reading image 1/3: a.tif"), (33, "Reading image 2/3: b.tif"), (66, "Reading image 3/3: c.png")]
    assert W._stack_images_loader([]) is None
    many = []
    W._stack_images_loader([paths[2]] * 250, progress_callback=lambda p, t: many.append(p))
    assert many == list(range(100))


def test_stacking_failures(tmp_path, caplog):
    write_png(tmp_path / "a.png", np.zeros((4, 5)))
    write_png(tmp_path / "b.png", np.zeros((6, 5)))
    (tmp_path / "bad.png").write_bytes(b"no image")
    with pytest.raises(ValueError, match="^The dropped images have different dimensions and cannot be stacked.$"):
        W._stack_images_loader([str(tmp_path / "a.png"), str(tmp_path / "b.png")])
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError, match="^Could not read image: bad.png$"):
        W._stack_images_loader([str(tmp_path / "bad.png")])
    assert "Failed to read image for stacking" in caplog.text
    assert W._read_single_image(str(tmp_path / "a.png")).shape == (1, 4, 5)


def test_read_single_image_picks_the_reader(monkeypatch):
    seen = []

    class Fio:
        def read_dicom_file(self, p, as_uint8, color_mode):
            seen.append(("dicom", as_uint8, color_mode))
            return np.zeros((2, 3, 4))

        def read_stack_image_file(self, p):
            seen.append(("tiff",))
            return np.zeros((3, 4)), None, ""

        def read_image_file(self, p, color_mode):
            seen.append(("image", color_mode))
            return np.zeros((0, 0))

    monkeypatch.setattr(ws, "fio", Fio())
    assert W._read_single_image("x.DCM").shape == (2, 3, 4)
    assert W._read_single_image("x.tiff").shape == (1, 3, 4)
    assert W._read_single_image("x.bmp").size == 0
    assert seen == [("dicom", True, "gray"), ("tiff",), ("image", "gray")]
    with pytest.raises(ValueError, match="Could not read image: x.bmp"):
        W._stack_images_loader(["/d/x.bmp"])


@pytest.fixture
def live_window(make_window, monkeypatch):
    w = make_window()
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    yield w
    stop_load(w)


def test_dropped_image_sequence_loads_as_oct_volume(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch, ["default"])
    for i in (1, 10, 2):
        write_png(tmp_path / f"img{i}.png", np.full((6, 7), i * 10))
    files = [tmp_path / f"img{i}.png" for i in (10, 1, 2)]
    assert drop(live_window, mime(files)).isAccepted()
    qtbot.waitUntil(lambda: live_window.oct_data is not None and live_window._volume_load_worker is None,
                    timeout=10000)
    assert live_window.oct_data_raw.shape == (3, 6, 7)
    assert list(live_window.oct_data_raw[:, 0, 0]) == [10, 20, 100]
    assert live_window.ui.lineEdit_OCTFilename.text() == str(tmp_path)


def test_dropped_volume_file_loads_on_the_worker(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch)
    vol = np.arange(2 * 5 * 6, dtype=np.uint8).reshape(2, 5, 6)
    ws.fio.write_volume_file(str(tmp_path / "eye.foct"), vol)
    drop(live_window.ui.centralwidget, mime([tmp_path / "eye.foct"]))
    qtbot.waitUntil(lambda: live_window.oct_data is not None and live_window._volume_load_worker is None,
                    timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    assert live_window.ui.lineEdit_OCTFilename.text() == str(tmp_path / "eye.foct")
    assert live_window.gCurve_data is not None


def drop_files(window, *paths):
    return drop(window, mime(paths))


def path_fields(window):
    ui = window.ui
    return [f.text() for f in (ui.lineEdit_OCTFilename, ui.lineEdit_OCTAFilename, ui.lineEdit_SegFilename)]


def write_scan(folder, name="eye", value=2.0):
    from tarvex.utils.utilsDataProcessing import DataProcessing as dp

    vol = np.arange(3 * 8 * 6, dtype=np.uint8).reshape(3, 8, 6)
    ws.fio.write_volume_file(str(folder / f"{name}.foct"), vol)
    ws.fio.write_volume_file(str(folder / f"{name}.ssada"), vol + 1)
    curve = dp.create_zero_curve(3, 8, 6)
    curve["curves"]["ILM"][:] = value
    ws.fio.write_curve_json_file(str(folder / f"{name}.json"), curve)
    return vol, [str(folder / f"{name}{s}") for s in (".foct", ".ssada", ".json")]


def test_oct_octa_and_segmentation_dropped_together_all_load(qtbot, live_window, tmp_path, monkeypatch, caplog):
    install_boxes(monkeypatch)
    messages = []
    live_window.ui.statusbar.messageChanged.connect(messages.append)
    vol, paths = write_scan(tmp_path)
    with caplog.at_level(logging.INFO):
        assert drop_files(live_window, *reversed(paths)).isAccepted()
        qtbot.waitUntil(lambda: live_window._volume_load_worker is None and live_window._volume_load_ctx is None,
                        timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    np.testing.assert_array_equal(live_window.octa_data_raw, vol + 1)
    np.testing.assert_array_equal(live_window.gCurve_data["curves"]["ILM"], np.full((3, 6), 2.0))
    assert path_fields(live_window) == paths
    assert messages[-1] == "Data Loaded" and not [m for m in messages if m.startswith("Loaded ")]
    assert "Loading dropped OCT, OCTA, segmentation files together" in caplog.text

    # OCTA and segmentation of another scan onto it: the OCT volume and its field stay
    (tmp_path / "b").mkdir()
    _, (_, octa_b, seg_b) = write_scan(tmp_path / "b", "other", value=3.0)
    boxes = install_boxes(monkeypatch, ["default"])  # a volume file onto a loaded OCT is asked about
    drop_files(live_window, octa_b, seg_b)
    assert boxes.made[0].default.text == "OCTA"
    qtbot.waitUntil(lambda: live_window._volume_load_worker is None and live_window._volume_load_ctx is None,
                    timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    np.testing.assert_array_equal(live_window.gCurve_data["curves"]["ILM"], np.full((3, 6), 3.0))
    assert path_fields(live_window) == [paths[0], octa_b, seg_b]


@pytest.mark.parametrize("dropped", [(0, 1, 2), (1,), (2,)], ids=["three kinds", "OCTA", "segmentation"])
def test_files_dropped_during_a_load_are_not_reported_loaded(qtbot, live_window, tmp_path, monkeypatch, dropped):
    import threading

    install_boxes(monkeypatch)
    messages = []
    live_window.ui.statusbar.messageChanged.connect(messages.append)
    vol, paths = write_scan(tmp_path)
    gate = threading.Event()

    def slow(path, progress_callback=None):
        gate.wait(10)
        return W.loadOCTFile(path)

    monkeypatch.setattr(live_window, "_oct_loader_for_path", lambda p: slow)
    live_window.ui.lineEdit_OCTFilename.setText(paths[0])
    live_window.ui.lineEdit_OCTAFilename.setText("")
    live_window.ui.lineEdit_SegFilename.setText("")
    live_window.ui.pushButton_loadData.click()
    try:
        running = live_window._volume_load_worker
        assert running is not None
        before = path_fields(live_window)
        (tmp_path / "b").mkdir()
        _, others = write_scan(tmp_path / "b", "other")
        del messages[:]
        drop_files(live_window, *[others[i] for i in dropped])
        assert live_window._volume_load_worker is running
        assert not [m for m in messages if m.startswith("Loaded ")]
        if len(dropped) > 1:
            assert path_fields(live_window) == before
    finally:
        gate.set()
    qtbot.waitUntil(lambda: live_window._volume_load_worker is None, timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    assert live_window.octa_data is None


def test_surplus_files_of_a_kind_are_named_as_ignored(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch)
    vol, (oct, _, seg) = write_scan(tmp_path)
    (tmp_path / "b").mkdir()
    _, (_, _, seg_b) = write_scan(tmp_path / "b", "other")
    drop_files(live_window, oct, seg, seg_b)
    assert live_window.ui.statusbar.currentMessage() == (
        "Loading OCT, segmentation from the drop; 1 additional file(s) ignored.")
    qtbot.waitUntil(lambda: live_window._volume_load_worker is None and live_window._volume_load_ctx is None,
                    timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    assert live_window.ui.lineEdit_SegFilename.text() == seg


def test_a_label_volume_dropped_with_a_scan_is_left_for_later(qtbot, live_window, tmp_path, monkeypatch):
    boxes = install_boxes(monkeypatch)
    live_window.seg_file_extensions = ["_seg.tif", ".json"]
    vol, (oct, octa, _) = write_scan(tmp_path)
    ws.fio.write_tiff_stack(str(tmp_path / "eye_seg.tif"), np.zeros((3, 8, 6), np.uint8))
    drop_files(live_window, oct, octa, str(tmp_path / "eye_seg.tif"))
    assert boxes.shown == [("information", "Load Data", "'eye_seg.tif' holds a label volume, which is converted "
                            "against the loaded volume: drop it again once the volume has loaded.")]
    qtbot.waitUntil(lambda: live_window._volume_load_worker is None and live_window._volume_load_ctx is None,
                    timeout=10000)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    np.testing.assert_array_equal(live_window.octa_data_raw, vol + 1)
    assert live_window.ui.lineEdit_SegFilename.text() != str(tmp_path / "eye_seg.tif")


def wait_load(qtbot, window):
    qtbot.waitUntil(lambda: window._volume_load_worker is None and window._volume_load_ctx is None, timeout=10000)


def test_files_dropped_as_a_kind_load_onto_the_scan(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch)
    vol, (oct, octa, seg) = write_scan(tmp_path)
    live_window.load_droped_file(oct, "oct")
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)
    scan = live_window.oct_data_raw
    live_window.load_droped_file(octa, "octa")
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.octa_data_raw, vol + 1)
    live_window.load_droped_file(seg, "seg")
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.gCurve_data["curves"]["ILM"], np.full((3, 6), 2.0))
    # the companions land on the scan that was there
    assert live_window.oct_data_raw is scan and path_fields(live_window) == [oct, octa, seg]
    # a group holding only an OCTA volume replaces the OCTA alone
    live_window.load_droped_file(str(tmp_path / "g.mat"), "group", group_data={"oct": None, "octa": vol + 5, "seg": None})
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.octa_data_raw, vol + 5)
    assert live_window.oct_data_raw is scan


def test_custom_loader_is_chosen_per_path(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch)
    vol, (oct, _, _) = write_scan(tmp_path)
    own = np.full((2, 4, 5), 9, np.uint8)
    monkeypatch.setattr(live_window, "_oct_loader_for_path",
                        lambda p: (lambda path, progress_callback=None: own) if p.endswith("x.foct") else W.loadOCTFile)
    (tmp_path / "x.foct").write_bytes(b"only the custom loader reads this")
    live_window.load_droped_file(str(tmp_path / "x.foct"), "oct")
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.oct_data_raw, own)
    live_window.load_droped_file(oct, "oct")
    wait_load(qtbot, live_window)
    np.testing.assert_array_equal(live_window.oct_data_raw, vol)


def test_image_stack_loads_as_octa_onto_the_scan(qtbot, live_window, tmp_path, monkeypatch):
    install_boxes(monkeypatch)
    vol, (oct, _, _) = write_scan(tmp_path)
    live_window.load_droped_file(oct, "oct")
    wait_load(qtbot, live_window)
    scan = live_window.oct_data_raw
    messages = []
    live_window.ui.statusbar.messageChanged.connect(messages.append)
    for i in (1, 2, 10):
        write_png(tmp_path / f"a{i}.png", np.full((8, 6), i))
    live_window._load_image_stack([str(tmp_path / f"a{i}.png") for i in (10, 1, 2)], "octa")
    assert messages[0] == "Loading 3 images as OCTA volume..."
    wait_load(qtbot, live_window)
    assert list(live_window.octa_data_raw[:, 0, 0]) == [1, 2, 10]
    assert live_window.oct_data_raw is scan
