"""A host that ends the process with sys.exit() in a slot of its own while
one of the extension's message boxes is open: the process exits cleanly.
The boxes of the AI run, and one of another module over its own modal
dialog (the Scan Resolution dialog's help)."""
import json
import random
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tvx_testing import moment_seed, run_python

# The host window loads a small scan and presses "Run AI Segmentation" (or,
# in the Scan Resolution dialog that the load opens, "Help"); once the
# message box is open, a timer of the host calls sys.exit(0) from its slot.
# The box's look is printed first, so the test knows it was open.
EXIT_WITH_A_BOX_OPEN = r"""
import json, os, sys
import numpy as np
import launcher
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QMessageBox
from tarvex.utils.fileIO import FileIO

folder, box, delay = sys.argv[1], sys.argv[2], int(sys.argv[3])
app = QApplication.instance() or QApplication([])
window, _ext = launcher.build_main_window(launcher.parse_args([]))
from tvx_testing import editor_module, use_stand_in_model
ed = editor_module()
widget = window.workspace_widget
if box != "resolution help":
    widget.updateResolutionDlg = lambda: None

if box == "failure":
    # the model loads, then its run fails on the worker
    def broken_run(crop):
        raise RuntimeError("the model broke")

    use_stand_in_model(ed, folder, broken_run)

path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.linspace(0, 1, 3 * 40 * 8, dtype=np.float32).reshape(3, 40, 8))
window.show()
launcher.open_in_workspace(widget, path)


def press():
    if box == "resolution help":
        return  # pressed in the dialog, below
    if widget.oct_data is None or not launcher.loading_done(widget):
        QTimer.singleShot(10, press)
        return
    curves = widget.gCurve_data["curves"]
    if box == "cover":
        curves["ILM"][1, 2] = 5.0  # a traced boundary that the run would cover
    elif box == "no ILM":
        del curves["ILM"]
    widget.Stratify.controlPanel.pushButton_ai_seg.click()


def end():
    sys.exit(0)


asked_for_help = []


def end_once_open():
    shown = QApplication.activeModalWidget()
    if box == "resolution help" and type(shown).__name__ == "CalculateResolution" and not asked_for_help:
        asked_for_help.append(shown)
        QTimer.singleShot(0, shown.ui.pushButton_help.click)  # its box runs in that slot
    if not isinstance(shown, QMessageBox) or not shown.isVisible():
        QTimer.singleShot(10, end_once_open)
        return
    default = shown.defaultButton()
    print(json.dumps({"title": shown.windowTitle(), "text": shown.text(), "icon": shown.icon().name,
                      "buttons": shown.standardButtons().value,
                      "default": None if default is None else shown.standardButton(default).name,
                      "modality": shown.windowModality().name, "parent": type(shown.parent()).__name__}),
          flush=True)
    QTimer.singleShot(delay, end)


QTimer.singleShot(0, press)
QTimer.singleShot(0, end_once_open)
app.exec()
print("the event loop returned", flush=True)
"""

YES_NO = 0x4000 | 0x10000
OK = 0x400
# what each box shows: title, text (or its start), icon, buttons, default, and its parent's class
BOXES = {
    "cover": ("AI Segmentation", "Do you want to cover the current curve data?", "Question", YES_NO, "No", "Stratify"),
    "no ILM": ("AI Segmentation", "The current curve set has no ILM boundary; AI segmentation needs both RPEBM and ILM.",
               "Warning", OK, "Ok", "Stratify"),
    "failure": ("AI Segmentation", "AI segmentation failed:\n", "Warning", OK, "Ok", "Stratify"),
    "resolution help": ("Help", "The axial resolution is defined by the technical design of the OCT device.",
                        "Information", OK, "Ok", "CalculateResolution"),
}


# the failed run's own report in the log, which is expected
WORKER_FAILED = re.compile(r"AI segmentation worker failed\nTraceback .*?\nRuntimeError: the model broke\n", re.S)


def faults_of(proc):
    """What is wrong with how the child ended; empty when nothing."""
    if isinstance(proc, subprocess.TimeoutExpired):
        return "never ended"
    faults = [] if proc.returncode == 0 else [f"exit code {proc.returncode}"]
    stderr = WORKER_FAILED.sub("", proc.stderr, count=1)
    faults += [sign for sign in ("Fatal Python error", "double free", "Aborted", "Traceback", "ERROR")
               if sign in stderr]
    if not any(line.startswith("{") for line in proc.stdout.splitlines()):
        faults.append("no message box was seen open")
    if "the event loop returned" in proc.stdout:
        faults.append("sys.exit() did not end the process inside the slot")
    return ", ".join(faults)


def run_with_box(tmp_path, box, delay):
    folder = Path(tempfile.mkdtemp(prefix=box.replace(" ", "-") + "-", dir=tmp_path))
    try:
        return run_python(EXIT_WITH_A_BOX_OPEN, args=[folder, box, delay], timeout=60,
                          env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(folder / "home")})
    except subprocess.TimeoutExpired as e:  # run_python's subprocess.run has killed the child
        return e


@pytest.mark.timeout(400)  # four fresh processes with the whole window, on a busy machine
@pytest.mark.parametrize("box", list(BOXES))
def test_sys_exit_in_a_slot_with_a_message_box_open_exits_cleanly(tmp_path, box):
    seed = moment_seed()
    rng, runs = random.Random(seed), 4
    delays = [rng.randint(0, 300) for _ in range(runs)]  # ms from the box's opening to sys.exit()
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda d: run_with_box(tmp_path, box, d), delays))
    failed = [f"after {d} ms: {faults_of(p)}\n{str(p.stderr or '')[-2000:]}" for d, p in zip(delays, procs)
              if faults_of(p)]
    assert not failed, f"seed {seed} (TVX_MOMENT_SEED={seed} replays it)\n" + "\n".join(failed)
    title, text, icon, buttons, default, parent = BOXES[box]
    for proc in procs:
        shown = json.loads(next(line for line in proc.stdout.splitlines() if line.startswith("{")))
        assert (shown["title"], shown["icon"], shown["buttons"], shown["default"]) == (title, icon, buttons, default)
        assert (shown["modality"], shown["parent"]) == ("ApplicationModal", parent)
        if box == "failure":
            assert shown["text"].startswith(text) and "the model broke" in shown["text"]
        elif box == "resolution help":
            assert shown["text"].startswith(text)
        else:
            assert shown["text"] == text
