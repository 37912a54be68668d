"""A test's child processes end within the test's own time-out, whichever
way that time-out is given: the marker, the command line or the ini file."""
import os
import subprocess
import sys

import pytest

from tvx_testing import ROOT, child_timeout

PROBE = """
import time

import pytest

import tvx_testing

{marker}
def test_left():
    print("LEFT", tvx_testing.TEST_DEADLINE - time.monotonic())
"""


@pytest.mark.parametrize("args, marker, low, high", [
    (["--timeout=600"], "", 500, 600),                           # the command line over the ini file
    ([], "", 100, 120),                                          # the ini file
    (["--timeout=600"], "@pytest.mark.timeout(30)", 20, 30),    # the marker over both
])
def test_children_follow_the_test_s_time_out(tmp_path, args, marker, low, high):
    (tmp_path / "test_probe.py").write_text(PROBE.format(marker=marker))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests"), str(ROOT), str(ROOT / "host")]))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider", "-p", "conftest",
                           "-c", str(ROOT / "pyproject.toml"), "--rootdir", str(tmp_path),
                           str(tmp_path / "test_probe.py"), *args],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=child_timeout(100))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    left = float(next(ln.split()[1] for ln in proc.stdout.splitlines() if ln.startswith("LEFT")))
    assert low < left <= high, proc.stdout
