// The AI segmentation worker thread: signals and constructor; its run body
// is in ai_worker.cpp.
#include "editor.h"
#include "ai_edit.h"

namespace editor {

namespace {

// These are attribute names in the exact order of the __init__ signature text. worker_init copies
// argument i+1 onto the attribute named at i, so reordering either one silently swaps values.
const char *const kWorkerArgs[] = {
    "ort_session", "octdata_crop", "input_channels", "permute", "flip", "flatten_offset", "flatten_baseline",
    "is_flatten",  "top",          "bottom",         "raw_size", "resized", "parent_flatten_offset",
    "existing_volume_size",
};

// self, the fourteen arguments in order, then parent.
py::object worker_init(py::args a) {
    TVX_TRY("AISegWorker.__init__") {
        py::object self = a[0];
        // raw_size (argument 11) must be a tuple; this is checked before the QThread base is
        // initialised.
        if (!PyTuple_Check(a[11].ptr())) tvx::raise_arg_type("raw_size", "tuple", a[11]);
        // Argument 15, parent, goes to the QThread base initialiser.
        tvx::init_base(tvx::global("QThread"), self, a[15]);
        for (size_t i = 0; i < 14; ++i) self.attr(kWorkerArgs[i]) = a[i + 1];
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

// Builds AISegWorker as a QThread subclass with three class-level signals: progress(int, str),
// finished_ok(object, object, float) and failed(str). Its run and request_stop bodies come from
// ai_edit.
void define_ai_seg_worker() {
    py::object Signal = tvx::global("Signal");
    py::module_ builtins = py::module_::import("builtins");
    tvx::ClassBuilder cls("AISegWorker", tvx::global("QThread"));
    cls.attr("progress", Signal(builtins.attr("int"), builtins.attr("str")));
    cls.attr("finished_ok", Signal(builtins.attr("object"), builtins.attr("object"), builtins.attr("float")));
    cls.attr("failed", Signal(builtins.attr("str")));
    cls.method("__init__",
               "self, ort_session, octdata_crop: np.ndarray, input_channels: int, permute: str, flip: str, "
               "flatten_offset, flatten_baseline, is_flatten: bool, top: int, bottom: int, raw_size: tuple, "
               "resized: bool, parent_flatten_offset, existing_volume_size=None, parent=None",
               worker_init);
    cls.method("run", "self", ai_edit::ai_seg_worker_run);
    cls.method("request_stop", "self", ai_edit::ai_seg_worker_request_stop);
    cls.create();
}

}  // namespace editor
