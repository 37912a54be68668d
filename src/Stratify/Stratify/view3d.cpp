// The 3-D view: a VTK render widget with its scene, or the notice widget
// when the host has no usable OpenGL or VTK is missing.
#include "editor_shell.h"

namespace editor::shell {

namespace {

const char *const kNoOpenGlWarning =
    "No usable OpenGL on this machine; the 3-D view is disabled. The rest of the extension continues without it.";
const char *const kNoVtkWarning =
    "The VTK library could not be imported; the 3-D view is disabled. The rest of the extension continues without it.";
const char *const kNoVtkNotice = "The 3-D view is unavailable: the VTK library could not be imported.";

bool vtk_available() { return py::bool_(tvx::global("VTK_AVAILABLE")); }

// Without VTK the placeholders have no operations: keep every scene
// attribute None so the views that test for them simply skip the 3-D work.
void no_scene(py::object self) {
    for (const char *name : {"cam_orient_manipulator", "_vtk_interactor_style", "_vtk_cell_picker",
                             "curve_vtk_actor", "curve_vtk_mapper", "curve_interp_vtk_actor",
                             "curve_interp_vtk_mapper", "vtkRender"})
        self.attr(name) = py::none();
}

// Every 3-D view renders over one X connection, opened once and kept for the
// process. A close finalizes a view's render window; on a connection of its
// own the finalize would close it while the window keeps the frame-buffer
// config it chose there, and shown again it would build its new context from
// that config of a closed connection. On the shared one the config stays good.
void share_display(py::handle window) {
    if (!py::bool_(window.attr("IsA")("vtkXOpenGLRenderWindow"))) return;
    py::module_ m = tvx::this_module();
    py::object holder = attr_or_none(m, "_view3d_display");
    if (holder.is_none()) {
        holder = tvx::global("vtkRenderWindow")();
        if (!py::bool_(holder.attr("IsA")("vtkXOpenGLRenderWindow")) || !py::bool_(holder.attr("EnsureDisplay")()))
            return;
        m.attr("_view3d_display") = holder;
    }
    window.attr("SetDisplayId")(holder.attr("GetGenericDisplayId")());
}

}  // namespace

void finalize_view3d(py::object self) {
    py::object view = attr_or_none(self, "glView");
    if (!py::bool_(view)) return;
    py::object window = view.attr("GetRenderWindow")();
    if (!py::bool_(window)) return;
    try {
        window.attr("MakeCurrent")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("_view3d_finalized") = true;
    // Closed, it waits for its show even where Qt gives it a new window.
    self.attr("_view3d_window_lost") = false;
    view.attr("Finalize")();
    // The notice's stand-in window is no VTK object.
    if (!py::hasattr(window, "IsA") || !py::bool_(window.attr("IsA")("vtkXOpenGLRenderWindow"))) return;
    // Without a native window there is nothing to map; asking for its id
    // would make one.
    if (py::int_(view.attr("internalWinId")()).cast<long long>() == 0) return;
    // The finalize unmaps the widget's X window on the shared connection and
    // leaves the request unsent. Sent late, it lands after Qt has mapped that
    // window again on show, and Qt, which never hid it, leaves it unmapped.
    // Map it again on the same connection, synced, so the server holds the
    // state Qt believes in before Qt hides or shows anything.
    py::object mapper = tvx::global("vtkRenderWindow")();
    if (!py::bool_(mapper.attr("IsA")("vtkXOpenGLRenderWindow"))) return;
    share_display(mapper);
    mapper.attr("SetShowWindow")(false);  // no window yet: only the flag
    mapper.attr("SetWindowInfo")(py::str(py::int_(view.attr("winId")())));
    mapper.attr("SetShowWindow")(true);  // maps and syncs
    mapper.attr("SetWindowInfo")("0");  // its own finalize must not touch the window
}

void reattach_view3d(py::object self) {
    if (!view3d_detached(self)) return;
    py::object view = attr_or_none(self, "glView");
    if (py::bool_(view) && !py::isinstance(view, tvx::global("_NoOpenGlView"))) {
        py::object window = view.attr("GetRenderWindow")();
        if (py::bool_(window)) {
            // Qt gave the shown widget a new native window; the next render
            // builds a context for it.
            share_display(window);
            window.attr("SetWindowInfo")(py::str(py::int_(view.attr("winId")())));
        }
    }
    self.attr("_view3d_finalized") = false;
    self.attr("_view3d_window_lost") = false;
}

void follow_view3d_window(py::object self) {
    py::object view = attr_or_none(self, "glView");
    if (!py::bool_(view) || py::isinstance(view, tvx::global("_NoOpenGlView"))) return;
    bool lost = py::bool_(py::getattr(self, "_view3d_window_lost", py::bool_(false)));
    // The editor's own close released it; its show attaches it again.
    if (view3d_detached(self) && !lost) return;
    py::object window = view.attr("GetRenderWindow")();
    if (!py::bool_(window)) return;
    if (!view3d_detached(self)) {
        // The window VTK draws into is gone or about to go (Qt destroys the
        // native windows of a whole tree when its top-level closes, a close
        // the editor never sees). Let go of the context without a word to
        // that window: no unmap, nothing that can land on a reused id.
        window.attr("SetWindowInfo")("0");
        view.attr("Finalize")();
        self.attr("_view3d_finalized") = true;
        self.attr("_view3d_window_lost") = true;
    }
    long long id = py::int_(view.attr("internalWinId")()).cast<long long>();
    if (id == 0) return;
    // The next render builds a context for the new window.
    share_display(window);
    window.attr("SetWindowInfo")(py::str(py::int_(id)));
    self.attr("_view3d_finalized") = false;
    self.attr("_view3d_window_lost") = false;
    if (py::bool_(view.attr("isVisible")())) render_view3d(self);
}

bool vtk_scene_usable(py::handle self) {
    return vtk_available() && !py::getattr(self, "vtkRender", py::none()).is_none();
}

void build_view3d(py::object self) {
    py::object probe = tvx::global("opengl_is_usable")();
    self.attr("_opengl_available") = probe;
    bool with_vtk = vtk_available();

    py::object view;
    if (with_vtk && py::bool_(probe)) {
        py::object window = tvx::global("vtkRenderWindow")();
        share_display(window);
        view = tvx::global("QVTKRenderWindowInteractor")(self, py::arg("rw") = window);
        // Qt may give the view a new native window at any time; VTK follows it.
        view.attr("installEventFilter")(self);
    } else if (!with_vtk) {
        // Say what is missing: OpenGL may well be usable here.
        tvx::global("logger").attr("warning")(kNoVtkWarning);
        tvx::global("install_vtk_log_redirect")();
        view = tvx::global("_NoOpenGlView")(kNoVtkNotice);
    } else {
        tvx::global("logger").attr("warning")(kNoOpenGlWarning);
        tvx::global("install_vtk_log_redirect")();
        view = tvx::global("_NoOpenGlView")(tvx::global("opengl_unavailable_message")("The 3-D view"));
    }
    self.attr("glView") = view;

    if (!with_vtk) {
        no_scene(self);
    } else {
        py::object manipulator = tvx::global("vtkCameraOrientationWidget")();
        self.attr("cam_orient_manipulator") = manipulator;

        py::object style = tvx::global("_VolumePickInteractorStyle")(self);
        self.attr("_vtk_interactor_style") = style;
        py::object picker = tvx::global("vtkCellPicker")();
        picker.attr("SetTolerance")(0.005);
        self.attr("_vtk_cell_picker") = picker;

        view.attr("GetRenderWindow")().attr("GetInteractor")().attr("SetInteractorStyle")(style);

        py::object vtkActor = tvx::global("vtkActor");
        py::object vtkPolyDataMapper = tvx::global("vtkPolyDataMapper");
        py::object actor = vtkActor(), mapper = vtkPolyDataMapper();
        actor.attr("SetMapper")(mapper);
        self.attr("curve_vtk_actor") = actor;
        self.attr("curve_vtk_mapper") = mapper;
        py::object interp_actor = vtkActor(), interp_mapper = vtkPolyDataMapper();
        interp_actor.attr("SetMapper")(interp_mapper);
        self.attr("curve_interp_vtk_actor") = interp_actor;
        self.attr("curve_interp_vtk_mapper") = interp_mapper;
        interp_actor.attr("GetProperty")().attr("SetOpacity")(0.5);

        py::object renderer = tvx::global("vtkRenderer")();
        renderer.attr("SetBackground")(0.17, 0.17, 0.17);
        self.attr("vtkRender") = renderer;
        view.attr("GetRenderWindow")().attr("AddRenderer")(renderer);
        manipulator.attr("SetParentRenderer")(renderer);
        renderer.attr("AddActor")(actor);
        renderer.attr("AddActor")(interp_actor);
        if (py::hasattr(style, "SetDefaultRenderer")) style.attr("SetDefaultRenderer")(renderer);

        // The camera is set before the widget is initialised.
        self.attr("_apply_default_3d_camera")();
    }
    view.attr("Initialize")();
    view.attr("Start")();
    self.attr("ui").attr("verticalLayout_3").attr("insertWidget")(3, view, 1);
}

void build_boundary_actors(py::object self) {
    if (!vtk_scene_usable(self)) return;
    py::object renderer = self.attr("vtkRender");
    py::object actors = self.attr("_multi_curve_vtk_actors");
    py::object vtkActor = tvx::global("vtkActor");
    py::object vtkPolyDataMapper = tvx::global("vtkPolyDataMapper");
    py::object vtkPolyData = tvx::global("vtkPolyData");
    for (py::handle key : py::iter(self.attr("curve_ui_mapping"))) {
        py::object actor = vtkActor(), mapper = vtkPolyDataMapper();
        mapper.attr("SetInputData")(vtkPolyData());
        actor.attr("SetMapper")(mapper);
        actor.attr("SetVisibility")(false);
        renderer.attr("AddActor")(actor);
        actors[key] = py::make_tuple(actor, mapper);
    }
}

}  // namespace editor::shell

namespace editor {

bool view3d_detached(py::handle self) {
    return py::bool_(py::getattr(self, "_view3d_finalized", py::bool_(false)));
}

void render_view3d(py::handle self) {
    py::object view = attr_or_none(self, "glView");
    if (view.is_none() || view3d_detached(self)) return;
    py::object window = view.attr("GetRenderWindow")();
    if (!window.is_none()) window.attr("Render")();
}

}  // namespace editor
