// One background load at a time: the worker, its cancelable progress
// dialog, volumes shown before the end and the dispatch of the result.
#include "loading.h"

namespace workspace {

namespace {

// The stored context itself (not a copy), or an empty dictionary.
py::object context_of(py::handle self) {
    py::object ctx = self.attr("_volume_load_ctx");
    if (py::bool_(ctx)) return ctx;
    return py::dict();
}

// A signal of a load the window has let go (cancelled on close): its end
// may still arrive, after the window was shown again even, and is dropped.
bool from_abandoned_worker(py::handle self) {
    py::object sender = self.attr("sender")();
    return !sender.is_none() && !sender.is(self.attr("_volume_load_worker"));
}

// Late signals of an abandoned load, or any after the window closed, change
// nothing. A window whose form is gone lets go of its load as well.
bool drop_signal(py::handle self) {
    if (!py::bool_(tvx::global("qt_alive")(self)) || form_gone(self)) {
        self.attr("_volume_load_worker") = py::none();
        self.attr("_volume_load_ctx") = py::none();
        self.attr("_volume_load_progress") = py::none();
        return true;
    }
    return window_closing(self) || from_abandoned_worker(self);
}

// A load's dialog is the window's child: closing only hides it, so it is
// deleted as well, or every load would leave one behind.
void delete_progress(py::handle dlg) {
    if (!dlg.is_none() && py::bool_(tvx::global("qt_alive")(dlg))) dlg.attr("deleteLater")();
}

void close_progress(py::handle self, py::object text) {
    py::object dlg = self.attr("_volume_load_progress");
    if (!dlg.is_none()) {
        self.attr("_update_progress_dialog")(dlg, 100, text);
        self.attr("_volume_load_progress") = py::none();
        delete_progress(dlg);
    }
}

void show_early(py::handle self, py::object payload, const char *failure) {
    py::object editor = self.attr("Stratify");
    // Shown only: the window's data changes once the whole load is in hand,
    // and a failed or cancelled load puts the earlier volume back.
    if (!editor.is_none()) {
        try {
            editor.attr("_ensureVolumeDataOnPlots")(payload);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict kw;
            kw["exc_info"] = e.value();
            tvx::global("logger").attr("debug")(failure, **kw);
        }
    }
    tvx::global("pump_events_once")();
}

}  // namespace

py::object start_volume_load(py::object self, py::object jobs, py::object ctx) {
    TVX_TRY("DurivudStratify._start_volume_load") {
        py::object refusal = self.attr("_load_refusal")();
        if (!refusal.is_none()) {
            show_status(self, refusal, 4000);
            return py::none();
        }
        for (py::handle job : jobs) {
            py::object kind = job.attr("get")("kind");
            if ((kind.equal(py::str("oct")) || kind.equal(py::str("octa"))) && !job.contains("vet"))
                job.attr("__setitem__")("vet", self.attr("_volume_refusal"));
        }
        self.attr("_volume_load_ctx") = ctx;
        py::object bar = self.attr("ui").attr("statusbar");
        bar.attr("showMessage")("Loading Data...");
        bar.attr("repaint")();
        py::dict kw;
        kw["cancelable"] = true;
        kw["cancel_callback"] = self.attr("_cancel_volume_load");
        self.attr("_volume_load_progress") =
            self.attr("_create_progress_dialog")("Loading Data", "Loading Data...", 100, **kw);
        // The dialog's event pump may have run the application's quit, whose
        // stopper would not wait for a worker started now: the load ends as
        // cancelled instead.
        if (tvx::quit_begun()) {
            close_progress(self, py::str("Load cancelled"));
            self.attr("_volume_load_ctx") = py::none();
            tvx::global("logger").attr("info")("Load cancelled: the application is quitting");
            show_status(self, "Load cancelled", 4000);
            return py::none();
        }

        try {
            py::dict wkw;
            wkw["parent"] = py::none();
            py::object worker = tvx::global("VolumeLoadWorker")(jobs, **wkw);
            worker.attr("progress").attr("connect")(self.attr("_on_volume_load_progress"));
            worker.attr("partial_ready").attr("connect")(self.attr("_on_volume_load_partial"));
            worker.attr("finished_ok").attr("connect")(self.attr("_on_volume_load_finished"));
            worker.attr("failed").attr("connect")(self.attr("_on_volume_load_failed"));
            worker.attr("finished").attr("connect")(worker.attr("deleteLater"));
            self.attr("_volume_load_worker") = worker;
            worker.attr("start")();
        } catch (py::error_already_set &e) {
            // A worker that never ran must not hold the window busy.
            if (!e.matches(PyExc_Exception)) throw;
            self.attr("_volume_load_worker") = py::none();
            close_progress(self, py::str("Load failed"));
            self.attr("_volume_load_ctx") = py::none();
            tvx::global("logger").attr("error")("Could not start the volume load", py::arg("exc_info") = e.value());
            show_status(self, py::str("Failed to start loading: ") + py::str(e.value()), 5000);
        }
        return py::none();
    }
    TVX_CATCH
}

void abandon_volume_load(py::object self) {
    py::object worker = self.attr("_volume_load_worker");
    if (!worker.is_none() && py::bool_(tvx::global("qt_alive")(worker))) worker.attr("request_cancel")();
    self.attr("_volume_load_worker") = py::none();
    self.attr("_volume_load_ctx") = py::none();
    py::object dlg = self.attr("_volume_load_progress");
    self.attr("_volume_load_progress") = py::none();
    if (!dlg.is_none() && py::bool_(tvx::global("qt_alive")(dlg))) dlg.attr("close")();
    delete_progress(dlg);
}

py::object cancel_volume_load(py::object self) {
    TVX_TRY("DurivudStratify._cancel_volume_load") {
        py::object worker = self.attr("_volume_load_worker");
        if (!worker.is_none() && py::bool_(tvx::global("qt_alive")(worker)) && py::bool_(worker.attr("isRunning")()))
            worker.attr("request_cancel")();
        return py::none();
    }
    TVX_CATCH
}

py::object on_volume_load_progress(py::object self, py::object value, py::object text) {
    TVX_TRY("DurivudStratify._on_volume_load_progress") {
        if (drop_signal(self)) return py::none();
        py::object dlg = self.attr("_volume_load_progress");
        // 100 closes the dialog, and closing it cancels: while the load runs
        // the bar stops short of the end.
        if (!dlg.is_none()) {
            py::object v = value;
            if (py::float_(value).cast<double>() >= 100.0) v = py::int_(99);
            self.attr("_update_progress_dialog")(dlg, v, text);
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_volume_load_partial(py::object self, py::object kind, py::object payload) {
    TVX_TRY("DurivudStratify._on_volume_load_partial") {
        if (drop_signal(self)) return py::none();
        py::object ctx = context_of(self);
        py::object mode = ctx.attr("get")("mode");
        if (!mode.equal(py::str("loadData")) && !mode.equal(py::str("drop"))) return py::none();
        bool is_array = py::isinstance(payload, tvx::global("np").attr("ndarray"));
        if (!is_array) return py::none();
        if (kind.equal(py::str("oct"))) {
            ctx.attr("__setitem__")("previewed", true);
            show_early(self, payload, "Progressive OCT plot upload failed");
        } else if (kind.equal(py::str("octa")) && self.attr("oct_data").is_none() &&
                   !py::bool_(ctx.attr("get")("previewed"))) {
            ctx.attr("__setitem__")("previewed", true);
            show_early(self, payload, "Progressive OCTA plot upload failed");
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_volume_load_finished(py::object self, py::object result) {
    TVX_TRY("DurivudStratify._on_volume_load_finished") {
        // What the load's scans learnt serves this apply only.
        struct Forget {
            ~Forget() { forget_known_peaks(); }
        } forget;
        // A closed window takes no result: its load was cancelled on close.
        if (drop_signal(self)) return py::none();
        py::object ctx = context_of(self);
        py::object mode = ctx.attr("get")("mode");
        self.attr("_volume_load_worker") = py::none();
        close_progress(self, py::none());
        self.attr("_volume_load_ctx") = py::none();

        if (py::bool_(result.attr("get")("cancelled"))) {
            restore_shown_volume(self);
            show_status(self, "Load cancelled", 4000);
            return py::none();
        }
        const char *applier = nullptr;
        if (mode.equal(py::str("loadData")))
            applier = "_apply_loadData_result";
        else if (mode.equal(py::str("drop")))
            applier = "_apply_drop_load_result";
        else if (mode.equal(py::str("tvx_mat_drop")))
            applier = "_on_tvx_mat_drop_finished";
        if (!applier) {
            tvx::global("logger").attr("warning")("Unknown volume load mode: %s", mode);
            return py::none();
        }
        // A load is applied entirely or not at all.
        WindowSnapshot before(self);
        try {
            self.attr(applier)(result, ctx);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::dict kw;
            kw["exc_info"] = e.value();
            tvx::global("logger").attr("error")("Failed to apply loaded volume data", **kw);
            before.put_back();
            put_dropped_fields_back(self, ctx);
            show_status(self, py::str("Failed to apply loaded data: ") + py::str(e.value()), 5000);
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_volume_load_failed(py::object self, py::object message) {
    TVX_TRY("DurivudStratify._on_volume_load_failed") {
        forget_known_peaks();
        if (drop_signal(self)) return py::none();
        self.attr("_volume_load_worker") = py::none();
        close_progress(self, py::str("Load failed"));
        self.attr("_volume_load_ctx") = py::none();
        tvx::global("logger").attr("error")("Volume load failed: %s", message);
        restore_shown_volume(self);
        show_status(self, py::str("Failed to load volume data: ") + py::str(message), 8000);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
