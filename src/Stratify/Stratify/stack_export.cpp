// View-stack export of B-frame B in Slow mode: the 8-bit slow-scan stack
// (one slice per A-scan) and the boundary curves transposed to match.
#include "views.h"

namespace editor::views {

// Gives (stack, curves) when boundary curves exist, (stack, None) when the parent window has no
// non-empty "curves" entry, and (None, None) when there is no volume of at least three dimensions
// or no display window.
py::object slow_scan_volume_for_save(py::object self) {
    TVX_TRY("Stratify._slow_scan_volume_for_save") {
        py::object nothing = py::make_tuple(py::none(), py::none());
        py::tuple pair = self.attr("_getOctVolumeData")();
        py::object volume = pair[0];
        if (volume.is_none() || py::int_(py::getattr(volume, "ndim", py::int_(0))).cast<long long>() < 3)
            return nothing;
        py::object window = self.attr("_oct_display_levels")();
        if (window.is_none()) return nothing;
        py::object np = tvx::global("np");
        // Transposing with (2, 1, 0) reverses the axes, so a windowed volume of shape (a, b, c)
        // becomes a stack of shape (c, b, a).
        py::object stack = np.attr("transpose")(windowed_uint8(volume, window), py::make_tuple(2, 1, 0));

        py::object window_obj = self.attr("parentWindow");
        py::object cd = attr_or_none(window_obj, "gCurve_data");
        if (cd.is_none() || !cd.attr("__contains__")("curves").cast<bool>()) return py::make_tuple(stack, py::none());
        py::object curves = cd.attr("__getitem__")("curves");
        if (!py::bool_(curves)) return py::make_tuple(stack, py::none());

        py::object offset = py::int_(0);
        // The offset is added only while flattening is shown, and it falls back to 0 when the
        // curve data has no "flatten_offset".
        if (flatten_shown(window_obj)) offset = cd.attr("get")("flatten_offset", 0);
        py::list out;
        for (py::handle key : curves) {
            py::object c = np.attr("asarray")(curves.attr("__getitem__")(key), py::arg("dtype") = np.attr("float64"));
            // A zero or all-NaN curve stays unshifted.
            if (py::bool_(np.attr("any")(np.attr("greater")(c, 1)))) c = c + offset;
            // Swapping the first two axes makes a 2-D curve match the transposed stack; a 1-D
            // curve passes through unchanged.
            if (py::int_(c.attr("ndim")).cast<long long>() >= 2) c = np.attr("swapaxes")(c, 0, 1);
            out.append(c);
        }
        return py::make_tuple(stack, out);
    }
    TVX_CATCH
}

}  // namespace editor::views
