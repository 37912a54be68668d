// Which volumes the editor shows, their binding to the B-frame plots, the
// frame row of the curve arrays and the camera read-out.
#include "pipeline.h"

namespace editor::pipeline {

// Returns the (OCT, OCTA) pair from parentWindow: the flattened volumes when flatten_shown(pw) is
// true, otherwise the unflattened ones.
py::object get_oct_volume_data(py::object self) {
    TVX_TRY("Stratify._getOctVolumeData") {
        py::object pw = self.attr("parentWindow");
        if (flatten_shown(pw))
            return py::make_tuple(pw.attr("oct_data_flatten"), pw.attr("octa_data_flatten"));
        return py::make_tuple(pw.attr("oct_data"), pw.attr("octa_data"));
    }
    TVX_CATCH
}

// Binds a volume to both B-frame plots only when it differs by identity from the last one bound.
// The key is the object's address as an int, or None.
py::object ensure_volume_data_on_plots(py::object self, py::object oct_data) {
    TVX_TRY("Stratify._ensureVolumeDataOnPlots") {
        py::object key = oct_data.is_none() ? py::object(py::none())
                                            : py::object(py::int_(reinterpret_cast<uintptr_t>(oct_data.ptr())));
        // A repeat call with the same object, or None twice in a row, returns here without
        // touching the plots.
        if (key.equal(self.attr("_cached_volume_key"))) return py::none();
        self.attr("_cached_volume_key") = key;
        // The identity key is only sound while the bound volume stays alive.
        self.attr("_cached_volume_ref") = oct_data;

        py::object plot_a = self.attr("bframe_plot_a"), plot_b = self.attr("bframe_plot_b");
        if (!oct_data.is_none()) {
            plot_a.attr("setVolumeData")(oct_data);
            plot_b.attr("setVolumeData")(oct_data);
            // For volumes with three or more dimensions, the second plot's slow index resets to
            // the middle of axis 2. For example, shape (640, 512, 400) gives 400 // 2 = 200, after
            // which _clamp_slow_scan_idx runs.
            if (py::int_(oct_data.attr("ndim")).cast<long>() >= 3) {
                py::object cols = oct_data.attr("shape").attr("__getitem__")(2);
                self.attr("_bframe_b_slow_idx") = py::int_(cols.attr("__floordiv__")(2));
                self.attr("_clamp_slow_scan_idx")();
            }
        } else {
            // Without a volume, both plots get an empty 0×0×0 uint8 array rather than None.
            py::object np = tvx::global("np");
            py::object empty = np.attr("empty")(py::make_tuple(0, 0, 0), py::arg("dtype") = np.attr("uint8"));
            plot_a.attr("setVolumeData")(empty);
            plot_b.attr("setVolumeData")(empty);
        }
        // A zero-delay single shot runs the width equalization after control returns to the Qt
        // event loop, not during this call.
        tvx::global("QTimer").attr("singleShot")(0, self, tvx::weak_method(self, "_equalize_bframe_dock_widths"));
        return py::none();
    }
    TVX_CATCH
}

// Starts from the parent window's current frame and caps it at the last row of the first array
// under "curves". It is then floored at 0. Example: frame 12 with a first curve of shape (10, 512)
// gives 9.
py::object curve_frame_idx(py::object self, py::object curve_data) {
    TVX_TRY("Stratify._curve_frame_idx") {
        py::object pw = self.attr("parentWindow");
        long frame = current_frame_index(pw);
        if (!curve_data.is_none()) {
            py::object curves = curve_data.attr("get")("curves");
            py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
            if (py::isinstance(curves, Mapping) && py::len(curves) > 0) {
                // Dereferencing the iterator yields the mapping's first key, so "first" is the
                // value of that key in iteration order.
                py::object first = curves.attr("__getitem__")(*py::iter(curves));
                // Zero-dimensional or zero-row arrays leave the frame uncapped.
                if (py::int_(first.attr("ndim")).cast<long>() >= 1) {
                    long n = py::int_(first.attr("shape").attr("__getitem__")(0)).cast<long>();
                    if (n > 0) frame = std::min(frame, n - 1);
                }
            }
        }
        return py::int_(std::max(frame, 0L));
    }
    TVX_CATCH
}

py::object update_camera_parameters(py::object self, py::object caller, py::object event) {
    TVX_TRY("Stratify.update_camera_parameters") {
        // Formats the first three items of a sequence to two decimals, e.g. (1, 2.5, -0.25)
        // becomes "1.00, 2.50, -0.25".
        auto three = [](py::object v) {
            py::object fmt = py::str("{:.2f}").attr("format");
            py::list parts;
            for (int i = 0; i < 3; ++i) parts.append(fmt(v.attr("__getitem__")(i)));
            return py::str(", ").attr("join")(parts).cast<std::string>();
        };
        // The read-out goes to the debug log as three lines: position, focal point and view-up.
        std::string text = "Position: " + three(caller.attr("GetPosition")()) + "\nFocal Point: " +
                           three(caller.attr("GetFocalPoint")()) + "\nView Up: " + three(caller.attr("GetViewUp")());
        tvx::global("logger").attr("debug")(text);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::pipeline
