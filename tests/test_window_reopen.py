"""A workspace window closed and shown again works as before, cleanup retires
its editor out of sight, and loads and closes leave nothing behind; through
the real window and editor, offscreen and with the real 3-D view under X."""
import os
import textwrap

import numpy as np
import pytest
import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QMessageBox, QProgressDialog, QWidget

import tarvex_ext_durivud_stratify.DurivudStratify as ws
from ai_edit_support import editor_module, package_model_key, tiny_layer_model
from tvx_testing import MessageBoxes, load_data, moment_seed, open_workspace, run_python, volume_file

ed = editor_module()

A = np.arange(3 * 24 * 10, dtype=np.uint8).reshape(3, 24, 10)
B = (np.arange(4 * 30 * 12, dtype=np.uint32).reshape(4, 30, 12) % 251).astype(np.uint8)


class Yes(MessageBoxes):
    """Answers the run's question with Yes; the texts of its warnings."""

    def __init__(self):
        super().__init__(answer=QMessageBox.StandardButton.Yes)

    @property
    def warnings(self):
        return [b.text for b in self.opened if b.kind == "warning"]


class SaveDialog:
    def __init__(self, path):
        self.path = str(path)

    def getSaveFileName(self, *args):
        return self.path, "TVX Files (*.tvx)"


@pytest.fixture
def window(app_context, qtbot, monkeypatch):
    w = open_workspace(qtbot, app_context)
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    w.show()
    return w


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "layersegmodel.enc"
    ed.utils.encipherModel(tiny_layer_model(), str(path), key=package_model_key())
    return path


def test_a_window_closed_and_shown_again_loads_browses_segments_and_saves(window, qtbot, tmp_path, monkeypatch,
                                                                          model_file):
    w = window
    assert load_data(qtbot, w, volume_file(tmp_path, "a.foct", A)) == "Data Loaded"
    w.close()
    w.show()
    e = w.Stratify
    assert load_data(qtbot, w, volume_file(tmp_path, "b.foct", B)) == "Data Loaded"
    assert e.imgView_bframe_a.isVisible() and e.imgView_enface.isVisible() and e.gr_wid_bf_a.isVisible()
    assert e.imgItem_bframe_oct_a.image is not None and e.imgItem_bframe_oct_a.image.size == 30 * 12
    shown = e.imgItem_bframe_oct_a.image.copy()
    w.ui.spinBox_frameIdx.setValue(3)
    qtbot.waitUntil(lambda: not np.array_equal(e.imgItem_bframe_oct_a.image, shown))

    box = Yes()
    monkeypatch.setattr(ed, "QMessageBox", box)
    monkeypatch.setattr(ed, "get_model_file_path", lambda: model_file)
    e.controlPanel.pushButton_ai_seg.click()
    qtbot.waitUntil(lambda: e._ai_seg_worker is None, timeout=20000)
    assert box.warnings == [] and w.ui.statusbar.currentMessage().startswith("Segmentation Done in ")
    assert w.gCurve_data["curves"]["ILM"].shape == (4, 12)

    monkeypatch.setattr(ws, "QFileDialog", SaveDialog(tmp_path / "out.tvx"))
    w.on_saveData()
    assert w.ui.statusbar.currentMessage() == "Saved out.tvx" and (tmp_path / "out.tvx").stat().st_size > 0


def test_cleanup_hides_the_retired_editor_before_a_load_runs_events(window, qtbot, tmp_path):
    w = window
    assert load_data(qtbot, w, volume_file(tmp_path, "a.foct", A)) == "Data Loaded"
    old = w.Stratify
    w.cleanup()
    assert not old.isVisible() and w.Stratify is not old
    assert load_data(qtbot, w, volume_file(tmp_path, "b.foct", B)) == "Data Loaded"
    assert w.Stratify.isVisible() and w.Stratify.imgItem_bframe_oct_a.image.size == 30 * 12
    np.testing.assert_array_equal(w.oct_data_raw, B)


# The real 3-D view: a render on a finalized VTK window ends the process, so
# each road runs in its own interpreter on the X display.
# What both child roads below use: pump until a condition holds, and load a
# small scan into the workspace `w` through its Load Data button.
LOAD_HELPERS = """\
    def until(done):
        while not done():
            app.processEvents()

    def load(name, frames):
        path = folder + "/" + name
        FileIO.write_volume_file(path, (np.arange(frames * 30 * 12) % 251).astype(np.uint8).reshape(frames, 30, 12))
        w.ui.lineEdit_OCTFilename.blockSignals(True)
        w.ui.lineEdit_OCTFilename.setText(path)
        w.ui.lineEdit_OCTFilename.blockSignals(False)
        w.ui.pushButton_loadData.click()
        until(lambda: w._volume_load_worker is None)
        assert w.ui.statusbar.currentMessage() == "Data Loaded", w.ui.statusbar.currentMessage()
        assert w.oct_data_raw.shape == (frames, 30, 12)
"""
def with_load_helpers(script: str) -> str:
    return script.replace("    # LOAD_HELPERS\n", LOAD_HELPERS)


GL_ROAD = textwrap.dedent(with_load_helpers("""
    import copy
    import random
    import sys
    from PySide6.QtGui import QGuiApplication
    from PySide6.QtWidgets import QApplication
    app = QApplication([])
    assert app.platformName() == "xcb", app.platformName()
    import numpy as np
    from vtkmodules.qt.QVTKRenderWindowInteractor import QVTKRenderWindowInteractor
    from editor_shell_support import editor_module, rendered_pixels
    from tarvex.core.app_context import AppContext
    from tarvex.utils.fileIO import FileIO
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    folder = sys.argv[1]
    road = sys.argv[2]
    embedded = sys.argv[3] == "embedded"
    rng = random.Random(sys.argv[4])

    # LOAD_HELPERS

    def centre_pixel(editor):
        pixels = rendered_pixels(editor.glView.GetRenderWindow())
        ny, nx = pixels.shape[:2]
        return pixels[ny // 2, nx // 2, :3].tolist()

    def on_screen(view):
        # The screen itself, not the render window: an unmapped view shows
        # its parent's bare grey there while its back buffer is right.
        QGuiApplication.sync()
        centre = view.mapToGlobal(view.rect().center())
        colour = view.screen().grabWindow(0, centre.x(), centre.y(), 1, 1).toImage().pixelColor(0, 0)
        return [colour.red(), colour.green(), colour.blue()]

    def background(rgb):  # the renderer's dark grey
        return all(abs(c - 43) <= 2 for c in rgb)

    if embedded:  # as the host's main window holds it
        from launcher import PACKAGE, build_main_window
        host, _ext = build_main_window(type("Args", (), {"theme": "dark", "package": PACKAGE})())
        w = host.workspace_widget
        host.resize(1300, 900)
    else:
        w = host = ws.DurivudStratify(parentWindow=object(), app_context=AppContext())
        w.resize(1200, 800)
    w.updateResolutionDlg = lambda: None
    until(lambda: w.Stratify is not None)
    assert type(w.Stratify.glView) is QVTKRenderWindowInteractor
    host.show()
    until(lambda: w.Stratify._initial_dock_widths_applied)
    load("a.foct", 3)
    if road == "reopen":
        for cycle in range(3):
            w.close()
            for _ in range(rng.randrange(3)):
                app.processEvents()
            w.show()
            # The view must stay on screen however many events run before the load.
            for _ in range(rng.randrange(30)):
                app.processEvents()
            load("b.foct", 4 + cycle)
            w.ui.spinBox_frameIdx.setValue(2)
            for _ in range(20):
                app.processEvents()
            w.Stratify.glView.repaint()
            centre = centre_pixel(w.Stratify)
            assert not background(centre), centre
            shown = on_screen(w.Stratify.glView)
            assert all(abs(a - b) <= 3 for a, b in zip(shown, centre)), (cycle, shown, centre)
    elif road.startswith("closed-"):
        # Nothing draws on the 3-D view of a closed window; shown again, it draws.
        w.close()
        app.processEvents()
        e = w.Stratify
        released = e.glView.GetRenderWindow()
        renders = []
        released.AddObserver("StartEvent", lambda *args: renders.append(1))
        if road == "closed-cleanup":
            w.cleanup()
        elif road == "closed-reset":
            w._reset_for_new_data()
        elif road == "closed-refresh":
            e._refreshGUI(updateItems=editor_module().UpdateUIItems(all=True))
            e.onTabChanged(True)
            e.onResetCamera()
            e.ui.comboBox_3d_mode.setCurrentText("Headlight")
            e.ui.checkBox_all_curves_3d.setChecked(True)
            e.ui.checkBox_all_curves_3d.setChecked(False)
        elif road == "closed-ai":
            key = next(k for k, v in w.curve_data_dict.items() if v is w.gCurve_data)
            e._ai_seg_source, e._ai_seg_keys = (w.oct_data_raw, w.curve_data_dict), key
            e._on_ai_seg_finished(copy.deepcopy(w.curve_data_dict[key]), None, 0.5)
            assert w.ui.statusbar.currentMessage().startswith("Segmentation Done"), w.ui.statusbar.currentMessage()
        for _ in range(20):
            app.processEvents()
        assert renders == [] and not released.GetInitialized()
        w.show()
        for _ in range(20):
            app.processEvents()
        e = w.Stratify
        if road in ("closed-cleanup", "closed-reset"):
            e.glView.repaint()
            assert background(centre_pixel(e)), centre_pixel(e)  # emptied while closed
        load("b.foct", 20)
        for _ in range(20):
            app.processEvents()
        e.glView.repaint()
        assert e.curve_vtk_mapper.GetInput().GetNumberOfPoints() == 20 * 20
        centre = centre_pixel(e)
        assert not background(centre), centre  # the new surface
        shown = on_screen(e.glView)
        assert all(abs(a - b) <= 3 for a, b in zip(shown, centre)), (shown, centre)
    else:
        old = w.Stratify
        w.cleanup()
        # Load Data in the same slot: its progress dialog runs events before the old editor is deleted.
        load("b.foct", 4)
        old.glView.repaint()
        for _ in range(20):
            app.processEvents()
        assert not old.isVisible()
        w.Stratify.glView.repaint()
        centre = centre_pixel(w.Stratify)
        assert not background(centre), centre
        shown = on_screen(w.Stratify.glView)
        assert all(abs(a - b) <= 3 for a, b in zip(shown, centre)), (shown, centre)
    host.close()
    app.processEvents()
    print("OK")
"""))


@pytest.mark.gl
@pytest.mark.timeout(240)
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
@pytest.mark.parametrize("road", ["reopen", "cleanup", "closed-cleanup", "closed-reset", "closed-refresh",
                                  "closed-ai"])
@pytest.mark.parametrize("setup", ["top-level", "embedded"])
def test_real_3d_view_survives_reopening_and_cleanup(monkeypatch, tmp_path, road, setup):
    monkeypatch.setenv("QT_QPA_PLATFORM", "xcb")
    seed = moment_seed()
    proc = run_python(GL_ROAD, timeout=180, args=(tmp_path, road, setup, seed))
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), f"seed {seed} (TVX_MOMENT_SEED={seed} replays it)\n" + proc.stdout + proc.stderr



# The host, not the workspace, closes the window that holds it: Qt destroys
# the native windows of the whole tree with it and gives the 3-D view a new
# one when shown again, in the same window or in another.
GL_NEW_WINDOW = textwrap.dedent(with_load_helpers("""
    import random
    import sys
    from PySide6.QtCore import Qt
    from PySide6.QtGui import QGuiApplication
    from PySide6.QtWidgets import QApplication, QDockWidget, QMainWindow, QWidget
    app = QApplication([])
    assert app.platformName() == "xcb", app.platformName()
    import numpy as np
    from editor_shell_support import rendered_pixels
    from tarvex.utils.fileIO import FileIO
    from launcher import PACKAGE, build_main_window
    folder, road, rng = sys.argv[1], sys.argv[2], random.Random(sys.argv[3])


    def settle():
        for _ in range(20 + rng.randrange(30)):
            app.processEvents()

    # LOAD_HELPERS

    def held_window(win):  # from VTK's public generic id, "_<hex>_p_void"
        return int(win.GetGenericWindowId()[1:].split("_")[0], 16)

    def check(step):
        # What VTK drew against the screen over the view, at a grid of points
        # (the screen itself: a view drawing into a lost window shows black).
        view = w.Stratify.glView
        assert view.isVisible() and view.internalWinId(), step
        view.repaint()
        pixels = rendered_pixels(view.GetRenderWindow())[::-1, :, :3]  # VTK's rows run bottom-up
        QGuiApplication.sync()
        corner = view.mapToGlobal(view.rect().topLeft())
        shot = view.screen().grabWindow(0, corner.x(), corner.y(), view.width(), view.height()).toImage()
        ny, nx = pixels.shape[:2]
        assert (shot.width(), shot.height()) == (nx, ny), (step, shot.size(), pixels.shape)
        drawn, shown = [], []
        for y in np.linspace(ny // 8, ny - ny // 8, 5, dtype=int):
            for x in np.linspace(nx // 8, nx - nx // 8, 5, dtype=int):
                colour = shot.pixelColor(int(x), int(y))
                drawn.append(pixels[y, x].tolist())
                shown.append([colour.red(), colour.green(), colour.blue()])
        centre = drawn[12]
        assert not all(abs(c - 43) <= 2 for c in centre), (step, centre)  # the surface, not the background
        assert np.abs(np.array(drawn) - np.array(shown)).max() <= 3, (step, "drawn", centre, "shown", shown[12])
        # Every render so far went into the view's own window of the moment.
        assert all(held == own != 0 for held, own in renders), (step, renders)
        print(step, "drawn", centre, "shown", shown[12])

    host, _ext = build_main_window(type("Args", (), {"theme": "dark", "package": PACKAGE})())
    w = host.workspace_widget
    host.resize(1300, 900)
    w.updateResolutionDlg = lambda: None
    until(lambda: w.Stratify is not None)
    view = w.Stratify.glView
    renders = []
    view.GetRenderWindow().AddObserver(
        "StartEvent", lambda *args: renders.append((held_window(view.GetRenderWindow()), view.internalWinId())))
    host.show()
    until(lambda: w.Stratify._initial_dock_widths_applied)
    load("a.foct", 3)
    check("first")
    windows = []
    if road == "floating-dock":  # moved while shown: Qt keeps the view's window
        windows.append(host)
        host = QMainWindow()
        host.resize(1300, 900)
        host.setCentralWidget(QWidget())
        dock = QDockWidget("Workspace")
        dock.setWidget(w)
        host.addDockWidget(Qt.DockWidgetArea.LeftDockWidgetArea, dock)
        host.show()
        dock.setFloating(True)
        dock.resize(1200, 850)
        windows[0].close()
        settle()
        check("floating")
    for cycle in range(3):
        first = w.Stratify.glView.internalWinId()
        top = dock if road == "floating-dock" else host  # the floating dock by its own close button
        top.close()
        for _ in range(rng.randrange(3)):
            app.processEvents()
        if cycle == 0:  # a load while closed
            load("c.foct", 5)
            settle()
        if road == "moved":  # the closed window's workspace goes into another one
            windows.append(host)  # the windows left behind stay, closed
            top = host = QMainWindow()
            host.resize(1300, 900)
            host.setCentralWidget(w)
        top.show()
        settle()
        # Qt gave the view another native window; without a close of its own.
        assert w.Stratify.glView.internalWinId() != first
        check(f"shown {cycle}")
        load("b.foct", 4 + cycle)
        settle()
        check(f"loaded {cycle}")
    host.close()
    app.processEvents()
    print("OK")
"""))


@pytest.mark.gl
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
@pytest.mark.parametrize("road", ["reopen", "moved", "floating-dock"])
def test_real_3d_view_follows_a_new_native_window_of_its_host(monkeypatch, tmp_path, road):
    monkeypatch.setenv("QT_QPA_PLATFORM", "xcb")
    seed = moment_seed()
    proc = run_python(GL_NEW_WINDOW, timeout=100, args=(tmp_path, road, seed))
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), f"seed {seed} (TVX_MOMENT_SEED={seed} replays it)\n" + proc.stdout + proc.stderr


def test_loads_leave_no_progress_dialog_behind(window, qtbot, tmp_path):
    w = window
    good, bad = volume_file(tmp_path, "a.foct", A), tmp_path / "bad.foct"
    bad.write_bytes(b"not a volume")

    def children_after(path):
        load_data(qtbot, w, path)
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
        return len(w.findChildren(QWidget))

    first = children_after(good)
    assert [children_after(p) for p in (good, bad, good)] == [first] * 3
    assert w.findChildren(QProgressDialog) == []


def test_closing_during_an_ai_run_stops_the_model_call_itself(window, qtbot, monkeypatch, tmp_path, model_file,
                                                               caplog):
    """The run let go by the close does not finish its model call alongside
    the next window's run: the runtime's call is ended at once, and that
    stop is logged as a cancellation, not as a failure."""
    import logging
    import threading
    import weakref

    import onnxruntime as ort

    inside, gate, calls = threading.Event(), threading.Event(), []

    class HeldSession(ort.InferenceSession):
        def run(self, output_names, feed, run_options=None):
            calls.append(run_options)
            inside.set()
            assert gate.wait(20)
            return super().run(output_names, feed, run_options)

    w = window
    assert load_data(qtbot, w, volume_file(tmp_path, "b.foct", B)) == "Data Loaded"
    e = w.Stratify
    monkeypatch.setattr(ed, "QMessageBox", Yes())
    monkeypatch.setattr(ed, "get_model_file_path", lambda: model_file)
    monkeypatch.setattr(ed, "create_onnx_session", lambda model, **kw: HeldSession(model))
    caplog.set_level(logging.INFO, logger=ed.__name__)
    e.controlPanel.pushButton_ai_seg.click()
    worker = e._ai_seg_worker
    ended = []
    worker.finished.connect(lambda: ended.append(1))
    assert inside.wait(20)
    w.close()
    try:
        assert len(calls) == 1 and calls[0] is not None and calls[0].terminate
    finally:
        gate.set()
    ref = weakref.ref(worker)
    del worker
    qtbot.waitUntil(lambda: ended == [1], timeout=20000)
    assert len(calls) == 1  # no batch after the stopped one
    qtbot.waitUntil(lambda: ref() is None or not shiboken6.isValid(ref()), timeout=20000)
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == ed.__name__]
    assert (logging.INFO, "AI segmentation cancelled") in records
    assert not [m for level, m in records if level >= logging.ERROR]
