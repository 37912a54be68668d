"""The host stand-in's launcher with the real extension, as the run command uses it."""
from tvx_testing import run_launcher


def test_launcher_shows_workspace_and_saves_screenshot(tmp_path):
    shot = tmp_path / "shot.png"
    result = run_launcher(tmp_path, "--screenshot", str(shot), timeout=120)
    assert result.returncode == 0, result.stderr
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
