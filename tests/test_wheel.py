"""The package installs the way a host installs an extension: a wheel built
from the checkout holds every module and data file, and imports from a fresh
virtual environment."""

import os
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

# Building the wheel compiles every module when the compiler cache is cold.
pytestmark = pytest.mark.timeout(1800)

ROOT = Path(__file__).resolve().parent.parent
PKG = "tarvex_ext_durivud_stratify"
DATA = [f"{PKG}/extension.json", f"{PKG}/settings.ini", f"{PKG}/model/chunks/layersegmodel.meta.json"]


def modules_in_tree():
    """Dotted names of the modules the build declares (TVX_MODULES in CMakeLists.txt)."""
    text = (ROOT / "CMakeLists.txt").read_text()
    block = text.split("set(TVX_MODULES", 1)[1].split(")", 1)[0]
    return sorted(f"{PKG}.{name}" for name in block.split())


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    # A build folder of its own that survives the run keeps rebuilds incremental.
    cmd = [sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-build-isolation", "--no-deps",
           "-w", str(out), "-C", f"build-dir={ROOT / 'build-wheel'}"]
    env = dict(os.environ)
    # The compiler of the in-place build lets ccache reuse its objects.
    cache = ROOT / "build" / "CMakeCache.txt"
    if cache.is_file():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_CXX_COMPILER:"):
                env["CXX"] = line.split("=", 1)[1]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, cwd=out, env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_holds_every_module_and_data_file(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    modules = modules_in_tree()
    assert len(modules) >= 18
    for mod in modules:
        prefix = mod.replace(".", "/") + "."
        assert any(n.startswith(prefix) and n.endswith(".so") for n in names), mod
    for path in DATA:
        assert path in names
    assert not [n for n in names if "__pycache__" in n or n.startswith(("tests/", "host/", "src/"))]


def test_wheel_installs_and_imports_in_a_fresh_environment(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    py = venv / "bin" / "python"
    proc = subprocess.run([sys.executable, "-m", "pip", "--python", str(py), "install", "--no-deps", "--no-index",
                           str(wheel)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    site = subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    # The dependencies come from this environment's site-packages (as a plain
    # path, so its development .pth is not read) and the host from the stand-in.
    deps = sysconfig.get_paths()["purelib"]
    Path(site, "tvx_host.pth").write_text(f"{deps}\n{ROOT / 'host'}\n")
    code = textwrap.dedent(f"""
        import importlib, os
        from PySide6.QtWidgets import QApplication
        app = QApplication([])
        import {PKG} as pkg
        here = os.path.dirname(pkg.__file__)
        assert here.startswith({str(venv)!r}), here
        for name in {modules_in_tree()!r}:
            mod = importlib.import_module(name)
            assert mod.__file__.startswith(here), (name, mod.__file__)
        for f in ("extension.json", "settings.ini"):
            assert os.path.isfile(os.path.join(here, f)), f
        from {PKG}.PluginEntry import DurivudStratifyExtension
        print("OK", DurivudStratifyExtension.__name__)
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    proc = subprocess.run([str(py), "-c", code], capture_output=True, text=True, timeout=300, cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "OK DurivudStratifyExtension"
