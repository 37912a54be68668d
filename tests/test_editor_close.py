"""Closing the workspace window and its editor: closing during an AI run or a
B-frame render never waits for it, closed windows and editors are freed, the
theme subscription lives as long as the editor widget, a reset lets go of the
old volume."""
import gc
import logging
import os
import textwrap
import threading
import weakref

import numpy as np
import pytest
import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication

import tarvex.utils.bframeWorker as bframe_module
from ai_edit_support import Env, editor_module, open_workspace  # noqa: F401
from tarvex.utils.bframeWorker import BFrameRefreshWorker
from tvx_testing import ROOT, MessageBoxes, run_python

ed = editor_module()


def delete_and_collect():
    """What the host does after a close: deferred deletions run, then a collection."""
    for _ in range(3):
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
        QApplication.processEvents()
        gc.collect()


@pytest.fixture
def gates():
    """Events that hold stand-in work; all opened at the end, so no thread
    outlives a failed test."""
    made = []

    def make():
        made.append(threading.Event())
        return made[-1]

    yield make
    for gate in made:
        gate.set()


def open_with_volume(qtbot, ctx, frames=4, rows=30, cols=8):
    """A real window and editor showing a tiny volume with curves, drawn once."""
    w = open_workspace(qtbot, ctx)
    Env(w, frames, rows, cols)
    w.show()
    w.Stratify.request_bframe_refresh(ed.UpdateUIItems(all=True))
    worker = w.Stratify._bframe_worker
    if worker is not None:
        qtbot.waitUntil(lambda: not worker.isRunning() and worker.pending_count() == 0)
    QApplication.processEvents()
    return w


class BlockingModel:
    """A model call that blocks until the test opens its gate, deaf to stop
    requests, like a long ONNX run."""

    def __init__(self, gate):
        self.gate, self.entered = gate, threading.Event()

    def runModel(self, session, crop, input_shape=None):
        self.entered.set()
        self.gate.wait()
        return np.ones(crop.shape, np.uint8)

    @staticmethod
    def generateCurve(output, *args):
        return {"curves": {"ILM": np.full((output.shape[0], output.shape[2]), 5.0)}}, output, None

    @staticmethod
    def validate_oct_volume(v, context=None):
        return True

    @staticmethod
    def loadDLModel(path, key):
        return b""


class YesBox(MessageBoxes):
    """Answers the run's question with Yes and keeps no box: the tests see
    the window and its editor freed."""

    def choose(self, box):
        return self.answer if box.kind == "question" else self.StandardButton.Ok


def open_for_a_run(qtbot, app_context, monkeypatch, model):
    """A window with a volume whose AI run uses `model`, with no session to
    build and no question left open."""
    monkeypatch.setattr(ed, "QMessageBox", YesBox(answer=ed.QMessageBox.StandardButton.Yes))
    monkeypatch.setattr(ed, "utils", model)
    monkeypatch.setattr(ed, "create_onnx_session", lambda m, **kw: "session")
    monkeypatch.setattr(ed, "get_model_file_path", lambda: "model.enc")
    w = open_with_volume(qtbot, app_context)
    for name in ("spinBox_roi_top", "spinBox_roi_bot"):
        getattr(w.ui, name).setMaximum(30)
    return w


def test_close_during_an_ai_run_returns_while_the_model_still_runs(app_context, qtbot, monkeypatch, caplog, gates):
    model = BlockingModel(gates())
    w = open_for_a_run(qtbot, app_context, monkeypatch, model)
    e = w.Stratify
    live_curves = w.gCurve_data["curves"]
    curves_before = {k: v.copy() for k, v in live_curves.items()}
    status = []
    monkeypatch.setattr(w.ui.statusbar, "showMessage", lambda *a: status.append(a))
    e.on_AISeg()
    worker = e._ai_seg_worker
    assert model.entered.wait(20)
    finished = []
    worker.finished.connect(lambda: finished.append(1))
    worker_ref, window_ref, editor_ref = weakref.ref(worker), weakref.ref(w), weakref.ref(e)

    with caplog.at_level(logging.DEBUG, logger=ed.__name__):
        w.close()
        # The model call is still blocked: close did not wait for it.
        assert not model.gate.is_set() and worker.isRunning()
        assert e._ai_seg_worker is None and e._ai_seg_progress is None
        assert worker.parent() is None and worker.isInterruptionRequested()
        assert e.controlPanel.pushButton_ai_seg.isEnabled()
        w.deleteLater()
        del w, e, worker
        delete_and_collect()
        # Window and editor are gone while the thread still runs; the thread holds itself.
        assert window_ref() is None and editor_ref() is None
        assert worker_ref() is not None and worker_ref().isRunning()

        model.gate.set()
        qtbot.waitUntil(lambda: finished == [1], timeout=20000)
        qtbot.waitUntil(lambda: worker_ref() is None or not shiboken6.isValid(worker_ref()), timeout=20000)
        delete_and_collect()
    assert worker_ref() is None
    # The late result reached nobody: no outcome message, curves untouched.
    assert not [s for s in status if "Done" in s[0] or "failed" in s[0]]
    assert live_curves.keys() == curves_before.keys()
    assert all(np.array_equal(curves_before[k], live_curves[k]) for k in curves_before)
    records = [r for r in caplog.records if r.name == ed.__name__]
    assert "AI segmentation cancelled" in [r.getMessage() for r in records if r.levelno == logging.INFO]
    assert not [r for r in records if r.levelno >= logging.ERROR]


def test_a_result_queued_before_the_close_is_dropped_as_closed(app_context, qtbot, monkeypatch, gates):
    """The run ended just before the close; its result arrives after it and
    is dropped, saying why."""
    gate = gates()
    gate.set()  # the model answers at once
    w = open_for_a_run(qtbot, app_context, monkeypatch, BlockingModel(gate))
    e = w.Stratify
    curves = w.gCurve_data
    status = []
    monkeypatch.setattr(w.ui.statusbar, "showMessage", lambda *a: status.append(a))
    e.on_AISeg()
    assert e._ai_seg_worker.wait(20000)  # its result is queued, not delivered
    w.close()
    for _ in range(5):
        QApplication.processEvents()
    dropped = [s[0] for s in status if "dropped" in s[0]]
    assert dropped == ["AI segmentation result dropped: the window was closed while it ran"]
    assert w.gCurve_data is curves and not [s for s in status if "Done" in s[0]]


def test_a_late_result_of_a_released_worker_is_dropped(app_context, qtbot, monkeypatch):
    """A result that was already queued when the editor let its worker go
    does not land on the editor, closed or not."""
    w = open_with_volume(qtbot, app_context)
    e = w.Stratify
    stale = ed.AISegWorker("session", np.zeros((1, 2, 1), np.float32), 3, "0,1,2", "None", 0, -1, False, 0, 2,
                           (1, 2, 1), False, 0)
    stale.finished_ok.connect(e._on_ai_seg_finished)
    stale.progress.connect(e._on_ai_seg_progress)
    curves = w.gCurve_data
    # A dialog and the run's own volume and curves: a signal that got through
    # would update the one and store its result over the other.
    updates = []
    monkeypatch.setattr(e, "_update_progress_dialog", lambda *a: updates.append(a))
    e._ai_seg_progress = object()
    e._ai_seg_source = (w.oct_data_raw, w.curve_data_dict)
    e._ai_seg_worker = None
    stale.progress.emit(50, "late progress")
    stale.finished_ok.emit({"curves": {}}, None, 1.0)
    QApplication.processEvents()
    assert w.gCurve_data is curves and w.ui.statusbar.currentMessage() != "late progress"
    assert updates == []


class GatedBFrameWorker(BFrameRefreshWorker):
    """Records how long the editor lets `stop` wait, and does not wait itself,
    so a render that outlasts the bound is what the editor sees."""

    stops = []

    def stop(self, ms=5000):
        GatedBFrameWorker.stops.append(ms)
        return super().stop(0)


def test_close_bounds_the_bframe_wait_and_lets_a_running_render_finish(app_context, qtbot, monkeypatch, gates):
    gate, entered = gates(), threading.Event()
    real_render = bframe_module.render_task

    def slow_render(task):
        entered.set()
        gate.wait()
        return real_render(task)

    GatedBFrameWorker.stops = []
    monkeypatch.setattr(ed, "BFrameRefreshWorker", GatedBFrameWorker)
    w = open_workspace(qtbot, app_context)
    Env(w, 4, 30, 8)
    e = w.Stratify
    monkeypatch.setattr(bframe_module, "render_task", slow_render)
    results = []
    e.request_bframe_refresh(ed.UpdateUIItems(all=True))
    worker = e._bframe_worker
    assert entered.wait(20)
    worker.resultReady.connect(lambda *a: results.append(a))
    token = e._bframe_token
    ref = weakref.ref(worker)
    w.close()
    assert GatedBFrameWorker.stops == [2500]
    assert worker.isRunning() and worker.parent() is None and e._bframe_worker is None
    assert e._bframe_token == token + 1
    del worker
    w.deleteLater()
    del w, e
    delete_and_collect()
    assert ref() is not None  # still rendering, held by itself
    gate.set()
    qtbot.waitUntil(lambda: ref() is None or not shiboken6.isValid(ref()), timeout=20000)
    delete_and_collect()
    assert ref() is None
    assert all(r[0] <= token for r in results)  # only the job sent before the close


PARTS = ["bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar", "bframe_plot_a", "bframe_plot_b", "enface_plot",
         "_vtk_interactor_style"]


@pytest.mark.parametrize("windows, with_volume", [(1, False), (1, True), (3, True)])
def test_closed_windows_and_editors_are_freed(app_context, qtbot, windows, with_volume):
    """Open and close several times; windows sharing one context as in a host session."""
    refs, parts = [], []
    for _cycle in range(2):
        opened = [open_with_volume(qtbot, app_context) if with_volume else open_workspace(qtbot, app_context)
                  for _ in range(windows)]
        refs += [(weakref.ref(w), weakref.ref(w.Stratify)) for w in opened]
        # What the editor made and handed to pyqtgraph and VTK goes with it.
        parts += [(name, weakref.ref(getattr(w.Stratify, name))) for w in opened for name in PARTS]
        for w in opened:
            w.close()
            w.deleteLater()
        del opened, w
        delete_and_collect()
        assert [(a(), b()) for a, b in refs] == [(None, None)] * len(refs)
        assert [name for name, ref in parts if ref() is not None] == []
    assert app_context.event_bus.handlers("theme_changed") == []


def test_an_editor_rebuilt_by_cleanup_is_freed(app_context, qtbot):
    w = open_with_volume(qtbot, app_context)
    old = weakref.ref(w.Stratify)
    w.cleanup()
    qtbot.waitUntil(lambda: w.Stratify is not None)
    delete_and_collect()
    assert old() is None
    assert len(app_context.event_bus.handlers("theme_changed")) == 1
    app_context.get_component("theme_manager").set_theme("light")
    assert w.Stratify.theme == "light"


def test_theme_is_followed_after_a_close_and_not_after_deletion(app_context, qtbot):
    w = open_workspace(qtbot, app_context)
    e = w.Stratify
    manager = app_context.get_component("theme_manager")
    w.close()
    w.show()
    manager.set_theme("light")
    assert e.theme == "light"  # closed and shown again: still follows
    calls = []
    e._on_theme_changed = lambda data: calls.append(data)
    w.close()
    w.deleteLater()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    assert not shiboken6.isValid(e)  # the widget is gone, its wrapper still referenced here
    manager.set_theme("dark")
    assert calls == [] and app_context.event_bus.handlers("theme_changed") == []
    del w, e
    delete_and_collect()


def test_a_lone_editor_is_not_kept_alive_by_its_subscription(app_context, qtbot):
    w = open_workspace(qtbot, app_context)
    e = ed.Stratify(parentWindow=w, app_context=app_context)
    ref = weakref.ref(e)
    assert len(app_context.event_bus.handlers("theme_changed")) == 2
    e.closeEvent(None)
    del e
    delete_and_collect()
    assert ref() is None
    assert len(app_context.event_bus.handlers("theme_changed")) == 1
    app_context.get_component("theme_manager").set_theme("light")  # reaches only the window's editor
    assert w.Stratify.theme == "light"


def test_reset_lets_go_of_the_old_volume(app_context, qtbot):
    w = open_with_volume(qtbot, app_context)
    e = w.Stratify
    vol = weakref.ref(w.oct_data)
    assert e._cached_volume_ref is w.oct_data and e.bframe_plot_a.volume_data is w.oct_data
    w._reset_for_new_data()
    delete_and_collect()
    assert vol() is None
    assert e._cached_volume_ref is None and e.bframe_plot_a.volume_data.size == 0
    assert e.bframe_plot_b.volume_data.size == 0


def test_setting_up_the_view_docks_twice_raises(app_context, qtbot):
    e = open_workspace(qtbot, app_context).Stratify
    area = e.view_dock_area
    with pytest.raises(RuntimeError, match="already"):
        e._setup_view_docks()
    # The layout the first set-up wrapped is refused, not handed to a second panel.
    with pytest.raises(RuntimeError, match="already"):
        e._wrap_layout(e.ui.horizontalLayout_3, e.ui.verticalLayout)
    assert e.view_dock_area is area and shiboken6.isValid(area)
    assert e.dock_bframe_a.isAncestorOf(e.imgView_bframe_a)


@pytest.mark.parametrize("theme, manager_theme, expected", [
    (None, "light", "light"), (3, "dark", "dark"), (None, None, None)])
def test_any_theme_argument_is_accepted(app_context, qtbot, monkeypatch, theme, manager_theme, expected):
    w = open_workspace(qtbot, app_context)
    if manager_theme is None:
        monkeypatch.setattr(app_context, "get_component", lambda name: None)
    else:
        app_context.get_component("theme_manager").set_theme(manager_theme)
    e = ed.Stratify(parentWindow=w, app_context=app_context, theme=theme)
    qtbot.addWidget(e)
    assert e.theme == expected and e.curve_ui_mapping


GL_CYCLE = textwrap.dedent("""
    import gc, sys, weakref
    sys.path.insert(0, {tests!r})
    from PySide6.QtCore import QCoreApplication, QEvent
    from PySide6.QtWidgets import QApplication
    app = QApplication([])
    assert app.platformName() == "xcb", app.platformName()
    from ai_edit_support import Env, editor_module
    from tarvex.core.app_context import AppContext
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    from vtkmodules.qt.QVTKRenderWindowInteractor import QVTKRenderWindowInteractor
    ed = editor_module()
    ctx = AppContext()
    refs = []
    for cycle in range(2):
        opened = []
        for _ in range(2):
            w = ws.DurivudStratify(parentWindow=object(), app_context=ctx)
            while w.Stratify is None:
                app.processEvents()
            assert type(w.Stratify.glView) is QVTKRenderWindowInteractor
            Env(w, 4, 30, 8)
            w.show()
            w.Stratify._refreshGUI(updateItems=ed.UpdateUIItems(all=True))
            app.processEvents()
            opened.append(w)
        refs += [(weakref.ref(w), weakref.ref(w.Stratify)) for w in opened]
        refs += [(weakref.ref(w.Stratify.glView), weakref.ref(w.Stratify._vtk_interactor_style)) for w in opened]
        for w in opened:
            w.close()
            w.deleteLater()
        del opened, w
        for _ in range(3):
            QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
            app.processEvents()
            gc.collect()
        alive = [(a() is not None, b() is not None) for a, b in refs]
        assert alive == [(False, False)] * len(refs), alive
    print("OK")
""")


@pytest.mark.gl
@pytest.mark.timeout(240)
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
def test_closed_windows_with_a_real_3d_view_are_freed(monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "xcb")
    proc = run_python(GL_CYCLE.format(tests=str(ROOT / "tests")), timeout=180)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), proc.stdout + proc.stderr

