"""The launcher opens a file given on the command line, or a generated sample,
through the workspace's OCT path field and Load Data button."""
import numpy as np
import pytest
from tarvex.utils.fileIO import FileIO

from tvx_testing import run_launcher


def test_open_loads_the_given_file(tmp_path):

    path = tmp_path / "scan.foct"
    FileIO.write_volume_file(path, np.zeros((3, 10, 7), dtype=np.uint8))
    shot = tmp_path / "shot.png"
    result = run_launcher(tmp_path, "--open", str(path), "--screenshot", str(shot))
    assert result.returncode == 0, result.stderr
    assert "Workspace OCT volume: (3, 10, 7)" in result.stderr
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_sample_writes_and_loads_a_generated_volume(tmp_path):
    result = run_launcher(tmp_path, "--sample")
    assert result.returncode == 0, result.stderr
    assert "Workspace OCT volume: (64, 496, 512)" in result.stderr


@pytest.mark.parametrize("args", [("--open", "a.foct", "--sample")])
def test_open_and_sample_exclude_each_other(tmp_path, args):
    result = run_launcher(tmp_path, *args)
    assert result.returncode == 2 and "not allowed with" in result.stderr
