"""The launcher opens a file given on the command line, or a generated sample,
through the workspace's OCT path field and Load Data button."""
import textwrap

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


@pytest.fixture
def host_window(qtbot, monkeypatch):
    """The launcher's main window with the real extension, in this process."""
    import launcher
    import tarvex_extension_sdk as sdk

    monkeypatch.setattr(sdk, "_registry", dict(sdk._registry))
    monkeypatch.setattr(sdk, "_app_context", sdk._app_context)
    window, _ext = launcher.build_main_window(launcher.parse_args([]))
    qtbot.addWidget(window)
    window.show()
    qtbot.waitUntil(lambda: window.workspace_widget.Stratify is not None)
    yield window
    window.close()


def test_load_counts_as_done_once_applied_and_drawn(qtbot, tmp_path, host_window, monkeypatch):
    """What the launcher waits for before its picture: the window lets the
    load's worker go before it applies the result."""
    import launcher
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QApplication

    path = tmp_path / "scan.foct"
    FileIO.write_volume_file(path, np.random.default_rng(1).integers(0, 255, (3, 40, 30), dtype=np.uint8))
    widget = host_window.workspace_widget
    seen = []
    apply = widget._apply_loadData_result

    def watched_apply(result, ctx):
        seen.append(launcher.loading_done(widget))
        apply(result, ctx)

    monkeypatch.setattr(widget, "_apply_loadData_result", watched_apply)
    closer = QTimer()  # the scan-resolution calculator that follows a load, closed as a user would
    closer.timeout.connect(lambda: QApplication.activeModalWidget() and QApplication.activeModalWidget().close())
    closer.start(20)
    launcher.open_in_workspace(widget, str(path))
    qtbot.waitUntil(lambda: launcher.loading_done(widget), timeout=20000)
    closer.stop()
    assert seen == [False]
    assert widget.ui.statusbar.currentMessage() == "Data Loaded"
    shown = widget.Stratify.imgItem_bframe_oct_a.image
    assert shown is not None and shown.shape[:2] == (40, 30)


SAVE_IN_THE_DEMO = textwrap.dedent("""
    import sys
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QApplication
    app = QApplication([])
    import launcher
    import tarvex_ext_durivud_stratify.DurivudStratify as ws

    class Dialog:  # the user takes the place and name that Save proposes
        @staticmethod
        def getSaveFileName(parent, caption, start, filters):
            print("PROPOSED", start)
            return start + ".tvx", filters.split(";;")[0]

    ws.QFileDialog = Dialog

    def user():
        modal = QApplication.activeModalWidget()
        if modal is not None:
            modal.close()
        for window in QApplication.topLevelWidgets():
            widget = getattr(window, "workspace_widget", None)
            if modal is None and widget is not None and widget.oct_data is not None and launcher.loading_done(widget):
                widget.Stratify.controlPanel.pushButton_save_to_file.click()
                print("STATUS", widget.ui.statusbar.currentMessage())
                window.close()
                return
        QTimer.singleShot(50, user)

    QTimer.singleShot(0, user)
    sys.exit(launcher.main(["--sample"]))
""")


def test_the_demo_keeps_what_the_user_saves(tmp_path, monkeypatch):
    from tvx_testing import run_python

    home = tmp_path / "home"
    monkeypatch.setenv("TARVEX_HOME", str(home))
    first = run_python(SAVE_IN_THE_DEMO, timeout=180)
    assert first.returncode == 0, first.stderr
    sample = home / "sample"
    assert f"PROPOSED {sample / 'sample_oct_seg'}" in first.stdout
    assert "STATUS Saved sample_oct_seg.tvx" in first.stdout
    saved = sample / "sample_oct_seg.tvx"
    assert FileIO.read_curve_tvx_file(saved)["curves"]["ILM"].shape == (64, 512)
    scan = (sample / "sample_oct.foct").stat()
    # A later run reuses the sample, and the user's file is still there.
    again = run_launcher(tmp_path, "--sample")
    assert again.returncode == 0, again.stderr
    assert "Workspace OCT volume: (64, 496, 512)" in again.stderr
    assert saved.is_file()
    after = (sample / "sample_oct.foct").stat()
    assert (after.st_ino, after.st_mtime_ns) == (scan.st_ino, scan.st_mtime_ns)
