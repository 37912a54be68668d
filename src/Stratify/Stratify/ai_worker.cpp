// AISegWorker.run: the model run and the mapping of its results back onto the
// whole volume, on the worker thread. It reads only its own attributes and
// reports only through its signals; a stop request (requestInterruption, and
// with request_stop the model call too) ends it with `failed` at the next
// step boundary or as its model call ends, logged as information.
#include "ai_edit.h"

namespace editor::ai_edit {

namespace {

// A Python ValueError, so the log entry carries its traceback.
[[noreturn]] void raise_value_error(const std::string &text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// A stop request: an expected end of the run, not a failure.
struct Cancelled {};

bool stop_requested(py::handle self) { return py::bool_(self.attr("isInterruptionRequested")()); }

void raise_if_stopped(py::handle self) {
    if (stop_requested(self)) throw Cancelled{};
}

// The end of a stopped run: information in the log, `failed` for the caller.
[[noreturn]] void end_as_cancelled() {
    tvx::global("logger").attr("info")("AI segmentation cancelled");
    throw std::runtime_error("AI segmentation was cancelled");
}

void run_body(py::object self, double start) {
    py::object perf = tvx::global("timeit").attr("default_timer");
    py::object numpy = np();
    py::object dp = tvx::global("dp");
    py::object utils = tvx::global("utils");

    self.attr("progress").attr("emit")(40, "Running segmentation...");
    py::list shape;
    shape.append(py::none());
    shape.append(py::none());
    shape.append(self.attr("input_channels"));
    py::object output = utils.attr("runModel")(self.attr("ort_session"), self.attr("octdata_crop"),
                                               py::arg("input_shape") = shape);
    raise_if_stopped(self);
    self.attr("progress").attr("emit")(90, "Generating layer boundaries...");
    py::object result = utils.attr("generateCurve")(output, self.attr("permute"), self.attr("flip"),
                                                    self.attr("flatten_offset"), self.attr("flatten_baseline"),
                                                    self.attr("is_flatten"), self.attr("top"));
    py::tuple values(result);
    if (values.size() != 3)
        raise_value_error("generateCurve gave " + std::to_string(values.size()) + " values, expected 3");
    py::object curve = values[0], labels = values[1];
    raise_if_stopped(self);

    py::object raw_size = self.attr("raw_size");
    py::object depth = raw_size.attr("__getitem__")(py::int_(1));
    py::object below = py_sub(depth, self.attr("bottom"));
    py::tuple widths = py::make_tuple(py::make_tuple(0, 0), py::make_tuple(self.attr("top"), below), py::make_tuple(0, 0));
    labels = numpy.attr("pad")(labels, widths, py::arg("mode") = "constant", py::arg("constant_values") = 0);
    if (py::bool_(self.attr("is_flatten"))) labels = dp.attr("roll_volume_inverse")(labels, self.attr("flatten_offset"));
    py::object existing = self.attr("existing_volume_size");
    curve.attr("__setitem__")("volume_size", existing.is_none() ? raw_size : existing);
    curve.attr("__setitem__")("flatten_offset", self.attr("parent_flatten_offset"));
    if (py::bool_(self.attr("resized"))) {
        curve = dp.attr("resize_curve_data")(curve, raw_size);
        labels = dp.attr("resize_3d")(labels, raw_size, py::arg("order") = 0);
    }
    double elapsed = perf().cast<double>() - start;
    self.attr("finished_ok").attr("emit")(curve, labels, elapsed);
}

}  // namespace

py::object ai_seg_worker_run(py::object self) {
    TVX_TRY("AISegWorker.run") {
        double start = tvx::global("timeit").attr("default_timer")().cast<double>();
        tvx::run_worker(self, "failed", [&] {
            try {
                run_body(self, start);
            } catch (const Cancelled &) {
                end_as_cancelled();
            } catch (py::error_already_set &e) {
                // A model call ended by a stop request fails inside the
                // runtime: that is the stop, not a fault of the run.
                if (stop_requested(self)) end_as_cancelled();
                tvx::global("logger").attr("error")("AI segmentation worker failed", py::arg("exc_info") = e.value());
                throw;
            } catch (const std::exception &e) {
                tvx::global("logger").attr("error")("AI segmentation worker failed: %s", e.what());
                throw;
            }
        });
        return py::none();
    }
    TVX_CATCH
}

// Asks the run to stop and ends a model call it is making at once; from any
// thread (the application's quit calls it on the GUI thread).
py::object ai_seg_worker_request_stop(py::object self) {
    TVX_TRY("AISegWorker.request_stop") {
        stop_ai_run(self);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::ai_edit

namespace editor {

void stop_ai_run(py::handle worker) {
    worker.attr("requestInterruption")();
    py::object utils = tvx::global("utils");
    if (py::hasattr(utils, "stopModelRun")) utils.attr("stopModelRun")(worker);
}

}  // namespace editor
