"""The editor's show, reset, close and tab handlers, inside a real workspace
window: what a reset keeps, closing with running workers, the theme event."""
import threading

import numpy as np
import pytest
import shiboken6
from PySide6.QtCore import QThread, Signal
from PySide6.QtGui import QCloseEvent
from PySide6.QtWidgets import QApplication

from editor_shell_support import editor_module, make_shell, names_called, same_icon  # noqa: F401
from tarvex.utils.bframeWorker import BFrameRefreshWorker
from tvx_testing import load_data, volume_file

RESET = {"flatten_baseline": -1, "indicatorDirection": 1, "all_fluid_data": None, "interp_key_curve_ranges": None,
         "enableInterpolation": False, "isTranspose": False, "indicatorDirection_enfaceA": 1,
         "indicatorDirection_enfaceB": 1, "_enface_indicator_ready": False, "_enface_proj_img": None,
         "_bframe_b_slow_idx": 0}
KEPT = {"ort_session": "session", "bframe_b_type": "Slow", "_enface_mode": "octa", "_bframeA_curves_visible": False,
        "_bframe_token": 7, "_last_slab_key": "EZ"}


def test_reset_restores_state_keeps_the_rest_and_shows_it(make_shell):
    e = make_shell().editor
    for name in RESET:
        setattr(e, name, "changed")
    for name, value in KEPT.items():
        setattr(e, name, value)
    e._cached_volume_key = "key"
    # What the transpose and interpolation switches show while they are on.
    e.ui.pushButton_transp.setIcon(e.getIcon("transpose-on"))
    e.ui.pushButton_transp.setToolTip("Transpose ON")
    sw, restart = e.controlPanel.pushButton_Switch_Interp, e.controlPanel.pushButton_Restart_Interp
    sw.setText("Interpolation: ON")
    sw.setIcon(e.getIcon("ON"))
    restart.setEnabled(True)
    e.imgItem_bframe_oct_a.setImage(np.ones((3, 4), np.uint8))
    e._multi_curve_vtk_actors["ILM"][0].SetVisibility(True)
    mapping = e.curve_ui_mapping
    for _ in range(2):  # twice gives the same as once
        e.reset_state()
        assert {k: getattr(e, k) for k in RESET} == RESET
        assert {k: getattr(e, k) for k in KEPT} == KEPT
    assert e._cached_volume_key is None and e.imgItem_bframe_oct_a.image is None
    assert e.curve_ui_mapping is mapping
    assert same_icon(e.ui.pushButton_transp.icon(), e.getIcon("transpose-off"))
    assert e.ui.pushButton_transp.toolTip() == "Transpose OFF"
    assert sw.text() == "Interpolation: OFF" and same_icon(sw.icon(), e.getIcon("OFF"))
    assert not restart.isEnabled() and same_icon(restart.icon(), e.getIcon("run-disabled"))
    assert not any(a.GetVisibility() for a, _m in e._multi_curve_vtk_actors.values())
    for _a, mapper in e._multi_curve_vtk_actors.values():
        assert mapper.GetInput().GetNumberOfPoints() == 0
    assert e.curve_vtk_mapper.GetInput().GetNumberOfPoints() == 0


def test_a_load_after_interpolation_was_on_leaves_the_controls_as_off(make_shell, qtbot, tmp_path, monkeypatch):
    w = make_shell().window
    monkeypatch.setattr(w, "updateResolutionDlg", lambda: None)
    e, panel = w.Stratify, w.Stratify.controlPanel
    volume = np.zeros((3, 20, 8), np.uint8)
    assert load_data(qtbot, w, volume_file(tmp_path, "a.foct", volume)) == "Data Loaded"
    panel.pushButton_Switch_Interp.click()
    assert e.enableInterpolation and not panel.spinBox_Interp_step.isEnabled()
    assert load_data(qtbot, w, volume_file(tmp_path, "b.foct", volume)) == "Data Loaded"
    assert not e.enableInterpolation and panel.pushButton_Switch_Interp.text() == "Interpolation: OFF"
    assert panel.spinBox_Interp_step.isEnabled() and not panel.pushButton_Restart_Interp.isEnabled()
    panel.spinBox_Interp_step.setValue(4)
    panel.pushButton_Switch_Interp.click()  # one click turns it on, as the button says
    assert e.enableInterpolation and panel.pushButton_Switch_Interp.text() == "Interpolation: ON"
    assert not panel.spinBox_Interp_step.isEnabled() and panel.pushButton_Restart_Interp.isEnabled()
    assert panel.spinBox_Interp_step.value() == 4


def test_reset_through_the_window_keeps_docks_and_worker(make_shell, qtbot):
    shell = make_shell()
    w, e = shell.window, shell.editor
    w.show()
    qtbot.waitExposed(w)
    e.onHideRight()
    e._bframe_worker = worker = BFrameRefreshWorker(e)
    w._reset_for_new_data()
    assert e._bframe_worker is worker and e.dock_bframe_b.isHidden() and e.view_dock_area is not None


def test_reset_failures_are_warnings(make_shell, caplog, monkeypatch):
    shell = make_shell()
    e = shell.editor

    def fail():
        raise RuntimeError("boom")

    e.imgItem_bframe_octa_a.clear = fail
    e.curve_interp_vtk_mapper.SetInputData = lambda data: fail()
    with caplog.at_level("DEBUG", logger=editor_module().__name__):
        e.reset_state()
    messages = [r.getMessage() for r in caplog.records]
    assert "Error clearing image plots in reset_state: boom" in messages
    assert "Error resetting VTK renderer in reset_state: boom" in messages
    assert messages[-1] == "Stratify state reset complete."


class SlowAIWorker(QThread):
    """Runs like an AI segmentation: progress until asked to stop, then a result."""

    progress = Signal(int, str)
    finished_ok = Signal(object, object, float)
    failed = Signal(str)

    def run(self):
        i = 0
        while not self.isInterruptionRequested():
            self.progress.emit(i % 100, "working")
            i += 1
            self.msleep(1)
        self.finished_ok.emit({"curves": {}}, None, 1.0)


def test_close_while_ai_and_bframe_workers_run(make_shell, qtbot):
    shell = make_shell()
    w, e = shell.window, shell.editor
    ai = SlowAIWorker(e)
    ai.progress.connect(e._on_ai_seg_progress)
    ai.finished_ok.connect(e._on_ai_seg_finished)
    ai.failed.connect(e._on_ai_seg_failed)
    e._ai_seg_worker = ai
    e._ai_seg_progress = progress = e._create_progress_dialog("AI", "running")
    # the run's own volume and curves: a result reaching the handler would land
    e._ai_seg_source = (w.oct_data_raw, w.curve_data_dict)
    with qtbot.waitSignal(ai.progress, timeout=5000):
        ai.start()
    results = []
    bframe = BFrameRefreshWorker(e)
    bframe.resultReady.connect(lambda *a: results.append(("bframe", a)))
    e._bframe_worker = bframe
    big = np.random.default_rng(0).random((3000, 3000))
    e._bframe_token = 5
    bframe.submit({"token": 5, "tasks": {"a_oct": {"slice": big, "windows": [[0.0, 1.0]]}}})
    curves = w.gCurve_data
    w.close()
    # The AI worker was asked to stop and let go (it runs until asked), not waited for.
    assert e._ai_seg_worker is None and e._bframe_worker is None and e._bframe_token == 6
    assert not progress.isVisible()
    qtbot.waitUntil(lambda: not shiboken6.isValid(ai) or not ai.isRunning(), timeout=10000)
    qtbot.waitUntil(lambda: not shiboken6.isValid(bframe) or not bframe.isRunning(), timeout=10000)
    QApplication.processEvents()
    assert w.gCurve_data is curves  # the late AI result reached no handler
    # A B-frame answer queued before the close may still come; its token is stale.
    assert all(r[1][0] < e._bframe_token for r in results if r[0] == "bframe")


def test_cleanup_releases_the_editor(make_shell, app_context, qtbot):
    shell = make_shell()
    w, e = shell.window, shell.editor
    bus = app_context.event_bus
    assert len(bus.handlers("theme_changed")) == 1
    w.cleanup()
    qtbot.waitUntil(lambda: w.Stratify is not None and w.Stratify is not e)
    qtbot.waitUntil(lambda: not shiboken6.isValid(e))
    assert len(bus.handlers("theme_changed")) == 1  # the old editor's handler went with its widget
    app_context.get_component("theme_manager").set_theme("light")
    assert w.Stratify.theme == "light"


def test_close_keeps_the_subscription_and_calls_the_base_only_for_an_event(make_shell, app_context, monkeypatch):
    e = make_shell().editor
    bus = app_context.event_bus
    base = []
    QWidget = editor_module().QWidget
    monkeypatch.setattr(QWidget, "closeEvent", lambda self, ev: base.append(ev))
    cleared = []
    for name in ("bframe_plot_a", "bframe_plot_b", "enface_plot"):
        getattr(e, name).clear = (lambda n: lambda: cleared.append(n))(name)
    e.bframe_plot_a.clear = lambda: (_ for _ in ()).throw(RuntimeError("no"))  # ignored silently
    e.closeEvent(None)
    assert len(bus.handlers("theme_changed")) == 1 and base == []
    assert cleared == ["bframe_plot_b", "enface_plot"]
    assert not e.imgView_bframe_a.isVisible() and not e.gr_wid_bf_b.isVisible()
    event = QCloseEvent()
    e.closeEvent(event)
    assert base == [event]


def test_close_with_a_failing_finalize_still_calls_the_base(make_shell, caplog, monkeypatch):
    e = make_shell().editor
    base = []
    monkeypatch.setattr(editor_module().QWidget, "closeEvent", lambda self, ev: base.append(ev))

    def boom():
        raise RuntimeError("gone")

    e.glView.Finalize = boom
    event = QCloseEvent()
    with caplog.at_level("WARNING"):
        e.closeEvent(event)
    assert "VTK finalization error in Stratify: gone" in [r.getMessage() for r in caplog.records]
    assert base == [event]


def test_show_starts_the_orientation_widget_once(make_shell, qtbot):
    shell = make_shell()
    w, e = shell.window, shell.editor
    calls = []

    class Manipulator:
        def On(self):
            calls.append("On")
            if calls.count("On") == 1:
                raise RuntimeError("not yet")

    class Window:
        def Render(self):
            calls.append("Render")

    class View:
        def GetRenderWindow(self):
            return Window()

    real_view = e.glView
    assert e._cam_orient_needs_init is True, "flag before show"
    e.cam_orient_manipulator = Manipulator()
    e.glView = View()
    try:
        w.show()
        qtbot.waitExposed(w)
        assert calls == ["Render", "On"] and e._cam_orient_needs_init is True  # failed: try again
        for _ in range(2):
            e.hide()
            e.show()
            assert calls == ["Render", "On", "Render", "On"]
        assert e._cam_orient_needs_init is False
    finally:
        e.glView = real_view


TAB = [  # arguments, flags set in the refresh, auto-ranged plots
    ((), "all", []),
    ((False, True), ["bframeA_curve"], []),
    ((True, True), ["bframeA_curve"], ["bframe_plot_a", "bframe_plot_b", "enface_plot"]),
    ((1, 0), "all", ["bframe_plot_a", "bframe_plot_b", "enface_plot"]),
]


@pytest.mark.parametrize("args, flags, ranged", TAB)
def test_on_tab_changed(make_shell, args, flags, ranged):
    shell = make_shell()
    e = shell.editor
    mod = editor_module()
    auto = []
    for name in ("bframe_plot_a", "bframe_plot_b", "enface_plot"):
        getattr(e, name).vb.autoRange = (lambda n: lambda: auto.append(n))(name)
    shell.calls.clear()
    e.onTabChanged(*args)
    [(_, _a, kwargs)] = names_called(shell.calls, "_refreshGUI")
    names = list(mod.UpdateUIItems().__dict__)
    on = [f for f in names if getattr(kwargs["updateItems"], f)]
    assert on == (names if flags == "all" else flags)
    assert auto == ranged
