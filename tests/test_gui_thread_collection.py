"""Qt objects die on the GUI thread whoever collects: an object of the
extension that another thread lets go, by dropping its last reference or by
a collection there (automatic, or gc.collect() from a loader script, a
reader, a library), is handed to the GUI thread. A window holds no reference
cycle, so it dies with its scan when the host lets it go, whenever that is;
the host's threads and its collection settings pay nothing for the guard."""
import gc
import json
import os
import sys
import threading
import weakref

import pytest
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication

from tvx_testing import ROOT, open_workspace, run_python, run_pythons_together

# The host's road: top-level workspaces made by create_widget, loaded, closed
# (during or after the load) and let go, under the default thresholds. Each
# window and its editor note the thread they die on.
ROAD = r"""
import gc, json, os, sys, threading, time, weakref
import numpy as np
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication
app = QApplication([])
import launcher
from tarvex.core.app_context import AppContext
from tarvex.utils.fileIO import FileIO
import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tarvex_ext_durivud_stratify.DialogCustomLoader.retina_loader_settings import DurivuDoaderSettings
from tvx_testing import set_fields

folder, road, windows, held, shape = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
extras = sys.argv[6].split(",") if len(sys.argv) > 6 else []
assert gc.isenabled() and gc.get_threshold() == (2000, 10, 10)
shape = tuple(int(n) for n in shape.split("x"))
path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.linspace(0, 1, int(np.prod(shape)), dtype=np.float32).reshape(shape))

if road == "script-collect":
    # A user's loader script in customDataLoader/, chosen in the settings dialog.
    from tarvex_ext_durivud_stratify.utils.loader_script_dirs import get_custom_data_loader_dir
    with open(os.path.join(get_custom_data_loader_dir(), "meta_loader.py"), "w") as fh:
        fh.write(
            "import gc\n"
            "from tarvex.utils.fileIO import FileIO\n"
            "def load_oct(file_path):\n"
            f"    metadata = [[i, str(i)] for i in range({held})]\n"
            "    volume = FileIO.read_foct_file(file_path)\n"
            "    del metadata\n"
            "    gc.collect()  # free the parsed metadata\n"
            "    return volume\n")
else:
    class Reader:
        def __getattr__(self, name):
            return getattr(FileIO, name)

        @staticmethod
        def read_foct_file(path, progress_callback=None):
            frames = [[i, str(i)] for i in range(held)]
            volume = FileIO.read_foct_file(path, progress_callback=progress_callback)
            del frames
            if road == "reader-collect":
                gc.collect()
            return volume

    ws.fio = Reader()

ext = launcher.load_extension(AppContext(root_path=folder))
died, refs, alive = [], [], []
collecting = threading.Event()
if "collector" in extras:
    # A host thread that collects every few milliseconds all the while.
    collecting.set()

    def collect():
        while collecting.is_set():
            gc.collect()
            time.sleep(0.002)
    threading.Thread(target=collect, name="host-collector", daemon=True).start()


def note(what):
    return lambda *args: died.append((what, threading.current_thread().name))


def pump(seconds=None, until=None):
    end = time.monotonic() + (seconds or 60)
    while time.monotonic() < end and not (until and until()):
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)


def rss_mb():
    with open("/proc/self/status") as fh:
        return next(int(ln.split()[1]) for ln in fh if ln.startswith("VmRSS:")) // 1024


rss = []
for i in range(windows):
    w = ext.create_widget()
    w.updateResolutionDlg = lambda: None
    w.show()
    pump(until=lambda: w.Stratify is not None)
    w.destroyed.connect(note("window"))
    w.Stratify.destroyed.connect(note("editor"))
    refs.append(weakref.ref(w))
    if "cycle" in extras:
        w.host_cycle = w  # any cycle of the host's making through the window
    if road == "script-collect":
        dlg = DurivuDoaderSettings(w, None)
        dlg.line_edit_oct.setText("meta_loader.load_oct")
        dlg.line_edit_oct_filter.setText("*.foct")
        w.data_loader_settings = dlg.get_loader_settings()
        dlg.deleteLater()
        del dlg
    if road == "auto-on" and i == 1:
        gc.enable()  # the host, or a library, switches automatic collection back on
    set_fields(w, oct=path)
    w.ui.pushButton_loadData.click()
    if i % 2:
        pump(until=lambda: w._volume_load_worker is None)
    w.close()
    pump(until=lambda: w._volume_load_worker is None)
    del w
    if road == "auto-on" and i == 0:
        gc.disable()
    pump(0.1)
    alive.append(sum(r() is not None for r in refs))
    rss.append(rss_mb())
# A window found garbage goes down once the collection that found it has
# ended, a moment after its weak references died.
pump(3, until=lambda: all(r() is None for r in refs) and len(died) == 2 * windows)
if "cycle" in extras:
    # A cycle of the host's own waits for a collection on the GUI thread, as
    # the automatic one would be sooner or later; none runs while another
    # thread's does, so the host's thread stops collecting first.
    collecting.clear()
    end = time.monotonic() + 10
    while time.monotonic() < end and not (all(r() is None for r in refs) and len(died) == 2 * windows):
        gc.collect()
        pump(0.05)
print(json.dumps({"off_gui": [d for d in died if d[1] != "MainThread"][:5], "died": len(died),
                  "alive": alive, "left": sum(r() is not None for r in refs), "rss": rss,
                  "gc": [gc.isenabled(), list(gc.get_threshold())]}), flush=True)
"""


def run_road(tmp_path, road, windows=20, held=20000, shape="3x40x8", timeout=100, extras=""):
    return run_python(ROAD, args=[tmp_path, road, windows, held, shape, extras], timeout=timeout,
                      env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(tmp_path / "home"),
                           "HOME": str(tmp_path / "home")})


def road_result(proc):
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "another thread" not in proc.stderr, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.timeout(240)
@pytest.mark.parametrize("road, held", [
    ("script-collect", 20000),  # a loader script that calls gc.collect() on the load worker
    ("reader-collect", 20000),  # a reader that does the same
    ("busy-reader", 300000),    # a reader that allocates enough to collect by itself
    ("auto-on", 300000),        # automatic collection off, then on again, by the host
])
def test_closed_windows_die_on_the_gui_thread_whoever_collects(tmp_path, road, held):
    (tmp_path / "home").mkdir()
    out = road_result(run_road(tmp_path, road, held=held, timeout=200))
    assert out["off_gui"] == [] and out["died"] == 2 * 20, out
    assert out["left"] == 0, out
    # The host's setting stays as the host made it.
    assert out["gc"] == [True, [2000, 10, 10]], out


@pytest.mark.timeout(300)
@pytest.mark.parametrize("extras, windows", [
    ("cycle", 20),           # the host keeps each window in a cycle of its own
    ("cycle,collector", 5),  # and a host thread collects every few ms all the while
])
def test_windows_in_host_cycles_never_hang_the_process(tmp_path, extras, windows):
    # A collection on the load worker (or the host's thread) must not find a
    # window unreachable: PySide would then wait for the interpreter while
    # holding Qt's connection lock, which the GUI thread waits for. The hang
    # comes in some runs only: several run at once, each with a deadline.
    import concurrent.futures

    def run(i):
        folder = tmp_path / str(i)
        (folder / "home").mkdir(parents=True)
        return run_road(folder, "script-collect", windows=windows, timeout=140, extras=extras)

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        outs = [road_result(p) for p in pool.map(run, range(3))]
    for out in outs:
        assert out["off_gui"] == [] and out["died"] == 2 * windows and out["left"] == 0, out


@pytest.mark.timeout(240)
def test_let_go_windows_free_their_scans_soon(tmp_path):
    # 20 windows, each with a scan of 64 MiB.
    (tmp_path / "home").mkdir()
    out = road_result(run_road(tmp_path, "plain", windows=20, held=0, shape="64x512x512", timeout=200))
    assert out["off_gui"] == [] and out["left"] == 0, out
    # Each window is gone a moment after it is let go.
    assert max(out["alive"]) <= 1, out
    # Flat: had the scans stayed, the last 15 windows would add 15 x 64 MiB.
    assert max(out["rss"][5:]) - out["rss"][4] < 5 * 64, out


# The host lets its windows go when it likes: some time after their close,
# or as the central widget of its own main window, which it closes and lets
# go; a host thread may collect all the while. The host has automatic
# collection off, so every collection is one the extension asked for.
LET_GO = r"""
import gc, json, os, sys, threading, time, weakref
import numpy as np
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication, QMainWindow, QWidget
app = QApplication([])
import launcher
from tarvex.core.app_context import AppContext
from tarvex.utils.fileIO import FileIO
from tvx_testing import set_fields

folder, road, delay, windows = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.ones((8, 64, 32), np.float32))
ext = launcher.load_extension(AppContext(root_path=folder))
gc.disable()
full = []


def count_full(phase, info):
    if phase == "stop" and info["generation"] == 2:
        full.append(threading.current_thread().name)


gc.callbacks.append(count_full)


def pump(seconds, until=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 5)


stop = threading.Event()
if road in ("collector", "callback-out"):
    def collect():
        while not stop.is_set():
            gc.collect()
            time.sleep(0.003)
    threading.Thread(target=collect, name="host-collector", daemon=True).start()


def take_callbacks_out(phase, info):
    # A host that resets gc.callbacks to its own during a collection on its
    # thread, and collects there no more.
    if phase == "start" and threading.current_thread().name == "host-collector":
        gc.callbacks[:] = [c for c in gc.callbacks if c in (count_full, take_callbacks_out)]
        stop.set()


results = []
for i in range(windows):
    host = QMainWindow() if road.startswith(("host-way", "host-only", "host-dropped", "callback-out")) else None
    w = ext.create_widget(parent=QWidget() if road == "ownerless" else host)
    w.updateResolutionDlg = lambda: None
    if road == "callback-out" and i == 0:
        gc.callbacks.append(take_callbacks_out)
    if road == "host-dropped-big":
        host.model = [[n] for n in range(150_000)]  # the host's own data, kept by its window
    if road == "embedded":
        host = QMainWindow()
        host.setCentralWidget(w)
        host.show()
    elif host is not None:
        # As the host's launcher does: its window is the workspace's parent,
        # Qt parent and keeper.
        host.setCentralWidget(w)
        host.workspace_widget = w
        host.show()
    else:
        w.show()
    pump(30, until=lambda: w.Stratify is not None)
    set_fields(w, oct=path)
    w.ui.pushButton_loadData.click()
    pump(30, until=lambda: w._volume_load_worker is None and w.oct_data is not None)
    died = []
    view = type(w.Stratify.glView).__name__
    w.destroyed.connect(lambda *a: died.append(threading.current_thread().name))
    scan = weakref.ref(w.oct_data.base if w.oct_data.base is not None else w.oct_data)
    ref = weakref.ref(w)
    owner = weakref.ref(w.parentWindow) if w.parentWindow is not None else lambda: None
    mark = len(full)
    kept = kept_late = None
    if road in ("host-dropped", "host-dropped-big", "ownerless"):
        # The host keeps the workspace but not what it links to as its owner
        # (the host's window, or a widget only the workspace holds), while
        # its work takes and drops references to the workspace.
        host = None
        for step, count in enumerate((10, 5, 0) * 2):
            if step == 3:
                early = full[mark:].count("MainThread")
            traffic = [w] * count
            pump(delay / 6)
        traffic = None
        kept = full[mark:].count("MainThread")
        kept_late = kept - early
    if road == "host-way-kept":
        # Kept hidden, then shown, then hidden again, while the host's own
        # work takes and drops references to its window: no collection.
        for visible, seconds in ((False, delay), (True, 0.2), (False, delay)):
            host.setVisible(visible)
            traffic = [host] * 10
            pump(seconds / 2)
            traffic.clear()
            pump(seconds / 2)
        kept = full[mark:].count("MainThread")
        host.show()
    if road == "host-only":
        del w  # only the host's window keeps it
    if kept_late is None and road != "host-way-shown":  # else let go while shown
        (host or w).close()
        pump(delay)
    at_close = full[mark:].count("MainThread") - (kept or 0)
    start = time.monotonic()
    if road == "host-way-worker":
        # The host lets its window go on a thread of its own.
        keep = [host]
        del w, host
        worker = threading.Thread(target=keep.clear)
        worker.start()
        worker.join()
    else:
        w = None
        del w, host
    freed = lambda: ref() is None and scan() is None and owner() is None
    pump(10, until=freed)
    results.append({"freed_after": time.monotonic() - start if freed() else None,
                    "died": died, "close_collections": at_close, "view": view, "kept_collections": kept,
                    "kept_late": kept_late,
                    "let_go_collections": full[mark:].count("MainThread") - at_close - (kept or 0)})
stop.set()
print(json.dumps(results), flush=True)
"""


def let_go_results(tmp_path, road, delay, platform="offscreen", windows=3):
    proc = run_python(LET_GO, args=[tmp_path, road, delay, windows], timeout=100,
                      env={"QT_QPA_PLATFORM": platform, "TARVEX_HOME": str(tmp_path / "home"),
                           "HOME": str(tmp_path / "home")})
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road, delay", [
    ("late", 1.0),       # let go a second after the close
    ("late", 3.0),       # three seconds after
    ("embedded", 0.5),   # the central widget of the host's window, which the host closes
    ("collector", 0.5),  # a host thread calls gc.collect() every 3 ms all the while
    ("callback-out", 0.5),  # and takes the extension's gc callback out during a collection
    ("host-way", 0.5),   # created with the host's window as its parent, which keeps it
    ("host-way", 3.0),
    ("host-way-worker", 0.5),  # the same, let go on a host thread
    ("host-way-worker", 3.0),
    ("host-only", 1.2),  # only the host's window keeps the workspace
    ("host-way-shown", 0.0),  # let go while shown, never closed nor hidden
    ("host-way-kept", 1.2),  # kept hidden and shown a while first
    ("host-dropped", 1.2),  # the host keeps the workspace, not its own window
    ("ownerless", 1.2),  # made with a parent widget that only the workspace holds
])
def test_windows_are_freed_whenever_the_host_lets_them_go(tmp_path, road, delay):
    results = let_go_results(tmp_path, road, delay)
    assert_freed_on_let_go(results)
    # A window the host keeps, shown or hidden, costs no collection, whatever
    # holds its owner.
    assert [r["kept_collections"] for r in results if r["kept_collections"] is not None] in ([], [0] * len(results))


@pytest.mark.timeout(120)
def test_a_kept_window_whose_owner_keeps_much_costs_collections_in_its_first_looks_only(tmp_path):
    # The host's window keeps 150,000 objects of its own: too many to look
    # through, so the owner is collected for by its windows' counts.
    results = let_go_results(tmp_path, "host-dropped-big", 3.6, windows=1)
    assert_freed_on_let_go(results)
    assert results[0]["kept_collections"] <= 3 and results[0]["kept_late"] == 0, results


# Many workspaces the host keeps while it drops what they link to as their
# owner; then it lets them go, one at a time. Automatic collection is off:
# every collection is one the extension asked for.
#   apart: made with a parent widget that only the workspace holds, so the
#     looks find the owner apart from its window; then each owner keeps its
#     workspace too, a cycle through the link.
#   held: the host drops its own windows and keeps their workspaces, while
#     the islands of other host windows, which keep much of the host's own
#     and are held only through a box of the host's, take the looks' share;
#     the newest window is let go.
#   plain, witness, stale: one workspace let go among `windows` such boxed
#     host windows, whose walks together take more than the looks' share:
#     the host closes and drops its window (an owner never walked); the host
#     dropped its window and keeps the workspace, which proves the owner in
#     use until the let-go; made with a parent widget that only the
#     workspace holds, found apart, which keeps the workspace too once the
#     boxed windows are up (a proof gone stale).
KEPT = r"""
import gc, json, sys, threading, time, weakref
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication, QWidget
app = QApplication([])
import glue_probe
import launcher
from tarvex.core.app_context import AppContext

folder, road, windows = sys.argv[1], sys.argv[2], int(sys.argv[3])
ctx = AppContext(root_path=folder)
ext = launcher.load_extension(ctx)
gc.disable()
full = []
gc.callbacks.append(lambda phase, info: phase == "stop" and info["generation"] == 2
                    and threading.current_thread() is threading.main_thread() and full.append(1))


def pump(seconds, until=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (until and until()):
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 5)


def figure(name):
    return glue_probe.walk_figures()[name]


class Box:
    pass


def workspace(owner):
    w = ext.create_widget(parent=owner)
    w.updateResolutionDlg = lambda: None
    if isinstance(owner, launcher.HostMainWindow):
        owner.setCentralWidget(w)
        owner.workspace_widget = w
        owner.show()
    pump(30, until=lambda: w.Stratify is not None)
    return w


def boxed(lists):
    box = Box()
    box.ws = workspace(launcher.HostMainWindow(ctx))
    box.ws.parentWindow.box = box
    box.ws.parentWindow.model = [[n] for n in range(lists)]
    boxes.append(box)


kept, boxes = [], []
if road == "apart":
    for i in range(windows):
        kept.append(workspace(QWidget()))
    pump(2.5)
    for w in kept:
        w.parentWindow.ws = w
    w = None
    pump(2.5)
elif road == "held":
    for i in range(8):
        boxed(0)
    for i in range(windows - 9):
        kept.append(workspace(launcher.HostMainWindow(ctx)))
    pump(2)
    # Now the boxes' windows keep the host's data: each of their walks
    # takes a good part of the looks' share.
    for box in boxes:
        box.ws.parentWindow.model = [[n] for n in range(90_000)]
    box = None
    # The last window comes, is looked at, and is let go first.
    kept.insert(0, workspace(launcher.HostMainWindow(ctx)))
    pump(5)
else:
    w = workspace(QWidget() if road == "stale" else launcher.HostMainWindow(ctx))
    kept.append(w.parentWindow if road == "plain" else w)
    w = None
    if road != "plain":
        pump(10, until=lambda: figure("walks") > 0)  # its owner, walked alone
    for i in range(windows):
        boxed(30_000)
    if road == "stale":
        kept[0].parentWindow.ws = kept[0]
    # The proof of the let-go's owner is due within four looks; then, the
    # longest waiting first, each boxed window is walked at most twice (new,
    # then in its turn) before that owner. After so many walks every owner
    # has been walked since, and none is new.
    mark = figure("looks")
    pump(30, until=lambda: figure("looks") >= mark + 5)
    mark = figure("walks")
    pump(60, until=lambda: figure("walks") > mark + 2 * windows)
kept_collections = len(full)
kept_figures = glue_probe.walk_figures()
refs = [(weakref.ref(k.workspace_widget), weakref.ref(k)) if road == "plain" else
        (weakref.ref(k), weakref.ref(k.parentWindow)) for k in kept]
freed, took = [], []
for i in range(len(kept)):
    before = glue_probe.walk_figures()
    if road == "plain":
        kept[i].close()
    kept[i] = None
    start = time.monotonic()
    pump(10, until=lambda: refs[i][0]() is None and refs[i][1]() is None)
    after = glue_probe.walk_figures()
    freed.append(round(time.monotonic() - start, 2) if refs[i][0]() is None and refs[i][1]() is None else None)
    took.append({"looks": after["looks"] - before["looks"], "walks": after["walks"] - before["walks"]})
    if road == "held":
        break
boxes.clear()
kept.clear()
pump(10, until=lambda: all(r() is None for pair in refs for r in pair))
print(json.dumps({"kept_collections": kept_collections, "freed_after": freed, "took": took,
                  "kept_figures": kept_figures,
                  "left": sum(r() is not None for pair in refs for r in pair)}), flush=True)
"""


@pytest.mark.timeout(150)
@pytest.mark.parametrize("road, windows", [("apart", 6), ("held", 20), ("plain", 10), ("witness", 10),
                                           ("stale", 10)])
def test_every_kept_workspace_is_looked_at_again_in_time_however_many(tmp_path, road, windows):
    proc = run_python(KEPT, args=[tmp_path, road, windows], timeout=140,
                      env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(tmp_path / "home"),
                           "HOME": str(tmp_path / "home")})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # Kept, nothing is collected; each let-go is found, whichever owner it
    # is and whatever the other owners' islands cost to walk.
    assert out["kept_collections"] == 0, out
    assert None not in out["freed_after"] and out["left"] == 0, out
    if road != "apart":
        # An owner never walked, or whose proof has just failed, goes before
        # those waiting their turn however long they have waited: the first
        # walk after the let-go finds it (the next judges what the
        # collection found).
        assert all(took["walks"] <= 2 for took in out["took"]), out
    # However much is due, the walks keep to their share of the GUI thread:
    # 2 % of the time since the first look, at most 20 ms of it saved up,
    # and the last walk may run past what was left.
    walks = out["kept_figures"]
    assert walks["walked"] <= 0.02 + 0.02 * walks["seconds"] + walks["longest"] + 0.002, out


# The host makes the workspace inside its own window, shows it, closes the
# window and lets go. The window, the workspace and the editor's plots are
# one cyclic garbage island; what the host allocated before decides the
# order in which the collector clears them. Roads: as made; moved through a
# tab and kept as the host's own reference; a controller of the host's, kept
# by the window, that saves the workspace's state in its finalizer; a window
# whose finalizer takes the workspace back, which the host uses afterwards
# and then lets go.
HOST_WINDOW = r"""
import gc, json, sys, time, weakref
from PySide6.QtWidgets import QApplication, QTabWidget
app = QApplication([])
import glue_probe
import launcher
from tarvex.core.app_context import AppContext

folder, allocated, mode, road = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = AppContext(root_path=folder)
ext = launcher.load_extension(ctx)
kept = [[i] for i in range(allocated)]


def pump(until):
    end = time.monotonic() + 10
    while not until() and time.monotonic() < end:
        app.processEvents()
        time.sleep(0.005)


saved, taken = [], []


class Controller:
    def __init__(self, ws):
        self.ws = ws

    def __del__(self):  # no guard: what a host would write
        saved.append(len(bytes(self.ws.saveState())))


class Host(launcher.HostMainWindow):
    def __del__(self):
        taken.append(self.workspace_widget)


host = (Host if road == "taken back" else launcher.HostMainWindow)(ctx)
w = ext.create_widget(parent=host)
host.setCentralWidget(w)
if road == "saved":  # made with the window, before it shows
    host.controller = Controller(w)
host.show()
pump(lambda: w.Stratify is not None)
w._update_datasource_dropdown()
view = type(w.Stratify.glView).__name__
if road == "moved":
    # Into a tab and back, and kept as the host's own reference.
    tabs = QTabWidget()
    host.takeCentralWidget()
    tabs.addTab(w, "workspace")
    host.setCentralWidget(tabs)
    tabs.removeTab(0)
    w.setParent(None)
    w.show()
    host.takeCentralWidget().deleteLater()
    host.setCentralWidget(w)
    host.workspace_widget = w
    tabs = None
if road == "taken back":
    host.workspace_widget = w
refs = weakref.ref(host), weakref.ref(w)
extra = {"saved": saved, "title": host.windowTitle()}
if mode == "off":
    gc.disable()
host.close()
del host, w
pump(lambda: refs[0]() is None and refs[1]() is None)
state = "freed" if refs[0]() is None and refs[1]() is None else "alive"
if taken:
    # Used once the extension has judged what the collection left.
    walks = glue_probe.walk_figures()["walks"]
    pump(lambda: glue_probe.walk_figures()["walks"] > walks)
    ws = taken.pop()
    extra["used"] = [ws.windowTitle(), ws.parentWindow.windowTitle(), ws.Stratify is not None]
    again = weakref.ref(ws)
    ws = None
    pump(lambda: again() is None)
    state = "freed" if again() is None else "alive"
left = lambda: sum(type(o).__name__ in ("DurivudStratify", "Stratify") for o in gc.get_objects())
pump(lambda: left() == 0)
extra["left"] = left()
print(view, state, json.dumps(extra), flush=True)
"""


def host_window_let_go(tmp_path, mode, road, platform):
    env = {"QT_QPA_PLATFORM": platform, "TARVEX_HOME": str(tmp_path / "home"), "HOME": str(tmp_path / "home")}
    offsets = (0, 900, 1200, 1700)
    runs = run_pythons_together([(HOST_WINDOW, [tmp_path, n, mode, road], env) for n in offsets], timeout=100)
    views = set()
    for n, proc in zip(offsets, runs):
        assert proc.returncode == 0, (n, proc.stderr[-3000:])
        view, state, extra = proc.stdout.split(maxsplit=2)
        extra = json.loads(extra)
        assert state == "freed" and extra["left"] == 0, (n, proc.stdout, proc.stderr[-3000:])
        views.add(view)
        # Torn down in the collector's clear step, the plots would answer Qt
        # with the emptied dicts of their items.
        assert "Error calling Python override" not in proc.stderr, (n, proc.stderr[-3000:])
        # The host's finalizers of the collection that found the window
        # garbage see the workspace whole, and one that takes it back keeps it.
        assert "already deleted" not in proc.stderr, (n, proc.stderr[-3000:])
        if road == "saved":
            assert len(extra["saved"]) == 1 and extra["saved"][0] > 0, (n, extra)
        if road == "taken back":
            assert extra["used"][1:] == [extra["title"], True], (n, extra)
    return views


@pytest.mark.timeout(120)
@pytest.mark.parametrize("mode, road", [("off", "as made"), ("on", "moved"), ("on", "saved"),
                                        ("off", "saved"), ("off", "taken back")])
def test_a_host_window_let_go_with_the_workspace_inside_goes_down_whole(tmp_path, mode, road):
    host_window_let_go(tmp_path, mode, road, "offscreen")


@pytest.mark.gl
@pytest.mark.timeout(120)
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
def test_a_host_window_let_go_with_the_real_3d_view_inside_goes_down_whole(tmp_path):
    # The VTK view goes down in the finalizer too.
    assert host_window_let_go(tmp_path, "off", "as made", "xcb") == {"QVTKRenderWindowInteractor"}


@pytest.mark.gl
@pytest.mark.timeout(120)
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
@pytest.mark.parametrize("road", ["late", "embedded"])
def test_windows_with_the_real_3d_view_are_freed_when_let_go(tmp_path, road):
    results = let_go_results(tmp_path, road, 1.0, platform="xcb")
    assert {r["view"] for r in results} == {"QVTKRenderWindowInteractor"}, results
    assert_freed_on_let_go(results)


def assert_freed_on_let_go(results):
    for r in results:
        assert r["freed_after"] is not None, results
        assert r["died"] == ["MainThread"], results
        # A close asks for at most one collection (for a window still alive
        # a moment after it, which a cycle of the host's may keep); a window
        # let go for at most two: one finds it garbage, and once no finalizer
        # of the host's took it back, one frees it.
        assert r["close_collections"] <= 1, results
        assert r["let_go_collections"] <= 2, results


def host_threads_script():
    """The benchmark's child: a host with a large heap whose worker thread
    allocates cyclic garbage (busy), or a little every 100 ms (idle), so that
    the interpreter collects on that thread; the GUI thread counts its own
    full collections and the times its event loop wakes."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("bench_host_threads", ROOT / "bench" / "bench_host_threads.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    return bench.CHILD


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road", ["busy", "idle"])
def test_a_host_thread_costs_the_gui_thread_nothing(tmp_path, road):
    def run(window):
        proc = run_python(host_threads_script(), args=[window, road, tmp_path, 3, 1_000_000], timeout=60,
                          env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(tmp_path / "home"),
                               "HOME": str(tmp_path / "home")})
        assert proc.returncode == 0, proc.stderr[-3000:]
        return json.loads(proc.stdout.strip().splitlines()[-1])

    bare, with_window = run("none"), run("window")
    assert with_window["gui_full"] <= bare["gui_full"] + 1, (bare, with_window)
    if road == "idle":
        # The event loop wakes for the host's own reasons only.
        assert with_window["wakes"] <= bare["wakes"] + 10, (bare, with_window)


def pump_until(done, seconds=10):
    import time

    app = QApplication.instance()
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
    return done()


def note_death(obj, died):
    obj.destroyed.connect(lambda *a: died.append(threading.current_thread()))


def test_a_collection_on_a_worker_leaves_windows_to_the_gui_thread(qtbot, app_context):
    before = gc.isenabled(), gc.get_threshold()
    from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

    owner = object()  # the host still holds it
    w = DurivudStratify(parentWindow=owner, app_context=app_context)
    assert pump_until(lambda: w.Stratify is not None)
    died = []
    note_death(w, died)
    w.host_cycle = w  # a cycle of the host's making
    ref = weakref.ref(w)
    w.close()
    del w
    # The window is garbage now; this thread collects nothing by itself.
    gc.disable()
    try:
        pump_until(lambda: False, 0.3)
        worker = threading.Thread(target=gc.collect)
        worker.start()
        worker.join()
        # The worker's collection does not find it: PySide would disconnect
        # what it frees there while holding Qt's connection lock.
        assert ref() is not None and died == []
        # A cycle of the host's own waits for a collection on the GUI thread.
        gc.collect()
        assert pump_until(lambda: ref() is None and died)
    finally:
        gc.enable()
    assert died == [threading.main_thread()]
    assert (gc.isenabled(), gc.get_threshold()) == before


def test_a_window_whose_last_reference_goes_on_a_worker_dies_on_the_gui_thread(qtbot, app_context):
    from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

    holder = [DurivudStratify(parentWindow=object(), app_context=app_context)]
    assert pump_until(lambda: holder[0].Stratify is not None)
    died = []
    note_death(holder[0], died)
    ref = weakref.ref(holder[0])
    holder[0].close()
    pump_until(lambda: False, 0.3)  # what the close scheduled is done
    count = sys.getrefcount(holder[0])
    assert count == 2  # the list's, and the call's
    # What dies with it goes as it would after a let-go on the GUI thread.
    left = [weakref.ref(holder[0].Stratify), weakref.ref(holder[0].Stratify.bframe_plot_b)]
    gc.disable()
    try:
        worker = threading.Thread(target=holder.clear)
        worker.start()
        worker.join()
        assert died == []
        assert pump_until(lambda: ref() is None)
        assert pump_until(lambda: all(r() is None for r in left))
    finally:
        gc.enable()
    assert died == [threading.main_thread()]


def test_what_a_let_go_window_leaves_is_freed_on_the_gui_thread_only(qtbot, app_context):
    from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

    w = DurivudStratify(parentWindow=object(), app_context=app_context)
    assert pump_until(lambda: w.Stratify is not None)
    # The editor and its plots hold one another: what the window leaves when
    # the host lets it go is a cycle.
    left = [weakref.ref(w.Stratify), weakref.ref(w.Stratify.bframe_plot_b)]
    w.close()
    gc.disable()
    try:
        pump_until(lambda: False, 0.3)
        del w
        # A host thread collects before the GUI thread's next turn.
        worker = threading.Thread(target=gc.collect)
        worker.start()
        worker.join()
        assert all(r() is not None for r in left)
        assert pump_until(lambda: all(r() is None for r in left))
    finally:
        gc.enable()


def test_garbage_of_others_is_still_collected_on_their_threads(qtbot, app_context):
    open_workspace(qtbot, app_context)
    collected_on = []

    def watch(phase, info):
        if phase == "stop" and info["collected"]:
            collected_on.append(threading.current_thread())

    class Node:
        pass

    refs = []

    def make_cycles():
        for _ in range(3 * gc.get_threshold()[0]):
            a, b = Node(), Node()
            a.other, b.other = b, a
            refs.append(weakref.ref(a))

    gc.callbacks.append(watch)
    try:
        worker = threading.Thread(target=make_cycles)
        worker.start()
        worker.join()
    finally:
        gc.callbacks.remove(watch)
    # Automatic collection stays the interpreter's own, on the thread that allocates.
    assert worker in collected_on and any(r() is None for r in refs)


def test_qt_objects_of_every_module_die_on_the_gui_thread(qtbot, app_context):
    from tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg import CustomLoaderCodeEditorDialog
    from tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain import LoadGroupDataClass

    open_workspace(qtbot, app_context)
    refs, died = [], []
    for make in (CustomLoaderCodeEditorDialog, LoadGroupDataClass):
        dlg = make()
        dlg.cycle = dlg
        note_death(dlg, died)
        refs.append(weakref.ref(dlg))
        del dlg
    # Whatever the collector's counts: the GUI thread may collect one of them
    # itself before the worker's collection starts, and either may find them.
    worker = threading.Thread(target=gc.collect)
    worker.start()
    worker.join()
    assert pump_until(lambda: len(died) == 2 and all(r() is None for r in refs))
    assert died == [threading.main_thread()] * 2


# Load workers, each let go on a thread of its own while the GUI thread
# waits for events: however the hand-over and the GUI thread's release
# interleave, none is left held.
DROPS = r"""
import json, threading, time, weakref
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication
app = QApplication([])
from tarvex_ext_durivud_stratify.volume_load_worker import VolumeLoadWorker
refs = []
for _ in range(300):
    holder = [VolumeLoadWorker([])]
    refs.append(weakref.ref(holder[0]))
    worker = threading.Thread(target=holder.clear)
    worker.start()
    while worker.is_alive():
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
    worker.join()
end = time.monotonic() + 10
while time.monotonic() < end and any(r() is not None for r in refs):
    app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
print(json.dumps({"stuck": sum(r() is not None for r in refs)}), flush=True)
"""


@pytest.mark.timeout(120)
def test_objects_let_go_on_new_threads_are_all_freed(tmp_path):
    # The first drops of a process meet the GUI thread's release most often:
    # several processes. As a host starts them, the extension quiets the
    # model runtime itself.
    for _ in range(5):
        proc = run_python(DROPS, timeout=20, env={"QT_QPA_PLATFORM": "offscreen", "HOME": str(tmp_path)},
                          prefix=("env", "-u", "ORT_DISABLE_TELEMETRY"))
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"stuck": 0}


class BlockedCollection:
    """Another thread's collection that stays under way until released (at
    its "stop", or at its "start", after the extension's own callback): the
    GUI thread's gc.collect() does nothing meanwhile."""

    def __init__(self, phase="stop"):
        self.phase = phase
        self.inside, self.release = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=gc.collect)

    def _callback(self, phase, info):
        if phase == self.phase and threading.current_thread() is self.thread:
            self.inside.set()
            self.release.wait(60)

    def __enter__(self):
        gc.callbacks.append(self._callback)
        self.thread.start()
        assert self.inside.wait(30)
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.thread.join()
        gc.callbacks.remove(self._callback)


@pytest.mark.parametrize("road", ["made during", "let go during"])
def test_another_threads_collection_never_finalizes_an_object_of_the_extension(qtbot, monkeypatch, road):
    """A host callback that lets the GUI thread run while a host thread's
    collection is under way: an object made meanwhile is held by that
    collection as well, and the last hold of one let go meanwhile is dropped
    on the GUI thread, so it is finalized there."""
    from tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain import LoadGroupDataClass

    finalized = []
    original = LoadGroupDataClass.__del__

    def note_finalizer(self):
        finalized.append(threading.current_thread())
        original(self)

    monkeypatch.setattr(LoadGroupDataClass, "__del__", note_finalizer)
    # The extension watches collections from its first object on.
    holder = [LoadGroupDataClass()]
    if road == "made during":
        holder[0].close()  # of no interest here: let go before the collection
        holder.clear()
        pump_until(lambda: False, 0.2)
        finalized.clear()
    gc.disable()
    try:
        with BlockedCollection("start"):
            if road == "made during":
                holder.append(LoadGroupDataClass())
                holder[0].cycle = holder[0]
                pump_until(lambda: False, 0.2)  # what its construction queued has run
            ref = weakref.ref(holder[0])
            holder.clear()
        assert threading.main_thread() is threading.current_thread()
        assert finalized == []
        if road == "made during":
            gc.collect()  # the cycle is this thread's to free
        assert pump_until(lambda: ref() is None)
    finally:
        gc.enable()
    assert finalized == [threading.main_thread()]


def test_a_let_go_editor_is_freed_however_long_others_collect(qtbot, app_context):
    from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

    w = DurivudStratify(parentWindow=object(), app_context=app_context)
    assert pump_until(lambda: w.Stratify is not None)
    editor = weakref.ref(w.Stratify)
    w.close()
    gc.disable()
    try:
        pump_until(lambda: False, 1.5)  # what the close scheduled is done
        with BlockedCollection():
            del w
            # Longer than any number of refused tries would last.
            pump_until(lambda: False, 7)
            assert editor() is not None
        assert pump_until(lambda: editor() is None)
    finally:
        gc.enable()


def test_an_object_handed_over_and_taken_back_into_a_cycle_is_freed_on_the_gui_thread(qtbot):
    # Its last reference goes on a worker, which takes it back through a weak
    # reference into a cycle before the GUI thread deletes it: the GUI
    # thread keeps it for its own collection.
    from tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain import LoadGroupDataClass

    holder = [LoadGroupDataClass()]
    died = []
    note_death(holder[0], died)
    ref = weakref.ref(holder[0])

    def let_go_and_take_back():
        holder.clear()
        back = ref()
        back.cycle = back

    gc.disable()
    try:
        worker = threading.Thread(target=let_go_and_take_back)
        worker.start()
        worker.join()
        assert pump_until(lambda: ref() is None)
    finally:
        gc.enable()
    assert died == [threading.main_thread()]
