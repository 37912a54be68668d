import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

ROOT = Path(__file__).resolve().parent.parent
for p in (ROOT, ROOT / "host", ROOT / "build" / "testmods"):
    if str(p) not in sys.path:
        sys.path.insert(0, str(p))

import pytest  # noqa: E402

PACKAGE = "tarvex_ext_durivud_stratify"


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


def run_python(code: str, timeout: float = 120):
    """Runs `code` in a fresh interpreter of this venv, with the test paths."""
    import subprocess

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(ROOT / "host"), str(ROOT / "build" / "testmods")])
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)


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
