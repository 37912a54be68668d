"""Qt objects die on the GUI thread whoever collects: a collection that runs
on another thread (automatic, or gc.collect() from a loader script, a reader,
a library) holds the extension's Qt objects until it has ended and hands them
to the GUI thread. The host's collection settings are left as it set them,
and a window the host lets go after its close is freed soon, with its scan."""
import gc
import json
import threading
import weakref

import pytest
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication

from tvx_testing import open_workspace, run_python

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
pump(3, until=lambda: all(r() is None for r in refs))
print(json.dumps({"off_gui": [d for d in died if d[1] != "MainThread"][:5], "died": len(died),
                  "alive": alive, "left": sum(r() is not None for r in refs), "rss": rss,
                  "gc": [gc.isenabled(), list(gc.get_threshold())]}), flush=True)
"""


def run_road(tmp_path, road, windows=20, held=20000, shape="3x40x8", timeout=100):
    return run_python(ROAD, args=[tmp_path, road, windows, held, shape], timeout=timeout,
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


@pytest.mark.timeout(240)
def test_let_go_windows_free_their_scans_soon(tmp_path):
    # 20 windows, each with a scan of 64 MiB.
    (tmp_path / "home").mkdir()
    out = road_result(run_road(tmp_path, "plain", windows=20, held=0, shape="64x512x512", timeout=200))
    assert out["off_gui"] == [] and out["left"] == 0, out
    assert max(out["alive"]) <= 2, out
    # Flat: the last windows cost no more than a few scans over the first ones.
    assert max(out["rss"][5:]) - out["rss"][4] < 4 * 64, out


def pump_until(done, seconds=10):
    import time

    app = QApplication.instance()
    end = time.monotonic() + seconds
    while not done() and time.monotonic() < end:
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)
    return done()


def test_a_collection_on_a_worker_leaves_windows_to_the_gui_thread(qtbot, app_context):
    before = gc.isenabled(), gc.get_threshold()
    from tarvex_ext_durivud_stratify.DurivudStratify import DurivudStratify

    w = DurivudStratify(parentWindow=object(), app_context=app_context)
    assert pump_until(lambda: w.Stratify is not None)
    died = []
    w.destroyed.connect(lambda *a: died.append(threading.current_thread()))
    ref = weakref.ref(w)
    w.close()
    del w
    worker = threading.Thread(target=gc.collect)
    worker.start()
    worker.join()
    assert ref() is not None and died == []
    assert pump_until(lambda: ref() is None)
    assert died == [threading.main_thread()]
    assert (gc.isenabled(), gc.get_threshold()) == before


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
    # Automatic collection stays the interpreter's own.
    assert collected_on and any(r() is None for r in refs)


def test_every_module_s_qt_objects_share_one_guard(qtbot, app_context):
    from tarvex_ext_durivud_stratify.DialogCustomLoader.loader_script_editor_dlg import CustomLoaderCodeEditorDialog
    from tarvex_ext_durivud_stratify.GroupImportDlg.GroupImportMain import LoadGroupDataClass

    open_workspace(qtbot, app_context)
    guards = [cb for cb in gc.callbacks if getattr(cb, "__qualname__", "") == "tvx_gui_thread_guard"]
    assert len(guards) == 1
    refs, died = [], []
    for make in (CustomLoaderCodeEditorDialog, LoadGroupDataClass):
        dlg = make()
        dlg.cycle = dlg
        dlg.destroyed.connect(lambda *a: died.append(threading.current_thread()))
        refs.append(weakref.ref(dlg))
        del dlg
    worker = threading.Thread(target=gc.collect)
    worker.start()
    worker.join()
    assert all(r() is not None for r in refs) and died == []
    assert pump_until(lambda: all(r() is None for r in refs))
    assert died == [threading.main_thread()] * 2
    assert [cb for cb in gc.callbacks if getattr(cb, "__qualname__", "") == "tvx_gui_thread_guard"] == guards
