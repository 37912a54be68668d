import logging
import os
import shutil
import subprocess
import sys

import pytest

from tarvex.utils import utilsVtk

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")


@pytest.fixture
def fresh_probe(monkeypatch):
    monkeypatch.setattr(utilsVtk, "_cached", None)
    monkeypatch.setattr(utilsVtk, "_last_reason", "")
    return utilsVtk


def test_offscreen_platform_has_no_opengl(qapp, fresh_probe):
    assert qapp.platformName() == "offscreen"
    assert fresh_probe.opengl_is_usable() is False
    assert fresh_probe.opengl_is_usable(refresh=True) is False
    with pytest.raises(TypeError):
        fresh_probe.opengl_is_usable(True)  # refresh is keyword-only
    msg = fresh_probe.opengl_unavailable_message("The 3-D view")
    assert msg.startswith("The 3-D view is unavailable") and "offscreen" in msg
    assert fresh_probe.opengl_unavailable_message("Surface").startswith("Surface ")


def test_answer_is_cached_until_refresh(fresh_probe, monkeypatch):
    calls = []
    monkeypatch.setattr(fresh_probe, "_probe", lambda: (calls.append(1) or (True, "vtkXOpenGLRenderWindow")))
    assert fresh_probe.opengl_is_usable() and fresh_probe.opengl_is_usable()
    assert len(calls) == 1
    assert fresh_probe.opengl_is_usable(refresh=True) and len(calls) == 2
    assert fresh_probe.opengl_unavailable_reason() == ""


def _probe_in_child(env_update, drop=()):
    env = dict(os.environ, **env_update)
    for key in drop:
        env.pop(key, None)
    code = f"import sys; sys.path.insert(0, {HOST_DIR!r}); from tarvex.utils.utilsVtk import opengl_is_usable; " \
           "print('USABLE', opengl_is_usable())"
    return env, [sys.executable, "-c", code]


def test_xcb_without_display_says_no(tmp_path):
    env, cmd = _probe_in_child({"QT_QPA_PLATFORM": "xcb"}, drop=("DISPLAY", "WAYLAND_DISPLAY"))
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    assert "USABLE False" in out.stdout, out.stderr


@pytest.mark.gl
@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="needs Xvfb")
def test_xcb_under_xvfb_with_mesa_says_yes():
    env, cmd = _probe_in_child({"QT_QPA_PLATFORM": "xcb"}, drop=("DISPLAY",))
    out = subprocess.run(["xvfb-run", "-a", *cmd], env=env, capture_output=True, text=True, timeout=120)
    assert "USABLE True" in out.stdout, (out.stdout, out.stderr)


def test_vtk_messages_go_to_python_logging(caplog):
    from vtkmodules.vtkCommonCore import vtkOutputWindow
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader

    assert utilsVtk.install_vtk_log_redirect() is True
    assert utilsVtk.install_vtk_log_redirect() is True  # a second call adds no second observer
    caplog.set_level(logging.DEBUG, logger="vtk")
    reader = vtkXMLImageDataReader()
    reader.SetFileName("/no/such/file.vti")
    reader.Update()
    vtkOutputWindow.GetInstance().DisplayWarningText("Warning: a test warning\n")
    vtkOutputWindow.GetInstance().DisplayText("plain text\n")
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "vtk"]
    errors = [m for lv, m in records if lv == logging.ERROR]
    assert errors and all("Error opening file" in m or "returned failure" in m for m in errors)
    assert sum("/no/such/file.vti" in m for m in errors) == 1  # each message logged once
    assert (logging.WARNING, "Warning: a test warning") in records
    assert (logging.INFO, "plain text") in records
