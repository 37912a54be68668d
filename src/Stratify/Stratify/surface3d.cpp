// 3-D surface view: height-field surfaces, the default camera from the
// bounds of what is visible, render requests, one or all surfaces, lighting.
#include "surface.h"
#include "views.h"

namespace editor::views {

namespace {

// Reads the module global on each call, so its current value is always used.
bool vtk_available() { return py::bool_(tvx::global("VTK_AVAILABLE")); }

// One light: its position, its intensity and its RGB colour.
struct Light {
    double pos[3], intensity, color[3];
};
// A lighting preset: on_3d_mode_changed matches its name against the mode string and applies its
// ambient level and lights.
struct Preset {
    const char *name;
    double ambient;
    std::vector<Light> lights;
};

const std::vector<Preset> &presets() {
    static const std::vector<Preset> table = {
        {"Headlight", 0.15, {{{0, 0, 1}, 1.0, {1.0, 1.0, 1.0}}}},
        {"Three Lights",
         0.15,
         {{{500, 300, 500}, 0.8, {1.0, 1.0, 1.0}},
          {{-400, 200, 300}, 0.4, {0.95, 0.95, 1.0}},
          {{0, -300, -400}, 0.5, {1.0, 1.0, 1.0}}}},
        {"Ambient", 1.0, {{{0, 0, 1}, 0.1, {1.0, 1.0, 1.0}}}},
        {"Studio",
         0.12,
         {{{400, 400, 500}, 0.7, {1.0, 0.95, 0.9}},
          {{-350, 100, 300}, 0.35, {0.85, 0.9, 1.0}},
          {{0, -250, -350}, 0.45, {1.0, 1.0, 1.0}},
          {{0, 500, 200}, 0.25, {1.0, 1.0, 0.95}}}},
    };
    return table;
}

// VTK walks every cell of a surface for its bounds, on one thread unless
// its thread backend is on: a million-cell surface takes 20 ms alone. The
// backend is the whole process's, so it is switched only from the default
// sequential one, and only for this walk.
class ThreadedBounds {
  public:
    // Switches to "STDThread" only when SetBackend exists and the current backend is "Sequential".
    // smp_ stays None if any step is skipped or SetBackend returns false, and then the destructor
    // does nothing. Python errors derived from Exception are swallowed; others, such as
    // KeyboardInterrupt, propagate.
    ThreadedBounds() {
        try {
            py::object smp = tvx::global("vtkSMPTools");
            if (!py::hasattr(smp, "SetBackend")) return;
            py::object previous = smp.attr("GetBackend")();
            if (!previous.equal(py::str("Sequential"))) return;
            if (py::bool_(smp.attr("SetBackend")("STDThread"))) smp_ = smp;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Restores the sequential backend only when this instance switched it. Errors are swallowed
    // here, so unwinding never sees a second exception.
    ~ThreadedBounds() {
        if (smp_.is_none()) return;
        try {
            smp_.attr("SetBackend")("Sequential");
        } catch (py::error_already_set &) {
        }
    }
    // Copying is deleted, so one object owns the single restore.
    ThreadedBounds(const ThreadedBounds &) = delete;
    ThreadedBounds &operator=(const ThreadedBounds &) = delete;

  private:
    py::object smp_ = py::none();
};

}  // namespace

py::object create_surface_from_image(py::object self, py::object img) {
    // Delegates the whole job to the shared height-field builder.
    TVX_TRY("Stratify._create_surface_from_image") { return tvx::height_field_surface(img); }
    TVX_CATCH
}

py::object render_3d_view(py::object self) {
    TVX_TRY("Stratify._render_3d_view") {
        py::object view = attr_or_none(self, "glView");
        // A closed view draws again once it is shown.
        if (!vtk_available() || view.is_none() || view3d_detached(self)) return py::none();
        py::object window = view.attr("GetRenderWindow")();
        if (!window.is_none()) window.attr("Render")();
        // Render draws the VTK scene, and update then asks Qt to repaint the widget.
        view.attr("update")();
        return py::none();
    }
    TVX_CATCH
}

py::object apply_default_3d_camera(py::object self) {
    TVX_TRY("Stratify._apply_default_3d_camera") {
        py::object renderer = attr_or_none(self, "vtkRender");
        if (!vtk_available() || renderer.is_none()) return py::none();
        try {
            // Running the guard inside the lambda restores the backend as soon as the bounds are
            // known, before any camera work.
            py::tuple b = [&] {
                ThreadedBounds threaded;
                return py::tuple(renderer.attr("ComputeVisiblePropBounds")());
            }();
            double v[6];
            for (int i = 0; i < 6; ++i) v[i] = b[i].cast<double>();
            // If any axis has min greater than max, there is nothing to centre on, so the view is
            // only reset and redrawn.
            if (v[0] > v[1] || v[2] > v[3] || v[4] > v[5]) {
                renderer.attr("ResetCameraScreenSpace")();
                self.attr("_render_3d_view")();
                return py::none();
            }
            // For example, bounds (0, 100, 0, 50, 0, 10) give the centre (50, 25, 5). The camera
            // is placed at (50, 25, 6), looking down -z with up along -x.
            double cx = (v[0] + v[1]) * 0.5, cy = (v[2] + v[3]) * 0.5, cz = (v[4] + v[5]) * 0.5;
            py::object camera = renderer.attr("GetActiveCamera")();
            camera.attr("SetRoll")(0.0);
            camera.attr("SetFocalPoint")(cx, cy, cz);
            // The unit step only fixes the viewing direction; ResetCameraScreenSpace then sets the
            // distance that frames the bounds.
            camera.attr("SetPosition")(cx, cy, cz + 1.0);
            camera.attr("SetViewUp")(-1.0, 0.0, 0.0);
            renderer.attr("ResetCameraScreenSpace")();
            renderer.attr("Modified")();
            self.attr("_render_3d_view")();
        } catch (py::error_already_set &e) {
            // Python errors not derived from Exception propagate; other failures are logged as
            // warnings, and the method still returns None.
            if (!e.matches(PyExc_Exception)) throw;
            tvx::global("logger").attr("warning")("Error applying default 3D camera: %s", e.value());
        } catch (std::exception &e) {
            tvx::global("logger").attr("warning")("Error applying default 3D camera: %s", e.what());
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_reset_camera(py::object self) {
    TVX_TRY("Stratify.onResetCamera") {
        // Calls through the Python attribute, so a replacement of that attribute on the object is
        // honoured.
        self.attr("_apply_default_3d_camera")();
        return py::none();
    }
    TVX_CATCH
}

py::object on_all_curves_3d_changed(py::object self, py::object) {
    TVX_TRY("Stratify._on_all_curves_3d_changed") {
        bool show_all = py::bool_(self.attr("ui").attr("checkBox_all_curves_3d").attr("isChecked")());
        py::object single = attr_or_none(self, "curve_vtk_actor");
        // A checked box hides the single-curve actor. Every per-boundary actor is hidden here
        // whatever the box state, and the enfaceB_img refresh follows.
        if (!single.is_none()) single.attr("SetVisibility")(!show_all);
        for (auto kv : py::dict(self.attr("_multi_curve_vtk_actors")))
            kv.second.attr("__getitem__")(0).attr("SetVisibility")(false);
        refresh(self, ui_items({"enfaceB_img"}));
        return py::none();
    }
    TVX_CATCH
}

py::object on_3d_mode_changed(py::object self, py::object mode) {
    TVX_TRY("Stratify._on_3d_mode_changed") {
        py::object renderer = attr_or_none(self, "vtkRender");
        if (!vtk_available() || renderer.is_none()) return py::none();
        py::object lights = renderer.attr("GetLights")();
        lights.attr("InitTraversal")();
        // The count is read once, before any light is removed.
        long long n = lights.attr("GetNumberOfItems")().cast<long long>();
        for (long long i = 0; i < n; ++i) {
            py::object light = lights.attr("GetNextItem")();
            if (!light.is_none()) renderer.attr("RemoveLight")(light);
        }
        // Only the first preset whose name equals the mode is applied. An unknown mode leaves the
        // renderer with no lights and its ambient level unchanged.
        for (const Preset &p : presets()) {
            if (!mode.equal(py::str(p.name))) continue;
            py::object vtkLight = tvx::global("vtkLight");
            for (const Light &l : p.lights) {
                py::object light = vtkLight();
                light.attr("SetPosition")(l.pos[0], l.pos[1], l.pos[2]);
                // Every preset light aims at the world origin.
                light.attr("SetFocalPoint")(0.0, 0.0, 0.0);
                light.attr("SetIntensity")(l.intensity);
                light.attr("SetColor")(l.color[0], l.color[1], l.color[2]);
                renderer.attr("AddLight")(light);
            }
            renderer.attr("SetAmbient")(p.ambient, p.ambient, p.ambient);
            break;
        }
        renderer.attr("Modified")();
        // Skips the render while glView is missing or detached.
        render_view3d(self);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
