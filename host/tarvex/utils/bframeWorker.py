"""Off-thread rendering of B-frame images.

A job is {"token": int, "tasks": {key: task}}; a task holds "slice" (2-D
array), "windows" ([[lo, hi]]; the first window is used) and, for a colour
overlay, "lut" (256 x 3 colours) with "alpha": "intensity". Keys "a_oct" and
"b_oct" (and any task without "lut") give an 8-bit grey image (rows x
columns); a task with "lut" gives an 8-bit RGBA image whose colour is the lut
row at the windowed intensity and whose alpha is that intensity.

Every submitted job is answered exactly once through
`resultReady(token, payload, error)`: payload maps task keys to images and
error is None, or payload is None and error is a message. With `coalesce` on
(the default), a job still waiting when a newer one arrives is answered at
once with error "superseded" instead of being rendered.
"""
from __future__ import annotations

import logging
import threading
from collections import deque

import numpy as np
from PySide6.QtCore import QThread, Signal

from tarvex.utils.utilsDataProcessing import DataProcessing

logger = logging.getLogger(__name__)

SUPERSEDED = "superseded"


def _render_gray_values(values, window) -> np.ndarray:
    g = DataProcessing.mat2gray(values, window) * 255.0
    return np.nan_to_num(g, nan=0.0).astype(np.uint8)


def _table_pays_off(a: np.ndarray, window) -> bool:
    # 8- and 16-bit integers with a fixed window: every possible value is
    # windowed once and the slice is looked up, which keeps the thread's
    # share of the interpreter short while the GUI thread browses.
    return (window is not None and a.dtype.kind in "ui" and a.dtype.itemsize <= 2
            and a.size >= (1 << (8 * a.dtype.itemsize)))


def render_gray(slice_2d, window) -> np.ndarray:
    """Slice windowed to 0..255 as uint8 (fractions truncated; NaN gives 0)."""
    a = np.asarray(slice_2d)
    if not _table_pays_off(a, window):
        return _render_gray_values(a, window)
    info = np.iinfo(a.dtype)
    table = _render_gray_values(np.arange(info.min, info.max + 1, dtype=a.dtype), window)
    index = a if info.min == 0 else a.astype(np.int32) - info.min
    return table[index]


def render_overlay(slice_2d, window, lut) -> np.ndarray:
    """RGBA uint8 overlay: colour from `lut` at the windowed intensity, alpha = intensity."""
    lut = np.asarray(lut)
    if lut.ndim != 2 or lut.shape[0] != 256 or lut.shape[1] < 3:
        raise ValueError(f"lut must be 256 x 3 (or x 4), got shape {lut.shape}")
    idx = render_gray(slice_2d, window)
    rgba = np.empty(idx.shape + (4,), dtype=np.uint8)
    rgba[..., :3] = lut[idx, :3]
    rgba[..., 3] = idx
    return rgba


def render_task(task) -> np.ndarray:
    slice_2d = np.asarray(task["slice"])
    if slice_2d.ndim != 2:
        raise ValueError(f"slice must be 2-D, got shape {slice_2d.shape}")
    windows = task.get("windows")
    window = windows[0] if windows else None
    if task.get("lut") is not None:
        return render_overlay(slice_2d, window, task["lut"])
    return render_gray(slice_2d, window)


def _check_job(job):
    if not isinstance(job, dict):
        raise TypeError(f"job must be a dict, got {type(job).__name__}")
    token = job.get("token")
    if isinstance(token, bool) or not isinstance(token, int):
        raise TypeError("job token must be an integer")
    tasks = job.get("tasks")
    if not isinstance(tasks, dict):
        raise TypeError("job tasks must be a dict")
    return token, tasks


class BFrameRefreshWorker(QThread):
    """Renders submitted jobs on its own thread; the thread ends when the queue is empty.

    Signals: `resultReady(token, payload, error)`, `jobFailed(token, message)`
    (also sent for a failed job, after resultReady). `finished` is QThread's;
    connect it to `pump_pending` so a job that arrived while the thread was
    ending still gets rendered (the worker connects it itself as well).
    """

    resultReady = Signal(int, object, object)
    jobFailed = Signal(int, str)

    def __init__(self, parent=None, coalesce: bool = True):
        super().__init__(parent)
        self.coalesce = bool(coalesce)
        self._lock = threading.Lock()
        self._queue: deque = deque()
        self._stopping = False
        self.finished.connect(self.pump_pending)

    def submit(self, job) -> None:
        """Queue a job and make sure the thread runs; returns at once."""
        token, tasks = _check_job(job)
        superseded = []
        with self._lock:
            if self._stopping:
                raise RuntimeError("the worker has been stopped")
            if self.coalesce:
                superseded = [j["token"] for j in self._queue]
                self._queue.clear()
            self._queue.append({"token": token, "tasks": dict(tasks)})
        for old in superseded:
            self.resultReady.emit(old, None, SUPERSEDED)
        self.pump_pending()

    def pump_pending(self) -> None:
        """Start the thread when jobs wait and it is not running."""
        with self._lock:
            waiting = bool(self._queue) and not self._stopping
        if waiting and not self.isRunning():
            self.start()

    def pending_count(self) -> int:
        with self._lock:
            return len(self._queue)

    def stop(self, ms: int = 5000) -> bool:
        """Refuse new jobs, answer waiting ones as superseded and wait for the thread."""
        with self._lock:
            self._stopping = True
            dropped = [j["token"] for j in self._queue]
            self._queue.clear()
        for token in dropped:
            self.resultReady.emit(token, None, SUPERSEDED)
        return bool(self.wait(ms))

    def _next(self):
        with self._lock:
            return self._queue.popleft() if self._queue else None

    def run(self):
        while True:
            job = self._next()
            if job is None:
                return
            token = job["token"]
            try:
                payload = {key: render_task(task) for key, task in job["tasks"].items()}
            except Exception as exc:  # answered through the signal; the GUI redraws synchronously
                message = f"{type(exc).__name__}: {exc}"
                logger.debug("B-frame job %d failed: %s", token, message)
                self.resultReady.emit(token, None, message)
                self.jobFailed.emit(token, message)
                continue
            self.resultReady.emit(token, payload, None)
