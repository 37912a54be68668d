"""What workspaces kept without their owner cost the GUI thread: the looks
walk the islands of owners that only the extension's links hold.

    .venv/bin/python bench/bench_kept_owners.py [keep seconds] [row ...]

Each row runs in a fresh process: N host windows, each showing a workspace,
dropped by the host, which keeps something that reaches the workspace; a
1-million-object host heap and ordinary host work every 20 ms (it takes and
drops references to what it keeps). Over the keep it records the GUI
thread's CPU seconds a minute, the full collections there, and the longest
lateness of a 10 ms timer; then it lets go and records the seconds until
every workspace and window is freed.

  control   the host keeps the workspaces and its windows (no walk is due)
  held      the host keeps the workspaces
  tab       the host keeps the tab widget of its window, which shows the workspace
  inner     the host keeps a box that its window keeps and that holds the
            workspace; each window keeps SIZE lists of the host's own
  big       the host keeps the workspace of one window that keeps 2,000,000
            lists: beyond what a look walks, so it is judged by counts"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ROWS = {"control": (20, 95_000), "held": (20, 0), "tab": (20, 0), "inner": (20, 95_000), "big": (1, 2_000_000)}

CHILD = r"""
import gc, json, random, sys, time, weakref
from PySide6.QtCore import QEventLoop, Qt, QTimer
from PySide6.QtWidgets import QApplication, QTabWidget
app = QApplication([])
import launcher
from tarvex.core.app_context import AppContext

road, windows, size, keep, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
ctx = AppContext(root_path=folder)
ext = launcher.load_extension(ctx)


def pump(seconds, until=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 10)


class Box:
    pass


kept, owners, refs = [], [], []
for i in range(windows):
    host = launcher.HostMainWindow(ctx)
    host.model = [[n] for n in range(size if road in ("inner", "big", "control") else 0)]
    w = ext.create_widget(parent=host)
    w.updateResolutionDlg = lambda: None
    if road == "tab":
        tabs = QTabWidget()
        tabs.addTab(w, "workspace")
        host.setCentralWidget(tabs)
        kept.append(tabs)
    else:
        host.setCentralWidget(w)
        host.workspace_widget = w
    if road == "inner":
        box = Box()
        box.ws = w
        host.box = box
        kept.append(box)
    elif road != "tab":
        kept.append(w)
    if road == "control":
        owners.append(host)
    host.show()
    pump(30, until=lambda: w.Stratify is not None)
    refs += [weakref.ref(w), weakref.ref(host)]
    w = host = tabs = box = None
pump(0.5)
heap = [[i] for i in range(1_000_000)]
gc.collect()
rng, pending = random.Random(1), []


def work():
    item = kept[rng.randrange(len(kept))]
    if rng.random() < 0.4:
        pending.append(item)
    elif pending:
        pending.pop()
    junk = [{"i": i, "item": item} for i in range(rng.randint(0, 200))]
    del junk


worker = QTimer()
worker.timeout.connect(work)
worker.start(20)
full = []
gc.callbacks.append(lambda phase, info: phase == "stop" and info["generation"] == 2 and full.append(1))
pump(1.0)
full.clear()
late, last = [0.0], [None]


def tick():
    now = time.perf_counter()
    if last[0] is not None:
        late[0] = max(late[0], (now - last[0]) * 1000 - 10)
    last[0] = now


ticker = QTimer()
ticker.setTimerType(Qt.TimerType.PreciseTimer)
ticker.timeout.connect(tick)
ticker.start(10)
cpu, wall = time.thread_time(), time.perf_counter()
loop = QEventLoop()
QTimer.singleShot(int(keep * 1000), loop.quit)
loop.exec()
cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
ticker.stop()
worker.stop()
kept_full = len(full)
kept.clear(), pending.clear(), owners.clear()
start = time.perf_counter()
pump(20, until=lambda: all(r() is None for r in refs))
left = sum(r() is not None for r in refs)
print(json.dumps({"gui_cpu_s_per_min": round(cpu * 60 / wall, 2), "full_per_min": round(kept_full * 60 / wall, 1),
                  "late_max_ms": round(late[0]), "freed_after_s": None if left else
                  round(time.perf_counter() - start, 2), "left": left}), flush=True)
"""


def main():
    keep = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    rows = sys.argv[2:] or list(ROWS)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
               PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]))
    with tempfile.TemporaryDirectory() as folder:
        env["TARVEX_HOME"] = env["HOME"] = folder
        for road in rows:
            windows, size = ROWS[road]
            out = subprocess.run([sys.executable, "-c", CHILD, road, str(windows), str(size), str(keep), folder],
                                 capture_output=True, text=True, env=env, timeout=keep + 300)
            row = json.loads(out.stdout.strip().splitlines()[-1]) if out.returncode == 0 else out.stderr[-500:]
            print(f"{road:8s} {row}", flush=True)


if __name__ == "__main__":
    main()
