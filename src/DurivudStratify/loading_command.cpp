// The Load Data command, the open-file dialogs, the loader chosen per path
// and the host-workspace data lists.
#include "loading.h"

#include <algorithm>

namespace workspace {

namespace {

// Returns the custom loader only when one is found for `kind` and `_should_use_custom_loader`
// accepts `path`. Otherwise it returns the bound method named by `builtin`. Both checks go through
// attributes on `self`, so the loader settings held by the window decide the choice.
py::object loader_for(py::object self, const char *kind, const char *builtin, py::object path) {
    py::object custom = self.attr("_get_custom_loader_function")(kind);
    if (!custom.is_none() && py::bool_(self.attr("_should_use_custom_loader")(kind, path))) return custom;
    return self.attr(builtin);
}

// Uses os.path.isfile, so an empty field text counts as no file rather than as an error.
bool is_file(py::handle path) { return py::bool_(tvx::global("os").attr("path").attr("isfile")(path)); }

// Packs one read for `_start_volume_load`: the kind, the path and the chosen loader, plus the
// bound sanitize and intensity-range methods that a volume needs after reading. Segmentation jobs
// are built inline without those two entries.
py::dict volume_job(const char *kind, py::object path, py::object loader, py::object self) {
    py::dict job;
    job["kind"] = kind;
    job["path"] = path;
    job["loader"] = loader;
    job["sanitize"] = self.attr("_sanitize_float_volume");
    job["intensity_range"] = self.attr("_data_intensity_range");
    return job;
}


// Sizes taken as whole numbers: a curve's "volume_size" may hold NumPy
// integers or floats, which a spin box does not take.
void set_frame_count(py::handle ui, py::object value) {
    // int() runs first, so a size such as 12.0 or a NumPy integer becomes 12 before it reaches the
    // text field and the spin box maximum.
    py::object frames = tvx::builtin("int")(value);
    ui.attr("lineEdit_totalFrame").attr("setText")(py::str(frames));
    ui.attr("spinBox_frameIdx").attr("setMaximum")(frames);
}

// The entry of a workspace list whose data the window holds, kept on the
// list itself, so that a refused choice can put the list back on it.
const char *kAppliedEntry = "appliedEntry";

// Index 0 is stored as an empty string, and any other choice as its shown name. put_list_back maps
// an empty or missing name back to index 0.
void remember_list_choice(py::handle box) {
    box.attr("setProperty")(kAppliedEntry, box.attr("currentIndex")().cast<int>() == 0 ? py::str("")
                                                                                  : py::str(box.attr("currentText")()));
}

void put_list_back(py::handle box) {
    py::object entry = box.attr("property")(kAppliedEntry);
    // An unset property gives index 0. findText returns -1 for a name no longer in the list, and
    // max clamps that to 0, so a vanished variable puts the list back on its first entry.
    int index = entry.is_none() ? 0 : std::max(0, box.attr("findText")(entry).cast<int>());
    // Signals stay blocked while the index is restored, so the change handler does not run again
    // for the restore.
    tvx::SignalBlocker block(box);
    box.attr("setCurrentIndex")(index);
}

// Shared handler for the OCT and OCTA lists. `exactly_three` picks the OCT label and the
// curve-size check. Index 0 clears the volume. Any other index stores the named workspace
// variable, after its check and sanitizing, in `attr` and `raw_attr`, and its intensity range in
// `range_attr`.
void volume_list_changed(py::object self, const char *combo, const char *attr, const char *range_attr,
                         const char *raw_attr, bool exactly_three) {
    py::object ui = self.attr("ui");
    py::object box = ui.attr(combo);
    // While refuse_now reports true, the list is put back on the applied entry instead of taking
    // the new choice.
    if (refuse_now(self)) {
        put_list_back(box);
        return;
    }
    if (box.attr("currentIndex")().cast<int>() == 0) {
        self.attr(attr) = py::none();
    } else {
        py::object data = workspace_data(self);
        py::object name = box.attr("currentText")();
        py::object volume = data.attr("__getitem__")(name);
        const char *label = exactly_three ? "OCT" : "OCTA";
        // Checked before anything is replaced: a refused variable changes nothing.
        py::object reason = volume_refusal(volume, py::str(label));
        if (!reason.is_none()) {
            show_status(self, py::str(std::string(label) + " not loaded from '") + py::str(name) + py::str("': ") +
                                  py::str(reason), 8000);
            put_list_back(box);
            return;
        }
        // Both `attr` and `raw_attr` receive the sanitized volume, not the workspace original.
        volume = self.attr("_sanitize_float_volume")(volume);
        self.attr(attr) = volume;
        self.attr(range_attr) = self.attr("_data_intensity_range")(volume);
        self.attr(raw_attr) = volume;
        // The first axis is the frame count. The other two axes size any zero curves created
        // below.
        py::tuple shape = py::tuple(volume.attr("shape"));
        set_frame_count(ui, shape[0]);
        py::object curves = self.attr("curve_data_dict");
        // Curves made for another size cannot be drawn on this OCT.
        if (curves.is_none() ||
            (exactly_three && !tvx::builtin("tuple")(curves.attr("get")("volume_size", py::tuple())).equal(shape)))
            self.attr("curve_data_dict") = tvx::global("dp").attr("create_zero_curve_dict")(shape[0], shape[1], shape[2]);
    }
    // The choice is remembered only after it has been applied, so a later refusal returns the list
    // to this entry.
    remember_list_choice(box);
    self.attr("onTransform_changed")();
    self.attr("_update_data_status_bar")();
}

}  // namespace

// The three loader wrappers below differ only in the data kind and the name of the built-in loader
// method. loader_for picks the user's custom loader or that built-in method.
py::object oct_loader_for_path(py::object self, py::object path) {
    TVX_TRY("DurivudStratify._oct_loader_for_path") { return loader_for(self, "oct", "loadOCTFile", path); }
    TVX_CATCH
}

py::object octa_loader_for_path(py::object self, py::object path) {
    TVX_TRY("DurivudStratify._octa_loader_for_path") { return loader_for(self, "octa", "loadOCTAFile", path); }
    TVX_CATCH
}

py::object seg_loader_for_path(py::object self, py::object path) {
    TVX_TRY("DurivudStratify._seg_loader_for_path") { return loader_for(self, "seg", "loadCurveFile", path); }
    TVX_CATCH
}

// Reads the three path fields and builds one job for each field naming an existing file. It hands
// the job list and a context saying which kinds exist to `_start_volume_load`. Every branch
// returns None.
py::object load_data(py::object self) {
    TVX_TRY("DurivudStratify.loadData") {
        if (refuse_now(self)) return py::none();
        py::object ui = self.attr("ui");
        py::object fields[3] = {ui.attr("lineEdit_OCTFilename"), ui.attr("lineEdit_OCTAFilename"),
                                ui.attr("lineEdit_SegFilename")};
        bool any = false;
        // Stops at the first field naming an existing file. If no field names one, only the status
        // message is shown and no load starts.
        for (auto &f : fields)
            if (is_file(f.attr("text")())) {
                any = true;
                break;
            }
        if (!any) {
            show_status(self, "Invalid file path", 5000);
            return py::none();
        }
        py::object oct_path = fields[0].attr("text")(), octa_path = fields[1].attr("text")(),
                   seg_path = fields[2].attr("text")();
        // Each path is tested on its own, so for example an existing OCT and Seg file with a bad
        // OCTA path gives two jobs and has_octa false.
        bool has_oct = is_file(oct_path), has_octa = is_file(octa_path), has_seg = is_file(seg_path);
        // Nothing is cleared here: the window changes only once the files
        // are read (see _apply_loadData_result).
        {
            // The unchanged texts are written back with signals blocked, so no textChanged handler
            // runs for them.
            tvx::SignalBlocker b0(fields[0]), b1(fields[1]), b2(fields[2]);
            fields[0].attr("setText")(oct_path);
            fields[1].attr("setText")(octa_path);
            fields[2].attr("setText")(seg_path);
        }

        py::list jobs;
        if (has_oct) jobs.append(volume_job("oct", oct_path, self.attr("_oct_loader_for_path")(oct_path), self));
        if (has_octa) jobs.append(volume_job("octa", octa_path, self.attr("_octa_loader_for_path")(octa_path), self));
        if (has_seg) {
            py::dict job;
            job["kind"] = "seg";
            job["path"] = seg_path;
            job["loader"] = self.attr("_seg_loader_for_path")(seg_path);
            jobs.append(job);
        }
        // `any` already found one existing file, so this branch is reached only if that file
        // disappeared between the two isfile checks.
        if (py::len(jobs) == 0) {
            show_status(self, "No data was loaded", 5000);
            return py::none();
        }
        py::dict ctx;
        ctx["mode"] = "loadData";
        ctx["has_oct"] = has_oct;
        ctx["has_octa"] = has_octa;
        ctx["has_seg"] = has_seg;
        self.attr("_start_volume_load")(jobs, ctx);
        return py::none();
    }
    TVX_CATCH
}

// `file_type` must equal "OCT", "OCTA" or "Seg". Any other value returns None without opening a
// dialog.
py::object on_open_file_dialog(py::object self, py::object file_type) {
    TVX_TRY("DurivudStratify.on_openFileDialog") {
        struct Row {
            const char *type, *title, *filters, *field;
        };
        static const Row rows[] = {
            {"OCT", "Open OCT File", "oct_file_filters", "lineEdit_OCTFilename"},
            {"OCTA", "Open OCTA File", "octa_file_filters", "lineEdit_OCTAFilename"},
            {"Seg", "Open Segmentation File", "seg_file_filters", "lineEdit_SegFilename"},
        };
        const Row *row = nullptr;
        for (const Row &r : rows)
            if (file_type.equal(py::str(r.type))) row = &r;
        if (!row) return py::none();
        // getOpenFileName returns a path and a selected filter, and only the path is used.
        // Cancelling gives an empty path, which leaves the field as it was.
        py::object answer = tvx::global("QFileDialog").attr("getOpenFileName")(self, row->title, self.attr("_dialog_dir")(),
                                                                                self.attr(row->filters));
        py::object path = answer.attr("__getitem__")(0);
        if (py::bool_(path)) self.attr("ui").attr(row->field).attr("setText")(path);
        return py::none();
    }
    TVX_CATCH
}

py::object on_oct_data_changed(py::object self) {
    TVX_TRY("DurivudStratify._on_OCTData_changed") {
        volume_list_changed(self, "comboBox_OCT", "oct_data", "oct_data_range", "oct_data_raw", true);
        return py::none();
    }
    TVX_CATCH
}

py::object on_octa_data_changed(py::object self) {
    TVX_TRY("DurivudStratify._on_OCTAData_changed") {
        volume_list_changed(self, "comboBox_OCTA", "octa_data", "octa_data_range", "octa_data_raw", false);
        return py::none();
    }
    TVX_CATCH
}

// Index 0 installs a zero curve sized from the loaded OCT, else the loaded OCTA, else 1×1×1. Any
// other index unwraps and checks the named variable, then makes it the current curve. It is also
// stored in curve_data_dict under the key built from its permute and flip values.
py::object on_seg_data_changed(py::object self) {
    TVX_TRY("DurivudStratify._on_SegData_changed") {
        py::object ui = self.attr("ui");
        py::object dp = tvx::global("dp");
        py::object box = ui.attr("comboBox_Seg");
        if (refuse_now(self)) {
            put_list_back(box);
            return py::none();
        }
        if (box.attr("currentIndex")().cast<int>() == 0) {
            py::object sizes = py::make_tuple(1, 1, 1);
            // OCT is looked at before OCTA, and the first loaded volume sets the size.
            for (const char *name : {"oct_data", "octa_data"}) {
                py::object vol = self.attr(name);
                if (!vol.is_none()) {
                    py::tuple shape = py::tuple(vol.attr("shape"));
                    sizes = py::make_tuple(shape[0], shape[1], shape[2]);
                    break;
                }
            }
            self.attr("gCurve_data") = dp.attr("create_zero_curve")(*sizes);
        } else {
            py::object data = workspace_data(self);
            py::object name = box.attr("currentText")();
            py::object curve = data.attr("__getitem__")(name);
            // A dict whose "curve" entry is itself a dict is unwrapped one level before the
            // checks.
            if (py::isinstance<py::dict>(curve) && curve.contains("curve") &&
                py::isinstance<py::dict>(curve.attr("__getitem__")("curve"))) {
                curve = curve.attr("__getitem__")("curve");
                tvx::global("logger").attr("debug")("Extracted curve data from 'curve' wrapper in _on_SegData_changed");
            }
            // Orientation is checked only when the size check passes, so at most one reason is
            // shown.
            py::object reason = curve_size_refusal(curve, loaded_shape(self));
            if (reason.is_none()) reason = curve_orientation_refusal(curve, false);
            if (!reason.is_none()) {
                show_status(self, py::str("Segmentation not loaded from '") + py::str(name) + py::str("': ") +
                                      py::str(reason), 8000);
                put_list_back(box);
                return py::none();
            }
            self.attr("gCurve_data") = curve;
            // The curve's own volume_size sets the frame count, and the permute and flip lists are
            // moved to the curve's values.
            py::object size = curve.attr("__getitem__")("volume_size");
            set_frame_count(ui, size.attr("__getitem__")(0));
            ui.attr("comboBox_permute").attr("setCurrentText")(curve.attr("__getitem__")("permute"));
            ui.attr("comboBox_flip").attr("setCurrentText")(
                self.attr("_ui_flip_text")(curve.attr("__getitem__")("flip")));
            // A curve dictionary is created, sized from this curve, only when none exists yet. An
            // existing one keeps its other entries.
            if (self.attr("curve_data_dict").is_none())
                self.attr("curve_data_dict") = dp.attr("create_zero_curve_dict")(
                    size.attr("__getitem__")(0), size.attr("__getitem__")(1), size.attr("__getitem__")(2));
            py::object key = dp.attr("generate_curve_dict_key")(curve.attr("__getitem__")("permute"),
                                                                curve.attr("__getitem__")("flip"));
            self.attr("curve_data_dict").attr("__setitem__")(key, curve);
        }
        remember_list_choice(box);
        self.attr("onTransform_changed")();
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
