// Pointer read-out in the workspace's status bar, and Ctrl-scrubbing of the
// frame or the slow-scan A-scan in Slow mode.
#include "views.h"

#include <string>

namespace editor::views {

namespace {

// Turns a pointer position over one of the three views into the status bar's two read-outs. Each
// hover handler passes its own source name and image item to _update_mouse_status, which rounds
// the position, asks _pixel_value_text for the value under it and writes both labels. A missing
// position, or one that does not round to a whole number, goes to onPlotHoverLeft, which puts back
// the empty texts below. The en-face handler also rescales the position into volume indices, shown
// as native_pos. In Slow mode, holding Ctrl or Meta over a B-frame moves the slow-scan column or
// the frame to the pointer.
const char *const kEmptyPos = "x , y ";
const char *const kEmptyValue = "index: ";

// Item i of the position is turned into a Python float before the cast, so an integer or NumPy
// scalar element reads as a double too.
double element(py::handle pos, int i) { return py::float_(pos.attr("__getitem__")(i)).cast<double>(); }

// Slow mode with Ctrl held and a position with an element: its first element,
// rounded. A coordinate without a whole number (NaN, infinite, huge) is no
// place in the volume and scrubs nothing.
bool ctrl_column(py::handle self, py::handle pos, long long &c) {
    if (!is_slow(self)) return false;
    if (!py::bool_(self.attr("_isCtrlPressed")())) return false;
    if (pos.is_none() || py::len(pos) < 1) return false;
    return round_even_to(element(pos, 0), c);
}

}  // namespace

// Reads the application's current modifier flags, not an event, so it can be asked from a
// mouse-move callback. Control or Meta, each tested with a bitwise and, counts as held.
py::object is_ctrl_pressed(py::object) {
    TVX_TRY("Stratify._isCtrlPressed") {
        py::object mods = tvx::global("QApplication").attr("keyboardModifiers")();
        py::object km = tvx::global("Qt").attr("KeyboardModifier");
        bool held = py::bool_(mods.attr("__and__")(km.attr("ControlModifier"))) ||
                    py::bool_(mods.attr("__and__")(km.attr("MetaModifier")));
        return py::bool_(held);
    }
    TVX_CATCH
}

py::object on_bframe_a_mouse_pos(py::object self, py::object pos) {
    TVX_TRY("Stratify.onBframeAMousePos") {
        self.attr("_update_mouse_status")("B-Frame A", self.attr("imgItem_bframe_oct_a"), pos);
        long long c;
        // The rounded x coordinate is used as the slow-scan index as it is. refresh=true asks the
        // setter to redraw.
        if (ctrl_column(self, pos, c)) self.attr("_setSlowScanIdx")(c, py::arg("refresh") = true);
        return py::none();
    }
    TVX_CATCH
}

py::object on_bframe_b_mouse_pos(py::object self, py::object pos) {
    TVX_TRY("Stratify.onBframeBMousePos") {
        self.attr("_update_mouse_status")("B-Frame B", self.attr("imgItem_bframe_oct_b"), pos);
        long long c;
        // In Slow mode the horizontal axis runs along the frames.
        if (ctrl_column(self, pos, c)) self.attr("_setFrameIdxFromIndicator")(c + 1);
        return py::none();
    }
    TVX_CATCH
}

py::object on_enface_mouse_pos(py::object self, py::object pos) {
    TVX_TRY("Stratify.onEnfaceMousePos") {
        // Scales from display pixels to volume steps along the frame axis and along the A-scan
        // axis.
        double s_f = scale_or_one(self, "_enface_frame_scale"), s_a = scale_or_one(self, "_enface_ascan_scale");
        py::object native = py::none();
        if (!pos.is_none() && py::len(pos) >= 2) {
            double px = element(pos, 0), py_ = element(pos, 1);
            // Transposed, the horizontal axis runs along the frames.
            bool transposed = py::bool_(self.attr("isTranspose"));
            // Example, not transposed, with s_a = 2 and s_f = 4: a pointer at (10, 9) gives nx =
            // 10 / 2 = 5 and ny = 9 / 4 = 2.25, which rounds to 2.
            double sx = transposed ? s_f : s_a, sy = transposed ? s_a : s_f;
            long long nx, ny;
            if (!round_even_to(px / sx, nx) || !round_even_to(py_ / sy, ny)) {
                // No place in the volume: read as a pointer outside the image.
                self.attr("onPlotHoverLeft")();
                return py::none();
            }
            py::list n;
            n.append(nx);
            n.append(ny);
            // native only changes the coordinates shown. The pixel value is still looked up at
            // pos's rounded image coordinates.
            native = n;
        }
        self.attr("_update_mouse_status")("Enface", self.attr("imgItem_enface"), pos,
                                          py::arg("native_pos") = native);
        return py::none();
    }
    TVX_CATCH
}

py::object on_plot_hover_left(py::object self) {
    TVX_TRY("Stratify.onPlotHoverLeft") {
        py::object window = attr_or_none(self, "parentWindow");
        if (window.is_none()) return py::none();
        py::object pos_label = attr_or_none(window, "status_mouse_pos");
        py::object value_label = attr_or_none(window, "status_pixel_value_pos");
        // Each label is reset only if the window has it, so a window that has only one of them
        // still works.
        if (!pos_label.is_none()) pos_label.attr("setText")(kEmptyPos);
        if (!value_label.is_none()) value_label.attr("setText")(kEmptyValue);
        return py::none();
    }
    TVX_CATCH
}

// x is the column and y the row, so the image is indexed [y, x]. Returns None when there is no
// image, when the shape has fewer than two axes, or when the point is outside the first two axes.
py::object pixel_value_text(py::object image, py::object x_obj, py::object y_obj) {
    TVX_TRY("Stratify._pixel_value_text") {
        long long x = py::int_(x_obj).cast<long long>(), y = py::int_(y_obj).cast<long long>();
        if (image.is_none()) return py::none();
        py::object shape = py::getattr(image, "shape", py::none());
        if (shape.is_none() || py::len(shape) < 2) return py::none();
        if (x < 0 || y < 0 || y >= py::int_(shape.attr("__getitem__")(0)).cast<long long>() ||
            x >= py::int_(shape.attr("__getitem__")(1)).cast<long long>())
            return py::none();
        py::object v = image.attr("__getitem__")(py::make_tuple(y, x));
        try {
            py::object np = tvx::global("np");
            py::module_ builtins = py::module_::import("builtins");
            py::object floating = np.attr("floating");
            auto is_float = [&](py::handle e) {
                return PyFloat_Check(e.ptr()) || py::isinstance(e, floating);
            };
            // A pixel holding a 1-D value of more than one element, such as a colour pixel, is
            // listed element by element. Example: [12, 0.5] gives "index: [12, 0.5]", with numbers
            // formatted by "g".
            if (py::int_(np.attr("ndim")(v)).cast<long long>() == 1 &&
                py::int_(np.attr("size")(v)).cast<long long>() > 1) {
                std::string text = "index: [";
                bool first = true;
                for (py::handle e : v) {
                    if (!first) text += ", ";
                    first = false;
                    bool number = PyLong_Check(e.ptr()) || is_float(e);
                    py::object s = number ? builtins.attr("format")(e, "g") : py::str(e);
                    text += s.cast<std::string>();
                }
                return py::str(text + "]");
            }
            // A float scalar gets two decimals, e.g. 3.14159 gives "index: 3.14". Integers and
            // anything else go through str.
            if (is_float(v))
                return py::str(std::string("index: ") +
                               builtins.attr("format")(py::float_(v), ".2f").cast<std::string>());
            return py::str(std::string("index: ") + py::str(v).cast<std::string>());
        } catch (py::error_already_set &) {
            return py::none();
        }
    }
    TVX_CATCH
}

py::object update_mouse_status(py::object self, py::object source, py::object image_item, py::object pos,
                               py::object native_pos) {
    TVX_TRY("Stratify._update_mouse_status") {
        py::object window = attr_or_none(self, "parentWindow");
        if (window.is_none()) return py::none();
        py::object pos_label = attr_or_none(window, "status_mouse_pos");
        py::object value_label = attr_or_none(window, "status_pixel_value_pos");
        if (pos_label.is_none() || value_label.is_none()) return py::none();
        // A position with fewer than two elements is read as the pointer leaving the image.
        if (pos.is_none() || py::len(pos) < 2) {
            self.attr("onPlotHoverLeft")();
            return py::none();
        }
        long long x, y;
        // A coordinate without a whole number (NaN, infinite, huge) reads as
        // a pointer outside the image.
        if (!round_even_to(element(pos, 0), x) || !round_even_to(element(pos, 1), y)) {
            self.attr("onPlotHoverLeft")();
            return py::none();
        }
        py::object image = attr_or_none(image_item, "image");
        py::object text = self.attr("_pixel_value_text")(image, x, y);
        // By default the label shows the rounded image coordinates. A native_pos replaces them and
        // must unpack to exactly two items, otherwise the ValueError goes to TVX_CATCH.
        py::object X = py::int_(x), Y = py::int_(y);
        if (!native_pos.is_none()) {
            py::tuple pair = py::tuple(native_pos);
            if (pair.size() != 2) throw py::value_error("native_pos must hold exactly two elements");
            X = pair[0];
            Y = pair[1];
        }
        // Example: source "Enface" with native (5, 2) gives "Enface: 5x, 2y".
        pos_label.attr("setText")(py::str(source).cast<std::string>() + ": " + py::str(X).cast<std::string>() + "x, " +
                                  py::str(Y).cast<std::string>() + "y");
        value_label.attr("setText")(text.is_none() ? py::str(kEmptyValue) : text);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
