import threading

import numpy as np
import pytest
from PySide6.QtCore import QThread

from tarvex.utils.bframeWorker import SUPERSEDED, BFrameRefreshWorker
from tarvex.utils.colorMaps import angio_colormap
from tarvex.utils.utilsDataProcessing import DataProcessing

VOL = np.linspace(0.0, 400.0, 2 * 6 * 5).reshape(2, 6, 5)
LUT = angio_colormap().getLookupTable(nPts=256)


def expected_gray(sl, window):
    return (DataProcessing.mat2gray(sl, window) * 255.0).astype(np.uint8)


@pytest.fixture
def worker(qtbot):
    w = BFrameRefreshWorker()
    w.finished.connect(w.pump_pending)  # as the editor wires it
    yield w
    assert w.stop(5000)
    assert not w.isRunning()


def collect(worker):
    answers = []
    worker.resultReady.connect(lambda t, p, e: answers.append((t, p, e, QThread.currentThread())))
    return answers


def test_job_answered_on_gui_thread_with_windowed_images(qtbot, worker):
    answers = collect(worker)
    tasks = {"a_oct": {"slice": VOL[1], "windows": [[250.0, 350.0]]},
             "b_oct": {"slice": VOL[:, :, 2].transpose([1, 0]), "windows": [[100.0, 300.0]]},
             "a_octa": {"slice": VOL[0], "windows": [[0.0, 200.0]], "lut": LUT, "alpha": "intensity"}}
    with qtbot.waitSignal(worker.resultReady, timeout=5000) as sig:
        worker.submit({"token": 1, "tasks": tasks})
    token, payload, error = sig.args
    assert token == 1 and error is None and list(payload) == ["a_oct", "b_oct", "a_octa"]
    assert answers[0][3] is QThread.currentThread()  # delivered on the GUI thread
    a = payload["a_oct"]
    assert a.dtype == np.uint8 and a.shape == (6, 5)
    np.testing.assert_array_equal(a, expected_gray(VOL[1], [250, 350]))
    assert a.min() == 0 and a.max() == 255  # low end of the window to 0, high end to 255
    assert payload["b_oct"].shape == (6, 2)
    np.testing.assert_array_equal(payload["b_oct"], expected_gray(VOL[:, :, 2].T, [100, 300]))
    o = payload["a_octa"]
    inten = expected_gray(VOL[0], [0, 200])
    assert o.shape == (6, 5, 4) and o.dtype == np.uint8
    np.testing.assert_array_equal(o[..., :3], LUT[inten])
    np.testing.assert_array_equal(o[..., 3], inten)  # opacity follows the intensity


def test_every_job_is_answered_in_order(qtbot):
    w = BFrameRefreshWorker(coalesce=False)
    answers = collect(w)
    try:
        for token in range(1, 6):
            w.submit({"token": token, "tasks": {"a_oct": {"slice": VOL[token % 2], "windows": [[0, 400]]}}})
        qtbot.waitUntil(lambda: len(answers) == 5, timeout=5000)
    finally:
        assert w.stop(5000)
    assert [a[0] for a in answers] == [1, 2, 3, 4, 5]
    assert all(a[2] is None for a in answers)
    np.testing.assert_array_equal(answers[4][1]["a_oct"], expected_gray(VOL[1], [0, 400]))


def test_waiting_job_superseded_by_newer_one_is_still_answered(qtbot, worker):
    answers = collect(worker)
    gate = threading.Event()

    # hold the thread inside the first job so the next two have to wait
    def blocking_slice():
        gate.wait(5)
        return VOL[0]

    class Lazy:
        def __array__(self, dtype=None, copy=None):
            return blocking_slice()

    worker.submit({"token": 1, "tasks": {"a_oct": {"slice": Lazy(), "windows": [[0, 400]]}}})
    qtbot.waitUntil(lambda: worker.isRunning() and worker.pending_count() == 0, timeout=5000)
    worker.submit({"token": 2, "tasks": {"a_oct": {"slice": VOL[0], "windows": [[0, 400]]}}})
    worker.submit({"token": 3, "tasks": {"a_oct": {"slice": VOL[1], "windows": [[0, 400]]}}})
    gate.set()
    qtbot.waitUntil(lambda: len(answers) == 3, timeout=5000)
    by_token = {a[0]: a for a in answers}
    assert by_token[2][1] is None and by_token[2][2] == SUPERSEDED
    assert by_token[1][2] is None and by_token[3][2] is None
    np.testing.assert_array_equal(by_token[3][1]["a_oct"], expected_gray(VOL[1], [0, 400]))


@pytest.mark.parametrize("task", [
    {"slice": VOL, "windows": [[0, 1]]},                                   # not 2-D
    {"slice": VOL[0], "windows": [[0, 1]], "lut": np.zeros((10, 3))},      # short lut
    {"windows": [[0, 1]]},                                                 # no slice
])
def test_failed_job_reports_error_and_worker_keeps_going(qtbot, worker, task):
    with qtbot.waitSignals([worker.resultReady, worker.jobFailed], timeout=5000) as blocker:
        worker.submit({"token": 7, "tasks": {"a_oct": task}})
    with qtbot.waitSignal(worker.resultReady, timeout=5000) as sig:
        worker.submit({"token": 8, "tasks": {"a_oct": {"slice": VOL[0], "windows": [[0, 400]]}}})
    assert sig.args[0] == 8 and sig.args[2] is None


def test_failed_answer_has_no_payload(qtbot, worker):
    with qtbot.waitSignal(worker.resultReady, timeout=5000) as sig:
        worker.submit({"token": 3, "tasks": {"a_oct": {"slice": VOL, "windows": [[0, 1]]}}})
    assert sig.args[0] == 3 and sig.args[1] is None and isinstance(sig.args[2], str)


@pytest.mark.parametrize("job", [None, {"tasks": {}}, {"token": "1", "tasks": {}}, {"token": 1, "tasks": []},
                                 {"token": True, "tasks": {}}])
def test_malformed_jobs_are_refused_at_submit(qapp, job):
    w = BFrameRefreshWorker()
    with pytest.raises(TypeError):
        w.submit(job)
    assert not w.isRunning() and w.pending_count() == 0


def test_stopped_worker_refuses_jobs(qtbot):
    w = BFrameRefreshWorker()
    assert w.stop(1000)
    with pytest.raises(RuntimeError):
        w.submit({"token": 1, "tasks": {}})


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint16, np.int16])
@pytest.mark.parametrize("window", [[0.0, 255.0], [10.5, 99.25], [-40.0, 30.0], [50.0, 50.0], [300.0, 20.0]])
def test_integer_slices_render_as_the_plain_windowing(dtype, window):
    from tarvex.utils.bframeWorker import render_gray

    info = np.iinfo(dtype)
    rng = np.random.default_rng(1)
    sl = rng.integers(info.min, info.max, size=(300, 300), endpoint=True, dtype=dtype)
    sl[0, :2] = (info.min, info.max)
    view = sl[:, ::-1].T  # not contiguous, as a slow-scan slice
    got = render_gray(view, window)
    assert got.dtype == np.uint8 and got.shape == view.shape
    np.testing.assert_array_equal(got, expected_gray(view, window))
