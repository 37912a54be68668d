"""Background loads of the workspace window: start, single flight, cancel,
early volumes and the dispatch of the end of a run."""
import logging

import numpy as np
import pytest
from PySide6.QtCore import QThread

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tvx_testing import wait_idle, stop_load


@pytest.fixture
def window(make_window):
    w = make_window()
    w.messages = []
    w.ui.statusbar.showMessage = lambda *a: w.messages.append(a)
    w.applied = []
    w._apply_loadData_result = lambda r, c: w.applied.append(("loadData", r, c))
    w._apply_drop_load_result = lambda r, c: w.applied.append(("drop", r, c))
    w._on_tvx_mat_drop_finished = lambda r, c: w.applied.append(("tvx_mat_drop", r, c))
    w.Stratify.uploads = []
    w.Stratify._ensureVolumeDataOnPlots = lambda v: w.Stratify.uploads.append(v)
    yield w
    stop_load(w)


def test_a_load_runs_jobs_on_the_worker_and_dispatches_by_mode(qtbot, window):
    vol = np.arange(8, dtype=np.float32).reshape(2, 2, 2)
    ctx = {"mode": "loadData", "has_oct": True}
    job = {"kind": "oct", "path": "/x/a.foct", "loader": lambda p, progress_callback=None: vol,
           "sanitize": window._sanitize_float_volume, "intensity_range": window._data_intensity_range}
    window._start_volume_load([job], ctx)
    assert window._volume_load_ctx is ctx
    dialog = window._volume_load_progress
    assert dialog.windowTitle() == "Loading Data" and dialog.labelText() in ("Loading Data...", "Loading OCT: a.foct")
    assert window.messages[0] == ("Loading Data...",)
    wait_idle(qtbot, window)
    [(mode, result, got_ctx)] = window.applied
    assert mode == "loadData" and got_ctx is ctx
    assert result["oct"] is vol and result["oct_range"] == [0.0, 7.0]
    assert window._volume_load_progress is None and window._volume_load_ctx is None
    assert not ws.qt_alive(dialog) or not dialog.isVisible()
    # the early volume was shown without a copy, and not stored: the window's
    # data changes only when the whole load is applied
    assert window.oct_data is None and window.oct_data_raw is None and window.Stratify.uploads == [vol]


def test_a_second_load_is_refused_while_one_has_not_reported(qtbot, window, monkeypatch):
    import threading

    gate = threading.Event()
    job = {"kind": "seg", "path": "/x/a.json", "loader": lambda p: gate.wait(10) and None}
    first = {"mode": "loadData"}
    window._start_volume_load([job], first)
    worker, dialog = window._volume_load_worker, window._volume_load_progress
    window._start_volume_load([job], {"mode": "drop"})
    assert window.messages[-1] == ("A volume load is already in progress", 4000)
    assert (window._volume_load_worker, window._volume_load_progress, window._volume_load_ctx) == (worker, dialog, first)
    gate.set()
    wait_idle(qtbot, window)
    assert [a[0] for a in window.applied] == ["loadData"]


def test_cancel_without_a_running_worker_does_nothing(window):
    window._cancel_volume_load()
    asked = []

    class Ended(QThread):
        """A live Qt thread that has ended (here: never started)."""

        def request_cancel(self):
            asked.append(self)

    ended = Ended()
    assert ws.qt_alive(ended) and not ended.isRunning()
    window._volume_load_worker = ended
    window._cancel_volume_load()
    assert asked == []
    window._volume_load_worker = None


def test_cancel_button_ends_with_load_cancelled(qtbot, window):
    import threading

    gate = threading.Event()

    def reader(path, progress_callback=None):
        gate.wait(10)
        progress_callback(50, "half")
        return np.zeros((1, 1, 1))

    window._start_volume_load([{"kind": "oct", "path": "/a.foct", "loader": reader}], {"mode": "loadData"})
    window._volume_load_progress.canceled.emit()
    gate.set()
    wait_idle(qtbot, window)
    assert window.applied == [] and window.messages[-1] == ("Load cancelled", 4000)


@pytest.mark.parametrize("mode, kind, payload, shown", [
    ("loadData", "oct", "array", True),
    ("drop", "oct", "array", True),
    ("tvx_mat_drop", "oct", "array", False),
    (None, "oct", "array", False),
    ("drop", "oct", [1, 2], False),
    ("drop", "seg", "array", False),
    ("loadData", "octa", "array", True),
])
def test_early_volumes_are_shown_not_stored(window, mode, kind, payload, shown):
    arr = np.zeros((1, 2, 2))
    window._volume_load_ctx = {"mode": mode} if mode else None
    window._on_volume_load_partial(kind, arr if payload == "array" else payload)
    assert window.oct_data is None and window.oct_data_raw is None and window.octa_data is None
    assert window.Stratify.uploads == ([arr] if shown else [])


def test_early_octa_is_ignored_while_an_oct_volume_is_held(window):
    window.oct_data = np.zeros((1, 1, 1))
    window._volume_load_ctx = {"mode": "drop"}
    window._on_volume_load_partial("octa", np.ones((1, 1, 1)))
    assert window.Stratify.uploads == [] and window.octa_data is None


def test_a_failing_early_upload_is_logged_at_debug(window, caplog):
    def fail(v):
        raise RuntimeError("no plots")

    window.Stratify._ensureVolumeDataOnPlots = fail
    window._volume_load_ctx = {"mode": "drop"}
    arr = np.zeros((1, 1, 1))
    with caplog.at_level(logging.DEBUG, logger=ws.__name__):
        window._on_volume_load_partial("oct", arr)
    assert window.oct_data is None
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.DEBUG, "Progressive OCT plot upload failed")]


def test_end_of_run_cases(window, caplog):
    window._volume_load_progress = window._create_progress_dialog("t", "x", 100, cancelable=True)
    window._volume_load_worker = object()
    window._volume_load_ctx = {"mode": "drop", "file_type": "oct"}
    window._on_volume_load_finished({"cancelled": True, "oct": np.zeros(1)})
    assert window.applied == [] and window.messages[-1] == ("Load cancelled", 4000)
    assert (window._volume_load_worker, window._volume_load_progress, window._volume_load_ctx) == (None, None, None)

    with caplog.at_level(logging.WARNING, logger=ws.__name__):
        window._on_volume_load_finished({})
    assert caplog.records[-1].getMessage() == "Unknown volume load mode: None" and window.applied == []

    for mode in ("loadData", "drop", "tvx_mat_drop"):
        ctx = {"mode": mode}
        window._volume_load_ctx = ctx
        window._on_volume_load_finished({"x": 1})
        assert window.applied[-1] == (mode, {"x": 1}, ctx)

    def broken(r, c):
        raise KeyError("volume_size")

    window._apply_drop_load_result = broken
    window._volume_load_ctx = {"mode": "drop"}
    with caplog.at_level(logging.ERROR, logger=ws.__name__):
        window._on_volume_load_finished({})
    assert caplog.records[-1].getMessage() == "Failed to apply loaded volume data" and caplog.records[-1].exc_info
    assert window.messages[-1] == ("Failed to apply loaded data: 'volume_size'", 5000)
    with pytest.raises(TypeError, match="Argument 'result' has incorrect type"):
        window._on_volume_load_finished([])


def test_failed_run_closes_the_dialog_with_its_label(window, caplog):
    dlg = window._create_progress_dialog("Loading Data", "Loading Data...", 100, cancelable=True)
    labels = []
    window._update_progress_dialog = lambda msg, value, text=None: labels.append((msg, value, text))
    window._volume_load_progress, window._volume_load_worker, window._volume_load_ctx = dlg, object(), {"mode": "drop"}
    with caplog.at_level(logging.ERROR, logger=ws.__name__):
        window._on_volume_load_failed("disk gone")
    assert labels == [(dlg, 100, "Load failed")]
    assert (window._volume_load_worker, window._volume_load_progress, window._volume_load_ctx) == (None, None, None)
    assert caplog.records[-1].getMessage() == "Volume load failed: disk gone"
    assert window.messages[-1] == ("Failed to load volume data: disk gone", 8000)
    dlg.close()


def test_progress_updates_the_dialog_and_100_does_not_end_the_load(window):
    dlg = window._create_progress_dialog("Loading Data", "Loading Data...", 100, cancelable=True)
    window._volume_load_progress = dlg
    window._on_volume_load_progress(40.7, "reading")
    assert dlg.value() == 40 and dlg.labelText() == "reading"
    # a reader that reports 100 before its end must not close (and so cancel) the load
    window._on_volume_load_progress(100, "done")
    assert dlg.isVisible() and dlg.value() == 99 and window._volume_load_progress is dlg
    dlg.close()
    window._volume_load_progress = None
    window._on_volume_load_progress(5, "ignored")
    with pytest.raises(TypeError):
        window._on_volume_load_progress(5, None)


def test_a_failing_loader_reaches_the_failure_path(qtbot, window, caplog):
    def reader(path, progress_callback=None):
        raise OSError("unreadable")

    with caplog.at_level(logging.ERROR, logger=ws.__name__):
        window._start_volume_load([{"kind": "oct", "path": "/q.foct", "loader": reader}], {"mode": "loadData"})
        wait_idle(qtbot, window)
    assert window.applied == [] and window.messages[-1] == (
        "Failed to load volume data: Loading OCT from '/q.foct' failed: OSError: unreadable", 8000)
    assert "unreadable" in caplog.records[-1].getMessage()


def test_arguments_are_checked_before_anything_happens(window):
    with pytest.raises(TypeError, match="Argument 'jobs'"):
        window._start_volume_load(({},), {"mode": "drop"})
    with pytest.raises(TypeError, match="Argument 'ctx'"):
        window._start_volume_load([], None)
    assert window._volume_load_worker is None and window.messages == []


def test_load_data_gives_each_float_file_the_range_of_its_cleaned_volume(qtbot, make_window, tmp_path):
    # the range comes from the clean-up's own pass; a second load must not
    # see the first one's
    from tarvex.utils.fileIO import write_volume_file

    w = make_window()
    w.updateResolutionDlg = lambda: None
    dirty = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    dirty[0, 0, 0], dirty[1, 2, 3], dirty[1, 0, 0] = np.nan, np.inf, -np.inf
    clean = np.arange(24, dtype=np.float32).reshape(2, 3, 4) * 2 + 5
    for name, volume, expected_range in (("dirty.foct", dirty, [0.0, 22.0]), ("clean.foct", clean, [5.0, 51.0])):
        path = tmp_path / name
        write_volume_file(str(path), volume)
        w.ui.lineEdit_OCTFilename.setText(str(path))
        w.loadData()
        wait_idle(qtbot, w)
        np.testing.assert_array_equal(w.oct_data_raw, np.nan_to_num(volume, nan=0.0, posinf=0.0, neginf=0.0))
        assert w.oct_data_range == expected_range
