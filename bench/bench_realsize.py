"""Real-size rows: browsing, loading, region of interest, orientation, start-up.

Each row runs in its own process (so peak memory and start-up are its own)
and prints one figure as a ratio against a reference measured in the same
run on the same machine:

- browse: GUI-thread share of a Ctrl-browse tick (`_refreshBrowseFrame`, and
  the drawing of the worker's answers that arrive meanwhile) on a
  128 x 1024 x 1024 uint8 volume with 14 traced boundaries, as a fraction of
  the 16 ms frame and against NumPy windowing of one B-frame; again without
  a stored intensity range (the display window then comes from a scan);
- load: Load Data of a 512 MiB .foct volume (float32, in the page cache)
  until the result is applied and the first B-frame is shown, against a bare
  `np.fromfile` of the same file (also without the time of the automatic
  region of interest inside it; and split at the moment the worker's result
  is in hand); its peak memory against the volume's size (also until the
  result is applied); and the least such a load can take: the read plus the
  host's `dp.calculate_roi` on the loaded volume, which needs the whole
  volume and so can only follow the read;
- roi: the window's `_calculate_roi_safe` on a 400 MB volume against the
  host's `dp.calculate_roi` on the same volume;
- orientation: one permute change and one flip change: the editor's
  `_refreshGUI` calls that draw something (of all its calls) and the time
  against one full `_refreshGUI`;
- startup: process start until the window with its editor is ready, against
  a process doing the bare imports (PySide6 + QApplication, pyqtgraph, NumPy,
  SciPy, VTK, ONNX Runtime).
- ai-close: a stress row, 25 cycles of a window that is closed and deleted
  while its AI run (the demo's stand-in model on ONNX Runtime) is in the
  middle of the model, the next window opening at once: the growth of the
  resident memory after `malloc_trim`, once every run let go has ended, in MB
  per cycle, against a bar of 1 MB per cycle (and the same for runs that end
  before the close).

Volumes are generated into a temporary folder and removed afterwards.

    bench/run [--quick] [row ...]
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_support import BUDGET_MS, ROOT, best_of, per_call_ms, window_with_volume, workspace_window  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK") == "1"


def _shape(full, quick):
    return quick if QUICK else full


def _vm(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


# ---- rows (each runs in a child process)

def row_browse():
    import numpy as np

    shape = _shape((128, 1024, 1024), (16, 256, 256))
    ed, app, window, volume = window_with_volume(shape, 0)
    editor = window.Stratify
    ff, aa = np.meshgrid(np.arange(shape[0]), np.arange(shape[2]), indexing="ij")
    for i, curve in enumerate(window.gCurve_data["curves"].values()):
        # traced boundaries that change from frame to frame, as real ones do
        curve[:] = shape[1] * (0.05 + 0.06 * i) + 10 * np.sin(aa / 50.0 + ff / 10.0)
    spin = window.ui.spinBox_frameIdx
    spin.blockSignals(True)
    spin.setMaximum(shape[0])
    spin.blockSignals(False)
    frames, rounds = shape[0], 300

    def goto(i):
        spin.blockSignals(True)
        spin.setValue(1 + (i % frames))
        spin.blockSignals(False)

    ref_ms = per_call_ms(lambda i: (np.clip((volume[i % frames].astype(np.float64) - 0.0) / 254.0, 0.0, 1.0)
                                    * 255.0).astype(np.uint8), rounds)
    editor._refreshGUI(ed.UpdateUIItems(all=True))
    app.processEvents()
    editor._refreshBrowseFrame()  # first tick builds what later ones reuse
    worker = editor._bframe_worker

    def tick(i):
        goto(i)
        editor._refreshBrowseFrame()
        app.processEvents()  # answers that arrived are drawn on this thread too

    tick_ms = per_call_ms(tick, rounds)
    while worker.isRunning() or worker.pending_count():
        app.processEvents()
    # without a stored range the window comes from a scan of the volume
    window.oct_data_range = None
    editor._refreshGUI(ed.UpdateUIItems(all=True))
    app.processEvents()
    scan_ms = per_call_ms(tick, 50)
    while worker.isRunning() or worker.pending_count():
        app.processEvents()
    window.close()
    n = len(window.gCurve_data["curves"])
    return [("Ctrl-browse tick, GUI-thread share", f"{shape} uint8, {n} boundaries",
             tick_ms / BUDGET_MS, "of 16 ms", f"{tick_ms:.2f} ms; {tick_ms / ref_ms:.2f} x NumPy windowing "
             f"of one B-frame ({ref_ms:.2f} ms)"),
            ("  the same without a stored range", "", scan_ms / BUDGET_MS, "of 16 ms", f"{scan_ms:.2f} ms")]


def row_load():
    import numpy as np

    shape = _shape((128, 1024, 1024), (32, 256, 256))
    folder = tempfile.mkdtemp(prefix="bench_load_")
    path = os.path.join(folder, "volume.foct")
    try:
        from tarvex.utils.fileIO import _HEADER, write_volume_file

        vol = np.random.default_rng(1).random(shape, dtype=np.float32) * 200.0
        write_volume_file(path, vol)
        nbytes = vol.nbytes
        del vol
        for _ in range(2):  # page cache
            np.fromfile(path, dtype=np.uint8)
        ref = best_of(lambda: np.fromfile(path, dtype=np.float32, offset=_HEADER.itemsize))

        import tarvex_ext_durivud_stratify.DurivudStratify as ws

        class NoDialog:  # the scan-resolution dialog is modal: not part of the load
            def __init__(self, *a, **k):
                pass

            def exec_(self):
                return 0

        ws.CalculateResolution = NoDialog
        app, window = workspace_window()
        editor = window.Stratify
        roi_time, at_apply, apply_t = [], [], []
        roi, apply = window._calculate_roi_safe, window._apply_loadData_result

        def timed_roi(v):
            t = time.perf_counter()
            try:
                return roi(v)
            finally:
                roi_time.append(time.perf_counter() - t)

        def marked_apply(r, c):
            at_apply.append(_vm("VmHWM"))
            apply_t.append(time.perf_counter())
            return apply(r, c)

        window._calculate_roi_safe = timed_roi
        window._apply_loadData_result = marked_apply
        from PySide6.QtCore import QEventLoop

        idle = QEventLoop.ProcessEventsFlag.WaitForMoreEvents
        shown = editor.imgItem_bframe_oct_a
        runs = []
        # Best of three loads, as the reference is a best of three reads: a
        # fresh mapping of 512 MiB costs anything from 1x to 10x depending on
        # what the kernel has at hand. The later loads are second loads.
        for rep in range(3):
            roi_time.clear(), at_apply.clear(), apply_t.clear()
            before = id(window.oct_data)  # no reference: the apply frees the old volume
            base_rss = _vm("VmRSS")
            peak_ok = _reset_peak()
            t0 = time.perf_counter()
            window.ui.lineEdit_OCTFilename.setText(path)
            window.loadData()
            # Wait as the event loop does (idle until an event comes), so the GUI
            # thread does not compete with the loader for the interpreter.
            while window._volume_load_worker is not None or id(window.oct_data) == before:
                app.processEvents(idle)
            while shown.image is None or (editor._bframe_worker is not None and
                                          (editor._bframe_worker.isRunning() or editor._bframe_worker.pending_count())):
                app.processEvents(idle, 50)
            app.processEvents()
            took = time.perf_counter() - t0
            if rep == 0:  # the first load holds no earlier volume
                peak = _vm("VmHWM") - base_rss if peak_ok else float("nan")
                read_peak = at_apply[0] - base_rss if peak_ok and at_apply else float("nan")
            runs.append((took, sum(roi_time), apply_t[0] - t0 if apply_t else float("nan")))
        took, roi_s, read_s = min(runs)
        host_roi = best_of(lambda: ws.dp.calculate_roi(window.oct_data))
        window.close()
    finally:
        try:
            os.remove(path)
            os.rmdir(folder)
        except OSError:
            pass
    mib = nbytes / 2**20
    return [("Load Data until applied and shown", f"{shape} float32, {mib:.0f} MiB",
             took / ref, "x np.fromfile", f"best {took * 1e3:.0f} ms of {'/'.join(f'{r[0] * 1e3:.0f}' for r in runs)} "
             f"vs {ref * 1e3:.0f} ms; until the result is in hand {read_s * 1e3:.0f} ms, then applied and shown in "
             f"{(took - read_s) * 1e3:.0f} ms, of which {roi_s * 1e3:.0f} ms waiting for the region of interest"),
            ("peak memory during that load", f"{mib:.0f} MiB volume",
             peak / nbytes, "x the volume", f"{peak / 2**20:.0f} MiB above the window's own; "
             f"{read_peak / nbytes:.2f} x until the result is applied"),
            ("least Load Data: read + host's region", f"{shape} float32, {mib:.0f} MiB",
             (ref + host_roi) / ref, "x np.fromfile", f"the host's calculate_roi on the loaded volume "
             f"{host_roi * 1e3:.0f} ms after a {ref * 1e3:.0f} ms read")]


def row_roi():
    import numpy as np
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    shape = _shape((100, 1000, 1000), (16, 256, 256))
    rows = np.arange(shape[1], dtype=np.float32)[None, :, None]
    cols = np.arange(shape[2], dtype=np.float32)[None, None, :]
    top = 0.3 * shape[1] + 0.05 * shape[1] * np.sin(cols / 200.0)
    vol = np.empty(shape, dtype=np.float32)
    rng = np.random.default_rng(2)
    for f in range(shape[0]):
        band = np.exp(-0.5 * ((rows[0] - top[0]) / 20.0) ** 2) * 200.0
        vol[f] = band + rng.random(shape[1:], dtype=np.float32) * 20.0
    app, window = workspace_window()
    host = best_of(lambda: ws.dp.calculate_roi(vol))
    safe = best_of(lambda: window._calculate_roi_safe(vol))
    assert tuple(window._calculate_roi_safe(vol)) == tuple(ws.dp.calculate_roi(vol))
    window.close()
    return [("region of interest (_calculate_roi_safe)", f"{shape} float32, {vol.nbytes / 1e6:.0f} MB",
             safe / host, "x dp.calculate_roi", f"{safe * 1e3:.0f} ms vs {host * 1e3:.0f} ms")]


def row_orientation():
    import numpy as np

    shape = _shape((128, 512, 512), (16, 128, 128))
    ed, app, window, volume = window_with_volume(shape, 3)
    editor = window.Stratify
    window._calculate_roi_safe = lambda v: (0, v.shape[1])  # the region's own cost is the roi row
    window.onTransform_changed()
    app.processEvents()
    calls = []
    real = editor._refreshGUI

    flags = ("bframeA_oct", "bframeA_octa", "bframeA_curve", "bframeB_oct", "bframeB_curve", "enfaceA_img",
             "enfaceA_interp", "enfaceA_indicators", "enfaceB_img")

    def counting(*a, **k):
        items = a[0] if a else k.get("updateItems")
        calls.append(any(getattr(items, f, False) for f in flags))
        return real(*a, **k)

    full = ed.UpdateUIItems(all=True)
    one = best_of(lambda: (real(full), app.processEvents()), 5)
    editor._refreshGUI = counting
    out = []
    for label, box, values in (("permute", window.ui.comboBox_permute, ("0,2,1", "0,1,2")),
                               ("flip", window.ui.comboBox_flip, ("Left-Right", "None"))):
        times, counts = [], []
        for _ in range(3):
            for v in values:
                calls.clear()
                t = best_of(lambda: (box.setCurrentText(v), app.processEvents()), 1)
                times.append(t)
                counts.append((sum(calls), len(calls)))
        t = min(times)
        out.append((f"one orientation change ({label})", f"{shape} uint8",
                    t / one, "x one full redraw", f"{max(counts)[0]} drawing of {max(counts)[1]} _refreshGUI calls; {t * 1e3:.0f} ms vs "
                    f"{one * 1e3:.0f} ms"))
    del editor._refreshGUI
    window.close()
    return out


_BARE = ("import time, sys; t0 = time.perf_counter()\n"
         "from PySide6.QtWidgets import QApplication; app = QApplication([])\n"
         "import pyqtgraph, numpy, scipy, scipy.ndimage, vtk, onnxruntime\n")

_WINDOW = ("import sys, os\n"
           "sys.path[:0] = [{root!r}, {host!r}]\n"
           "from PySide6.QtWidgets import QApplication; app = QApplication([])\n"
           "import launcher\n"
           "window, ext = launcher.build_main_window(launcher.parse_args([]))\n"
           "window.show()\n"
           "w = window.workspace_widget\n"
           "while getattr(w, 'Stratify', None) is None:\n"
           "    app.processEvents()\n"
           "app.processEvents()\n"
           "os._exit(0)\n")


def row_startup():
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    code = _WINDOW.format(root=str(ROOT), host=str(ROOT / "host"))

    def run(src):
        t = time.perf_counter()
        subprocess.run([sys.executable, "-c", src], check=True, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return time.perf_counter() - t

    run(_BARE), run(code)  # warm the file cache
    bare = min(run(_BARE) for _ in range(5))
    full = min(run(code) for _ in range(5))
    return [("process start -> window with editor ready", "launcher window, offscreen",
             full / bare, "x bare imports", f"{full * 1e3:.0f} ms vs {bare * 1e3:.0f} ms")]


def _rss_trimmed_mb():
    """(resident MB after malloc_trim, MB the allocator has handed out and not
    had back): a growing first with a flat second is memory the allocator's
    per-thread arenas keep, not memory anything holds."""
    import ctypes
    import gc

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    gc.collect()
    libc = ctypes.CDLL("libc.so.6")
    libc.malloc_trim(0)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return _vm("VmRSS") / 2**20, (info.uordblks + info.hblkhd) / 2**20


def row_ai_close():
    import gc
    import threading
    import weakref

    import shiboken6
    from PySide6.QtCore import QCoreApplication, QEvent
    from PySide6.QtWidgets import QMessageBox
    from tarvex_demo.layer_model import build_model, package_key

    shape, cycles = _shape((16, 496, 512), (4, 256, 256)), 25
    folder = tempfile.mkdtemp(prefix="bench_ai_close_")
    model_path = os.path.join(folder, "layersegmodel.enc")
    in_model = threading.Event()
    ed = None
    abandoned = []

    class Yes:
        StandardButton = QMessageBox.StandardButton

        @staticmethod
        def question(*args):
            return QMessageBox.StandardButton.Yes

        @staticmethod
        def warning(*args):
            return None

    def settle(app):
        for _ in range(3):
            QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
            app.processEvents()
            gc.collect()

    def wait_until(done, what, step, seconds=120):
        # A bound on every wait: a row that cannot go on says why instead of hanging.
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError(f"ai-close: {what} within {seconds} s")
            step()

    def cycle(seed, close_during_run):
        nonlocal ed
        mod, app, window, _volume = window_with_volume(shape, seed)
        if ed is None:
            import onnxruntime as ort

            class WatchedSession(ort.InferenceSession):
                """The runtime's session, telling when its model call starts."""

                def run(self, *args, **kwargs):
                    in_model.set()
                    return super().run(*args, **kwargs)

            ed = mod
            ed.utils.encipherModel(build_model(), model_path, key=package_key())
            ed.QMessageBox = Yes
            ed.get_model_file_path = lambda: model_path
            made_by_host = ed.create_onnx_session

            def create_session(model, **kwargs):
                session = made_by_host(model, **kwargs)
                session.__class__ = WatchedSession
                return session

            ed.create_onnx_session = create_session
        editor = window.Stratify
        window.show()
        for name in ("spinBox_roi_top", "spinBox_roi_bot"):
            getattr(window.ui, name).setMaximum(shape[1])
        window.ui.spinBox_roi_bot.setValue(shape[1])
        in_model.clear()
        editor.controlPanel.pushButton_ai_seg.click()
        worker = editor._ai_seg_worker
        if worker is None:
            raise RuntimeError(f"ai-close: the run did not start: {window.ui.statusbar.currentMessage()!r}")
        held = weakref.ref(worker)
        wait_until(in_model.is_set, "the model call did not start", app.processEvents)
        if not close_during_run:
            wait_until(lambda: editor._ai_seg_worker is None, "the run did not end", app.processEvents)
        window.close()
        window.deleteLater()
        del window, editor, worker, _volume
        settle(app)
        # The next window opens at once, as a user would, while the run let go goes on.
        abandoned.append(held)

    def wait_abandoned():
        # Its thread has ended once the worker is gone: the close's keep-alive
        # lets go of it only after its `finished` (watching that signal from
        # here could miss one emitted before the watch was connected).
        app = QCoreApplication.instance()
        for held in abandoned:
            wait_until(lambda: held() is None or not shiboken6.isValid(held()),
                       "a run let go by a close did not end and free its worker", lambda: settle(app))
        abandoned.clear()

    out = []
    for label, during in (("close during an AI run, 25 cycles", True), ("  runs ending before the close", False)):
        for i in range(3):  # the first cycles build what later ones reuse (caches, allocator arenas)
            cycle(100 + i, during)
        wait_abandoned()
        before, held_before = _rss_trimmed_mb()
        for i in range(cycles):
            cycle(i + 1, during)
        wait_abandoned()
        after, held_after = _rss_trimmed_mb()
        per = (after - before) / cycles
        out.append((label, f"{shape} uint8, stand-in model", per, "MB/cycle, bar 1",
                    f"RSS after malloc_trim {before:.0f} -> {after:.0f} MB; allocated and not freed "
                    f"{(held_after - held_before) / cycles:+.2f} MB/cycle"))
    return out


# A fresh process per run; the best of these (the machine is shared, and
# faulting in half a gigabyte of fresh memory varies a lot from run to run).
REPEAT = {"load": 3}

ROWS = {"browse": row_browse, "load": row_load, "roi": row_roi, "orientation": row_orientation,
        "startup": row_startup, "ai-close": row_ai_close}


def main(argv):
    global QUICK
    if "--quick" in argv:
        argv = [a for a in argv if a != "--quick"]
        os.environ["BENCH_QUICK"] = "1"
        QUICK = True
    if argv[:1] == ["--child"]:
        import json

        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
        rows = ROWS[argv[1]]()
        print("ROWS " + json.dumps(rows))
        sys.stdout.flush()
        os._exit(0)  # no teardown of Qt and threads in the figures
    names = argv or list(ROWS)
    import json

    print(f"{'path':44s} {'size':34s} {'ratio':>8s}  {'against':18s} detail")
    for name in names:
        best = None
        for _ in range(REPEAT.get(name, 1)):
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name],
                                  capture_output=True, text=True, env=dict(os.environ))
            lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("ROWS ")]
            if proc.returncode or not lines:
                print(f"{name}: failed (exit {proc.returncode})\n{proc.stderr[-2000:]}")
                break
            rows = json.loads(lines[-1][5:])
            if best is None or rows[0][2] < best[0][2]:
                best = rows
        for label, size, ratio, against, detail in best or []:
            print(f"{label:44s} {size:34s} {ratio:8.2f}  {against:18s} {detail}")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
