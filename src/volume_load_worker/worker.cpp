// Background loader thread of the volume loading pipeline: runs the jobs of
// one load in order and reports through queued signals only.
#include "glue.h"

#include <algorithm>
#include <cmath>

namespace {

const char *label_of(const std::string &kind) {
    if (kind == "oct") return "OCT";
    if (kind == "octa") return "OCTA";
    if (kind == "seg") return "segmentation";
    if (kind == "group") return "data group";
    if (kind == "tvx_mat_drop") return "data file";
    return "data";
}

// Raised by the progress callback once a cancel is requested, so a reader
// that reports progress stops early.
py::object cancelled_error() { return tvx::global("LoadCancelled"); }

bool cancel_requested(py::handle self) { return py::bool_(self.attr("_cancel_event").attr("is_set")()); }

// A loader gets `progress_callback` only when its signature takes it: user
// loader functions take the path alone.
bool accepts_progress(py::handle loader) {
    try {
        py::object params = tvx::global("inspect").attr("signature")(loader).attr("parameters");
        if (params.contains("progress_callback")) return true;
        py::object var_kw = tvx::global("inspect").attr("Parameter").attr("VAR_KEYWORD");
        for (py::handle p : params.attr("values")())
            if (py::object(p.attr("kind")).equal(var_kw)) return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return false;
}

// A callback mapping a loader's 0..100 onto the job's share of the bar; it
// stays below 100 because 100 closes the caller's dialog.
py::object make_progress_callback(py::object self, double base, double span, std::string default_text) {
    py::object impl = py::cpp_function([self, base, span, default_text](py::object value, py::object text) {
        if (cancel_requested(self)) {
            PyErr_SetString(cancelled_error().ptr(), "load cancelled");
            throw py::error_already_set();
        }
        double v = 0.0;
        try {
            v = py::float_(value).cast<double>();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
        if (!std::isfinite(v)) v = 0.0;
        v = std::clamp(v, 0.0, 100.0);
        int pct = std::min(99, static_cast<int>(base + v * span / 100.0));
        py::object label = text.is_none() ? py::object(py::str(default_text)) : py::object(py::str(text));
        self.attr("progress").attr("emit")(pct, label);
        return py::none();
    });
    return tvx::make_trampoline("progress_callback", "VolumeLoadWorker.progress_callback", "value, text=None", impl);
}

py::object clean_volume(py::handle job, py::object volume, py::dict result_or_group, const std::string &kind) {
    if (volume.is_none()) return volume;
    // A volume the window cannot hold fails its job here, with the reason.
    py::object vet = job.attr("get")("vet");
    if (!vet.is_none()) {
        py::object reason = vet(volume, label_of(kind));
        if (!reason.is_none()) {
            PyErr_SetObject(PyExc_ValueError, reason.ptr());
            throw py::error_already_set();
        }
    }
    py::object sanitize = job.attr("get")("sanitize");
    if (!sanitize.is_none()) volume = sanitize(volume);
    py::object range = job.attr("get")("intensity_range");
    if (!range.is_none() && !volume.is_none()) result_or_group[py::str(kind + "_range")] = range(volume);
    return volume;
}

py::object worker_init(py::object self, py::object jobs, py::object parent) {
    TVX_TRY("VolumeLoadWorker.__init__") {
        tvx::init_base(tvx::global("QThread"), self, parent);
        self.attr("jobs") = tvx::list_copy(jobs);
        self.attr("_cancel_event") = tvx::global("threading").attr("Event")();
        // Queued to this object's (the GUI) thread, so the keep-alive ends
        // only after the thread has finished.
        self.attr("finished").attr("connect")(self.attr("_release"));
        return py::none();
    }
    TVX_CATCH
}

// The caller drops its reference when the end signal arrives, which can be
// before the thread has finished; a parentless QThread whose wrapper dies
// then would be destroyed while running. The module keeps each started
// worker until its thread's `finished`, and the application's exit cancels
// and waits for one still running.
py::object worker_start(py::object self, py::tuple args) {
    TVX_TRY("VolumeLoadWorker.start") {
        tvx::global("_live_workers").attr("add")(self);
        try {
            tvx::global("QThread").attr("start")(self, *args);
        } catch (...) {
            tvx::global("_live_workers").attr("discard")(self);
            throw;
        }
        tvx::stop_at_quit(self, "request_cancel");
        return py::none();
    }
    TVX_CATCH
}

py::object worker_release(py::object self) {
    TVX_TRY("VolumeLoadWorker._release") {
        tvx::global("_live_workers").attr("discard")(self);
        return py::none();
    }
    TVX_CATCH
}

py::object worker_request_cancel(py::object self) {
    TVX_TRY("VolumeLoadWorker.request_cancel") {
        self.attr("_cancel_event").attr("set")();
        return py::none();
    }
    TVX_CATCH
}

py::object worker_is_cancel_requested(py::object self) {
    TVX_TRY("VolumeLoadWorker.is_cancel_requested") { return py::bool_(cancel_requested(self)); }
    TVX_CATCH
}

// Runs one job; its value goes into `result` under the job's result key.
void run_job(py::object self, py::handle job, py::dict result, double base, double span) {
    std::string kind = py::str(job.attr("__getitem__")("kind")).cast<std::string>();
    py::object path = job.attr("get")("path");
    std::string text = std::string("Loading ") + label_of(kind) + "...";
    if (!path.is_none())
        text = std::string("Loading ") + label_of(kind) + ": " +
               py::str(tvx::global("os").attr("path").attr("basename")(path)).cast<std::string>();
    self.attr("progress").attr("emit")(static_cast<int>(base), text);

    if (kind == "group") {
        py::object data = job.attr("get")("group_data");
        py::dict group;
        if (py::bool_(data)) group = tvx::dict_copy(data);  // filled in below: never the job's own
        for (const char *k : {"oct", "octa", "seg"})
            if (!group.contains(k)) group[k] = py::none();
        for (const char *k : {"oct", "octa"}) group[k] = clean_volume(job, group[k], group, k);
        result["group"] = group;
        return;
    }
    if (kind != "oct" && kind != "octa" && kind != "seg" && kind != "tvx_mat_drop") {
        PyErr_Format(PyExc_ValueError, "unknown load job kind %R", py::str(kind).ptr());
        throw py::error_already_set();
    }

    py::object loader = job.attr("get")("loader");
    if (!PyCallable_Check(loader.ptr())) {
        PyErr_Format(PyExc_TypeError, "the %s job has no callable loader", kind.c_str());
        throw py::error_already_set();
    }
    py::dict kwargs;
    py::object given = job.attr("get")("kwargs");
    if (py::bool_(given)) kwargs = tvx::dict_copy(given);  // gains the progress callback below
    if (accepts_progress(loader)) kwargs["progress_callback"] = make_progress_callback(self, base, span, text);
    py::object value = path.is_none() ? loader(**kwargs) : loader(path, **kwargs);

    if (kind == "oct" || kind == "octa") {
        value = clean_volume(job, value, result, kind);
        result[py::str(kind)] = value;
        if (!value.is_none()) self.attr("partial_ready").attr("emit")(kind, value);
    } else if (kind == "seg") {
        result["curve"] = value;
    } else {
        result["tvx_mat_drop"] = value;
    }
}

py::object worker_run(py::object self) {
    TVX_TRY("VolumeLoadWorker.run") {
        py::dict result;
        result["cancelled"] = false;
        std::string failure;
        bool failed = false;
        try {
            py::list jobs = self.attr("jobs");
            size_t n = py::len(jobs);
            double span = n ? 100.0 / static_cast<double>(n) : 100.0;
            // A failed job does not stop the others: its reason goes into
            // result["errors"] under its kind, and only a run whose every job
            // failed ends as failed.
            py::dict errors;
            size_t failures = 0;
            for (size_t i = 0; i < n; ++i) {
                if (cancel_requested(self)) break;
                py::object job = jobs.attr("__getitem__")(py::int_(i));
                try {
                    run_job(self, job, result, span * static_cast<double>(i), span);
                } catch (py::error_already_set &e) {
                    if (e.matches(cancelled_error().ptr())) break;
                    std::string kind = py::str(job.attr("get")("kind")).cast<std::string>();
                    py::object path = job.attr("get")("path");
                    std::string text = std::string("Loading ") + label_of(kind) +
                                       (path.is_none() ? std::string()
                                                       : " from '" + py::str(path).cast<std::string>() + "'") +
                                       " failed: " + py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                                       py::str(e.value()).cast<std::string>();
                    errors[py::str(kind)] = text;
                    ++failures;
                    failure += (failure.empty() ? "" : "; ") + text;
                }
            }
            if (py::len(errors) > 0) {
                if (failures == n && !cancel_requested(self))
                    failed = true;
                else
                    result["errors"] = errors;
            }
            if (!failed && cancel_requested(self)) result["cancelled"] = true;
        } catch (py::error_already_set &e) {
            failure = py::str(e.value()).cast<std::string>();
            failed = true;
        } catch (const std::exception &e) {
            failure = e.what();
            failed = true;
        }
        // Exactly one of the two end signals, before the thread's own finished.
        if (failed)
            self.attr("failed").attr("emit")(failure);
        else
            self.attr("finished_ok").attr("emit")(result);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(volume_load_worker, m) {
    m.attr("inspect") = tvx::import("inspect");
    m.attr("os") = tvx::import("os");
    m.attr("threading") = tvx::import("threading");
    m.attr("QThread") = tvx::import_from("PySide6.QtCore", "QThread");
    m.attr("Signal") = tvx::import_from("PySide6.QtCore", "Signal");
    m.attr("_live_workers") = py::set();

    py::object type = tvx::builtin("type");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "Raised inside a loader's progress callback after a cancel request.";
    m.attr("LoadCancelled") = type("LoadCancelled", py::make_tuple(py::handle(PyExc_Exception)), ns);

    py::module_ builtins = py::module_::import("builtins");
    py::object Signal = m.attr("Signal");
    tvx::ClassBuilder cls("VolumeLoadWorker", m.attr("QThread"),
                          "Runs the jobs of one volume load on its own thread.");
    cls.attr("progress", Signal(builtins.attr("int"), builtins.attr("str")));
    cls.attr("partial_ready", Signal(builtins.attr("str"), builtins.attr("object")));
    cls.attr("finished_ok", Signal(builtins.attr("dict")));
    cls.attr("failed", Signal(builtins.attr("str")));
    cls.method("__init__", "self, jobs: list, parent=None", worker_init);
    cls.method("start", "self, *args", worker_start, {.returns = "None"});
    cls.method("_release", "self", worker_release, {.slot = true, .slot_types = py::tuple(), .returns = "None"});
    cls.method("request_cancel", "self", worker_request_cancel, {.returns = "None"});
    cls.method("is_cancel_requested", "self", worker_is_cancel_requested, {.returns = "bool"});
    cls.method("run", "self", worker_run, {.returns = "None"});
    cls.create();
}
