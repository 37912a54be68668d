// The AI segmentation run on the GUI thread: refusals, the overwrite
// question, the ONNX session, the input preparation and the worker start;
// then the worker's results and the model controls that drop the session.
#include "ai_edit.h"
#include "message_box.h"

namespace editor::ai_edit {

namespace {

py::object statusbar(py::handle self) { return self.attr("parentWindow").attr("ui").attr("statusbar"); }

void status(py::handle self, const std::string &text, int ms = -1) {
    if (ms < 0)
        statusbar(self).attr("showMessage")(text);
    else
        statusbar(self).attr("showMessage")(text, ms);
}

py::object run_button(py::handle self) { return self.attr("controlPanel").attr("pushButton_ai_seg"); }

std::string text_of(py::handle e) { return py::str(e).cast<std::string>(); }

// A Python RuntimeError, so the log entry carries its traceback.
[[noreturn]] void raise_runtime(const char *text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw py::error_already_set();
}

// The package root: the parent of the folder holding this module.
py::object package_root() {
    py::object path = tvx::import("os").attr("path");
    return path.attr("dirname")(path.attr("dirname")(path.attr("abspath")(tvx::global("__file__"))));
}

// The model key is a setting of the package ("model_key" in extension.json),
// read at each session build and never logged.
py::object model_key() {
    py::object path = tvx::import("os").attr("path");
    py::object file = path.attr("join")(package_root(), "extension.json");
    py::object f = tvx::builtin("open")(file, py::arg("encoding") = "utf-8");
    py::object data;
    {
        tvx::ContextGuard closing(f);
        data = tvx::import("json").attr("load")(f);
    }
    py::object key = py::isinstance<py::dict>(data) ? data.attr("get")("model_key") : py::none();
    if (!py::isinstance<py::str>(key) || py::len(key) == 0)
        raise_runtime("No model key is configured in the package's extension.json.");
    return key;
}

bool nonzero(py::handle curves, const char *key) {
    return py::bool_(np().attr("any")(curves.attr("__getitem__")(key)));
}

bool is_integer(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || py::isinstance(v, np().attr("integer"));
}

// Whether the editor still holds `dlg` as its run's progress dialog.
bool holds(py::handle self, py::handle dlg) {
    return py::object(self.attr("_ai_seg_progress")).is(dlg);
}

// Whether the run may still touch its dialog: the editor's close takes it,
// and closing all windows closes it, before or without a quit. That close
// deletes it only at a later event pump, so a closed dialog counts as gone.
bool dialog_kept(py::handle self, py::handle dlg) {
    return holds(self, dlg) && tvx::qt_valid(dlg) && py::bool_(dlg.attr("isVisible")());
}

// A step of the run's dialog, left out once the run no longer has it.
void step(py::handle self, py::handle dlg, py::handle value, py::handle text = py::none()) {
    if (dialog_kept(self, dlg)) self.attr("_update_progress_dialog")(dlg, value, text);
}

// Whether a run waiting on the GUI thread has been let go: the editor's
// close takes its progress dialog, closing all windows deletes it, and a
// quit says so through the quit glue, also where no window closes or the
// quit came before the wait.
bool let_go(py::handle self, py::handle dlg) { return tvx::quit_begun() || !dialog_kept(self, dlg); }

// A run let go while it loaded its model ends without a word to the user.
// A close has closed its dialog already (only a quit that closed no editor
// leaves it open); the button is enabled for an editor shown again.
void end_let_go_run(py::handle self, py::handle dlg) {
    tvx::global("logger").attr("info")("AI segmentation cancelled while loading the model");
    try {
        if (holds(self, dlg)) {
            self.attr("_ai_seg_progress") = py::none();
            if (tvx::qt_valid(dlg)) dlg.attr("close")();
        }
        run_button(self).attr("setEnabled")(true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Loads the model and builds the session when there is none yet; false when
// that failed (already reported, the run is over).
bool ensure_session(py::object self, py::object dlg, bool sparse) {
    if (!self.attr("ort_session").is_none()) return true;
    py::object logger = tvx::global("logger");
    status(self, "Loading AI model...", 5000);
    try {
        step(self, dlg, py::int_(10), py::str("Loading AI model..."));
        py::object model_path;
        if (sparse) {
            model_path = tvx::import("os").attr("path").attr("join")(package_root(), "model", "layersegmodel_sparse.enc");
        } else {
            // A download ends as soon as the run is let go.
            {
                tvx::ContextGuard stop(tvx::global("stop_downloads_when")(
                    py::cpp_function([self, dlg] { return let_go(self, dlg); })));
                model_path = tvx::global("get_model_file_path")();
            }
            if (let_go(self, dlg)) {
                end_let_go_run(self, dlg);
                return false;
            }
            if (model_path.is_none())
                raise_runtime(
                    "Failed to load model file. The model may not have been properly reassembled from chunks. "
                    "Please reinstall the package.");
        }
        py::object model = tvx::global("utils").attr("loadDLModel")(py::str(model_path), py::arg("key") = model_key());
        py::object gpu = self.attr("controlPanel").attr("comboBox_gpu");
        int index = gpu.attr("currentIndex")().cast<int>();
        py::object device_id = py::int_(0);
        bool prefer_gpu = true;
        if (index == 0) {
            logger.attr("info")("Using AUTO device selection - best available device will be chosen");
        } else {
            py::object entry = self.attr("available_devices").attr("__getitem__")(py::int_(index - 1));
            device_id = entry.attr("__getitem__")("device_id");
            py::object provider = entry.attr("__getitem__")("provider");
            prefer_gpu = !provider.equal(py::str("CPUExecutionProvider"));
            logger.attr("info")("Using device: %s (provider: %s, device_id: %s)", entry.attr("__getitem__")("name"),
                                provider, device_id);
        }
        self.attr("ort_session") = tvx::global("create_onnx_session")(model, py::arg("device_id") = device_id,
                                                                      py::arg("prefer_gpu") = prefer_gpu,
                                                                      py::arg("optimization_level") = "basic");
        status(self, "AI model Loaded", 5000);
        return true;
    } catch (py::error_already_set &e) {
        // What failed after the run was let go (its dialog deleted) concerns nobody.
        if (let_go(self, dlg)) {
            end_let_go_run(self, dlg);
            return false;
        }
        logger.attr("error")("Failed to load AI model", py::arg("exc_info") = e.value());
    } catch (const std::exception &e) {
        logger.attr("error")("Failed to load AI model: %s", e.what());
    }
    step(self, dlg, py::int_(100), py::str("Load AI model failed!"));
    status(self, "Failed to load AI Model", 5000);
    run_button(self).attr("setEnabled")(true);
    return false;
}

// A run let go before its worker starts (a quit or a close can come in any
// event pump of the run) ends as cancelled instead of starting it: the
// quit's stopper has already run and would not wait for a thread started now.
bool ended_before_start(py::handle self, py::handle dlg) {
    if (!let_go(self, dlg)) return false;
    bool quitting = tvx::quit_begun();
    tvx::global("logger").attr("info")(quitting ? "AI segmentation cancelled: the application is quitting"
                                                : "AI segmentation cancelled: its window was closed");
    step(self, dlg, py::int_(100), py::str("AI segmentation cancelled"));
    self.attr("_ai_seg_source") = py::none();
    if (holds(self, dlg)) self.attr("_ai_seg_progress") = py::none();
    status(self, "AI segmentation cancelled", 5000);
    run_button(self).attr("setEnabled")(true);
    return true;
}

// Prepares the model input from the shown volume (flattened or not, halved
// when large, normalised, cropped to the region of interest) and starts the
// worker on it.
void prepare_and_start(py::object self, py::object dlg, bool sparse) {
    if (ended_before_start(self, dlg)) return;
    py::object numpy = np();
    py::object dp = tvx::global("dp");
    py::object utils = tvx::global("utils");
    py::object win = self.attr("parentWindow");
    py::object ui = win.attr("ui");

    bool flattened = flatten_shown(win);
    py::object volume = flattened ? win.attr("oct_data_flatten") : win.attr("oct_data");
    step(self, dlg, py::int_(30), py::str("Preparing data..."));
    status(self, "Preparing data\u2026");
    py::tuple raw_size(py::tuple(volume.attr("shape")));
    py::object window_offset = win.attr("flatten_offset");
    py::object offset = py::isinstance(window_offset, numpy.attr("ndarray")) ? window_offset.attr("copy")() : window_offset;

    bool resized = false;
    if (raw_size.size() == 3 && raw_size[0].cast<long long>() >= 640 && raw_size[2].cast<long long>() >= 640) {
        py::list size;
        size.append(raw_size[0].cast<long long>() / 2);
        size.append(raw_size[1]);
        size.append(raw_size[2].cast<long long>() / 2);
        volume = dp.attr("resize_3d")(volume, size, py::arg("order") = 0);
        if (!is_integer(offset)) {
            py::list osize;
            osize.append(size[0]);
            osize.append(size[2]);
            offset = dp.attr("resize_3d")(offset, osize, py::arg("order") = 0);
        }
        resized = true;
    }
    py::object norm = dp.attr("mat2gray")(volume);
    utils.attr("validate_oct_volume")(norm);

    py::object roi_top = ui.attr("spinBox_roi_top"), roi_bot = ui.attr("spinBox_roi_bot");
    py::object crop, top, bottom;
    if (roi_bot.attr("value")().cast<long long>() == 0) {
        py::object result = dp.attr("cropping_data_for_layerSegment")(
            norm, py::arg("min_height") = 416, py::arg("is_flatten") = flattened,
            py::arg("flatten_baseline") = self.attr("flatten_baseline"), py::arg("flatten_offset") = offset);
        py::tuple pair(result);
        if (pair.size() != 2) throw py::value_error("region-of-interest crop gave no (crop, rows) pair");
        crop = pair[0];
        py::tuple rows(pair[1]);
        if (rows.size() != 2) throw py::value_error("region-of-interest crop gave no (top, bottom) rows");
        top = py::int_(rows[0]);
        bottom = py::int_(rows[1]);
        roi_top.attr("setValue")(top);
        roi_bot.attr("setValue")(bottom);
    } else {
        top = roi_top.attr("value")();
        bottom = roi_bot.attr("value")();
        py::object all = py::slice(py::none(), py::none(), py::none());
        crop = norm.attr("__getitem__")(py::make_tuple(all, py::slice(top, bottom, py::none()), all));
    }
    utils.attr("validate_oct_volume")(crop, py::arg("context") = "OCT ROI crop");

    py::object permute = ui.attr("comboBox_permute").attr("currentText")();
    py::object flip = ui.attr("comboBox_flip").attr("currentText")();
    py::object key = dp.attr("generate_curve_dict_key")(permute, flip);
    self.attr("_ai_seg_keys") = key;
    // The volume and curve container the result belongs to: a load that
    // replaces them while the model runs makes the result stale.
    self.attr("_ai_seg_source") = py::make_tuple(win.attr("oct_data_raw"), win.attr("curve_data_dict"));
    py::object entry = win.attr("curve_data_dict").attr("__getitem__")(key);
    py::object baseline = entry.attr("__getitem__")("flatten_baseline");

    step(self, dlg, py::int_(40), py::str("Running segmentation..."));
    status(self, "Running AI segmentation\u2026");
    if (ended_before_start(self, dlg)) return;
    py::object worker = tvx::global("AISegWorker")(
        self.attr("ort_session"), numpy.attr("ascontiguousarray")(crop), sparse ? 1 : 3, permute, flip, offset,
        baseline, flattened, top, bottom, raw_size, resized, window_offset,
        py::arg("existing_volume_size") = entry.attr("__getitem__")("volume_size"), py::arg("parent") = self);
    self.attr("_ai_seg_worker") = worker;
    worker.attr("progress").attr("connect")(self.attr("_on_ai_seg_progress"));
    worker.attr("finished_ok").attr("connect")(self.attr("_on_ai_seg_finished"));
    worker.attr("failed").attr("connect")(self.attr("_on_ai_seg_failed"));
    worker.attr("start")();
    // The application's exit must not destroy it in the middle of the model,
    // nor wait for the model call to its end.
    tvx::stop_at_quit(worker, "request_stop");
}

// A failed run: the dialog ends, the status bar and a warning box say why,
// and the button is enabled again.
void report_failure(py::handle self, py::handle dlg, const std::string &text) {
    self.attr("_ai_seg_source") = py::none();  // no result comes: the volume is not held for one
    if (!dlg.is_none() && tvx::qt_valid(dlg)) self.attr("_update_progress_dialog")(dlg, 100, "AI segmentation failed!");
    status(self, "AI segmentation failed: " + text, 8000);
    run_button(self).attr("setEnabled")(true);
    tvx::warning_box(self, "AI Segmentation", "AI segmentation failed:\n" + text);
}

// A signal of a worker this editor has let go (closed during its run): its
// queued progress or result may still arrive and is dropped.
bool from_released_worker(py::handle self) {
    py::object sender = self.attr("sender")();
    return !sender.is_none() && !sender.is(self.attr("_ai_seg_worker"));
}

}  // namespace

py::object on_ai_seg(py::object self) {
    TVX_TRY("Stratify.on_AISeg") {
        py::object worker = self.attr("_ai_seg_worker");
        if (!worker.is_none() && py::bool_(worker.attr("isRunning")())) {
            status(self, "AI segmentation already running\u2026", 3000);
            return py::none();
        }
        py::object win = self.attr("parentWindow");
        if (win.attr("oct_data").is_none()) {
            status(self, "No OCT data to segment", 5000);
            return py::none();
        }
        py::object g = win.attr("gCurve_data");
        if (!g.is_none()) {
            // Whether the run would cover traced boundaries is read from
            // RPEBM and ILM; a set without them is refused with the reason.
            py::object curves = py::bool_(g.attr("__contains__")("curves")) ? g.attr("__getitem__")("curves")
                                                                              : py::object(py::dict());
            std::string missing;
            for (const char *name : {"RPEBM", "ILM"})
                if (!py::bool_(curves.attr("__contains__")(name))) missing += missing.empty() ? name : std::string(" and ") + name;
            if (!missing.empty()) {
                std::string text = "The current curve set has no " + missing +
                                   " boundary; AI segmentation needs both RPEBM and ILM.";
                status(self, "AI segmentation not started: " + text, 8000);
                tvx::warning_box(self, "AI Segmentation", text);
                return py::none();
            }
            if (nonzero(curves, "RPEBM") || nonzero(curves, "ILM")) {
                py::object box = tvx::global("QMessageBox");
                py::object Yes = box.attr("StandardButton").attr("Yes"), No = box.attr("StandardButton").attr("No");
                py::object answer = tvx::question_box(self, "AI Segmentation",
                                                      "Do you want to cover the current curve data?",
                                                      Yes.attr("__or__")(No), No);
                // Only a Yes covers them: a box closed with its editor is no answer.
                if (!answer.equal(Yes)) return py::none();
            }
        }
        bool sparse = py::bool_(self.attr("controlPanel").attr("checkBox_sparse").attr("isChecked")());
        py::object dlg = self.attr("_create_progress_dialog")("AI Layer Segmentation", "Loading AI model...");
        // The dialog is the editor's child: deleted when the run closes it,
        // or every run would leave one behind.
        dlg.attr("setAttribute")(tvx::global("Qt").attr("WidgetAttribute").attr("WA_DeleteOnClose"));
        self.attr("_ai_seg_progress") = dlg;
        run_button(self).attr("setEnabled")(false);
        if (ended_before_start(self, dlg)) return py::none();  // no model load for a run that cannot start

        if (!ensure_session(self, dlg, sparse)) return py::none();

        if (win.attr("oct_data").is_none()) {
            status(self, "No OCT data to segment", 5000);
            step(self, dlg, py::int_(100));
            run_button(self).attr("setEnabled")(true);
            return py::none();
        }
        std::string error;
        try {
            prepare_and_start(self, dlg, sparse);
            return py::none();
        } catch (py::error_already_set &e) {
            tvx::global("logger").attr("error")("AI segmentation failed during preparation",
                                                py::arg("exc_info") = e.value());
            error = text_of(e.value());
        } catch (const std::exception &e) {
            tvx::global("logger").attr("error")("AI segmentation failed during preparation: %s", e.what());
            error = e.what();
        }
        report_failure(self, dlg, error);
        return py::none();
    }
    TVX_CATCH
}

py::object on_ai_seg_progress(py::object self, py::object value, py::object text) {
    TVX_TRY("Stratify._on_ai_seg_progress") {
        if (from_released_worker(self)) return py::none();
        // A run's progress never outlives its outcome: without a dialog the
        // run has ended, and the text goes out before the dialog update,
        // whose event pump may deliver the end of the run.
        py::object dlg = self.attr("_ai_seg_progress");
        if (dlg.is_none()) return py::none();
        statusbar(self).attr("showMessage")(text);
        step(self, dlg, value, text);
        return py::none();
    }
    TVX_CATCH
}

py::object on_ai_seg_finished(py::object self, py::object curve_data, py::object fluid_data, py::object elapsed) {
    TVX_TRY("Stratify._on_ai_seg_finished") {
        if (from_released_worker(self)) return py::none();
        // The run ends here whatever happens while its result is stored.
        struct EndOfRun {
            py::object self;
            ~EndOfRun() {
                py::error_scope keep;  // an exception in flight stays pending
                try {
                    run_button(self).attr("setEnabled")(true);
                    self.attr("_ai_seg_worker") = py::none();
                    self.attr("_ai_seg_progress") = py::none();
                    self.attr("_ai_seg_source") = py::none();
                } catch (py::error_already_set &) {
                }
            }
        } end{self};
        py::object win = self.attr("parentWindow");
        py::object source = self.attr("_ai_seg_source");
        bool same_volume = py::isinstance<py::tuple>(source) && py::len(source) == 2 &&
                           py::object(source[py::int_(0)]).is(py::object(win.attr("oct_data_raw"))) &&
                           py::object(source[py::int_(1)]).is(py::object(win.attr("curve_data_dict")));
        if (!same_volume) {
            py::object dlg = self.attr("_ai_seg_progress");
            if (!dlg.is_none()) step(self, dlg, py::int_(100), py::str("Segmentation result dropped"));
            // A result queued before the window closed arrives after the close let the run go.
            bool closed = py::bool_(py::getattr(win, "_closing", py::bool_(false)));
            status(self,
                   closed ? "AI segmentation result dropped: the window was closed while it ran"
                          : "AI segmentation result dropped: the volume changed while it ran",
                   8000);
            return py::none();
        }
        py::object key = self.attr("_ai_seg_keys");
        py::object dict = win.attr("curve_data_dict");
        if (!key.is_none() && !dict.is_none() && py::bool_(dict.attr("__contains__")(key))) {
            py::object stored = dict.attr("__getitem__")(key);
            if (py::bool_(stored.attr("__contains__")("volume_size")) &&
                !py::bool_(curve_data.attr("__contains__")("volume_size")))
                curve_data.attr("__setitem__")("volume_size", stored.attr("__getitem__")("volume_size"));
        }
        dict.attr("__setitem__")(key, curve_data);
        win.attr("gCurve_data") = curve_data;
        self.attr("all_fluid_data") = fluid_data;
        win.attr("gRF_labelVolume") = fluid_data;
        py::object dlg = self.attr("_ai_seg_progress");
        if (!dlg.is_none()) step(self, dlg, py::int_(100), py::str("Segmentation done"));
        py::str message = py::str("Segmentation Done in {:.4f} seconds").attr("format")(elapsed);
        status(self, message.cast<std::string>(), 5000);
        tvx::global("logger").attr("info")(message);
        refresh(self, ui_items({"all"}));
        py::object update = py::getattr(win, "_update_data_status_bar", py::none());
        if (PyCallable_Check(update.ptr())) update();
        return py::none();
    }
    TVX_CATCH
}

py::object on_ai_seg_failed(py::object self, py::object error_message) {
    TVX_TRY("Stratify._on_ai_seg_failed") {
        if (from_released_worker(self)) return py::none();
        py::object dlg = self.attr("_ai_seg_progress");
        self.attr("_ai_seg_worker") = py::none();
        self.attr("_ai_seg_progress") = py::none();
        report_failure(self, dlg, text_of(error_message));
        return py::none();
    }
    TVX_CATCH
}

py::object on_gpu_changed(py::object self) {
    TVX_TRY("Stratify.onGPU_changed") {
        self.attr("ort_session") = py::none();
        py::object text = self.attr("controlPanel").attr("comboBox_gpu").attr("currentText")();
        tvx::global("logger").attr("info")("Device selection changed to: " + py::str(text).cast<std::string>());
        return py::none();
    }
    TVX_CATCH
}

py::object on_sparse_changed(py::object self) {
    TVX_TRY("Stratify.onSparseCheckBoxChanged") {
        self.attr("ort_session") = py::none();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::ai_edit
