"""The host stand-in's launcher with the real extension, as the run command uses it."""
import os
import subprocess
import sys

from tvx_testing import ROOT


def test_launcher_shows_workspace_and_saves_screenshot(tmp_path):
    shot = tmp_path / "shot.png"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TARVEX_HOME=str(tmp_path / "home"),
               PYTHONPATH=os.pathsep.join([str(ROOT), str(ROOT / "host")]))
    result = subprocess.run([sys.executable, str(ROOT / "host" / "launcher.py"), "--screenshot", str(shot),
                             "--quit-after", "300"], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
