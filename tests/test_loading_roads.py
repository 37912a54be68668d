"""Loads as a user walks them, through the real window, real files and the
real background loader: a second load, companion-only loads on a turned
view, failed, refused and cancelled loads that must leave the window as it
was, drops during a load and closing during a load."""
import os
import threading

import numpy as np
import pytest
from PySide6.QtWidgets import QPushButton

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from drop_testing import drop, install_boxes, mime
from tarvex.utils.fileIO import FileIO
from tarvex.utils.utilsDataProcessing import DataProcessing as dp
from tvx_testing import load_data as load, set_fields, status, stop_load, volume_file, wait_idle

A = np.arange(3 * 8 * 6, dtype=np.uint8).reshape(3, 8, 6)
B = np.arange(2 * 5 * 4, dtype=np.uint8).reshape(2, 5, 4) + 7


@pytest.fixture
def window(make_window, monkeypatch):
    w = make_window()
    w.resolution_steps = 0

    def resolution():
        w.resolution_steps += 1

    monkeypatch.setattr(w, "updateResolutionDlg", resolution)
    yield w
    stop_load(w)


def curve_file(tmp_path, name, shape, value=0.0, **orientation):
    curve = dp.create_zero_curve(*shape, **orientation)
    for arr in curve["curves"].values():
        arr[...] = value
    path = tmp_path / name
    FileIO.write_curve_json_file(str(path), curve)
    return path


def loaded_with_edits(qtbot, w, tmp_path):
    """OCT A loaded, one boundary hand-edited, frame 2 shown."""
    assert load(qtbot, w, volume_file(tmp_path, "a.foct", A)) == "Data Loaded"
    ilm = w.curve_data_dict["None_012"]["curves"]["ILM"]
    ilm[1, :] = 4.0
    w.ui.spinBox_frameIdx.setValue(2)
    return snapshot(w)


def snapshot(w):
    d = w.curve_data_dict
    return {
        "oct": w.oct_data, "oct_raw": w.oct_data_raw, "octa": w.octa_data, "dict": d, "g": w.gCurve_data,
        "curves": {k: a.copy() for k, a in d["None_012"]["curves"].items()} if d else None,
        "frame": (w.ui.spinBox_frameIdx.value(), w.ui.spinBox_frameIdx.maximum()),
        "view": (w.ui.comboBox_permute.currentText(), w.ui.comboBox_flip.currentText()),
        "size": w.volume_size,
    }


def assert_unchanged(w, before):
    after = snapshot(w)
    for key in ("oct", "oct_raw", "octa", "dict", "g"):
        assert after[key] is before[key], key
    for name, arr in before["curves"].items():
        np.testing.assert_array_equal(after["curves"][name], arr)
    assert (after["frame"], after["view"], after["size"]) == (before["frame"], before["view"], before["size"])
    # what the plots show is the window's own volume again
    assert w.Stratify.plotted[-1] is w.oct_data


def test_a_second_load_behaves_like_the_first(qtbot, window, tmp_path):
    loaded_with_edits(qtbot, window, tmp_path)
    assert window.resolution_steps == 1
    assert load(qtbot, window, volume_file(tmp_path, "b.foct", B)) == "Data Loaded"
    np.testing.assert_array_equal(window.oct_data_raw, B)
    assert window.volume_size == (2, 5, 4) and window.curve_data_dict["volume_size"] == (2, 5, 4)
    assert window.gCurve_data is window.curve_data_dict["None_012"]
    assert not window.gCurve_data["curves"]["ILM"].any()  # a new volume starts with its own curves
    assert window.resolution_steps == 2 and window.ui.spinBox_frameIdx.maximum() == 2
    assert window.ui.spinBox_roi_bot.maximum() == 5
    assert window.oct_data_range == [7.0, 46.0]


@pytest.mark.parametrize("companion", ["octa", "seg"])
def test_a_companion_load_on_a_turned_view_keeps_the_raw_volume(qtbot, window, tmp_path, companion):
    seg = curve_file(tmp_path, "a.json", A.shape, 3.0)
    assert load(qtbot, window, volume_file(tmp_path, "a.foct", A), seg=seg) == "Data Loaded"
    raw = window.oct_data_raw
    window.ui.comboBox_permute.setCurrentText("0,2,1")
    window.ui.comboBox_flip.setCurrentText("Left-Right")
    shown = np.flip(np.transpose(A, (0, 2, 1)), axis=2)
    np.testing.assert_array_equal(window.oct_data, shown)
    if companion == "octa":
        said = load(qtbot, window, octa=volume_file(tmp_path, "a.ssada", A + 1))
        np.testing.assert_array_equal(window.octa_data_raw, A + 1)
        np.testing.assert_array_equal(window.octa_data, np.flip(np.transpose(A + 1, (0, 2, 1)), axis=2))
    else:
        said = load(qtbot, window, seg=curve_file(tmp_path, "b.json", A.shape, 5.0, permute="0,2,1",
                                                  flip="LeftRight"))
        assert window.gCurve_data["curves"]["ILM"].max() == 5.0
    assert said == "Data Loaded"
    assert window.oct_data_raw is raw
    np.testing.assert_array_equal(window.oct_data_raw, A)
    np.testing.assert_array_equal(window.oct_data, shown)
    assert window.volume_size == A.shape and window.resolution_steps == 1


def truncated(tmp_path):
    path = volume_file(tmp_path, "bad.foct", A)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - 10])
    return path


def empty(tmp_path):
    path = tmp_path / "bad.foct"
    path.write_bytes(b"")
    return path


def garbage(tmp_path):
    path = tmp_path / "bad.foct"
    path.write_bytes(b"this is not a volume file at all, only some text" * 3)
    return path


def dangling(tmp_path):
    path = tmp_path / "bad.foct"
    os.symlink(tmp_path / "gone.foct", path)
    return path


def dicom_without_pixels(tmp_path):
    import pydicom

    path = tmp_path / "bad.dcm"
    FileIO.write_dicom_file(path, A)
    ds = pydicom.dcmread(path)
    del ds.PixelData
    ds.save_as(path)
    return path


def made_path(w, made):
    """The path of a made case; a custom loader case also becomes the window's
    loader for it."""
    if isinstance(made, tuple):
        path, loader = made
        w._oct_loader_for_path = lambda p: loader
        return path
    return made


def custom(result):
    def make(tmp_path):
        path = volume_file(tmp_path, "bad.foct", B)

        def loader(p):
            if isinstance(result, Exception):
                raise result
            return result
        return path, loader
    return make


FAILED_OCT = [pytest.param(*case, id=name) for name, case in [
    ("truncated", (truncated, "Failed to load volume data: Loading OCT from '{path}' failed: ValueError: bad.foct:")),
    ("empty", (empty, "Failed to load volume data: Loading OCT from '{path}' failed: ValueError: bad.foct: file too short")),
    ("garbage", (garbage, "Failed to load volume data: Loading OCT from '{path}' failed: ValueError: bad.foct:")),
    ("dangling-link", (dangling, "Invalid file path")),
    ("dicom-without-pixels", (dicom_without_pixels, "OCT not loaded: no OCT volume could be read from 'bad.dcm'")),
    ("loader-None", (custom(None), "OCT not loaded: no OCT volume could be read from 'bad.foct'")),
    ("loader-raises", (custom(RuntimeError("vendor library missing")),
                       "Failed to load volume data: Loading OCT from '{path}' failed: RuntimeError: vendor library missing")),
    # volumes the views cannot hold
    ("2-D", (custom(np.zeros((4, 5))), "failed: ValueError: the OCT volume is not three-dimensional (shape 4 x 5)")),
    ("4-D", (custom(np.zeros((2, 3, 4, 3))),
             "failed: ValueError: the OCT volume is not three-dimensional (shape 2 x 3 x 4 x 3)")),
    ("0-d", (custom(np.float32(3)), "failed: ValueError: the OCT volume is not three-dimensional (shape ())")),
    ("zero-size", (custom(np.zeros((0, 4, 5))), "failed: ValueError: the OCT volume is empty (shape 0 x 4 x 5)")),
    ("object", (custom(np.empty((2, 2, 2), object)), "failed: ValueError: the OCT volume is not numeric (data type object)")),
    ("string", (custom(np.full((2, 2, 2), "a")), "failed: ValueError: the OCT volume is not numeric (data type <U1)")),
    ("complex", (custom(np.zeros((2, 2, 2), complex)), "failed: ValueError: the OCT volume holds complex values")),
]]


@pytest.mark.parametrize("make, reason", FAILED_OCT)
def test_a_failed_oct_load_leaves_the_window_as_it_was(qtbot, window, tmp_path, make, reason):
    before = loaded_with_edits(qtbot, window, tmp_path)
    path = made_path(window, make(tmp_path))
    said = load(qtbot, window, path, seg=tmp_path / "missing.json")
    assert reason.format(path=path) in said
    assert_unchanged(window, before)
    assert window.resolution_steps == 1


def test_a_good_oct_with_a_broken_octa_is_applied_and_the_octa_named(qtbot, window, tmp_path):
    octa = truncated(tmp_path).rename(tmp_path / "bad.ssada")
    said = load(qtbot, window, volume_file(tmp_path, "a.foct", A), octa)
    assert said.startswith("Data Loaded; OCTA not loaded: Loading OCTA from ")
    np.testing.assert_array_equal(window.oct_data_raw, A)
    assert window.octa_data is None and window.curve_data_dict["volume_size"] == A.shape


@pytest.mark.parametrize("content", [b"{ not json", b'{"curves": 3}', b""])
def test_an_unreadable_segmentation_is_reported(qtbot, window, tmp_path, content):
    seg = tmp_path / "a.json"
    seg.write_bytes(content)
    said = load(qtbot, window, volume_file(tmp_path, "a.foct", A), seg=seg)
    assert said == "Data Loaded; Segmentation not loaded: the file could not be read as a segmentation"
    np.testing.assert_array_equal(window.oct_data_raw, A)


def test_a_segmentation_for_another_size_is_refused_on_every_road(qtbot, window, tmp_path, monkeypatch):
    before = loaded_with_edits(qtbot, window, tmp_path)
    wrong = curve_file(tmp_path, "big.json", (7, 99, 55), 1.0)
    refusal = "Segmentation not loaded: the segmentation is for a volume of 7 x 99 x 55, not the loaded volume of 3 x 8 x 6"
    assert load(qtbot, window, seg=wrong) == refusal
    assert_unchanged(window, before)
    # dropped on the window
    install_boxes(monkeypatch, ["Segmentation"])
    monkeypatch.setattr(window, "_resolve_dropped_file_type", lambda p: "seg")
    drop(window, mime([wrong]))
    wait_idle(qtbot, window)
    assert status(window) == refusal
    assert_unchanged(window, before)
    # with a new OCT of another size in the same run the OCT loads and the segmentation is refused
    said = load(qtbot, window, volume_file(tmp_path, "b.foct", B), seg=wrong)
    assert said == "Data Loaded; " + refusal.replace("3 x 8 x 6", "2 x 5 x 4")
    assert window.curve_data_dict["volume_size"] == B.shape


def gated_loader(gate, volume, started=None):
    def loader(path, progress_callback=None):
        if started is not None:
            started.set()
        while not gate.wait(0.01):
            if progress_callback is not None:
                progress_callback(50, "waiting")
        return volume
    return loader


def test_a_cancelled_load_puts_the_earlier_view_back(qtbot, window, tmp_path):
    before = loaded_with_edits(qtbot, window, tmp_path)
    gate = threading.Event()
    window._octa_loader_for_path = lambda p: gated_loader(gate, B)
    set_fields(window, volume_file(tmp_path, "b.foct", B), volume_file(tmp_path, "b.ssada", B))
    window.ui.pushButton_loadData.click()
    # the new OCT is previewed while its OCTA is still being read
    qtbot.waitUntil(lambda: window.Stratify.plotted and window.Stratify.plotted[-1] is not window.oct_data,
                    timeout=10000)
    window._volume_load_progress.findChild(QPushButton).click()
    wait_idle(qtbot, window)
    gate.set()
    assert status(window) == "Load cancelled"
    assert_unchanged(window, before)


def test_a_drop_during_a_load_changes_nothing(qtbot, window, tmp_path, monkeypatch):
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch)
    gate, started = threading.Event(), threading.Event()
    window._oct_loader_for_path = lambda p: gated_loader(gate, B, started)
    set_fields(window, volume_file(tmp_path, "b.foct", B))
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    other = volume_file(tmp_path, "c.foct", A)
    event = drop(window, mime([other]))
    assert not event.isAccepted()
    assert status(window) == "A volume load is already in progress: nothing was changed"
    assert_unchanged(window, before)
    # the other drop roads and Load Data itself are refused the same way
    drop(window.ui.pushButton_loadData, mime([other]))
    window.ui.pushButton_loadData.click()
    assert status(window) == "A volume load is already in progress: nothing was changed"
    assert_unchanged(window, before)
    gate.set()
    wait_idle(qtbot, window)
    assert status(window) == "Data Loaded"
    np.testing.assert_array_equal(window.oct_data_raw, B)


@pytest.mark.parametrize("kind, name", [("oct", "c.foct"), ("octa", "c.ssada"), ("seg", "c.json"),
                                        ("seg", "labels.foct")], ids=["oct", "octa", "seg", "label-volume"])
def test_a_file_given_as_a_kind_during_a_load_changes_nothing(qtbot, window, tmp_path, kind, name):
    before = loaded_with_edits(qtbot, window, tmp_path)
    fields = [f.text() for f in (window.ui.lineEdit_OCTFilename, window.ui.lineEdit_OCTAFilename,
                                 window.ui.lineEdit_SegFilename)]
    gate, started = threading.Event(), threading.Event()
    window._oct_loader_for_path = lambda p: gated_loader(gate, B, started)
    window._octa_loader_for_path = lambda p: gated_loader(gate, B, started)
    window.ui.lineEdit_OCTFilename.setText(str(volume_file(tmp_path, "b.foct", B)))
    fields[0] = window.ui.lineEdit_OCTFilename.text()
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    other = curve_file(tmp_path, name, A.shape) if name.endswith(".json") else volume_file(tmp_path, name, A)
    window._load_file_as_type(str(other), kind)
    assert status(window) == "A volume load is already in progress: nothing was changed"
    assert fields == [f.text() for f in (window.ui.lineEdit_OCTFilename, window.ui.lineEdit_OCTAFilename,
                                         window.ui.lineEdit_SegFilename)]
    assert_unchanged(window, before)
    gate.set()
    wait_idle(qtbot, window)


def test_closing_during_a_load_cancels_it_and_drops_the_result(qtbot, window, tmp_path, caplog):
    loaded_with_edits(qtbot, window, tmp_path)
    gate, started = threading.Event(), threading.Event()
    window._oct_loader_for_path = lambda p: gated_loader(gate, B, started)
    set_fields(window, volume_file(tmp_path, "b.foct", B))
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    worker, dialog = window._volume_load_worker, window._volume_load_progress
    held = window.oct_data
    window.close()
    assert worker.is_cancel_requested() and window._volume_load_worker is None
    assert not ws.qt_alive(dialog) or not dialog.isVisible()
    gate.set()
    assert worker.wait(10000)
    qtbot.waitUntil(lambda: not ws.qt_alive(worker), timeout=10000)
    assert window.oct_data is held
    assert not [r for r in caplog.records if "already deleted" in r.getMessage() or r.levelname == "ERROR"]


def test_a_window_shown_again_after_closing_during_a_load_loads_again(qtbot, window, tmp_path):
    before = loaded_with_edits(qtbot, window, tmp_path)
    gate, started = threading.Event(), threading.Event()
    window._oct_loader_for_path = lambda p: gated_loader(gate, B, started)
    set_fields(window, volume_file(tmp_path, "b.foct", B))
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    worker = window._volume_load_worker
    window.close()
    window.show()
    # the load abandoned on close ends after the window is back: it changes nothing
    gate.set()
    assert worker.wait(10000)
    qtbot.waitUntil(lambda: not ws.qt_alive(worker), timeout=10000)
    assert_unchanged(window, before)
    del window._oct_loader_for_path
    assert load(qtbot, window, volume_file(tmp_path, "c.foct", B)) == "Data Loaded"
    np.testing.assert_array_equal(window.oct_data_raw, B)


def test_a_worker_that_fails_to_start_does_not_block_later_loads(qtbot, window, tmp_path, monkeypatch):
    def broken_start(self, *a):
        raise RuntimeError("no thread")

    path = volume_file(tmp_path, "a.foct", A)
    with monkeypatch.context() as m:
        m.setattr(ws.VolumeLoadWorker, "start", broken_start)
        said = load(qtbot, window, path)
    assert said == "Failed to start loading: no thread" and window._volume_load_progress is None
    assert window.oct_data is None
    assert load(qtbot, window, path) == "Data Loaded"
    np.testing.assert_array_equal(window.oct_data_raw, A)


# The same failures reached by a drop instead of Load Data.
@pytest.mark.parametrize("make, reason", [p for p in FAILED_OCT if p.id in ("truncated", "loader-None", "complex")])
def test_a_failed_oct_drop_leaves_the_window_as_it_was(qtbot, window, tmp_path, monkeypatch, make, reason):
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch, ["default"])  # the kind asked for is the suggested OCT
    path = made_path(window, make(tmp_path))
    drop(window, mime([path]))
    wait_idle(qtbot, window)
    assert reason.format(path=path) in status(window)
    assert_unchanged(window, before)


def test_a_dropped_folder_of_unreadable_images_leaves_the_window_as_it_was(qtbot, window, tmp_path, monkeypatch):
    before = loaded_with_edits(qtbot, window, tmp_path)
    install_boxes(monkeypatch, ["default"])
    folder = tmp_path / "frames"
    folder.mkdir()
    for i in (1, 2):
        (folder / f"img{i}.png").write_bytes(b"not a picture")
    drop(window, mime([folder]))
    wait_idle(qtbot, window)
    assert "failed: ValueError: Could not read image: img1.png" in status(window)
    assert_unchanged(window, before)


class Workspace:
    """The host's workspace manager, reached through the app context."""

    def __init__(self, data):
        self.data = data

    def get_component(self, name):
        return self

    def get_workspace_data(self):
        return self.data


def test_workspace_lists_refuse_what_does_not_fit(qtbot, window, tmp_path):
    before = loaded_with_edits(qtbot, window, tmp_path)
    window.app_context = Workspace({"flat": np.zeros((4, 5)), "cplx": np.zeros((2, 2, 2), complex),
                                    "big": dp.create_zero_curve(7, 99, 55)})
    for box in (window.ui.comboBox_OCT, window.ui.comboBox_OCTA, window.ui.comboBox_Seg):
        box.blockSignals(True)
        box.addItems(["flat", "cplx", "big"])
        box.blockSignals(False)
    window.ui.comboBox_OCT.setCurrentText("flat")
    assert status(window) == "OCT not loaded from 'flat': the OCT volume is not three-dimensional (shape 4 x 5)"
    window.ui.comboBox_OCTA.setCurrentText("cplx")
    assert status(window) == "OCTA not loaded from 'cplx': the OCTA volume holds complex values"
    window.ui.comboBox_Seg.setCurrentText("big")
    assert status(window) == ("Segmentation not loaded from 'big': the segmentation is for a volume of "
                              "7 x 99 x 55, not the loaded volume of 3 x 8 x 6")
    assert_unchanged(window, before)
    # each list is back on the entry in use
    assert [b.currentIndex() for b in (window.ui.comboBox_OCT, window.ui.comboBox_OCTA, window.ui.comboBox_Seg)] == [0] * 3


def test_workspace_lists_wait_for_a_running_load(qtbot, window, tmp_path):
    before = loaded_with_edits(qtbot, window, tmp_path)
    window.app_context = Workspace({"vol": B})
    window.ui.comboBox_OCT.blockSignals(True)
    window.ui.comboBox_OCT.addItem("vol")
    window.ui.comboBox_OCT.blockSignals(False)
    gate, started = threading.Event(), threading.Event()
    window._oct_loader_for_path = lambda p: gated_loader(gate, A, started)
    set_fields(window, volume_file(tmp_path, "b.foct", A))
    window.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    window.ui.comboBox_OCT.setCurrentText("vol")
    assert status(window) == "A volume load is already in progress: nothing was changed"
    assert_unchanged(window, before)
    assert window.ui.comboBox_OCT.currentIndex() == 0
    gate.set()
    wait_idle(qtbot, window)


def failing_loader(gate, started):
    def loader(path, progress_callback=None):
        started.set()
        gate.wait(10)
        raise OSError("the disk went away")
    return loader


def embedded_workspace(qtbot, extension):
    """A workspace made the host's way: its window's central widget, which
    the host's window keeps."""
    from launcher import HostMainWindow

    host = HostMainWindow(extension.app_context)
    w = extension.create_widget(parent=host)
    host.setCentralWidget(w)
    host.workspace_widget = w
    host.show()
    qtbot.waitUntil(lambda: w.Stratify is not None, timeout=20000)
    return host, w


@pytest.mark.parametrize("outcome", ["result", "failure"])
@pytest.mark.parametrize("gone", ["host window", "form"])
def test_a_load_that_ends_after_the_windows_widgets_went_ends_quietly(qtbot, extension, tmp_path, caplog, gone,
                                                                      outcome):
    """The host closes its own window during a load (the workspace inside
    gets no close of its own) and deletes it, or the window's form, before
    the load ends."""
    import weakref

    import shiboken6

    host, w = embedded_workspace(qtbot, extension)
    w.updateResolutionDlg = lambda: None
    gate, started = threading.Event(), threading.Event()
    make = gated_loader(gate, B, started) if outcome == "result" else failing_loader(gate, started)
    w._oct_loader_for_path = lambda p: make
    set_fields(w, volume_file(tmp_path, "b.foct", B))
    w.ui.pushButton_loadData.click()
    qtbot.waitUntil(started.is_set, timeout=10000)
    worker = w._volume_load_worker
    host.close()
    shiboken6.delete(host if gone == "host window" else w.ui.centralwidget)
    gate.set()
    assert worker.wait(10000)
    qtbot.waitUntil(lambda: not ws.qt_alive(worker), timeout=10000)
    if gone == "form":  # its end still reaches the window, which lets go of the load
        assert [w._volume_load_worker, w._volume_load_ctx, w._volume_load_progress] == [None, None, None]
    assert not [r for r in caplog.records if "already deleted" in r.getMessage()]
    ref = weakref.ref(w)
    del w, worker, host
    qtbot.waitUntil(lambda: ref() is None, timeout=10000)


def test_a_host_that_lets_go_while_a_load_is_applied_keeps_the_window_until_its_code_returns(qtbot, extension,
                                                                                             tmp_path, caplog):
    """The host lets its window go while the workspace applies a load, and
    an event loop runs under that code (as a modal dialog's does): the
    window the workspace lives in is not destroyed under it."""
    import weakref

    import shiboken6

    host, w = embedded_workspace(qtbot, extension)
    refs = weakref.ref(host), weakref.ref(w)
    box = [host]
    del host
    valid = []

    def let_go_in_a_nested_loop():
        box.clear()
        qtbot.wait(1200)
        valid.append(shiboken6.isValid(w) and shiboken6.isValid(w.ui.lineEdit_OCTFilename))

    w.updateResolutionDlg = let_go_in_a_nested_loop
    set_fields(w, volume_file(tmp_path, "b.foct", B))
    w.ui.pushButton_loadData.click()
    wait_idle(qtbot, w)
    assert valid == [True]
    assert w.oct_data is not None
    assert not [r for r in caplog.records if "already deleted" in r.getMessage()]
    del w
    qtbot.waitUntil(lambda: refs[0]() is None and refs[1]() is None, timeout=10000)
