"""Helpers shared by the tests."""
import errno
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The redraw flags of UpdateUIItems, in constructor order.
FLAGS = ["bframeA_oct", "bframeA_curve", "bframeA_indicators", "bframeB_oct", "bframeA_octa",
         "bframeB_curve", "bframeB_indicators", "enfaceA_img", "enfaceA_indicators", "enfaceA_interp",
         "enfaceB_img", "enfaceB_indicators"]


# Every picture embedded in the glue, with its size, in lookup order: the
# names the editor's getIcon and the glue's embedded_icon both answer.
EMBEDDED_ICON_SIZES = {
    "windowIcon": 48, "hlayout": 48, "vlayout": 48, "fast": 48, "slow": 48, "normalSize": 48,
    "reset": 32, "OFF": 32, "ON": 32, "run": 48, "run-disabled": 48, "transpose-on": 48,
    "transpose-off": 48, "expand": 48, "collapse": 48,
}


def set_flags(items) -> set:
    """The redraw flags that are set on an UpdateUIItems."""
    return {f for f in FLAGS if getattr(items, f)}


EDITOR_MODULE = "tarvex_ext_durivud_stratify.Stratify.Stratify"


def editor_module():
    """The segmentation editor's module (importing its package loads it)."""
    import importlib

    return importlib.import_module(EDITOR_MODULE)


def open_workspace(qtbot, app_context, **kwargs):
    """A real workspace window with a stand-in host parent, returned once its
    editor is built; qtbot closes it at the end of the test."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    window = ws.DurivudStratify(parentWindow=object(), app_context=app_context, **kwargs)
    qtbot.addWidget(window)
    qtbot.waitUntil(lambda: window.Stratify is not None)
    return window


def set_fields(w, oct="", octa="", seg=""):
    """The three file fields of Load Data, set without their signals."""
    for field, text in ((w.ui.lineEdit_OCTFilename, oct), (w.ui.lineEdit_OCTAFilename, octa),
                        (w.ui.lineEdit_SegFilename, seg)):
        field.blockSignals(True)
        field.setText(str(text))
        field.blockSignals(False)


def wait_idle(qtbot, w):
    """Until the window's background load has reported its end."""
    qtbot.waitUntil(lambda: w._volume_load_worker is None, timeout=10000)


def volume_file(folder, name, volume):
    """Writes `volume` as the host's volume file `folder/name`; returns its path."""
    from tarvex.utils.fileIO import FileIO

    path = folder / name
    FileIO.write_volume_file(path, volume)
    return path


def status(w):
    """The window's status bar text."""
    return w.ui.statusbar.currentMessage()


def stop_load(w):
    """Cancels a load still running in `w` and waits for its thread."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    worker = w._volume_load_worker
    if worker is not None and ws.qt_alive(worker):
        worker.request_cancel()
        worker.wait()


def load_data(qtbot, w, oct="", octa="", seg=""):
    """A real Load Data of those files, to its end; the status bar's message."""
    set_fields(w, oct, octa, seg)
    w.ui.pushButton_loadData.click()
    wait_idle(qtbot, w)
    return w.ui.statusbar.currentMessage()


def glue_probe_module():
    """The glue's test module, built with the package into build/testmods. A
    missing build is an error, never a skip: the tests of the glue must run."""
    import importlib

    module = importlib.import_module("glue_probe")
    # Without the build, the probe's source folder beside the tests imports
    # as an empty namespace package.
    if getattr(module, "__file__", None) is None:
        raise ImportError("glue_probe is not built: no glue_probe module in build/testmods")
    return module


def moment_seed() -> int:
    """The seed a test draws its random moments from: TVX_MOMENT_SEED when set,
    to replay a failing run, else a fresh one. The failure message prints it."""
    import random

    given = os.environ.get("TVX_MOMENT_SEED")
    return int(given) if given else random.randrange(2**32)


# When the running test's time-out ends (time.monotonic()), set for each test.
TEST_DEADLINE = None


def child_timeout(requested: float) -> float:
    """`requested`, shortened so that a child is killed a few seconds before
    its test's own time-out would end the test and leave the child behind."""
    import time

    if TEST_DEADLINE is None:
        return requested
    return max(1.0, min(requested, TEST_DEADLINE - time.monotonic() - 5))


def _python(code, args, env, prefix):
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(ROOT / "host"), str(ROOT / "build" / "testmods"),
                                         str(ROOT / "tests")])
    return [*prefix, sys.executable, "-c", code, *map(str, args)], env


def run_python(code: str, timeout: float = 120, args=(), env=None, prefix=()):
    """Runs `code` in a fresh interpreter of this venv, with the test paths
    (and `env` over the current environment); `args` are its sys.argv[1:];
    `prefix` is a command that runs the interpreter (see `ordinary_user`)."""
    import subprocess

    command, env = _python(code, args, env, prefix)
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=child_timeout(timeout))


def run_pythons_together(runs, timeout: float = 120):
    """Runs each (code, args, env) of `runs` as run_python does, all at once;
    their CompletedProcess, in order. All are killed at the time-out."""
    import subprocess
    import time

    children = []
    try:
        until = time.monotonic() + child_timeout(timeout)
        for code, args, env in runs:
            command, env = _python(code, args, env, ())
            children.append(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                             env=env))
        done = []
        for child in children:
            out, err = child.communicate(timeout=max(0.1, until - time.monotonic()))
            done.append(subprocess.CompletedProcess(child.args, child.returncode, out, err))
        return done
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


# The capabilities that let a process write files whatever their modes say.
OVERRIDE_CAPABILITIES = {"CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3}


def override_capabilities(status_text=None) -> set:
    """Which of those this process holds (or the process whose
    /proc/<pid>/status text is given)."""
    if status_text is None:
        try:
            with open("/proc/self/status") as fh:
                status_text = fh.read()
        except OSError:
            return set(OVERRIDE_CAPABILITIES) if os.geteuid() == 0 else set()
    line = next(ln for ln in status_text.splitlines() if ln.startswith("CapEff:"))
    mask = int(line.split()[1], 16)
    return {name for name, bit in OVERRIDE_CAPABILITIES.items() if mask >> bit & 1}


def ordinary_user():
    """A command prefix for `run_python` that runs it like an ordinary user:
    the same user id (so the venv and pytest's folders stay reachable) but
    none of the capabilities, so file modes hold for it as for anyone. Skips
    the test where no such process can be had."""
    import shutil
    import subprocess

    import pytest

    if not override_capabilities():
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("this process may write read-only files and setpriv, which would drop that right, is missing")
    prefix = (setpriv, "--inh-caps=-all", "--bounding-set=-all", "--")
    probe = subprocess.run([*prefix, "cat", "/proc/self/status"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"setpriv cannot drop the capabilities here: {probe.stderr.strip()}")
    if override_capabilities(probe.stdout):
        pytest.skip("setpriv ran, but its process may still write read-only files")
    return prefix


def run_launcher(tmp_path, *args, timeout: float = 100, platform: str = "offscreen"):
    """Runs the host stand-in's launcher (offscreen unless told) with a private
    home folder; it quits 300 ms after start (after waiting for a load it
    started)."""
    import subprocess

    env = dict(os.environ, QT_QPA_PLATFORM=platform, TARVEX_HOME=str(tmp_path / "home"),
               PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "host")]))
    return subprocess.run([sys.executable, str(ROOT / "host" / "launcher.py"), *args, "--quit-after", "300"],
                          capture_output=True, text=True, env=env, timeout=child_timeout(timeout))


def blocked_imports_prelude(*names: str) -> str:
    """Code that makes importing any of `names` (or their submodules) fail."""
    return (
        "import sys, importlib.abc\n"
        f"_BLOCKED = {names!r}\n"
        "class _Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if any(name == b or name.startswith(b + '.') for b in _BLOCKED):\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, _Block())\n"
    )


def run_guarded(prelude: str, code: str):
    """Runs `prelude` (which makes imports fail, see blocked_imports_prelude)
    and then `code` in a fresh interpreter, logging at every level as
    "logger|message". Returns its output lines and the package's log lines as
    (logger, message); the run must succeed."""
    logging_setup = "import logging; logging.basicConfig(level=logging.DEBUG, format='%(name)s|%(message)s')\n"
    result = run_python(prelude + logging_setup + code)
    assert result.returncode == 0, result.stderr
    logs = [tuple(line.split("|", 1)) for line in result.stderr.splitlines()
            if line.startswith("tarvex_ext_durivud_stratify.")]
    return result.stdout.splitlines(), logs


def failed_import(module: str, *blocked: str, before: str = "") -> str:
    """Imports `module` in a fresh interpreter in which importing any of
    `blocked` fails; the import must fail too. Returns its error output."""
    result = run_python(before + blocked_imports_prelude(*blocked) + f"import {module}\n")
    assert result.returncode != 0, result.stdout
    return result.stderr


def reinit_error(module) -> str:
    """Runs the top level of an already imported extension module again, on a
    new module object, and returns the error text."""
    import ctypes
    import types

    short = module.__name__.rsplit(".", 1)[-1]
    lib = ctypes.PyDLL(module.__file__)
    init = getattr(lib, f"PyInit_{short}")
    init.restype = ctypes.py_object
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.py_object]
    exec_def.restype = ctypes.c_int
    try:
        exec_def(types.ModuleType(module.__name__), init())
    except RuntimeError as e:
        return str(e)
    return ""


class FakeEditor:
    """Stands in for the segmentation editor: records what the window asks of it."""

    instances: list = []

    def __new__(cls, *args, **kwargs):
        from PySide6.QtWidgets import QWidget

        class _Editor(QWidget):
            def __init__(self, parentWindow=None, app_context=None, theme="dark"):
                super().__init__()
                self.parentWindow = parentWindow
                self.kwargs = {"app_context": app_context, "theme": theme}
                self.LayerSegCtrlPanelWidget = QWidget()
                self.calls = []
                self.fail = set()
                self._last_browse_frame_idx = -1
                self.plotted = []

            def _record(self, name, *args, **kwargs):
                self.calls.append((name, args, kwargs))
                if name in self.fail:
                    raise RuntimeError(f"{name} failed")

            def reset_state(self):
                self._record("reset_state")

            def closeEvent(self, event):
                self._record("closeEvent", event)
                if event is not None:
                    QWidget.closeEvent(self, event)

            def _refreshGUI(self, updateItems=None, browse_mode=False):
                self._record("_refreshGUI", updateItems, browse_mode=browse_mode)

            def request_bframe_refresh(self, updateItems=None, browse_mode=False):
                self._record("request_bframe_refresh", updateItems, browse_mode=browse_mode)

            def _refreshBrowseFrame(self):
                self._record("_refreshBrowseFrame")

            def _set_slab_by_key(self, key):
                self._record("_set_slab_by_key", key)

            def onTabChanged(self, autoRange=False, roi_update=False):
                self._record("onTabChanged", autoRange=autoRange, roi_update=roi_update)

            def _getOctVolumeData(self):
                return self.parentWindow.oct_data, self.parentWindow.octa_data

            def _ensureVolumeDataOnPlots(self, volume):
                # the volume the B-frame plots show, newest last
                self.plotted.append(volume)

        editor = _Editor(*args, **kwargs)
        FakeEditor.instances.append(editor)
        return editor


# The role QMessageBox gives each standard button.
_STANDARD_ROLES = {
    "AcceptRole": ("Ok", "Save", "SaveAll", "Open", "Retry", "Ignore"),
    "RejectRole": ("Cancel", "Close", "Abort"),
    "YesRole": ("Yes", "YesToAll"),
    "NoRole": ("No", "NoToAll"),
    "DestructiveRole": ("Discard",),
    "HelpRole": ("Help",),
    "ApplyRole": ("Apply",),
    "ResetRole": ("Reset", "RestoreDefaults"),
}


class FakeBox:
    """Stands in for one QMessageBox object, made the way the extension makes
    its boxes: it keeps the icon, title, text, buttons and default set on it,
    and its exec() clicks the button `owner.choose(box)` names: a
    StandardButton, a button's text, "default" (Enter) or None (the box is
    closed without a click). Nothing is shown."""

    def __init__(self, owner, parent=None):
        self.owner, self.parent = owner, parent
        self.icon = self.title = self.text = None
        self.buttons, self.default, self.clicked, self.deleted = [], None, None, False

    def setIcon(self, icon):
        self.icon = icon

    def setWindowTitle(self, title):
        self.title = title

    def setText(self, text):
        self.text = text

    def addButton(self, button, role=None):
        from types import SimpleNamespace

        from PySide6.QtWidgets import QMessageBox

        if role is None:  # a standard button
            [role] = [r for r, names in _STANDARD_ROLES.items() if button.name in names]
            added = SimpleNamespace(text=button.name, role=QMessageBox.ButtonRole[role], standard=button)
        else:
            added = SimpleNamespace(text=button, role=role, standard=QMessageBox.StandardButton.NoButton)
        self.buttons.append(added)
        return added

    def buttonRole(self, button):
        return button.role

    def setDefaultButton(self, button):
        self.default = button

    def standardButton(self, button):
        return button.standard

    def clickedButton(self):
        return self.clicked

    def deleteLater(self):
        self.deleted = True

    @property
    def kind(self):
        """"question", "warning", "critical" or "information", by the icon."""
        return self.icon.name.lower()

    @property
    def standard(self):
        """Whether the box has standard buttons only, as the message boxes of
        QMessageBox's static functions have."""
        from PySide6.QtWidgets import QMessageBox

        return all(b.standard != QMessageBox.StandardButton.NoButton for b in self.buttons)

    @property
    def default_button(self):
        from PySide6.QtWidgets import QMessageBox

        return QMessageBox.StandardButton.NoButton if self.default is None else self.default.standard

    def as_call(self):
        """The box as the static function call that shows the same box:
        (kind, parent, title, text), then (buttons, default) where they are
        not that call's own (Yes | No and no default for a question, Ok as
        the default for the others)."""
        from functools import reduce
        from operator import or_

        from PySide6.QtWidgets import QMessageBox

        sb = QMessageBox.StandardButton
        buttons = reduce(or_, [b.standard for b in self.buttons], sb.NoButton)
        own = (sb.Yes | sb.No, sb.NoButton) if self.kind == "question" else (sb.Ok, sb.Ok)
        rest = () if (buttons, self.default_button) == own else (buttons, self.default_button)
        return (self.kind, self.parent, self.title, self.text) + rest

    def exec(self):
        answer = self.owner.choose(self)
        if answer == "default":
            self.clicked = self.default
        elif answer is None:
            self.clicked = None
        else:
            [self.clicked] = [b for b in self.buttons if answer in (b.text, b.standard)]
        return 0 if self.clicked is None else self.clicked.standard.value


class MessageBoxes:
    """Stands in for QMessageBox on a module (put the instance there): each
    box the module opens is recorded in `opened` and, as its static function
    call (see FakeBox.as_call), in `shown`. Questions are answered with
    `answer`, other boxes with Ok."""

    def __init__(self, answer=None):
        from PySide6.QtWidgets import QMessageBox

        self.Icon, self.ButtonRole = QMessageBox.Icon, QMessageBox.ButtonRole
        self.StandardButton = QMessageBox.StandardButton
        self.shown, self.opened = [], []
        self.answer = QMessageBox.StandardButton.No if answer is None else answer

    def __call__(self, parent=None):
        return FakeBox(self, parent)

    def choose(self, box):
        self.opened.append(box)
        self.shown.append(box.as_call())
        return self.answer if box.kind == "question" else self.StandardButton.Ok


# A loader script whose second line, 90,003 characters long, has its syntax
# error (an unmatched ")") near the end, with more text after it.
LONG_LINE_SCRIPT = 'import os\nx = "' + "a" * 89000 + '" ) + "' + "b" * 990 + '"\n'


def caret_target(message: str) -> str:
    """The character of the shown source line that the caret line of a
    syntax-error message points at (both lines start with two blanks)."""
    *_, shown, caret = message.split("\n")
    assert caret.strip() == "^" and shown.startswith("  ") and caret.startswith("  ")
    return shown[caret.index("^")]


def use_stand_in_model(ed, folder, run):
    """Gives the editor module `ed` a model that loads and checks at once and
    whose run on the worker is `run(crop)`; its file is named in `folder`."""

    class StandInModel:
        @staticmethod
        def loadDLModel(path, key=None):
            return b""

        @staticmethod
        def validate_oct_volume(volume, context=None):
            return True

        @staticmethod
        def runModel(session, crop, input_shape=None):
            return run(crop)

    ed.utils = StandInModel()
    ed.create_onnx_session = lambda model, **kw: "session"
    ed.get_model_file_path = lambda: os.path.join(folder, "model.enc")


# A failure of the disk, as an OSError naming `names`, and its text.
IO_ERROR = f"[Errno {errno.EIO}] {os.strerror(errno.EIO)}"


def io_error(*names):
    return OSError(errno.EIO, os.strerror(errno.EIO), *names)


def is_temporary(path):
    """Whether `path` is a save's hidden temporary."""
    name = os.path.basename(os.fspath(path))
    return name.startswith(".") and ".part" in name


def is_backup(path):
    """Whether `path` is the hidden copy of a script written in place."""
    name = os.path.basename(os.fspath(path))
    return name.startswith(".") and name.endswith(".bak")
