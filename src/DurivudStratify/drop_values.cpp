// Applying what a dropped data file, a bundle field or a workspace variable
// holds: the payload of a finished read, the question about one value,
// direct placement of workspace volumes and label-array conversion.
#include "drop.h"

namespace workspace {

using namespace drop;

namespace {

// True for numpy ndarray instances, including subclasses.
bool is_array(py::handle v) { return py::isinstance(v, tvx::global("np").attr("ndarray")); }

// The shape as Python tuple text, such as "(100, 512, 512)".
std::string shape_text(py::handle array) { return py::str(builtin("tuple")(array.attr("shape"))).cast<std::string>(); }

// Builds the group_data dict for load_droped_file. Single values fill one key and leave the other
// two None.
py::object group(py::object oct, py::object octa, py::object seg) {
    py::dict g;
    g["oct"] = oct;
    g["octa"] = octa;
    g["seg"] = seg;
    return std::move(g);
}

void set_blocked(py::handle widget, const char *setter, py::handle value) {
    tvx::SignalBlocker block(widget);
    widget.attr(setter)(value);
}

// Text of a selector, or `fallback` when the form has no such widget.
py::object selector_text(py::handle ui, const char *name, const char *fallback) {
    // getattr with a None default, so a form without the widget yields the fallback. For example,
    // a missing comboBox_flip gives "None".
    py::object w = builtin("getattr")(ui, name, py::none());
    return w.is_none() ? py::object(py::str(fallback)) : w.attr("currentText")();
}

}  // namespace

// Acts on a finished .tvx/.mat read. The payload's kind picks an error message, a type question
// for a bare value, the field picker when there is no oct entry, or a group load of oct, octa and
// curve.
py::object on_tvx_mat_drop_finished(py::object self, py::object result, py::object ctx) {
    TVX_TRY("DurivudStratify._on_tvx_mat_drop_finished") {
        py::object file_path = ctx.attr("get")("file_path", "");
        py::object ext = ctx.attr("get")("ext");
        // The extension stored in the context wins; without it, the extension is taken from the
        // path.
        if (!py::bool_(ext)) ext = extension_of(file_path);
        py::object payload = result.attr("get")("tvx_mat_drop");
        // A missing or empty payload becomes {}. Its kind and oct are then None, so the field
        // picker opens.
        if (!py::bool_(payload)) payload = py::dict();
        py::object kind = payload.attr("get")("kind");
        if (is_text(kind, "error")) {
            show_status(self, py::str("Failed to read ") + py::str(ext) + py::str(" file"), 5000);
        } else if (is_text(kind, "unsupported")) {
            show_status(self, py::str("Unrecognized data in ") + py::str(ext) + py::str(" file"), 5000);
        } else if (is_text(kind, "bare")) {
            // A bare value goes to the same type question used for workspace variables.
            self.attr("_ask_tvx_mat_data_type")(file_path, payload.attr("get")("value"));
        } else {
            py::object oct = payload.attr("get")("oct");
            if (oct.is_none())
                self.attr("_select_tvx_mat_field")(file_path, ext);
            else
                self.attr("load_droped_file")(
                    file_path, "group",
                    py::arg("group_data") = group(oct, payload.attr("get")("octa"), payload.attr("get")("curve")));
        }
        return py::none();
    }
    TVX_CATCH
}

py::object ask_tvx_mat_data_type(py::object self, py::object file_path, py::object value) {
    TVX_TRY("DurivudStratify._ask_tvx_mat_data_type") {
        self.attr("_prompt_dropped_value_data_type")(py::arg("source_name") = os_path().attr("basename")(file_path),
                                                     py::arg("value") = value, py::arg("file_path") = file_path);
        return py::none();
    }
    TVX_CATCH
}

// Dicts are handled as segmentation, 3D arrays lead to an OCT/OCTA/Seg choice, and anything else
// gets a warning. Returns True when something was loaded and False otherwise. The Seg choice
// passes on what the conversion returned.
py::object prompt_dropped_value_data_type(py::object self, py::object source_name, py::object value,
                                          py::object file_path, py::object workspace_var_name) {
    TVX_TRY("DurivudStratify._prompt_dropped_value_data_type") {
        py::object QMessageBox = message_box();
        std::string name = str_of(source_name);
        // A file's value is asked about once its read has ended, with the
        // read's "Loading Data..." still in the status bar: say how it ended
        // (unless the window went while a box was open).
        auto ended = [&](bool cancelled) {
            if (!nonempty_text(file_path) || !tvx::qt_valid(self)) return;
            if (cancelled)
                show_status(self, py::str("Load cancelled"), 3000);
            else
                show_status(self, py::str("No data was loaded"), 5000);
        };
        // Unwrapped before the type checks, so the dict and array tests see the inner value.
        value = tvx::global("DurivudStratify").attr("_unwrap_tvx_mat_value")(value);
        if (py::isinstance<py::dict>(value)) {
            py::object inner = value.attr("get")("curve");
            // A dict of the form {"curve": {...}} is read through its inner dict; any other dict
            // is validated as it stands.
            if (py::isinstance<py::dict>(inner)) value = inner;
            if (!py::bool_(tvx::global("dp").attr("validate_curve")(value))) {
                tvx::warning_box(self, "Invalid Segmentation Data",
                                 "Variable '" + name +
                                     "' is a dict but not valid segmentation data.\n"
                                     "Missing required fields for segmentation.");
                ended(false);
                return py::bool_(false);
            }
            py::object Yes = QMessageBox.attr("StandardButton").attr("Yes");
            py::object No = QMessageBox.attr("StandardButton").attr("No");
            py::object answer = tvx::question_box(
                self, "Load Segmentation Data", "Variable '" + name + "' is segmentation data.\n\nLoad as segmentation?",
                Yes | No, Yes);
            // Any answer other than Yes, including closing the box, counts as a cancel.
            if (!answer.equal(Yes)) {
                ended(true);
                return py::bool_(false);
            }
            py::object ui = self.attr("ui");
            // A file source fills the Seg filename, and a workspace source fills the Seg combo box
            // and transfer name. When both are given, both are written.
            if (nonempty_text(file_path)) set_blocked(ui.attr("lineEdit_SegFilename"), "setText", file_path);
            if (nonempty_text(workspace_var_name)) {
                set_blocked(ui.attr("comboBox_Seg"), "setCurrentText", workspace_var_name);
                ui.attr("lineEdit_transfer_seg_name").attr("setText")(workspace_var_name);
            }
            self.attr("_apply_curve_to_state")(tvx::global("DataDict").attr("from_dict")(value), source_name);
            logger().attr("info")("Loaded segmentation data from '%s'", source_name);
            return py::bool_(true);
        }
        if (!is_array(value)) {
            std::string type_name = str_of(builtin("type")(value).attr("__name__"));
            tvx::warning_box(self, "Invalid Data Type",
                             "Variable '" + name +
                                 "' has unsupported type.\nExpected: numpy.ndarray (3D) or dict "
                                 "(segmentation)\nGot: " +
                                 type_name);
            ended(false);
            return py::bool_(false);
        }
        // ndim is checked before dtype is read. For example, a (512, 512) array is reported as "2D
        // array with shape (512, 512)".
        long ndim = value.attr("ndim").cast<long>();
        std::string shape = shape_text(value);
        if (ndim != 3) {
            tvx::warning_box(self, "Invalid Array Dimensions",
                             "Variable '" + name +
                                 "' is not a 3D array.\nExpected: 3D array (frames, rows, cols)\nGot: " +
                                 std::to_string(ndim) + "D array with shape " + shape);
            ended(false);
            return py::bool_(false);
        }
        std::string dtype = str_of(value.attr("dtype"));
        std::string text;
        // Only the wording changes when OCT is already loaded; the choices stay the same.
        if (!self.attr("oct_data").is_none())
            text = "OCT data is already loaded.\n\nVariable '" + name + "' is a 3D array.\nShape: " + shape +
                   "\nData type: " + dtype + "\n\nLoad it as:";
        else
            text = "Variable '" + name + "' is a 3D numpy array.\nShape: " + shape + "\nData type: " + dtype +
                   "\n\nWhich type of data is this?";
        // The result is the index of the pressed button: 0 for OCT, 1 for OCTA, 2 for Seg and 3
        // for Cancel. Any index other than 0 to 2 is treated as a cancel.
        int chosen = tvx::choice_box(
            "Question", self, py::str("Select Data Type"), py::str(text),
            {{"OCT", "AcceptRole"}, {"OCTA", "AcceptRole"}, {"Seg", "AcceptRole"}, {"Cancel", "RejectRole"}});
        // Asked with its window gone: nothing is loaded and nothing is said.
        if (!tvx::qt_valid(self)) return py::bool_(false);
        if (chosen == 0 || chosen == 1) {
            const char *kind = chosen == 0 ? "oct" : "octa";
            // A value from a file goes through a group load of that file, while a workspace value
            // is placed directly.
            if (nonempty_text(file_path))
                self.attr("_load_tvx_mat_value")(file_path, value, kind);
            else
                self.attr("_load_dropped_workspace_volume")(value, workspace_var_name, kind);
            return py::bool_(true);
        }
        if (chosen == 2) {
            py::object taken = self.attr("_load_layer_seg_from_array")(
                value, source_name, py::arg("file_path") = file_path, py::arg("workspace_var_name") = workspace_var_name);
            // The conversion shows its own warning. This only adds the status line for file
            // sources.
            if (!py::bool_(taken)) ended(false);
            return taken;
        }
        ended(true);
        return py::bool_(false);
    }
    TVX_CATCH
}

// Puts a host workspace array into window state directly, without the background loader. It
// refuses on refuse_now, on a volume_refusal reason, or when an OCTA does not match the OCT size.
py::object load_dropped_workspace_volume(py::object self, py::object volume, py::object var_name,
                                         py::object data_kind) {
    TVX_TRY("DurivudStratify._load_dropped_workspace_volume") {
        if (refuse_now(self)) return py::none();
        bool oct = is_text(data_kind, "oct");
        // volume_refusal gives None or a reason, which is shown as, for example, "OCT not loaded:
        // <reason>" for 8000 ms.
        py::object reason = volume_refusal(volume, py::str(oct ? "OCT" : "OCTA"));
        if (!reason.is_none()) {
            show_status(self, py::str(oct ? "OCT not loaded: " : "OCTA not loaded: ") + py::str(reason), 8000);
            return py::none();
        }
        py::object given = tvx::global("np").attr("asarray")(volume);
        volume = self.attr("_sanitize_float_volume")(given);
        // Taken before the copy below: the clean-up's own pass has it at hand.
        py::object range = self.attr("_data_intensity_range")(volume);
        // The window keeps a private copy: the host's variable is not ours to
        // change, and a clean-up that replaced values has made one already.
        // The data list then names the variable without loading it again
        // (its handler would hold the host's own array).
        if (volume.is(given)) volume = volume.attr("copy")();
        py::object ui = self.attr("ui");
        py::object shape = builtin("tuple")(volume.attr("shape"));
        py::object shown = nonempty_text(var_name) ? var_name : py::object(py::str("workspace"));
        if (oct) {
            // Only an OCT resets the window for the new shape. The raw and shown OCT are the same
            // array, and flattened copies are cleared so they are rebuilt later.
            reset_for_volume(self, shape);
            self.attr("oct_data") = volume;
            self.attr("oct_data_raw") = volume;
            self.attr("oct_data_range") = range;
            self.attr("oct_data_flatten") = py::none();
            self.attr("oct_data_flatten_raw") = py::none();
            if (nonempty_text(var_name)) {
                ui.attr("lineEdit_transfer_oct_name").attr("setText")(var_name);
                set_blocked(ui.attr("comboBox_OCT"), "setCurrentText", var_name);
            }
            show_status(self, py::str("Loaded OCT data from '") + py::str(shown) + py::str("'"), 3000);
            logger().attr("info")("Loaded OCT data from variable: %s, shape: %s", var_name, shape);
        } else {
            OctaState before(self);  // a refused OCTA puts back everything of the one before
            self.attr("octa_data") = volume;
            self.attr("octa_data_raw") = volume;
            self.attr("octa_data_range") = range;
            self.attr("octa_data_flatten") = py::none();
            self.attr("octa_data_flatten_raw") = py::none();
            // The size check runs only when an OCT is present. A refusal restores the earlier OCTA
            // state and returns before take_volume_size.
            if (!self.attr("oct_data").is_none() && !py::bool_(self.attr("_confirm_octa_size_with_oct")())) {
                if (!tvx::qt_valid(self)) return py::none();  // the window went while it asked
                before.put_back(self);
                show_status(self, py::str("OCTA not loaded: size does not match OCT"), 5000);
                return py::none();
            }
            if (nonempty_text(var_name)) {
                ui.attr("lineEdit_transfer_octa_name").attr("setText")(var_name);
                set_blocked(ui.attr("comboBox_OCTA"), "setCurrentText", var_name);
            }
            show_status(self, py::str("Loaded OCTA data from '") + py::str(shown) + py::str("'"), 3000);
            logger().attr("info")("Loaded OCTA data from variable: %s, shape: %s", var_name, shape);
        }
        // An OCT there has the OCTA's size, or the size check has dropped it.
        take_volume_size(self, py::tuple(shape));
        // The view and status bar are refreshed only after the new size is taken.
        self.attr("onTransform_changed")();
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

// Turns a label array into a curve dict and stores it under a key built from permute and flip,
// then makes it the current curve. Python errors restore the snapshot, show a box and return
// False.
py::object load_layer_seg_from_array(py::object self, py::object array, py::object source_name,
                                     py::object file_path, py::object workspace_var_name) {
    TVX_TRY("DurivudStratify._load_layer_seg_from_array") {
        std::string name = str_of(source_name);
        // A conversion that fails halfway leaves the window as it was.
        WindowSnapshot before(self);
        try {
            py::object ui = self.attr("ui");
            py::object dp = tvx::global("dp");
            // Reads the current permute and flip selections, using defaults when the form lacks
            // those selectors.
            py::object permute = selector_text(ui, "comboBox_permute", "0,1,2");
            py::object flip = selector_text(ui, "comboBox_flip", "None");
            // Checked before anything changes, so this early False leaves nothing to restore.
            py::object error = dp.attr("layer_seg_array_error")(array);
            if (!error.is_none()) {
                py::object source = nonempty_text(file_path)            ? file_path
                                    : nonempty_text(workspace_var_name) ? workspace_var_name
                                                                        : py::object(py::str("workspace"));
                logger().attr("warning")("Cannot read '%s' as layer segmentation: %s (source: %s)", source_name, error,
                                         source);
                tvx::warning_box(self, "Not Layer Segmentation Data",
                                 "'" + name + "' cannot be read as a layer segmentation:\n" + str_of(error) +
                                     ".\n\nLoad OCT or OCTA volumes with the OCT or OCTA button instead.");
                return py::bool_(false);
            }
            py::tuple size(self.attr("volume_size"));
            // A volume_size without exactly three entries raises ValueError into the catch below,
            // which restores the snapshot.
            if (size.size() != 3) {
                PyErr_SetString(PyExc_ValueError, ("volume_size must hold three sizes, got " + str_of(size)).c_str());
                throw py::error_already_set();
            }
            // The axes are reversed before conversion: an array of shape (a, b, c) is passed as
            // (c, b, a).
            py::object curve = dp.attr("convert_array_to_curve_dict")(
                tvx::global("np").attr("transpose")(array, py::make_tuple(2, 1, 0)), size[0], size[1], size[2],
                py::arg("permute") = permute, py::arg("flip") = flip);
            if (curve.is_none()) {
                py::object shape = builtin("getattr")(array, "shape", py::none());
                logger().attr("error")("Layer segmentation conversion returned no curve data for '%s' (shape %s, layers %d)",
                                       source_name, shape, dp.attr("curve_array_layer_count")(array));
                tvx::warning_box(self, "Conversion Failed",
                                 "Could not convert '" + name + "' to curve data.");
                return py::bool_(false);
            }
            // The key comes from the curve's own permute and flip, defaulting to "0,1,2" and
            // "None".
            py::object key = dp.attr("generate_curve_dict_key")(curve.attr("get")("permute", "0,1,2"),
                                                                curve.attr("get")("flip", "None"));
            // A new DataDict is made only when none exists. Its volume_size comes from the curve,
            // or is (1, 1, 1) when the curve has none.
            if (self.attr("curve_data_dict").is_none()) {
                py::object vs = curve.attr("get")("volume_size");
                py::dict entries;
                entries["volume_size"] = vs.is_none() ? py::make_tuple(1, 1, 1) : builtin("tuple")(vs);
                self.attr("curve_data_dict") = tvx::global("DataDict")(entries);
            }
            self.attr("curve_data_dict").attr("__setitem__")(key, curve);
            self.attr("gCurve_data") = curve;

            if (nonempty_text(file_path)) set_blocked(ui.attr("lineEdit_SegFilename"), "setText", file_path);
            if (nonempty_text(workspace_var_name)) {
                ui.attr("lineEdit_transfer_seg_name").attr("setText")(workspace_var_name);
                // A failing combo box update is ignored, so it does not undo a conversion that
                // already succeeded.
                try {
                    ui.attr("comboBox_Seg").attr("setCurrentText")(workspace_var_name);
                } catch (py::error_already_set &) {
                }
            } else {
                ui.attr("lineEdit_transfer_seg_name").attr("setText")(source_name);
            }
            show_status(self, py::str("Converted layer segmentation '" + name + "' to curve data"), 5000);
            logger().attr("info")("Converted '%s' (3D array) to curve data and loaded into Stratify", source_name);
            // With a volume loaded, the view is redrawn through the transform; otherwise the tab
            // is refreshed with autoRange.
            if (!self.attr("oct_data").is_none() || !self.attr("octa_data").is_none())
                self.attr("onTransform_changed")();
            else
                self.attr("onTabChanged")(py::arg("autoRange") = true);
            return py::bool_(true);
        } catch (py::error_already_set &e) {
            before.put_back();
            py::object error = e.value();
            logger().attr("error")("Failed to convert 3D array to curve data: %s", error, py::arg("exc_info") = error);
            tvx::critical_box(self, "Conversion Error",
                              "Failed to convert variable '" + name + "' to curve data:\n" + str_of(error));
            return py::bool_(false);
        }
    }
    TVX_CATCH
}

// Puts the value under oct, octa or seg according to data_type, with anything else going to seg.
// It then loads the file as a group.
py::object load_tvx_mat_value(py::object self, py::object file_path, py::object value, py::object data_type) {
    TVX_TRY("DurivudStratify._load_tvx_mat_value") {
        value = tvx::global("DurivudStratify").attr("_unwrap_tvx_mat_value")(value);
        py::object g;
        if (is_text(data_type, "oct"))
            g = group(value, py::none(), py::none());
        else if (is_text(data_type, "octa"))
            g = group(py::none(), value, py::none());
        else
            g = group(py::none(), py::none(), value);
        self.attr("load_droped_file")(file_path, "group", py::arg("group_data") = g);
        return py::none();
    }
    TVX_CATCH
}

py::object select_tvx_mat_field(py::object self, py::object file_path, py::object ext) {
    TVX_TRY("DurivudStratify._select_tvx_mat_field") {
        py::object picker;
        try {
            // LoadTvxData is used for ".tvx" and LoadMatData for anything else. A constructor
            // error is logged and shown, and nothing is loaded.
            picker = tvx::global(is_text(ext, ".tvx") ? "LoadTvxData" : "LoadMatData")(py::arg("parentWindow") = self);
        } catch (py::error_already_set &e) {
            py::object error = e.value();
            logger().attr("error")("Failed to open the field-selection dialog: %s", error, py::arg("exc_info") = error);
            tvx::critical_box(self, "Error", "Failed to open the field selection dialog:\n" + str_of(error));
            show_status(self, py::str("No data was loaded"), 5000);
            return py::none();
        }
        picker.attr("ui").attr("lineEdit_filename").attr("setText")(file_path);
        py::object code = picker.attr("exec_")();
        if (!tvx::qt_valid(self)) return py::none();  // the window, and the picker with it, went while it was open
        py::object chosen = picker.attr("selected_data");
        // The dialog must be accepted and selected_data must be set. Otherwise only the status
        // message below is shown.
        if (code.equal(tvx::global("QDialog").attr("DialogCode").attr("Accepted")) && !chosen.is_none()) {
            self.attr("_ask_tvx_mat_data_type")(file_path, chosen);
            return py::none();
        }
        show_status(self, py::str("No data field selected"), 5000);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
