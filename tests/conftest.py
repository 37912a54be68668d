import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# Tests that run ONNX Runtime without the extension stay off the network too;
# the tests of the extension's own setting remove this from their processes.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")

ROOT = Path(__file__).resolve().parent.parent
for p in (ROOT, ROOT / "host", ROOT / "build" / "testmods"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

import pytest  # noqa: E402

from tvx_testing import FakeEditor  # noqa: E402

PACKAGE = "tarvex_ext_durivud_stratify"


@pytest.fixture(autouse=True)
def child_deadline(request):
    """Lets the child processes of a test end within the test's own time-out."""
    import time

    import tvx_testing

    # As pytest-timeout ranks them: the marker, the command line, the ini file.
    marker = request.node.get_closest_marker("timeout")
    option = request.config.getoption("timeout", None)
    if marker and marker.args:
        limit = float(marker.args[0])
    elif option is not None:
        limit = float(option)
    else:
        limit = float(request.config.getini("timeout") or 0)
    tvx_testing.TEST_DEADLINE = time.monotonic() + limit if limit > 0 else None
    yield
    tvx_testing.TEST_DEADLINE = None


@pytest.fixture(autouse=True)
def tarvex_home(tmp_path, monkeypatch):
    """Keeps the host's per-user files, and anything else kept under the
    home folder, out of the real home folder; gives the host's per-user
    folder (not made yet)."""
    home = tmp_path / "tarvex_home"
    monkeypatch.setenv("TARVEX_HOME", str(home))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for name in ("TARVEX_EXT_MODEL_CACHE_DIR", "TARVEX_EXT_MODEL_URL"):
        monkeypatch.delenv(name, raising=False)
    return home


@pytest.fixture
def app_context(tmp_path):
    from tarvex.core.app_context import AppContext

    return AppContext(root_path=str(tmp_path))


@pytest.fixture
def extension(app_context, monkeypatch):
    """An extension instance made the way the host makes it."""
    import tarvex_extension_sdk as sdk

    monkeypatch.setattr(sdk, "_registry", {PACKAGE: "tarvexteam.retinalstratify"})
    monkeypatch.setattr(sdk, "_app_context", app_context)
    from tarvex_ext_durivud_stratify.PluginEntry import DurivudStratifyExtension

    return DurivudStratifyExtension()


@pytest.fixture
def fake_editor(monkeypatch):
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    FakeEditor.instances = []
    monkeypatch.setattr(ws, "Stratify", FakeEditor)
    return FakeEditor.instances


@pytest.fixture
def make_window(qtbot, app_context, fake_editor, tmp_path, monkeypatch):
    """Builds workspace windows with a fake editor and a private settings.ini
    place; returns a factory."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    def make(settings=None, parentWindow="host", app_context=app_context, wait_editor=True, **kw):
        folder = tmp_path / "pkg"
        folder.mkdir(exist_ok=True)
        ini = folder / "settings.ini"
        if settings is None:
            ini.unlink(missing_ok=True)
        else:
            ini.write_text(settings)
        monkeypatch.setattr(ws, "__file__", str(folder / "DurivudStratify.so"))
        parent = object() if parentWindow == "host" else parentWindow
        window = ws.DurivudStratify(parentWindow=parent, app_context=app_context, **kw)
        qtbot.addWidget(window)
        if wait_editor:
            qtbot.waitUntil(lambda: window.Stratify is not None)
        return window

    return make


@pytest.fixture
def load_window(qtbot, app_context, monkeypatch):
    """A real workspace window that asks for no scan resolution; a load still
    running at the end is stopped before the window closes."""
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from tvx_testing import open_workspace, stop_load

    monkeypatch.setattr(ws.DurivudStratify, "updateResolutionDlg", lambda self: None)
    w = open_workspace(qtbot, app_context)
    yield w
    stop_load(w)
    w.close()
