// Whether a load may change the window now: the window is open and idle,
// the volume read is one the views can hold, and a curve fits the volume it
// is put on. Every road that replaces data asks here before clearing anything.
#include "loading.h"

namespace workspace {

namespace {

using tvx::builtin;

py::str shape_text(py::handle shape) {
    py::tuple s = py::tuple(builtin("tuple")(shape));
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += (i ? " x " : "") + str_of(s[i]);
    return py::str(out.empty() ? std::string("()") : out);
}

}  // namespace

// The form's widgets all lie below these two: a deletion that reaches any of
// them through the window invalidates these first. Checked on every load
// signal, so kept to two lookups.
bool form_gone(py::handle self) {
    py::object ui = py::getattr(self, "ui", py::none());
    if (ui.is_none()) return false;
    py::object alive = tvx::global("qt_alive");
    for (const char *name : {"centralwidget", "statusbar"}) {
        py::object widget = py::getattr(ui, name, py::none());
        if (!widget.is_none() && !py::bool_(alive(widget))) return true;
    }
    return false;
}

bool window_closing(py::handle self) {
    if (!py::bool_(tvx::global("qt_alive")(self)) || form_gone(self)) return true;
    return py::hasattr(self, "_closing") && py::bool_(self.attr("_closing"));
}

// A stored worker counts as busy until its end signal has been handled, not
// only while its thread runs: between the thread's end and the queued end
// signal a new load would otherwise take over the old load's context.
bool volume_load_running(py::handle self) {
    py::object worker = self.attr("_volume_load_worker");
    return !worker.is_none() && py::bool_(tvx::global("qt_alive")(worker));
}

py::object load_refusal(py::object self) {
    TVX_TRY("DurivudStratify._load_refusal") {
        if (window_closing(self)) return py::str("The window is closing");
        if (volume_load_running(self)) return py::str("A volume load is already in progress");
        return py::none();
    }
    TVX_CATCH
}

bool refuse_now(py::handle self) {
    if (window_closing(self)) return true;
    py::object reason = load_refusal(py::reinterpret_borrow<py::object>(self));
    if (reason.is_none()) return false;
    show_status(self, py::str(reason) + py::str(": nothing was changed"), 5000);
    return true;
}

py::object volume_refusal(py::object volume, py::object label) {
    TVX_TRY("DurivudStratify._volume_refusal") {
        std::string what = label.is_none() ? std::string("volume") : str_of(label) + " volume";
        py::object np = tvx::global("np");
        if (volume.is_none()) return py::str("no " + what + " was read");
        py::object arr = volume;
        if (!py::isinstance(volume, np.attr("ndarray"))) {
            try {
                arr = np.attr("asarray")(volume);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::str("the " + what + " is not an array");
            }
        }
        std::string kind = str_of(arr.attr("dtype").attr("kind"));
        if (kind == "c") return py::str("the " + what + " holds complex values");
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
            return py::str("the " + what + " is not numeric (data type " + str_of(arr.attr("dtype")) + ")");
        py::tuple shape = py::tuple(arr.attr("shape"));
        if (shape.size() != 3)
            return py::str("the " + what + " is not three-dimensional (shape " + str_of(shape_text(shape)) + ")");
        for (py::handle n : shape)
            if (py::int_(py::reinterpret_borrow<py::object>(n)).cast<long long>() < 1)
                return py::str("the " + what + " is empty (shape " + str_of(shape_text(shape)) + ")");
        return py::none();
    }
    TVX_CATCH
}

py::object curve_size_refusal(py::object curve, py::object shape) {
    TVX_TRY("DurivudStratify._curve_size_refusal") {
        if (curve.is_none() || shape.is_none()) return py::none();
        py::object size = curve.attr("get")("volume_size");
        if (size.is_none() || py::len(size) < 3) return py::none();
        py::list want, got;
        for (py::handle v : shape) want.append(builtin("int")(v));
        for (py::handle v : size) got.append(builtin("int")(v));
        if (py::tuple(got).equal(py::tuple(want))) return py::none();
        return py::str("the segmentation is for a volume of " + str_of(shape_text(got)) +
                       ", not the loaded volume of " + str_of(shape_text(want)));
    }
    TVX_CATCH
}

py::object curve_orientation_refusal(py::object curve, bool with_defaults) {
    struct Entry {
        const char *name, *fallback;
    };
    py::list values;
    for (const Entry &e : {Entry{"permute", "0,1,2"}, Entry{"flip", "None"}}) {
        bool given = py::bool_(curve.attr("__contains__")(e.name));
        if (!given && !with_defaults) return py::str(std::string("the segmentation names no ") + e.name);
        values.append(given ? py::object(curve.attr("__getitem__")(e.name)) : py::object(py::str(e.fallback)));
    }
    // The key is what the apply stores the curve under; asked before anything changes.
    try {
        tvx::global("dp").attr("generate_curve_dict_key")(values[0], values[1]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::str(e.value());
    }
    return py::none();
}

py::object loaded_shape(py::handle self) {
    for (const char *name : {"oct_data_raw", "oct_data", "octa_data_raw", "octa_data"}) {
        py::object v = self.attr(name);
        if (!v.is_none()) return builtin("tuple")(v.attr("shape"));
    }
    return py::none();
}

void restore_shown_volume(py::handle self) {
    if (window_closing(self)) return;
    py::object editor = self.attr("Stratify");
    if (editor.is_none() || !py::bool_(tvx::global("qt_alive")(editor))) return;
    try {
        editor.attr("_ensureVolumeDataOnPlots")(editor.attr("_getOctVolumeData")().attr("__getitem__")(0));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tvx::global("logger").attr("debug")("Restoring the shown volume failed", py::arg("exc_info") = e.value());
    }
}

}  // namespace workspace
