"""The editor's 3-D view: the VTK scene with the notice widget where there is
no OpenGL (offscreen here), the editor without VTK, and a real render window
under an X display."""
import os
import textwrap

import pytest
from PySide6.QtCore import Qt

from editor_shell_support import editor_module, make_shell, names_called  # noqa: F401
from tvx_testing import blocked_imports_prelude, run_python

KEYS = ["PVD", "ILM", "NFLGCL", "GCLIPL", "IPLINL", "INLOPL", "OPLONL", "ELM", "EZ", "EZIZ", "IZRPE", "RPEBM",
        "SATHAL", "CHOROID"]
WARNING = ("No usable OpenGL on this machine; the 3-D view is disabled. The rest of the extension continues "
           "without it.")


@pytest.fixture
def host_vtk(monkeypatch):
    """Records the editor's calls of the host's VTK utilities; `answer` is the probe's answer."""
    mod = editor_module()
    rec = {"probe": 0, "redirect": 0, "purpose": [], "answer": False}

    def probe():
        rec["probe"] += 1
        return rec["answer"]

    def redirect():
        rec["redirect"] += 1
        return True

    def message(purpose):
        rec["purpose"].append(purpose)
        return f"notice for {purpose}"

    monkeypatch.setattr(mod, "opengl_is_usable", probe)
    monkeypatch.setattr(mod, "install_vtk_log_redirect", redirect)
    monkeypatch.setattr(mod, "opengl_unavailable_message", message)
    return rec


@pytest.mark.parametrize("answer", [False, 0, "", None])
def test_without_opengl_the_notice_stands_in(make_shell, host_vtk, caplog, answer):
    host_vtk["answer"] = answer
    with caplog.at_level("WARNING"):
        e = make_shell().editor
    mod = editor_module()
    assert e._opengl_available is answer  # stored unchanged; only its truth counts
    assert host_vtk == {"probe": 1, "redirect": 1, "purpose": ["The 3-D view"], "answer": answer}
    assert [r.getMessage() for r in caplog.records if r.name == mod.__name__] == [WARNING]
    view = e.glView
    assert type(view) is mod._NoOpenGlView and view.text() == "notice for The 3-D view"
    assert view.wordWrap() and view.alignment() == Qt.AlignmentFlag.AlignCenter and view.minimumHeight() == 160
    assert view.textInteractionFlags() == Qt.TextInteractionFlag.TextSelectableByMouse
    assert view.styleSheet() == "color: #9aa0a6; padding: 24px;"
    assert e.isAncestorOf(view) and e.dock_3d.isAncestorOf(view)


def test_the_scene_is_complete_without_opengl(make_shell, host_vtk):
    e = make_shell().editor
    mod = editor_module()
    actors = e.vtkRender.GetActors()
    actors.InitTraversal()
    order = [actors.GetNextActor() for _ in range(actors.GetNumberOfItems())]
    boundary = [e._multi_curve_vtk_actors[k][0] for k in KEYS]
    assert order == [e.curve_vtk_actor, e.curve_interp_vtk_actor, *boundary]
    assert [a.GetVisibility() for a in order] == [1, 1] + [0] * 14
    assert list(e._multi_curve_vtk_actors) == KEYS
    for actor, mapper in e._multi_curve_vtk_actors.values():
        assert actor.GetMapper() is mapper and mapper.GetInput().GetNumberOfPoints() == 0
    assert e.curve_vtk_actor.GetMapper() is e.curve_vtk_mapper and e.curve_vtk_mapper.GetInput() is None
    assert e.curve_interp_vtk_actor.GetMapper() is e.curve_interp_vtk_mapper
    assert e.curve_interp_vtk_mapper.GetInput() is None
    assert e.curve_interp_vtk_actor.GetProperty().GetOpacity() == 0.5
    assert e.curve_vtk_actor.GetProperty().GetOpacity() == 1.0
    assert e.vtkRender.GetBackground() == pytest.approx((0.17, 0.17, 0.17))
    assert e.cam_orient_manipulator.GetParentRenderer() is e.vtkRender
    assert isinstance(e._vtk_interactor_style, mod.vtkInteractorStyleTrackballCamera)
    assert e._vtk_interactor_style.GetDefaultRenderer() is e.vtkRender
    assert e._vtk_cell_picker.GetTolerance() == pytest.approx(0.005)


def test_construction_order_of_the_3d_stretch(make_shell, host_vtk, monkeypatch):
    """The camera is set before the widget starts, and the view sits below the
    3-D header row of its column until the docks take it."""
    mod = editor_module()
    seen = []
    monkeypatch.setattr(mod.Stratify, "_setup_view_docks", lambda self: seen.append(
        [self.ui.verticalLayout_3.itemAt(i).widget() or self.ui.verticalLayout_3.itemAt(i).layout()
         for i in range(self.ui.verticalLayout_3.count())] + [self.ui.verticalLayout_3.stretch(3)]))
    shell = make_shell()
    e = shell.editor
    ui = e.ui
    assert seen == [[ui.horizontalLayout_31, e.imgView_enface, ui.horizontalLayout_32, e.glView, 1]]
    assert names_called(shell.calls, "_apply_default_3d_camera")
    assert names_called(shell.calls, "_VolumePickInteractorStyle") == [("_VolumePickInteractorStyle", (e,), {})]


def test_notice_substitutes_answer_every_call(make_shell, host_vtk):
    e = make_shell().editor
    window = e.glView.GetRenderWindow()
    assert window is editor_module()._NoOpenGlView._NULL_RENDER_WINDOW
    assert window.GetInteractor() is not window.GetInteractor()
    assert window.AddRenderer(e.vtkRender, any=1) is None and window.Render() is None
    assert window.GetInteractor().SetInteractorStyle(e._vtk_interactor_style, x=2) is None
    for name in ("Initialize", "Start", "Finalize"):
        assert getattr(e.glView, name)() is None


def test_editor_without_vtk_uses_the_notice_and_keeps_its_2d_views():
    """VTK cannot be imported: the editor is built with the notice widget, no
    scene, working 2-D views, reset and close."""
    code = blocked_imports_prelude("vtkmodules", "vtk") + textwrap.dedent("""
        import os, logging, sys
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        from PySide6.QtWidgets import QApplication
        app = QApplication([])
        import numpy as np
        import pytest
        import editor_shell_support as support
        calls = []
        mp = pytest.MonkeyPatch()
        support.record_neighbours(mp, calls)
        mod = support.editor_module()
        assert mod.VTK_AVAILABLE is False
        mod.opengl_is_usable = lambda **kw: True  # OpenGL is fine; only VTK is missing
        logged = []
        handler = logging.Handler()
        handler.emit = lambda record: logged.append(record.getMessage())
        logging.getLogger(mod.__name__).addHandler(handler)
        from tarvex.core.app_context import AppContext
        import tarvex_ext_durivud_stratify.DurivudStratify as ws
        w = ws.DurivudStratify(parentWindow=object(), app_context=AppContext())
        while w.Stratify is None:
            app.processEvents()
        e = w.Stratify
        assert type(e.glView) is mod._NoOpenGlView, type(e.glView)
        assert e.glView.text() == "The 3-D view is unavailable: the VTK library could not be imported."
        assert not [m for m in logged if "OpenGL" in m], logged
        assert ("The VTK library could not be imported; the 3-D view is disabled. The rest of the extension "
                "continues without it.") in logged, logged
        assert e.dock_3d.isAncestorOf(e.glView)
        for name in ("vtkRender", "curve_vtk_actor", "curve_vtk_mapper", "cam_orient_manipulator",
                     "_vtk_cell_picker", "_vtk_interactor_style"):
            assert getattr(e, name) is None, name
        assert e._multi_curve_vtk_actors == {}
        assert len(e.curve_ui_mapping) == 14
        e.imgItem_bframe_oct_a.setImage(np.zeros((4, 5), np.uint8))
        w.show()
        app.processEvents()
        e.reset_state()
        assert e.imgItem_bframe_oct_a.image is None
        w.close()
        app.processEvents()
        print("OK")
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("OK")
    assert "Traceback" not in proc.stderr


GL_CODE = textwrap.dedent("""
    import logging, os, sys
    logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format="LOG %(name)s %(message)s")
    from PySide6.QtWidgets import QApplication
    app = QApplication([])
    assert app.platformName() == "xcb", app.platformName()
    import pytest
    import editor_shell_support as support
    calls = []
    support.record_neighbours(pytest.MonkeyPatch(), calls)
    mod = support.editor_module()
    redirects = []
    real_redirect = mod.install_vtk_log_redirect
    mod.install_vtk_log_redirect = lambda: redirects.append(1)
    from vtkmodules.qt.QVTKRenderWindowInteractor import QVTKRenderWindowInteractor
    from tarvex.core.app_context import AppContext
    import tarvex_ext_durivud_stratify.DurivudStratify as ws
    w = ws.DurivudStratify(parentWindow=object(), app_context=AppContext())
    while w.Stratify is None:
        app.processEvents()
    e = w.Stratify
    assert type(e.glView) is QVTKRenderWindowInteractor, type(e.glView)
    assert e._opengl_available is True and not redirects
    assert e.dock_3d.isAncestorOf(e.glView)
    w.resize(1200, 800)
    w.show()
    while not e._initial_dock_widths_applied:
        app.processEvents()
    assert e.cam_orient_manipulator.GetEnabled() == 1 and not e._cam_orient_needs_init
    win = e.glView.GetRenderWindow()
    assert win.GetRenderers().GetFirstRenderer() is e.vtkRender
    pixels = support.rendered_pixels(win)
    ny, nx = pixels.shape[:2]
    centre = pixels[ny // 2, nx // 2, :3].tolist()
    assert all(abs(c - 43) <= 2 for c in centre), centre  # the renderer's dark grey background
    e.reset_state()
    w.close()
    app.processEvents()
    print("OK")
""")


@pytest.mark.gl
@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (the test command starts Xvfb)")
def test_real_render_window_under_x():
    env_platform = os.environ.get("QT_QPA_PLATFORM")
    os.environ["QT_QPA_PLATFORM"] = "xcb"
    try:
        proc = run_python(GL_CODE, timeout=180)
    finally:
        if env_platform is None:
            del os.environ["QT_QPA_PLATFORM"]
        else:
            os.environ["QT_QPA_PLATFORM"] = env_platform
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip().endswith("OK")
    assert "LOG " not in proc.stdout, proc.stdout  # no warning, no VTK error
