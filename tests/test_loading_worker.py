"""The background loader thread: job order, result keys, progress, early
volumes, cancellation and exactly one end signal."""
import numpy as np
import pytest

from tarvex_ext_durivud_stratify.volume_load_worker import VolumeLoadWorker


def run(qtbot, jobs, cancel_before_start=False):
    worker = VolumeLoadWorker(jobs, parent=None)
    events = []
    worker.progress.connect(lambda v, t: events.append(("progress", v, t)))
    worker.partial_ready.connect(lambda k, p: events.append(("partial", k, p)))
    worker.finished_ok.connect(lambda r: events.append(("ok", r)))
    worker.failed.connect(lambda m: events.append(("failed", m)))
    worker.finished.connect(lambda: events.append(("finished",)))
    if cancel_before_start:
        worker.request_cancel()
    with qtbot.waitSignal(worker.finished, timeout=10000):
        worker.start()
    qtbot.waitUntil(lambda: events and events[-1] == ("finished",))
    worker.wait()
    ends = [e for e in events if e[0] in ("ok", "failed")]
    assert len(ends) == 1 and events.index(ends[0]) < events.index(("finished",))
    return ends[0], events


def vol_job(kind, loader, path="/data/scan.foct", **extra):
    job = {"kind": kind, "path": path, "loader": loader,
           "sanitize": lambda v: np.nan_to_num(v, nan=0.0) if v.dtype.kind == "f" else v,
           "intensity_range": lambda v: [float(np.min(v)), float(np.max(v))]}
    job.update(extra)
    return job


def test_jobs_fill_their_result_keys_in_order(qtbot):
    calls = []
    oct = np.array([[[np.nan, 2.0]]])
    octa = np.ones((1, 1, 2), dtype=np.uint8)

    def builtin(path, progress_callback=None):
        calls.append(("builtin", path, progress_callback is not None))
        return oct

    def custom(file_path):  # a user loader takes the path alone
        calls.append(("custom", file_path))
        return octa

    curve = {"curves": {}, "volume_size": (1, 1, 2)}
    (tag, result), events = run(qtbot, [vol_job("oct", builtin), vol_job("octa", custom, path="/d/a.ssada"),
                                        {"kind": "seg", "path": "/d/a.json", "loader": lambda p: curve}])
    assert tag == "ok"
    assert calls == [("builtin", "/data/scan.foct", True), ("custom", "/d/a.ssada")]
    assert result["cancelled"] is False
    np.testing.assert_array_equal(result["oct"], [[[0.0, 2.0]]])
    assert result["oct_range"] == [0.0, 2.0] and result["octa_range"] == [1.0, 1.0]
    assert result["octa"] is octa and result["curve"] == curve
    partial = [(e[1], e[2]) for e in events if e[0] == "partial"]
    assert [k for k, _ in partial] == ["oct", "octa"] and partial[1][1] is octa


def test_progress_of_a_loader_maps_into_its_share_and_stays_below_100(qtbot):
    def reader(path, progress_callback=None):
        for value in (0, 50, 100, 250):
            progress_callback(value, "step")
        progress_callback(40)  # a text-less report gets the job's own text
        return None

    (tag, result), events = run(qtbot, [vol_job("oct", reader, path="/a/one.foct"),
                                        vol_job("octa", reader, path="/a/two.ssada")])
    progress = [(v, t) for _, v, t in (e for e in events if e[0] == "progress")]
    assert progress == [(0, "Loading OCT: one.foct"), (0, "step"), (25, "step"), (50, "step"), (50, "step"),
                        (20, "Loading OCT: one.foct"),
                        (50, "Loading OCTA: two.ssada"), (50, "step"), (75, "step"), (99, "step"), (99, "step"),
                        (70, "Loading OCTA: two.ssada")]
    assert tag == "ok" and result["oct"] is None and "oct_range" not in result


def test_group_job_cleans_its_volumes_and_reports_ranges(qtbot):
    oct = np.array([[[np.inf, 3.0]]])
    seg = {"curves": {}}
    job = {"kind": "group", "path": "/b/x.tvximage", "group_data": {"oct": oct, "seg": seg},
           "sanitize": lambda v: np.where(np.isfinite(v), v, 0.0),
           "intensity_range": lambda v: [float(v.min()), float(v.max())]}
    (tag, result), events = run(qtbot, [job])
    group = result["group"]
    np.testing.assert_array_equal(group["oct"], [[[0.0, 3.0]]])
    assert group["oct_range"] == [0.0, 3.0] and group["octa"] is None and group["seg"] == seg
    assert "octa_range" not in group and not [e for e in events if e[0] == "partial"]
    assert job["group_data"] == {"oct": oct, "seg": seg} and group is not job["group_data"]  # the job is not written


@pytest.mark.parametrize("jobs, text", [
    ([{"kind": "oct", "path": "/p/bad.foct", "loader": lambda p, progress_callback=None: 1 / 0}],
     "Loading OCT from '/p/bad.foct' failed: ZeroDivisionError"),
    ([{"kind": "weird", "path": None, "loader": len}], "unknown load job kind 'weird'"),
    ([{"kind": "seg", "path": "/p/a.json"}], "no callable loader"),
])
def test_a_failing_job_ends_the_run_with_failed(qtbot, jobs, text):
    (tag, message), _ = run(qtbot, jobs)
    assert tag == "failed" and text in message


def test_image_stack_job_gets_its_kwargs_without_a_path(qtbot):
    seen = {}

    def stack(paths, progress_callback=None):
        seen["paths"] = paths
        return np.zeros((2, 2, 2))

    kwargs = {"paths": ["a.png", "b.png"]}
    jobs = [vol_job("oct", stack, path=None, kwargs=kwargs)]
    worker = VolumeLoadWorker(jobs, parent=None)
    assert worker.jobs == jobs and worker.jobs is not jobs  # the worker keeps its own list
    (tag, result), _ = run(qtbot, jobs)
    assert seen["paths"] == ["a.png", "b.png"] and result["oct"].shape == (2, 2, 2)
    assert kwargs == {"paths": ["a.png", "b.png"]}  # no progress callback left in the caller's arguments


def test_cancel_ends_with_cancelled_result(qtbot):
    (tag, result), events = run(qtbot, [vol_job("oct", lambda p: np.zeros((1, 1, 1)))], cancel_before_start=True)
    assert tag == "ok" and result == {"cancelled": True}


def test_cancel_inside_a_reader_stops_the_remaining_jobs(qtbot):
    holder = {}
    later = []

    def reader(path, progress_callback=None):
        holder["worker"].request_cancel()
        progress_callback(10, "x")  # raises: the reader stops here
        later.append("reader went on")

    worker_jobs = [vol_job("oct", reader), vol_job("octa", lambda p: later.append("second job"))]
    worker = VolumeLoadWorker(worker_jobs, parent=None)
    holder["worker"] = worker
    results = []
    worker.finished_ok.connect(results.append)
    with qtbot.waitSignal(worker.finished, timeout=10000):
        worker.start()
    worker.wait()
    qtbot.waitUntil(lambda: bool(results))
    assert results == [{"cancelled": True}] and later == []


def test_a_worker_dropped_at_its_end_signal_lives_until_its_thread_ends(qtbot):
    import tarvex_ext_durivud_stratify.volume_load_worker as vlw
    import threading

    release = threading.Event()

    def slow_end(path, progress_callback=None):
        return None

    holder = {"worker": VolumeLoadWorker([{"kind": "oct", "path": "/a.foct", "loader": slow_end}], parent=None)}
    ended = []
    # The only reference goes away as soon as the end signal arrives, as the
    # window does; the thread may still be running then.
    holder["worker"].finished_ok.connect(lambda r: (ended.append(r), holder.clear()))
    holder["worker"].start()
    qtbot.waitUntil(lambda: bool(ended))
    qtbot.waitUntil(lambda: not vlw._live_workers)
    assert ended == [{"cancelled": False, "oct": None}]
    release.set()
