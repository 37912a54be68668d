"""Qt objects die on the GUI thread: the interpreter's automatic collection,
which runs on whatever thread allocates, is replaced by collections from the
GUI thread's event loop, by the same thresholds."""
import gc
import json
import threading
import weakref

from tvx_testing import open_workspace, run_python

# The host's road: top-level workspaces made by create_widget, loaded, closed
# (during or after the load) and let go, each next load going through a
# Python reader that holds many small objects at once, as a reader parsing a
# header or per-frame metadata does. Every collection records its thread.
WINDOWS_AND_A_BUSY_READER = r"""
import json, os, sys, gc, threading
import numpy as np
from PySide6.QtCore import QEventLoop
from PySide6.QtWidgets import QApplication
app = QApplication([])
import launcher
from tarvex.core.app_context import AppContext
from tarvex.utils.fileIO import FileIO
import tarvex_ext_durivud_stratify.DurivudStratify as ws
from tvx_testing import set_fields

folder, windows, held = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
assert gc.isenabled() and gc.get_threshold() == (2000, 10, 10)
path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.linspace(0, 1, 3 * 40 * 8, dtype=np.float32).reshape(3, 40, 8))
off_gui = []
gc.callbacks.append(lambda phase, info: phase == "start" and threading.current_thread() is not
                    threading.main_thread() and off_gui.append(threading.current_thread().name))


class MetadataReader:
    def __getattr__(self, name):
        return getattr(FileIO, name)

    @staticmethod
    def read_foct_file(path, progress_callback=None):
        frames = [[i, str(i)] for i in range(held)]
        volume = FileIO.read_foct_file(path, progress_callback=progress_callback)
        del frames
        return volume


ws.fio = MetadataReader()
ext = launcher.load_extension(AppContext(root_path=folder))


def pump_until(done):
    while not done():
        app.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 20)


for i in range(windows):
    w = ext.create_widget()
    w.updateResolutionDlg = lambda: None
    w.show()
    pump_until(lambda: w.Stratify is not None)
    set_fields(w, oct=path)
    w.ui.pushButton_loadData.click()
    if i % 2:
        pump_until(lambda: w._volume_load_worker is None)
    w.close()
    pump_until(lambda: w._volume_load_worker is None)
    del w
print(json.dumps({"off_gui": off_gui[:5], "auto": gc.isenabled()}), flush=True)
"""


def test_closed_windows_are_never_collected_on_a_loading_thread(tmp_path):
    proc = run_python(WINDOWS_AND_A_BUSY_READER, args=[tmp_path, 20, 20000], timeout=300,
                      env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(tmp_path / "home")})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "another thread" not in proc.stderr, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"off_gui": [], "auto": False}


def test_garbage_made_on_a_worker_is_collected_from_the_event_loop(qtbot, app_context):
    open_workspace(qtbot, app_context)
    assert not gc.isenabled()
    collected_on = []

    def note(phase, info):
        if phase == "start":
            collected_on.append(threading.current_thread())

    class Node:
        pass

    refs = []

    def make_cycles():
        for _ in range(3 * gc.get_threshold()[0]):
            a, b = Node(), Node()
            a.other, b.other = b, a
            refs.append(weakref.ref(a))

    gc.callbacks.append(note)
    try:
        worker = threading.Thread(target=make_cycles)
        worker.start()
        worker.join()
        assert collected_on == []
        assert any(r() is not None for r in refs)
        qtbot.waitUntil(lambda: all(r() is None for r in refs), timeout=10000)
    finally:
        gc.callbacks.remove(note)
    assert collected_on and all(t is threading.main_thread() for t in collected_on)


def test_windows_of_every_module_share_one_collector(qtbot, app_context):
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QApplication

    open_workspace(qtbot, app_context)
    open_workspace(qtbot, app_context)
    app = QApplication.instance()
    timers = [t for t in app.findChildren(QTimer) if t.objectName() == "tvx_gui_thread_collector"]
    assert len(timers) == 1 and timers[0].isActive()
