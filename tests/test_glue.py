"""The shared C++ glue, through a module that uses every piece of it."""
import ctypes
import inspect
import shutil
import subprocess
import traceback
from pathlib import Path

import pytest
from PySide6.QtCore import QEvent, QObject, Qt
from PySide6.QtWidgets import QWidget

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
