"""A box, prompt or dialog whose parent is deleted while it is open (the
host closes the window, say): the road that opened it ends quietly, with
nothing logged as an error, nothing raised out of the event handler and
nothing loaded or run. Each road runs in a child process with the host's
real window, since only a real deletion shows what the caller touches."""
import json
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tvx_testing import run_python

# The host window starts the road; once the box named in ROADS is open a
# timer deletes its parent (the workspace window, or the editor for the AI
# run's question) with shiboken6.delete. What the road started afterwards is
# printed as JSON.
DELETE_UNDER_A_BOX = r"""
import json, logging, os, sys
import numpy as np
import shiboken6
import launcher
import tarvex.core.tvximage.ext_results as er
from scipy.io import savemat
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QDialog, QMessageBox
from tarvex.utils.fileIO import FileIO

folder, road, title = sys.argv[1], sys.argv[2], sys.argv[3]
LOADED = ("resolution help", "cover", "size mismatch")  # roads that start with a scan loaded
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
app = QApplication.instance() or QApplication([])
window, _ext = launcher.build_main_window(launcher.parse_args([]))
from drop_testing import drop, mime

widget = window.workspace_widget
editor = None
started = []


def record(owner, *names):
    for name in names:
        real = getattr(owner, name)

        def recorder(*a, _name=name, _real=real, **k):
            started.append(_name)
            return _real(*a, **k)

        setattr(owner, name, recorder)


def touch(*names):
    paths = [os.path.join(folder, n) for n in names]
    for p in paths:
        open(p, "wb").close()
    return paths


window.show()
if road in LOADED:
    if road != "resolution help":
        widget.updateResolutionDlg = lambda: None
    path = os.path.join(folder, "scan.foct")
    FileIO.write_volume_file(path, np.linspace(0, 1, 3 * 40 * 8, dtype=np.float32).reshape(3, 40, 8))
    launcher.open_in_workspace(widget, path)


def start():
    global editor
    if seen:  # the load's own dialog was the road, and its window is gone
        finish()
        return
    loading = road in LOADED and (widget.oct_data is None or not launcher.loading_done(widget))
    if loading or widget.Stratify is None:
        QTimer.singleShot(10, start)
        return
    editor = widget.Stratify
    # what the road itself calls before its box opens (the OCTA load that
    # asks about its size, the read of a data file whose field is asked)
    own_start = {"size mismatch": {"_start_volume_load"},
                 "data file picker": {"_start_volume_load", "_load_dropped_tvx_mat_file"},
                 "bundle picker": {"_load_dropped_bundle"}}.get(road, set())
    record(widget, *[name for name in ("_start_volume_load", "loadData", "_load_image_stack", "_load_file_as_type",
                                       "_load_dropped_workspace_volume", "_load_tvx_mat_value", "updateResolution",
                                       "_load_dropped_tvx_mat_file", "_load_dropped_bundle", "_ask_tvx_mat_data_type")
                     if name not in own_start])
    record(editor, "_create_progress_dialog")
    try:
        if road == "mixed drop":
            drop(widget, mime(touch("a.foct", "b.foct", "c.ssada", "d.json")))
        elif road in ("image stack as seg", "image stack prompt"):
            drop(widget, mime(touch("s1.png", "s2.png")))
        elif road == "type prompt":
            drop(widget, mime(touch("scan.xyz")))
        elif road == "type prompt then data file":  # the data file is next in the drop's loop
            drop(widget, mime(touch("a-scan.xyz", "b-fields.mat")))
        elif road == "data file picker":  # no field it knows: the picker asks which
            path = os.path.join(folder, "fields.mat")
            savemat(path, {"alpha": np.zeros((3, 4, 5)), "beta": np.zeros(3)})
            drop(widget, mime([path]))
        elif road == "bundle picker":  # written by another extension: the picker asks which field
            path = os.path.join(folder, "foreign.tvximage")
            er.save_extension_data(er.make_bundle([er.BundleField("volume", "data", np.zeros((3, 4, 5)))],
                                                  ext_id="other-ext", modality="OCT"), path, ext_id="other-ext")
            drop(widget, mime([path]))
        elif road == "load button prompt":
            drop(widget.ui.pushButton_loadData, mime(touch("scan.xyz")))
        elif road == "variable prompt":
            drop(widget.ui.centralwidget, mime(text="ws.oct_demo"))
        elif road == "cover":
            editor.parentWindow.gCurve_data["curves"]["ILM"][1, 2] = 5.0  # a traced boundary the run would cover
            editor.controlPanel.pushButton_ai_seg.click()
        elif road == "size mismatch":
            octa = os.path.join(folder, "wide.ssada")
            FileIO.write_volume_file(octa, np.zeros((3, 40, 9), np.float32))
            widget.load_droped_file(octa, "octa")
    except BaseException as e:
        print("raised:", repr(e), flush=True)
    QTimer.singleShot(200, finish)


def finish():
    if not seen:
        QTimer.singleShot(50, finish)
        return
    for _ in range(20):
        app.processEvents()
    print(json.dumps({"started": started}), flush=True)
    app.quit()


seen, helped = [], []


def delete_once_open():
    shown = QApplication.activeModalWidget()
    if road == "resolution help" and type(shown).__name__ == "CalculateResolution" and not helped:
        helped.append(shown)
        QTimer.singleShot(0, shown.ui.pushButton_help.click)  # its box runs in that slot
    if isinstance(shown, QDialog) and shown.isVisible():
        if road == "image stack as seg" and shown.windowTitle() == "Select Data Type":
            [seg] = [b for b in shown.buttons() if b.text() == "Seg"]
            seg.click()
        elif shown.windowTitle() == title:
            seen.append(title)
            print(json.dumps({"box": title}), flush=True)
            shiboken6.delete(editor if road == "cover" else widget)
            return
    QTimer.singleShot(10, delete_once_open)


QTimer.singleShot(0, start)
QTimer.singleShot(0, delete_once_open)
app.exec()
"""

# road: the title of the box whose parent is deleted
ROADS = {
    "mixed drop": "Unsupported Drop",
    "image stack as seg": "Unsupported Drop",
    "image stack prompt": "Select Data Type",
    "type prompt": "Select Data Type",
    "type prompt then data file": "Select Data Type",
    "data file picker": "Load MATLAB Data",
    "bundle picker": "Select Data Field - foreign.tvximage",
    "load button prompt": "Select Data Type",
    "variable prompt": "Select Data Type",
    "resolution help": "Help",
    "size mismatch": "Data Size Mismatch",
    "cover": "AI Segmentation",
}


def faults_of(proc):
    """What is wrong with how the child ended; empty when nothing."""
    if isinstance(proc, subprocess.TimeoutExpired):
        return f"never ended; it printed {proc.stdout!r}"
    faults = [] if proc.returncode == 0 else [f"exit code {proc.returncode}"]
    faults += [sign for sign in ("Fatal Python error", "Traceback", "ERROR", "RuntimeError") if sign in proc.stderr]
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if not any("box" in line for line in lines):
        faults.append("the box was never seen open")
    faults += [line for line in proc.stdout.splitlines() if line.startswith("raised:")]
    done = [line["started"] for line in lines if "started" in line]
    if not done:
        faults.append("the child never finished")
    elif done[0]:
        faults.append(f"started {done[0]}")
    return ", ".join(faults)


def run_road(tmp_path, road):
    folder = Path(tempfile.mkdtemp(prefix=road.replace(" ", "-") + "-", dir=tmp_path))
    try:
        return run_python(DELETE_UNDER_A_BOX, args=[folder, road, ROADS[road]], timeout=90,
                          env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(folder / "home")})
    except subprocess.TimeoutExpired as e:  # run_python's subprocess.run has killed the child
        return e


@pytest.mark.timeout(300)  # fresh processes with the whole window, on a busy machine
@pytest.mark.parametrize("road", list(ROADS))
def test_a_parent_deleted_while_its_box_is_open_ends_the_road_quietly(tmp_path, road):
    runs = 2
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda _: run_road(tmp_path, road), range(runs)))
    failed = [f"{faults_of(p)}\n{str(p.stderr or '')[-3000:]}" for p in procs if faults_of(p)]
    assert not failed, "\n".join(failed)
