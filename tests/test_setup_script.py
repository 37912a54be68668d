"""The set-up finds Python 3.13 where pyenv keeps it, wherever that is."""
import os
import shutil
import subprocess
import sys

import pytest

from tvx_testing import ROOT

VERSION = "3.13.9"


def fake_pyenv_tree(folder):
    """A pyenv folder holding one 3.13 version: a link to this interpreter."""
    binary = folder / "versions" / VERSION / "bin" / "python3.13"
    binary.parent.mkdir(parents=True)
    binary.symlink_to(os.path.realpath(sys.executable))
    return binary


def fake_pyenv_command(folder, root, prefix):
    """A `pyenv` on the path that answers `root` and `prefix 3.13` only."""
    folder.mkdir()
    script = folder / "pyenv"
    script.write_text('#!/bin/sh\n'
                      f'[ "$1" = root ] && {{ echo "{root}"; exit 0; }}\n'
                      f'[ "$1" = prefix ] && [ "$2" = 3.13 ] && {{ echo "{prefix}"; exit 0; }}\n'
                      'exit 1\n')
    script.chmod(0o755)
    return folder


@pytest.mark.parametrize("how", ["PYENV_ROOT", "pyenv root", "pyenv prefix"])
def test_find_python_looks_where_pyenv_keeps_its_versions(tmp_path, how):
    if not sys.executable or shutil.which("bash") is None:
        pytest.skip("needs bash and a path to this interpreter")
    home = tmp_path / "home"
    home.mkdir()  # no ~/.pyenv there
    tree = tmp_path / "elsewhere" / "pyenv"
    binary = fake_pyenv_tree(tree)
    env = {"HOME": str(home), "PATH": os.pathsep.join(["/usr/bin", "/bin"])}
    if how == "PYENV_ROOT":
        env["PYENV_ROOT"] = str(tree)
    else:
        answers = (tree, tmp_path / "none") if how == "pyenv root" else (tmp_path / "none", binary.parent.parent)
        env["PATH"] = os.pathsep.join([str(fake_pyenv_command(tmp_path / "bin", *answers)), env["PATH"]])
    done = subprocess.run(["bash", "-c", 'set -euo pipefail; source "$1"; find_python', "find",
                           str(ROOT / "scripts" / "find_python.sh")], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(binary)
