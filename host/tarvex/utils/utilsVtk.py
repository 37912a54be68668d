"""VTK helpers: an OpenGL probe for embedded 3-D views and a log redirect."""
from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading

logger = logging.getLogger(__name__)
vtk_logger = logging.getLogger("vtk")

# Qt platforms that never give a native window an OpenGL context
_NO_GL_PLATFORMS = {"offscreen", "minimal", "vnc", "linuxfb"}
# render windows that draw without a native window; a Qt-embedded view cannot use them
_HEADLESS_WINDOWS = {"vtkEGLRenderWindow", "vtkOSOpenGLRenderWindow"}
_PROBE_TIMEOUT_S = 30.0

# Runs in a child process: a broken driver may abort the process instead of raising.
_PROBE_CODE = r"""
import sys
from vtkmodules.vtkCommonCore import vtkObject
vtkObject.GlobalWarningDisplayOff()
import vtkmodules.vtkRenderingOpenGL2  # noqa: F401  (registers the OpenGL render window)
from vtkmodules.vtkRenderingCore import vtkRenderWindow
win = vtkRenderWindow()
win.SetShowWindow(False)
win.SetSize(8, 8)
ok = bool(win.SupportsOpenGL())
if ok:
    win.Render()
print("PROBE", win.GetClassName(), int(ok))
win.Finalize()
"""

_lock = threading.Lock()
_cached: bool | None = None
_last_reason = ""
_redirect_observers: list = []


def _platform_name() -> str:
    try:
        from PySide6.QtGui import QGuiApplication
        app = QGuiApplication.instance()
        if app is not None:
            return str(app.platformName()).lower()
    except ImportError:
        pass
    name = os.environ.get("QT_QPA_PLATFORM", "").split(":", 1)[0].strip().lower()
    if name:
        return name
    if sys.platform.startswith("linux"):
        if os.environ.get("WAYLAND_DISPLAY"):
            return "wayland"
        return "xcb"
    return "native"


def _probe() -> tuple[bool, str]:
    platform = _platform_name()
    if platform in _NO_GL_PLATFORMS:
        return False, f"the Qt platform '{platform}' has no OpenGL windows"
    if platform == "xcb" and not os.environ.get("DISPLAY"):
        return False, "no X display (DISPLAY is not set)"
    try:
        import vtkmodules  # noqa: F401
    except ImportError as exc:
        return False, f"VTK is not installed ({exc})"
    try:
        proc = subprocess.run([sys.executable, "-c", _PROBE_CODE], capture_output=True, text=True,
                              timeout=_PROBE_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return False, f"OpenGL probe did not finish ({exc})"
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "PROBE":
            cls, ok = parts[1], parts[2] == "1"
            if not ok:
                return False, f"{cls} reports no usable OpenGL"
            if cls in _HEADLESS_WINDOWS:
                return False, f"only headless rendering ({cls}) is available"
            return True, cls
    tail = (proc.stderr or "").strip().splitlines()[-1:] or [f"exit status {proc.returncode}"]
    return False, f"OpenGL probe failed: {tail[0]}"


def opengl_is_usable(*, refresh: bool = False) -> bool:
    """True when an on-screen VTK render window can get an OpenGL context here.

    The answer is probed once per process (in a child process) and cached;
    `refresh=True` probes again.
    """
    global _cached, _last_reason
    with _lock:
        if _cached is None or refresh:
            _cached, _last_reason = _probe()
            if _cached:
                logger.debug("OpenGL usable: %s", _last_reason)
            else:
                logger.info("OpenGL not usable: %s", _last_reason)
        return _cached


def opengl_unavailable_reason() -> str:
    """Why the last probe said no (empty before any probe or after a yes)."""
    return "" if _cached else _last_reason


def opengl_unavailable_message(purpose: str = "The 3-D view") -> str:
    """Notice text shown in place of a view that needs OpenGL."""
    text = f"{purpose} is unavailable: no usable OpenGL was found on this machine."
    reason = opengl_unavailable_reason()
    if reason:
        text += f" ({reason})"
    return text + " Update the graphics driver or run on a display with OpenGL support."


def _level_of(text: str) -> int:
    head = text.lstrip()[:24].lower()
    if head.startswith("error"):
        return logging.ERROR
    if head.startswith(("warning", "generic warning")):
        return logging.WARNING
    if head.startswith("debug"):
        return logging.DEBUG
    return logging.INFO


def install_vtk_log_redirect() -> bool:
    """Send VTK's output-window messages to the "vtk" Python logger instead of the console.

    Returns True when the redirect is in place (also when it already was),
    False when VTK cannot be imported.
    """
    with _lock:
        if _redirect_observers:
            return True
        try:
            from vtkmodules.util.misc import calldata_type
            from vtkmodules.util.vtkConstants import VTK_STRING
            from vtkmodules.vtkCommonCore import vtkCommand, vtkLogger, vtkOutputWindow
        except ImportError:
            return False

        @calldata_type(VTK_STRING)
        def _on_message(_obj, _event, text):
            text = (text or "").strip()
            if text:
                vtk_logger.log(_level_of(text), "%s", text)

        window = vtkOutputWindow.GetInstance()
        window.SetDisplayModeToNever()
        # every kind of message raises MessageEvent once, so one observer logs each exactly once
        tag = window.AddObserver(vtkCommand.MessageEvent, _on_message)
        vtkLogger.SetStderrVerbosity(vtkLogger.VERBOSITY_OFF)
        _redirect_observers.append((window, tag, _on_message))
        return True
