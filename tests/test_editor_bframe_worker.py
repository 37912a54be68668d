"""Off-thread B-frame refreshes of the editor: jobs, tokens, answers and the
browse refresh, with the host's real worker and with a recording one."""
import threading

import numpy as np
import pytest
from PySide6.QtCore import QObject, Signal
from PySide6.QtWidgets import QApplication

from tarvex.utils import bframeWorker as host_worker
from test_editor_refresh import ed, gray, items, load, set_frame, win  # noqa: F401


class RecordingWorker(QObject):
    """Takes jobs without rendering; the test answers through resultReady."""

    resultReady = Signal(int, object, object)
    finished = Signal()
    made = []

    def __init__(self):
        super().__init__()
        self.jobs, self.pumps = [], 0
        RecordingWorker.made.append(self)

    def submit(self, job):
        self.jobs.append(job)

    def pump_pending(self):
        self.pumps += 1

    def isRunning(self):
        return False

    def wait(self, ms):
        return True


@pytest.fixture
def fake(monkeypatch):
    RecordingWorker.made = []
    monkeypatch.setattr(ed, "BFrameRefreshWorker", RecordingWorker)
    return RecordingWorker.made


@pytest.fixture
def dispatched(win, monkeypatch):
    """Records every dispatcher call of the editor and lets it run."""
    calls = []
    original = ed.Stratify._refreshGUI

    def record(self, updateItems=ed.UpdateUIItems(), browse_mode=False):
        calls.append((updateItems, browse_mode))
        return original(self, updateItems, browse_mode)

    monkeypatch.setattr(ed.Stratify, "_refreshGUI", record)
    return calls


def flags_of(record):
    names = ("bframeA_oct", "bframeA_curve", "bframeA_indicators", "bframeB_oct", "bframeA_octa", "bframeB_curve",
             "bframeB_indicators", "enfaceA_img", "enfaceA_indicators", "enfaceA_interp", "enfaceB_img",
             "enfaceB_indicators")
    return sorted(n for n in names if getattr(record, n))


def test_request_without_image_flags_goes_straight_to_the_dispatcher(win, fake, dispatched):
    load(win)
    e = win.Stratify
    token = e._bframe_token
    record = items(bframeA_curve=True, enfaceA_indicators=True)
    e.request_bframe_refresh(record, browse_mode=True)
    assert len(dispatched) == 1 and dispatched[0][0] is record and dispatched[0][1] is True
    assert e._bframe_worker is None and fake == [] and e._bframe_token == token


def test_first_job_makes_the_worker_and_its_answer_is_shown(win, qtbot, dispatched, monkeypatch):
    vol = load(win)
    set_frame(win, 2)
    e = win.Stratify
    threads = []
    original = ed.Stratify._on_bframe_result
    monkeypatch.setattr(ed.Stratify, "_on_bframe_result",
                        lambda self, t, p, err: threads.append(threading.current_thread()) or original(self, t, p, err))
    e._bframe_token = 0
    e.request_bframe_refresh(items(bframeA_oct=True, bframeB_oct=True, bframeA_curve=True, bframeB_curve=True))
    assert isinstance(e._bframe_worker, host_worker.BFrameRefreshWorker) and e._bframe_token == 1
    assert flags_of(dispatched[0][0]) == ["bframeA_curve", "bframeB_curve"]
    assert len(e.bframe_plot_a.current_curves()) == 14  # drawn before the job was made
    qtbot.waitUntil(lambda: e.imgItem_bframe_oct_a.image is not None)
    expected = host_worker.render_gray(vol[1], [0.0, 200.0])
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, expected)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, expected)
    assert threads and all(t is threading.main_thread() for t in threads)
    worker = e._bframe_worker
    e.request_bframe_refresh(items(bframeA_oct=True))
    assert e._bframe_worker is worker and e._bframe_token == 2
    qtbot.waitUntil(lambda: not worker.isRunning() and worker.pending_count() == 0)


def test_only_the_newest_answer_is_applied(win, fake, dispatched):
    vol = load(win)
    e = win.Stratify
    n = e._bframe_token
    e.request_bframe_refresh(items(bframeA_oct=True))
    e.request_bframe_refresh(items(bframeA_oct=True))
    worker = fake[0]
    assert len(fake) == 1 and [j["token"] for j in worker.jobs] == [n + 1, n + 2]
    dispatched.clear()
    old = np.full((10, 6), 7, np.uint8)
    worker.resultReady.emit(n + 1, {"a_oct": old}, None)
    worker.resultReady.emit(n + 1, None, "failed")
    assert e.imgItem_bframe_oct_a.image is None and dispatched == []
    new = np.full((10, 6), 9, np.uint8)
    worker.resultReady.emit(n + 2, {"a_oct": new}, None)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, new)
    assert list(e.imgItem_bframe_oct_a.levels) == [0, 255]
    assert e.imgItem_bframe_oct_b.image is None  # the job did not ask for B-frame B
    del vol


def test_failed_current_answer_redraws_all_three_images(win, fake, dispatched):
    vol = load(win, octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    e = win.Stratify
    e.request_bframe_refresh(items(bframeA_oct=True))
    dispatched.clear()
    fake[0].resultReady.emit(e._bframe_token, None, "boom")
    assert len(dispatched) == 1 and flags_of(dispatched[0][0]) == ["bframeA_oct", "bframeA_octa", "bframeB_oct"]
    assert dispatched[0][1] is False
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, gray(vol[0], 0, 200))
    assert e.imgItem_bframe_oct_b.image is not None and e.imgItem_bframe_octa_a.image.shape == (10, 6, 4)
    dispatched.clear()
    fake[0].resultReady.emit(e._bframe_token, {"a_oct": np.zeros((2, 2))}, "error with a payload")
    assert len(dispatched) == 1


@pytest.mark.parametrize("mode, flags, tasks, reuse", [
    ("Fast", dict(bframeA_oct=True, bframeB_oct=True), ["a_oct"], True),
    ("Fast", dict(bframeB_oct=True), [], True),
    ("Fast", dict(bframeA_oct=True), ["a_oct"], False),
    ("Slow", dict(bframeB_oct=True), ["b_oct"], False),
    ("Slow", dict(bframeA_oct=True, bframeB_oct=True), ["a_oct", "b_oct"], False),
    ("Slow", dict(bframeA_oct=True, bframeB_oct=True, bframeA_octa=True), ["a_oct", "b_oct", "a_octa"], False),
])
def test_jobs_by_mode_and_flags(win, fake, mode, flags, tasks, reuse):
    vol = load(win, shape=(3, 10, 6), octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    set_frame(win, 3)
    e = win.Stratify
    e._refreshGUI()  # binds the volume
    e.bframe_b_type = mode
    e._bframe_b_slow_idx = 40  # beyond the last column
    e.ui.doubleSpinBox_bframeB_cmbar_high.setValue(0.5)
    token = e._bframe_token
    if fake:  # earlier jobs answered: the worker has settled and nothing is owed
        fake[0].resultReady.emit(token, {}, None)
    jobs_before = sum(len(w.jobs) for w in fake)
    e.request_bframe_refresh(items(**flags))
    assert e._bframe_b_reuse_a is reuse
    if not tasks:
        assert e._bframe_token == token and sum(len(w.jobs) for w in fake) == jobs_before
        return
    job = fake[0].jobs[-1]
    assert job["token"] == e._bframe_token == token + 1 and list(job["tasks"]) == tasks
    t = job["tasks"]
    if "a_oct" in t:
        assert t["a_oct"]["windows"] == [[0.0, 100.0]] and np.shares_memory(t["a_oct"]["slice"], vol)
        np.testing.assert_array_equal(t["a_oct"]["slice"], vol[2])
    if "b_oct" in t:
        assert e._bframe_b_slow_idx == 5 and t["b_oct"]["windows"] == [[0.0, 100.0]]
        np.testing.assert_array_equal(t["b_oct"]["slice"], vol[:, :, 5].T)
        assert np.shares_memory(t["b_oct"]["slice"], vol)
    if "a_octa" in t:
        assert t["a_octa"]["alpha"] == "intensity" and t["a_octa"]["windows"] == [[0.0, 100.0]]
        assert np.asarray(t["a_octa"]["lut"]).shape[0] == 256
        np.testing.assert_array_equal(t["a_octa"]["slice"], win.octa_data[2])


@pytest.mark.parametrize("octa_volume, box", [(True, False), (False, True)])
def test_overlay_that_cannot_be_drawn_is_cleared_at_once(win, fake, octa_volume, box):
    load(win, octa=octa_volume)
    win.ui.checkBox_OCTA.setChecked(box)
    e = win.Stratify
    e.imgItem_bframe_octa_a.setImage(np.ones((2, 2, 4)))
    e.request_bframe_refresh(items(bframeA_oct=True, bframeA_octa=True))
    assert e.imgItem_bframe_octa_a.image is None
    assert list(fake[0].jobs[-1]["tasks"]) == ["a_oct"]


def test_no_volume_clears_both_oct_images_and_submits_nothing(win, fake):
    load(win)
    win.oct_data = None
    e = win.Stratify
    for item in (e.imgItem_bframe_oct_a, e.imgItem_bframe_oct_b):
        item.setImage(np.ones((2, 2)))
    token = e._bframe_token
    e.request_bframe_refresh(items(bframeA_oct=True, bframeB_oct=True))
    assert e.imgItem_bframe_oct_a.image is None and e.imgItem_bframe_oct_b.image is None
    assert e._bframe_token == token and fake == []


def test_answers_fill_only_what_they_carry(win, fake):
    load(win)
    e = win.Stratify
    e.request_bframe_refresh(items(bframeA_oct=True))  # Fast, B-frame B not asked: no reuse
    shown_b = np.full((3, 3), 5, np.uint8)
    e.imgItem_bframe_oct_b.setImage(shown_b)
    img = np.full((10, 6), 1, np.uint8)
    fake[0].resultReady.emit(e._bframe_token, {"a_oct": img}, None)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, shown_b)
    e.request_bframe_refresh(items(bframeA_oct=True, bframeB_oct=True))
    fake[0].resultReady.emit(e._bframe_token, {"a_oct": img}, None)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, img)
    b = np.full((10, 3), 2, np.uint8)
    fake[0].resultReady.emit(e._bframe_token, {"b_oct": b}, None)  # own B image wins
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, b)


def test_jobs_share_the_colour_table_until_the_map_changes(win, fake):
    load(win, octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    e = win.Stratify
    e.request_bframe_refresh(items(bframeA_octa=True))
    e.request_bframe_refresh(items(bframeA_octa=True))
    first, second = (j["tasks"]["a_octa"]["lut"] for j in fake[0].jobs[-2:])
    assert first is second and first.shape[0] == 256
    e.bframeA_cmpbar.setColorMap(ed.pg.colormap.get("viridis"))
    e.request_bframe_refresh(items(bframeA_octa=True))
    third = fake[0].jobs[-1]["tasks"]["a_octa"]["lut"]
    assert third is not first and third.shape[0] == 256 and not np.array_equal(third, first)


def test_browse_refresh_once_per_frame(win, monkeypatch):
    load(win, octa=True)
    e = win.Stratify
    asked = []
    monkeypatch.setattr(e, "request_bframe_refresh", lambda u, browse_mode=False: asked.append((u, browse_mode)))
    win.ui.checkBox_OCTA.setChecked(False)
    set_frame(win, 2)
    e._refreshBrowseFrame()
    e._refreshBrowseFrame()
    assert len(asked) == 1 and e._last_browse_frame_idx == 1
    record, browse = asked[0]
    assert browse is True
    assert flags_of(record) == ["bframeA_curve", "bframeA_oct", "bframeB_curve", "bframeB_oct", "enfaceA_indicators"]
    win.ui.checkBox_OCTA.setChecked(True)
    e._last_browse_frame_idx = -1  # what a full frame refresh does
    e._refreshBrowseFrame()
    assert len(asked) == 2 and asked[1][0].bframeA_octa is True


def test_browse_frame_is_stored_before_a_failing_request(win, fake):
    load(win, shape=(3, 10, 6))
    win.ui.spinBox_frameIdx.blockSignals(True)
    win.ui.spinBox_frameIdx.setMaximum(9)
    win.ui.spinBox_frameIdx.setValue(9)  # beyond the volume
    win.ui.spinBox_frameIdx.blockSignals(False)
    e = win.Stratify
    token = e._bframe_token
    with pytest.raises(IndexError):
        e._refreshBrowseFrame()
    assert e._last_browse_frame_idx == 8 and e._bframe_token == token
    e._refreshBrowseFrame()  # same frame: nothing is tried again


def test_token_and_worker_survive_the_reset(win, fake):
    load(win)
    e = win.Stratify
    e.request_bframe_refresh(items(bframeA_oct=True))
    worker, token = e._bframe_worker, e._bframe_token
    e.reset_state()
    assert e._bframe_worker is worker and e._bframe_token == token
    img = np.full((10, 6), 3, np.uint8)
    worker.resultReady.emit(token, {"a_oct": img}, None)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, img)


def test_window_browsing_renders_off_the_gui_thread(win, qtbot):
    vol = load(win, shape=(4, 10, 6), octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    e = win.Stratify
    for frame in (2, 3, 4):
        set_frame(win, frame)
        win._refreshFrameViews(browse_mode=True)
    want = host_worker.render_gray(vol[3], [0.0, 200.0])
    qtbot.waitUntil(lambda: e.imgItem_bframe_oct_a.image is not None
                    and np.array_equal(e.imgItem_bframe_oct_a.image, want), timeout=5000)
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, want)
    overlay = e.imgItem_bframe_octa_a.image
    assert overlay.dtype == np.uint8 and overlay.shape == (10, 6, 4)
    np.testing.assert_array_equal(overlay[..., 3], host_worker.render_gray(win.octa_data[3], [0.0, 100.0]))
    worker = e._bframe_worker
    qtbot.waitUntil(lambda: not worker.isRunning() and worker.pending_count() == 0)


def test_new_volume_is_bound_before_the_job_reads_the_slow_column(win, fake):
    vol = load(win, shape=(3, 10, 7))
    e = win.Stratify
    e.bframe_b_type = "Slow"
    e._bframe_b_slow_idx = 0
    e.request_bframe_refresh(items(bframeB_oct=True))
    task = fake[0].jobs[-1]["tasks"]["b_oct"]
    assert e._bframe_b_slow_idx == 3
    np.testing.assert_array_equal(task["slice"], vol[:, :, 3].T)


def settle(qtbot, worker):
    qtbot.waitUntil(lambda: not worker.isRunning() and worker.pending_count() == 0, timeout=5000)
    QApplication.processEvents()  # answers posted by the thread before it ended


@pytest.mark.parametrize("mode, second_change", [
    ("Fast", "doubleSpinBox_bframeA_cmbar_high"),  # overlay window: narrower job
    ("Fast", "doubleSpinBox_bframeB_cmbar_high"),  # OCT window: the overlay is left out
    ("Slow", "doubleSpinBox_bframeA_cmbar_high"),
])
def test_superseded_jobs_leave_every_image_on_the_current_frame(win, qtbot, mode, second_change):
    vol = load(win, shape=(4, 10, 6), octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    e = win.Stratify
    if mode != e.bframe_b_type:
        e.onChangeBframeType()
    win._refreshFrameViews()
    worker = e._bframe_worker
    settle(qtbot, worker)
    win.ui.spinBox_frameIdx.setValue(3)  # every image of frame 3 is asked for ...
    getattr(e.ui, second_change).setValue(0.6)  # ... and at once a narrower job replaces that job
    settle(qtbot, worker)

    oct_window = e._contrast_window(win.oct_data, win.oct_data_range, e.ui.doubleSpinBox_bframeB_cmbar_low.value(),
                                    e.ui.doubleSpinBox_bframeB_cmbar_high.value())
    octa_window = e._contrast_window(win.octa_data, win.octa_data_range,
                                     e.ui.doubleSpinBox_bframeA_cmbar_low.value(),
                                     e.ui.doubleSpinBox_bframeA_cmbar_high.value())
    np.testing.assert_array_equal(e.imgItem_bframe_oct_a.image, host_worker.render_gray(vol[2], list(oct_window)))
    expected_b = vol[2] if mode == "Fast" else vol[:, :, e._bframe_b_slow_idx].T
    np.testing.assert_array_equal(e.imgItem_bframe_oct_b.image, host_worker.render_gray(expected_b, list(oct_window)))
    overlay = host_worker.render_overlay(win.octa_data[2], list(octa_window), e._cached_octa_lut)
    np.testing.assert_array_equal(e.imgItem_bframe_octa_a.image, overlay)


@pytest.mark.parametrize("change", ["overlay off", "new volume"])
def test_an_answer_never_replaces_what_was_drawn_after_its_job(win, qtbot, change):
    load(win, shape=(4, 10, 6), octa=True)
    win.ui.checkBox_OCTA.setChecked(True)
    e = win.Stratify
    win._refreshFrameViews()
    worker = e._bframe_worker
    settle(qtbot, worker)
    win.ui.spinBox_frameIdx.setValue(2)  # a job for frame 2 is on its way ...
    if change == "overlay off":  # ... while the overlay is switched off and everything redrawn at once
        win.ui.checkBox_OCTA.setChecked(False)
    else:  # ... while another volume is shown and everything redrawn at once
        load(win, shape=(4, 10, 6), octa=True, rng_seed=1)
        set_frame(win, 2)
        win.onTransform_changed()
    settle(qtbot, worker)
    vol, frame = win.oct_data, win.ui.spinBox_frameIdx.value() - 1
    shown = e.imgItem_bframe_oct_a.image
    np.testing.assert_allclose(shown, gray(vol[frame], 0, 200), atol=1)  # drawn at once or by a later job
    if change == "overlay off":
        assert e.imgItem_bframe_octa_a.image is None
    else:
        np.testing.assert_allclose(e.imgItem_bframe_octa_a.image[..., 3],
                                   host_worker.render_gray(win.octa_data[frame], [0.0, 100.0]), atol=1)
