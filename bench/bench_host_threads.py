"""What a host's own threads cost the GUI thread while a workspace window is
open, against the same run without the extension.

    .venv/bin/python bench/bench_host_threads.py [seconds]

The child script (CHILD) is also what the test of this road runs, shorter.

busy: a 2-million-object heap and a host thread making cyclic garbage, so
that the interpreter collects there; a 5 ms GUI timer records the event
loop's gaps. idle: a host thread allocating 3,000 objects every 100 ms while
the GUI waits. Each row runs in a fresh process."""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import gc, json, resource, sys, threading, time
from PySide6.QtCore import QAbstractEventDispatcher, QEventLoop, QThread, QTimer
from PySide6.QtWidgets import QApplication
app = QApplication([])
window, road, seconds = sys.argv[1] == "window", sys.argv[2], float(sys.argv[4])
if window:
    import launcher
    from tarvex.core.app_context import AppContext
    ext = launcher.load_extension(AppContext(root_path=sys.argv[3]))
    w = ext.create_widget()
    w.show()
    end = time.monotonic() + 30
    while w.Stratify is None and time.monotonic() < end:
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
    # The window's own start-up work (dock sizes, first draws) is done.
    end = time.monotonic() + 2
    while time.monotonic() < end:
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
heap_size = int(sys.argv[5]) if len(sys.argv) > 5 else 2_000_000
heap = [[i] for i in range(heap_size)] if road == "busy" else []
gui_collections = []  # the generation of each collection on the GUI thread
gc.callbacks.append(lambda phase, info: phase == "stop" and threading.current_thread() is threading.main_thread()
                    and gui_collections.append(info["generation"]))
stop = threading.Event()


class Node:
    pass


def work():
    while not stop.is_set():
        if road == "busy":
            for _ in range(20000):
                a, b = Node(), Node()
                a.o, b.o = b, a
        else:
            junk = [Node() for _ in range(3000)]
            del junk
            time.sleep(0.1)


wakes, ticks = [], [time.monotonic()]
QAbstractEventDispatcher.instance(QThread.currentThread()).awake.connect(lambda: wakes.append(1))
timer = QTimer()
if road == "busy":
    timer.timeout.connect(lambda: ticks.append(time.monotonic()))
    timer.start(5)
cpu0 = resource.getrusage(resource.RUSAGE_THREAD)
worker = threading.Thread(target=work)
worker.start()
loop = QEventLoop()
QTimer.singleShot(int(seconds * 1000), loop.quit)
loop.exec()
cpu1 = resource.getrusage(resource.RUSAGE_THREAD)
stop.set()
worker.join()
gaps = [b - a for a, b in zip(ticks, ticks[1:])]
print(json.dumps({"gui_full": gui_collections.count(2), "gui_collections": len(gui_collections), "wakes": len(wakes),
                  "longest_gap_ms": round(1000 * max(gaps, default=0)),
                  "over_100ms_s": round(sum(g for g in gaps if g > 0.1), 2),
                  "gui_cpu_s": round(cpu1.ru_utime + cpu1.ru_stime - cpu0.ru_utime - cpu0.ru_stime, 3)}))
"""


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
               PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "host"), os.path.join(ROOT, "tests")]))
    with tempfile.TemporaryDirectory() as folder:
        env["TARVEX_HOME"] = env["HOME"] = folder
        for road in ("busy", "idle"):
            for window in ("none", "window"):
                out = subprocess.run([sys.executable, "-c", CHILD, window, road, folder, str(seconds)],
                                     capture_output=True, text=True, env=env, timeout=300)
                row = json.loads(out.stdout.strip().splitlines()[-1]) if out.returncode == 0 else out.stderr[-500:]
                print(f"{road:5s} {window:7s} {row}", flush=True)


if __name__ == "__main__":
    main()
