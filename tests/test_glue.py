"""The shared C++ glue, through a module that uses every piece of it."""
import ctypes
import inspect
import shutil
import subprocess
import traceback
from pathlib import Path

import pytest
from PySide6.QtCore import QEvent, QObject, Qt, QTimer
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QApplication, QDialog, QMessageBox, QWidget

from tvx_testing import ROOT, glue_probe_module, reinit_error, run_python

glue_probe = glue_probe_module()


def test_signal_with_arguments_reaches_cpp_slot(qtbot):
    probe = glue_probe.Probe()
    probe.sig.emit(7, "seven")
    probe.sig.emit(8, "eight")
    assert probe.received == [(7, "seven"), (8, "eight")]
    assert isinstance(probe, QObject) and probe.tag == "x"


def test_class_and_method_metadata():
    assert glue_probe.Probe.__module__ == "glue_probe"
    assert glue_probe.Probe.__qualname__ == "Probe"
    assert glue_probe.Probe.__doc__ == "Probe of signals and slots."
    assert glue_probe.Probe.on_sig.__qualname__ == "Probe.on_sig"
    assert str(inspect.signature(glue_probe.Probe.__init__)) == "(self, tag='x')"
    assert glue_probe.Probe.twice(21) == 42
    assert glue_probe.Probe.name_of() == "Probe"
    sig = inspect.signature(glue_probe.typed)
    assert sig.parameters["key"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["count"].default == 0


def test_qt_virtuals_overridden_in_cpp(qtbot):
    w = glue_probe.ProbeWidget()
    qtbot.addWidget(w)
    w.show()
    target = QWidget()
    qtbot.addWidget(target)
    target.installEventFilter(w)
    target.setWindowTitle("filtered")
    assert QEvent.Type.WindowTitleChange in w.filtered
    qtbot.keyRelease(w, Qt.Key.Key_Control)
    assert w.released == [Qt.Key.Key_Control.value]
    w.close()
    assert w.closed


@pytest.mark.parametrize("fail", [False, True])
def test_thread_run_in_cpp_emits_to_gui_thread(qtbot, fail):
    worker = glue_probe.ProbeThread(count=4, fail=fail)
    seen, errors = [], []
    worker.progress.connect(seen.append)
    worker.failed.connect(errors.append)
    signal = worker.failed if fail else worker.done
    with qtbot.waitSignal(signal, timeout=5000) as blocker:
        worker.start()
    worker.wait(5000)
    assert seen == [0, 1, 2, 3]
    if fail:
        assert blocker.args == ["worker failed on purpose"]
    else:
        assert blocker.args == [str(4 * sum(range(1000)))]
        assert errors == []


def test_exception_carries_cpp_traceback_entry():
    probe = glue_probe.Probe()
    with pytest.raises(ValueError) as info:
        probe.fail()
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name == "glue_probe.Probe.fail"
    assert last.filename.endswith("tests/glue_probe/probe.cpp")
    source = Path(last.filename).read_text().splitlines()[last.lineno - 1]
    assert 'TVX_TRY("Probe.fail")' in source


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "Argument 'name' has incorrect type (expected str, got int)"),
        (("a", ("x",)), {}, "Argument 'items' has incorrect type (expected list, got tuple)"),
        (("a", None, "3"), {}, "Argument 'count' has incorrect type (expected int, got str)"),
        (("a",), {"key": []}, "Argument 'key' has incorrect type (expected dict, got list)"),
    ],
)
def test_argument_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        glue_probe.typed(*args, **kwargs)
    assert str(info.value) == message


def test_argument_conversions():
    assert glue_probe.typed("a", None, 2.9, [1]) == ("a", None, 2, True, None)
    assert glue_probe.typed("a", ["x"], True, 0, key={}) == ("a", ["x"], 1, False, {})


def test_parameters_that_take_a_subclass():
    class Items(list):
        pass

    class Key(dict):
        pass

    class Name(str):
        pass

    items, key = Items(["x"]), Key(a=1)
    got = glue_probe.typed_subclass_ok("a", items, key=key)
    assert got[1] is items and got[4] is key
    with pytest.raises(TypeError, match="expected list, got tuple"):
        glue_probe.typed_subclass_ok("a", ("x",))
    with pytest.raises(TypeError, match="expected str, got Name"):
        glue_probe.typed_subclass_ok(Name("a"))  # only the parameters named take a subclass
    with pytest.raises(TypeError, match="expected list, got Items"):
        glue_probe.typed("a", items)


def test_second_initialisation_is_refused():
    import importlib.util

    lib = ctypes.PyDLL(glue_probe.__file__)
    lib.PyInit_glue_probe.restype = ctypes.py_object
    create = ctypes.pythonapi.PyModule_FromDefAndSpec2
    create.restype = ctypes.py_object
    create.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
    # Creating the module again hands back the one already made ...
    assert create(lib.PyInit_glue_probe(), importlib.util.find_spec("glue_probe"), 1013) is glue_probe
    # ... and running its top level on another module object is refused.
    assert reinit_error(glue_probe) == (
        "Module 'glue_probe' has already been imported. Re-initialisation is not supported.")


def test_second_interpreter_is_refused():
    code = (
        "import glue_probe, _interpreters\n"
        "interp = _interpreters.create('legacy')\n"
        "err = _interpreters.exec(interp, 'import glue_probe')\n"
        "print(err.type.__name__ if err else None)\n"
        "print(err.msg if err else None)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    kind, msg = result.stdout.strip().splitlines()
    assert kind == "ImportError"
    assert msg == ("Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process.")


def test_importing_twice_runs_top_level_once():
    result = run_python(
        "import sys, glue_probe\n"
        "first = glue_probe\n"
        "del sys.modules['glue_probe']\n"
        "import glue_probe\n"
        "print(glue_probe is first)\n"
    )
    assert result.stdout.strip() == "True", result.stderr


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_modules_need_only_libc():
    libs = sorted((ROOT / "tarvex_ext_durivud_stratify").rglob("*.so"))
    assert libs, "nothing built"
    for lib in libs:
        out = subprocess.run(["readelf", "-d", str(lib)], capture_output=True, text=True, check=True).stdout
        needed = {line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}
        assert needed <= {"libc.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}, (lib, needed)


QUIT_THEN_START = r"""
import time
from PySide6.QtCore import QThread, QTimer
from PySide6.QtWidgets import QApplication
from tvx_testing import glue_probe_module

probe = glue_probe_module()
app = QApplication([])
probe.watch_for_quit()


class Standing(QThread):
    stops = 0

    def run(self):
        while not self.isInterruptionRequested():
            time.sleep(0.005)

    def stop(self):
        Standing.stops += 1


seen = {}


def quit_then_start():
    # A slot that quits and goes on, as one pumping events does when the quit
    # comes in its pump; aboutToQuit has been emitted when quit() returns.
    seen["before"] = probe.quit_begun()
    app.quit()
    seen["after"] = probe.quit_begun()
    app.late = Standing()
    app.late.start()
    probe.stop_at_quit(app.late, "stop")
    seen["running"], seen["stops"] = app.late.isRunning(), Standing.stops


QTimer.singleShot(0, quit_then_start)
app.exec()
print(seen)
"""


def test_a_thread_registered_after_the_quit_is_stopped_and_waited_for_at_once():
    result = run_python(QUIT_THEN_START, env={"QT_QPA_PLATFORM": "offscreen"})
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == str({"before": False, "after": True, "running": False, "stops": 1})


# ---- message boxes


SB = QMessageBox.StandardButton


def answer_the_open_box(action, seen):
    """Once a message box is open: records how it looks and answers it with
    `action`, a StandardButton to click, "enter" or "escape". A box that the
    key leaves open is noted and closed, so no test waits for a user."""

    def look(box):
        default = box.defaultButton()
        return (box.windowTitle(), box.text(), box.icon(), sorted(box.standardButton(b).value for b in box.buttons()),
                None if default is None else box.standardButton(default), box.windowModality(), box.parent())

    def poll():
        box = QApplication.activeModalWidget()
        if not isinstance(box, QMessageBox) or not box.isVisible():
            QTimer.singleShot(5, poll)
            return
        seen.append(look(box))
        if action == "enter":
            QTest.keyClick(box, Qt.Key.Key_Return)
        elif action == "escape":
            QTest.keyClick(box, Qt.Key.Key_Escape)
        else:
            box.button(action).click()
        if box.isVisible():
            seen.append("stayed open")
            box.done(0)

    QTimer.singleShot(0, poll)


STATIC_BOXES = {"Question": QMessageBox.question, "Warning": QMessageBox.warning,
                "Critical": QMessageBox.critical, "Information": QMessageBox.information}


@pytest.mark.parametrize("icon, buttons, default", [
    ("Question", None, None), ("Question", SB.Yes | SB.No, SB.No), ("Question", SB.Yes | SB.No | SB.Cancel, SB.Yes),
    ("Warning", None, None), ("Critical", SB.Ok | SB.Cancel, SB.Cancel), ("Information", None, None)],
    ids=["question", "yes-no-default-no", "yes-no-cancel-default-yes", "warning", "ok-cancel-default-cancel",
         "information"])
def test_a_message_box_looks_and_answers_as_the_static_function(qtbot, icon, buttons, default):
    parent = QWidget()
    qtbot.addWidget(parent)
    parent.show()
    given = () if buttons is None else (buttons, default)
    shown = (SB.Yes | SB.No if icon == "Question" else SB.Ok) if buttons is None else buttons
    for action in [b for b in SB if b != SB.NoButton and b in shown] + ["enter", "escape"]:
        static_seen, seen = [], []
        answer_the_open_box(action, static_seen)
        static_answer = STATIC_BOXES[icon](parent, "Title", f"Text {action}", *given)
        answer_the_open_box(action, seen)
        answer = glue_probe.message_box(icon, parent, "Title", f"Text {action}", *given)
        assert (seen, answer) == (static_seen, static_answer), action
        assert seen[0][:2] == ("Title", f"Text {action}") and seen[0][6] is parent and "stayed open" not in seen
        if action not in ("enter", "escape"):
            assert answer == action
    # each box is deleted once answered, as the static function's box is
    qtbot.waitUntil(lambda: not parent.findChildren(QMessageBox))


def test_a_message_box_deleted_with_its_parent_while_open_answers_cancel(qtbot):
    import shiboken6

    parent = QWidget()
    parent.show()
    deleted = []

    def delete_the_parent():
        if not isinstance(QApplication.activeModalWidget(), QMessageBox):
            QTimer.singleShot(5, delete_the_parent)
            return
        shiboken6.delete(parent)
        deleted.append(True)

    QTimer.singleShot(0, delete_the_parent)
    assert glue_probe.message_box("Question", parent, "Title", "Text", SB.Yes | SB.No, SB.No) == SB.Cancel
    assert deleted == [True]


def test_a_message_box_comes_from_the_module_name(monkeypatch):
    """A QMessageBox replaced on the module is the one that runs."""
    made = []

    class Box(QMessageBox):
        def exec(self):
            made.append((self.icon(), self.windowTitle(), self.text()))
            self.button(SB.Ok).click()
            return SB.Ok.value

    monkeypatch.setattr(glue_probe, "QMessageBox", Box)
    assert glue_probe.message_box("Warning", None, "Title", "Text") == SB.Ok
    assert made == [(QMessageBox.Icon.Warning, "Title", "Text")]


CHOICES = [("OCT", "AcceptRole"), ("OCTA", "AcceptRole"), ("Cancel", "RejectRole")]


@pytest.mark.parametrize("action, answer", [("OCT", 0), ("enter", 1), ("escape", 2), ("delete the parent", -1)])
def test_a_box_with_buttons_of_its_own_answers_the_index_clicked(qtbot, action, answer):
    """Its buttons in the order given, the default named; a box deleted
    with its parent while open answers none."""
    import shiboken6

    parent = QWidget()
    if action != "delete the parent":
        qtbot.addWidget(parent)
    parent.show()
    seen = []

    def poll():
        box = QApplication.activeModalWidget()
        if not isinstance(box, QMessageBox) or not box.isVisible():
            QTimer.singleShot(5, poll)
            return
        default = box.defaultButton()
        seen.append((box.windowTitle(), box.text(), box.icon(), [b.text() for b in box.buttons()],
                     default and default.text(), box.parent() is parent))
        if action == "enter":
            QTest.keyClick(box, Qt.Key.Key_Return)
        elif action == "escape":
            QTest.keyClick(box, Qt.Key.Key_Escape)
        elif action == "delete the parent":
            shiboken6.delete(parent)
        else:
            [button] = [b for b in box.buttons() if b.text() == action]
            button.click()

    # A box left open (none of the above answered it) fails the test here
    # rather than blocking it until the run's time-out.
    left_open = []

    def close_a_box_left_open():
        box = QApplication.activeModalWidget()
        left_open.append(box and box.windowTitle())
        if isinstance(box, QDialog):
            box.reject()

    deadline = QTimer()
    deadline.setSingleShot(True)
    deadline.timeout.connect(close_a_box_left_open)
    deadline.start(5000)
    QTimer.singleShot(0, poll)
    try:
        chosen = glue_probe.choice_box("Question", parent, "Title", "Text", CHOICES, 1)
    finally:
        deadline.stop()
    assert left_open == [], "the box was left open"
    assert chosen == answer
    assert seen == [("Title", "Text", QMessageBox.Icon.Question, ["OCT", "OCTA", "Cancel"], "OCTA", True)]
    if action != "delete the parent":  # each box is deleted once answered
        qtbot.waitUntil(lambda: not parent.findChildren(QMessageBox))
