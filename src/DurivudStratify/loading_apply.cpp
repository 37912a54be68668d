// Applying finished loads (Load Data and drops) and ready-made curve
// dictionaries to the workspace state, and the OCT/OCTA shape check.
#include "loading.h"
#include "views.h"

#include <optional>

namespace workspace {

namespace {

// Reads `key` through the mapping's own `get`, so a missing key gives None rather than raising
// KeyError.
py::object item(py::handle mapping, const char *key) { return mapping.attr("get")(key); }

using tvx::builtin;

// The three sizes of a volume, which must be three-dimensional.
py::tuple dims3(py::handle volume) {
    // Any rank other than three raises ValueError with the shape in its text, so callers can index
    // [0], [1] and [2] of the result without checking.
    py::tuple shape = py::tuple(volume.attr("shape"));
    if (shape.size() != 3) {
        PyErr_Format(PyExc_ValueError, "expected a three-dimensional volume, got shape %R", shape.ptr());
        throw py::error_already_set();
    }
    return shape;
}

// A range carried by the load is used when it is truthy. None or an empty sequence falls through
// to the window's `_data_intensity_range` on the volume.
py::object given_or_computed_range(py::handle self, py::object given, py::object volume) {
    if (py::bool_(given)) return given;
    return self.attr("_data_intensity_range")(volume);
}

// A curve's "volume_size", missing or short, becomes the workspace's; then
// a tuple of whole numbers, written back into the curve.
py::object normalise_curve_size(py::handle self, py::object curve) {
    py::object size = item(curve, "volume_size");
    // A size such as (10, 496) is too short, so the workspace's `volume_size` is taken instead. An
    // entry of three or more items is kept as it is.
    if (size.is_none() || py::len(size) < 3) size = self.attr("volume_size");
    py::list ints;
    // Each entry passes through Python int, so sizes like 10.0 or NumPy integers become plain
    // ints.
    for (py::handle v : size) ints.append(builtin("int")(v));
    py::tuple out = py::tuple(ints);
    // Written back so the curve itself carries the normalised size when it is later stored in a
    // container.
    curve.attr("__setitem__")("volume_size", out);
    return out;
}

// The size the window's curve container was made for, or None.
py::object curves_size(py::handle self) {
    py::object d = self.attr("curve_data_dict");
    if (d.is_none()) return py::none();
    py::object size = d.attr("get")("volume_size");
    // Only a well-formed three-item size is reported. A missing container, a missing `volume_size`
    // entry or one of another length all give None.
    if (size.is_none() || py::len(size) != 3) return py::none();
    return builtin("tuple")(size);
}

// The shape is unpacked into the three positional sizes of `create_zero_curve_dict`.
py::object zero_dict(py::tuple shape) { return tvx::global("dp").attr("create_zero_curve_dict")(*shape); }

void use_zero_dict(py::handle self, py::tuple shape) {
    py::object d = zero_dict(shape);
    self.attr("curve_data_dict") = d;
    // The old container and the old current curve are both replaced; the new current curve is the
    // container's 'None_012' entry.
    self.attr("gCurve_data") = d.attr("__getitem__")("None_012");
}

// Keeps the curve container when it was made for `shape`, else a new one.
void fit_curve_dict(py::handle self, py::tuple shape) {
    py::object d = self.attr("curve_data_dict");
    // Both sides become tuples before comparing, so a stored [10, 496, 512] matches a shape (10,
    // 496, 512). When the container is kept, `gCurve_data` is left as it was.
    if (d.is_none() || !builtin("tuple")(d.attr("__getitem__")("volume_size")).equal(shape))
        use_zero_dict(self, shape);
}

void blocked_set(py::handle field, py::object text) {
    tvx::SignalBlocker block(field);
    field.attr("setText")(text);
}

void set_frames(py::handle ui, py::object frames) {
    ui.attr("lineEdit_totalFrame").attr("setText")(py::str(frames));
    // The frame spin box's maximum is the frame count itself, not the count minus one.
    ui.attr("spinBox_frameIdx").attr("setMaximum")(frames);
}

void set_limits(py::handle ui, py::object frames, py::object rows) {
    set_frames(ui, frames);
    // For 496 rows, the top bound may reach 495 and the bottom bound 496, so the top stays one
    // below the bottom.
    ui.attr("spinBox_roi_top").attr("setMaximum")(rows - py::int_(1));
    ui.attr("spinBox_roi_bot").attr("setMaximum")(rows);
}

}  // namespace

// The shape needs at least three items; the callers here pass the result of `dims3`. The curve
// container is fitted first, then `volume_size` is stored as a fresh three-tuple. After that,
// frame and ROI limits are set from frames and rows.
void take_volume_size(py::handle self, py::tuple shape) {
    fit_curve_dict(self, shape);
    self.attr("volume_size") = py::make_tuple(shape[0], shape[1], shape[2]);
    set_limits(self.attr("ui"), shape[0], shape[1]);
}

namespace {

void set_orientation(py::handle self, py::object curve, bool defaults) {
    py::object ui = self.attr("ui");
    // With `defaults`, a curve lacking `permute` or `flip` shows '0,1,2' and 'None'. Without it, a
    // missing key raises KeyError. False is passed only after `curve_orientation_refusal(curve,
    // false)` has passed.
    py::object permute = defaults ? curve.attr("get")("permute", "0,1,2") : curve.attr("__getitem__")("permute");
    py::object flip = defaults ? curve.attr("get")("flip", "None") : curve.attr("__getitem__")("flip");
    ui.attr("comboBox_permute").attr("setCurrentText")(permute);
    // The flip value is turned into the combo box's text by the window's `_ui_flip_text`;
    // `permute` is shown as stored.
    ui.attr("comboBox_flip").attr("setCurrentText")(self.attr("_ui_flip_text")(flip));
}

void drop_volume(py::handle self, const char *prefix) {
    // For the prefix 'octa', this clears `octa_data`, `octa_data_raw`, `octa_data_flatten` and
    // `octa_data_flatten_raw`. The `_data_range` attribute is not touched.
    for (const char *suffix : {"_data", "_data_raw", "_data_flatten", "_data_flatten_raw"})
        self.attr((std::string(prefix) + suffix).c_str()) = py::none();
}

void refresh_after_load(py::handle self) {
    // With any volume present, the transform handler redraws. Curves alone go through
    // `onTabChanged` with autoRange=True. With neither, nothing is redrawn.
    if (!self.attr("oct_data").is_none() || !self.attr("octa_data").is_none()) {
        self.attr("onTransform_changed")();
    } else if (!self.attr("gCurve_data").is_none()) {
        py::dict kw;
        kw["autoRange"] = true;
        self.attr("onTabChanged")(**kw);
    }
}

// The reason of a reader that gave nothing for `path`.
py::str nothing_read(const char *label, py::handle path) {
    py::object name = tvx::global("os").attr("path").attr("basename")(path);
    // Only the base name of the path goes into the message.
    return py::str(std::string("no ") + label + " volume could be read from '" + str_of(name) + "'");
}

// The seg step of a drop: stores the curve under its own orientation.
void store_curve(py::handle self, py::object curve, py::object permute, py::object flip) {
    py::object dp = tvx::global("dp");
    // The key comes from `permute` and `flip`, so one container holds one curve per orientation.
    py::object key = dp.attr("generate_curve_dict_key")(permute, flip);
    py::object d = self.attr("curve_data_dict");
    py::object size = builtin("tuple")(curve.attr("__getitem__")("volume_size"));
    // The empty-tuple default makes a container lacking `volume_size` count as a mismatch. A
    // missing or mismatched container is replaced by a zero one of the curve's size before the
    // curve goes in. The curve's `volume_size` must therefore already have three items.
    if (d.is_none() || !builtin("tuple")(d.attr("get")("volume_size", py::tuple())).equal(size))
        self.attr("curve_data_dict") = dp.attr("create_zero_curve_dict")(*py::tuple(size));
    self.attr("curve_data_dict").attr("__setitem__")(key, curve);
    self.attr("gCurve_data") = curve;
}

}  // namespace

// Curves loaded before their volume: a window holding curves and no volume
// is waiting for the volume of their size, and the reset for that volume
// must not throw them away. Empty unless the window waits for `shape`.
class WaitingCurves {
  public:
    WaitingCurves(py::handle self, py::handle shape);
    // Gives the curves back to the window after its reset.
    void put_back(py::handle self) const;

  private:
    // Both are null while nothing waits; `put_back` tests only whether `container_` is set.
    py::object container_, current_;
};

WaitingCurves::WaitingCurves(py::handle self, py::handle shape) {
    // Nothing is kept when no shape is given or a volume is already loaded (`loaded_shape` is not
    // None).
    if (shape.is_none() || !loaded_shape(self).is_none()) return;
    py::object size = curves_size(self), current = self.attr("gCurve_data");
    // The container's size must exist and equal `shape` as a tuple, and there must be a current
    // curve; otherwise `put_back` does nothing.
    if (size.is_none() || current.is_none() || !size.equal(builtin("tuple")(shape))) return;
    container_ = self.attr("curve_data_dict");
    current_ = current;
}

void WaitingCurves::put_back(py::handle self) const {
    if (!container_) return;
    // Restores the container and current curve that `_reset_for_new_data` replaced.
    self.attr("curve_data_dict") = container_;
    self.attr("gCurve_data") = current_;
    // The view they were loaded in; quietly, the volume is not there yet.
    py::object ui = self.attr("ui");
    py::object permute = ui.attr("comboBox_permute"), flip = ui.attr("comboBox_flip");
    // Both blockers live until `put_back` returns, so they cover both `setCurrentText` calls
    // below.
    tvx::SignalBlocker quiet_permute(permute), quiet_flip(flip);
    permute.attr("setCurrentText")(current_.attr("get")("permute", "0,1,2"));
    flip.attr("setCurrentText")(self.attr("_ui_flip_text")(current_.attr("get")("flip", "None")));
}

void reset_for_volume(py::handle self, py::handle shape) {
    // The waiting curves are captured before the reset and restored after it. With `shape` None
    // nothing is captured, and whatever the reset does to the curves stands.
    WaitingCurves waiting(self, shape);
    // `clear_file_paths` is False, so the file name fields keep the paths of the files being
    // loaded.
    self.attr("_reset_for_new_data")(py::arg("clear_file_paths") = false);
    waiting.put_back(self);
}

void put_dropped_fields_back(py::handle self, py::handle ctx) {
    py::object earlier = ctx.attr("get")("prev_fields");
    if (earlier.is_none()) return;
    py::object ui = self.attr("ui");
    const char *fields[] = {"lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename"};
    // `prev_fields` is indexed 0, 1 and 2 for the OCT, OCTA and segmentation fields in that order.
    // Each field is set through `blocked_set`.
    for (int i = 0; i < 3; ++i) blocked_set(ui.attr(fields[i]), earlier.attr("__getitem__")(i));
}

py::object confirm_octa_size_with_oct(py::object self) {
    TVX_TRY("DurivudStratify._confirm_octa_size_with_oct") {
        if (self.attr("oct_data").is_none() || self.attr("octa_data").is_none()) return py::bool_(true);
        py::object raw = self.attr("oct_data_raw");
        // The OCT side uses `oct_data_raw` when there is one, else `oct_data`.
        py::object oct_shape = builtin("tuple")((raw.is_none() ? self.attr("oct_data") : raw).attr("shape"));
        py::object octa_shape = builtin("tuple")(self.attr("octa_data").attr("shape"));
        if (oct_shape.equal(octa_shape)) return py::bool_(true);

        py::object box = tvx::global("QMessageBox");
        py::object buttons = box.attr("StandardButton");
        py::str text = py::str("The OCTA data size ") + py::str(octa_shape) +
                       py::str(" does not match the loaded OCT data size ") + py::str(oct_shape) +
                       py::str(".\n\nLoading it will remove the OCT data. Do you want to continue?");
        py::object answer = tvx::question_box(self, "Data Size Mismatch", text,
                                              buttons.attr("Yes") | buttons.attr("No"), buttons.attr("No"));
        if (!tvx::qt_valid(self)) return py::bool_(false);  // the window went while it asked
        if (answer.equal(buttons.attr("Yes"))) {
            drop_volume(self, "oct");
            return py::bool_(true);
        }
        drop_volume(self, "octa");
        show_status(self, "OCTA not loaded: size does not match OCT", 5000);
        return py::bool_(false);
    }
    TVX_CATCH
}

py::object apply_load_data_result(py::object self, py::object result, py::object ctx) {
    TVX_TRY("DurivudStratify._apply_loadData_result") {
        // These context flags say which of the three files were asked for. A missing flag reads
        // None and counts as false.
        bool has_oct = py::bool_(item(ctx, "has_oct"));
        bool has_octa = py::bool_(item(ctx, "has_octa"));
        bool has_seg = py::bool_(item(ctx, "has_seg"));
        py::object errors = result.attr("get")("errors");
        // Errors are keyed 'oct', 'octa' and 'seg'. A missing dict becomes an empty one so the
        // `get` calls below work.
        if (errors.is_none()) errors = py::dict();
        py::object ui = self.attr("ui");
        py::object dp = tvx::global("dp");

        // Everything is decided before the window changes: a refused OCT
        // refuses the load, a refused companion is left out and reported.
        py::list problems;
        // Reasons are tried in order: the reader's own error, then 'nothing read' when the volume
        // is None, then `volume_refusal`. The first one found is added as, for example, 'OCTA not
        // loaded: <reason>', and the volume becomes None.
        auto vet_volume = [&](const char *kind, const char *label, const char *field) -> py::object {
            py::object volume = item(result, kind);
            py::object reason = errors.attr("get")(kind);
            if (reason.is_none() && volume.is_none()) reason = nothing_read(label, ui.attr(field).attr("text")());
            if (reason.is_none()) reason = volume_refusal(volume, py::str(label));
            if (reason.is_none()) return volume;
            problems.append(py::str(std::string(label) + " not loaded: ") + py::str(reason));
            return py::none();
        };
        py::object oct = has_oct ? vet_volume("oct", "OCT", "lineEdit_OCTFilename") : py::object(py::none());
        // An OCT that was asked for and refused ends the whole load. The shown volume is restored,
        // nothing is assigned, and the problems are joined by '; '.
        if (has_oct && oct.is_none()) {
            restore_shown_volume(self);
            show_status(self, py::str("; ").attr("join")(problems), 8000);
            return py::none();
        }
        // The new OCT's automatic region of interest is computed while the
        // window takes the load and draws it. NumPy's warnings machinery is
        // not for threads: only arrays read without it go there.
        std::optional<BackgroundRoi> roi;
        // `roi` stays empty when no OCT was accepted, or when `roi_scanned_natively` turns the
        // array down.
        if (!oct.is_none() && roi_scanned_natively(oct)) roi.emplace(self, oct);
        // A refused OCTA only adds to `problems`; the load goes on with whatever else came.
        py::object octa = has_octa ? vet_volume("octa", "OCTA", "lineEdit_OCTAFilename") : py::object(py::none());

        py::object curve = py::none();
        if (has_seg) {
            curve = item(result, "curve");
            py::object reason = errors.attr("get")("seg");
            // Checks run in order: the reader error, a missing or invalid curve, the size, then
            // the orientation. The first reason found drops the curve.
            if (reason.is_none() && (curve.is_none() || !py::bool_(dp.attr("validate_curve")(curve))))
                reason = py::str("the file could not be read as a segmentation");
            if (reason.is_none()) {
                // The target is the new OCT's shape, else the new OCTA's, else the window's
                // current shape, so the curve is checked against the volume it will sit with.
                py::object target = !oct.is_none()    ? builtin("tuple")(oct.attr("shape"))
                                    : !octa.is_none() ? builtin("tuple")(octa.attr("shape"))
                                                      : loaded_shape(self);
                reason = curve_size_refusal(curve, target);
            }
            if (reason.is_none()) reason = curve_orientation_refusal(curve, false);
            if (!reason.is_none()) {
                problems.append(py::str("Segmentation not loaded: ") + py::str(reason));
                curve = py::none();
            }
        }
        // Everything asked for was refused, or nothing was asked for. In that case the window is
        // restored, and 'No data was loaded' is shown only when there are no problems to report.
        if (oct.is_none() && octa.is_none() && curve.is_none()) {
            restore_shown_volume(self);
            show_status(self, py::len(problems) ? py::str("; ").attr("join")(problems) : py::str("No data was loaded"),
                        8000);
            return py::none();
        }

        // A new OCT starts the window afresh; a companion joins what is there.
        bool fresh = !oct.is_none() || (self.attr("oct_data").is_none() && self.attr("octa_data").is_none() &&
                                        self.attr("curve_data_dict").is_none());
        if (fresh) {
            // The OCT shape is handed to the reset only when no curve comes with it, so curves
            // already waiting for that size survive. A new curve replaces them anyway.
            reset_for_volume(self, curve.is_none() && !oct.is_none() ? builtin("tuple")(oct.attr("shape"))
                                                                     : py::object(py::none()));
        }
        // Built after the reset and before the new OCTA is assigned. Its `put_back` is used below
        // when the size check refuses the OCTA.
        OctaState earlier_octa(self);
        struct Vol {
            const char *prefix, *range_key, *field;
            py::object volume;
        };
        // Both volumes take the same steps. Data and raw are set to the new array, the flattened
        // forms are cleared, and the range is taken from the result or computed. The folder of the
        // field's path is remembered.
        for (const Vol &v : {Vol{"oct", "oct_range", "lineEdit_OCTFilename", oct},
                             Vol{"octa", "octa_range", "lineEdit_OCTAFilename", octa}}) {
            if (v.volume.is_none()) continue;
            std::string p = v.prefix;
            self.attr((p + "_data").c_str()) = v.volume;
            self.attr((p + "_data_raw").c_str()) = v.volume;
            self.attr((p + "_data_flatten").c_str()) = py::none();
            self.attr((p + "_data_flatten_raw").c_str()) = py::none();
            self.attr((p + "_data_range").c_str()) = given_or_computed_range(self, item(result, v.range_key), v.volume);
            self.attr("_remember_dir")(ui.attr(v.field).attr("text")());
        }
        // Asked only when a new OCTA meets an OCT, whether already there or just loaded. Answering
        // Yes drops the OCT, even one loaded by this same call. On a refusal the earlier OCTA
        // state is put back, and the load ends if no OCT or curve came with it.
        if (!octa.is_none() && !self.attr("oct_data").is_none() && !py::bool_(self.attr("_confirm_octa_size_with_oct")())) {
            if (!tvx::qt_valid(self)) return py::none();  // the window went while it asked
            earlier_octa.put_back(self);
            if (oct.is_none() && curve.is_none()) return py::none();
        }

        // Without a volume the curves give the size: a container made for
        // another one would be thrown away by the volume of their size.
        py::object shape = loaded_shape(self);
        // With curves only, for example a `volume_size` of [10, 496, 512], the shape becomes (10,
        // 496, 512). The final fallback is the stored `volume_size`, which is left unchanged.
        if (shape.is_none()) shape = !curve.is_none() ? normalise_curve_size(self, curve) : curves_size(self);
        py::tuple size = shape.is_none() ? py::tuple(builtin("tuple")(self.attr("volume_size"))) : py::tuple(shape);
        if (!shape.is_none()) self.attr("volume_size") = shape;
        py::object frames = size[0], rows = size[1], cols = size[2];

        if (!curve.is_none()) {
            // This call repeats the normalisation from above. It leaves an already normalised size
            // as it was, and normalises it when a loaded volume gave the shape.
            normalise_curve_size(self, curve);
            // A new curve replaces the whole container with a zero one of the final size, so
            // curves of other orientations are discarded.
            py::object d = dp.attr("create_zero_curve_dict")(frames, rows, cols);
            self.attr("curve_data_dict") = d;
            py::object key = dp.attr("generate_curve_dict_key")(curve.attr("__getitem__")("permute"),
                                                                curve.attr("__getitem__")("flip"));
            d.attr("__setitem__")(key, curve);
            // The current curve is read back from the container under the curve's own
            // `permute`/`flip` key.
            self.attr("gCurve_data") = d.attr("__getitem__")(key);
            self.attr("_remember_dir")(ui.attr("lineEdit_SegFilename").attr("text")());
        } else {
            // Curves the user had stay, as long as they fit the volume.
            fit_curve_dict(self, size);
            // `fit_curve_dict` sets a current curve only when it replaces the container. This
            // covers a kept container with no current curve.
            if (self.attr("gCurve_data").is_none())
                self.attr("gCurve_data") = self.attr("curve_data_dict").attr("__getitem__")("None_012");
        }
        self.attr("flatten_offset") = 0;
        // The flattening state is reset together with the flatten box being set to 'None' below.
        self.attr("flatten_baseline") = -1;
        set_frames(ui, frames);
        // Defaults are used because the current curve may come from an earlier container and was
        // not checked for `permute` and `flip` here.
        set_orientation(self, self.attr("gCurve_data"), true);
        ui.attr("comboBox_flatten").attr("setCurrentText")("None");
        refresh_after_load(self);
        // With problems, the message is kept for 8000 ms; a clean load shows for 5000 ms.
        if (py::len(problems))
            show_status(self, py::str("Data Loaded; ") + py::str("; ").attr("join")(problems), 8000);
        else
            show_status(self, "Data Loaded", 5000);
        // The resolution dialog opens only for a new OCT that is still held after the size check.
        if (!oct.is_none() && !self.attr("oct_data").is_none()) {
            self.attr("updateResolutionDlg")();
            if (!tvx::qt_valid(self)) return py::none();  // the window went while the dialog was open
        }
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

py::object apply_drop_load_result(py::object self, py::object result, py::object ctx) {
    TVX_TRY("DurivudStratify._apply_drop_load_result") {
        // `file_path` defaults to an empty string; `file_type` picks one of the four branches
        // below.
        py::object file_path = ctx.attr("get")("file_path", "");
        py::object file_type = item(ctx, "file_type");
        py::object ui = self.attr("ui");
        py::object dp = tvx::global("dp");
        // A refused drop leaves the window as it was and says why.
        auto refused = [&](const char *what, py::object reason) {
            restore_shown_volume(self);
            put_dropped_fields_back(self, ctx);
            show_status(self, py::str(std::string(what) + " not loaded: ") + py::str(reason), 8000);
            return py::none();
        };

        if (file_type.equal(py::str("oct"))) {
            py::object oct = item(result, "oct");
            // A None volume reports 'nothing read'; otherwise `volume_refusal` decides.
            py::object reason = oct.is_none() ? py::object(nothing_read("OCT", file_path)) : volume_refusal(oct, py::str("OCT"));
            if (!reason.is_none()) return refused("OCT", reason);
            // The shape is passed so that curves loaded earlier for this size survive the reset.
            reset_for_volume(self, builtin("tuple")(oct.attr("shape")));
            self.attr("oct_data") = oct;
            self.attr("_remember_dir")(file_path);
            self.attr("oct_data_range") = given_or_computed_range(self, item(result, "oct_range"), oct);
            blocked_set(ui.attr("lineEdit_OCTFilename"), file_path);
            self.attr("oct_data_raw") = oct;
            self.attr("oct_data_flatten") = py::none();
            self.attr("oct_data_flatten_raw") = py::none();
            py::object octa = self.attr("octa_data"), octa_raw = self.attr("octa_data_raw");
            // An OCTA already held with a different shape is dropped without asking. For example,
            // an OCTA of (10, 496, 512) under a new OCT of (12, 496, 512) loses all four arrays.
            if (!octa.is_none() && !octa_raw.is_none() &&
                !builtin("tuple")(octa_raw.attr("shape")).equal(builtin("tuple")(oct.attr("shape"))))
                drop_volume(self, "octa");
            take_volume_size(self, dims3(oct));
            ui.attr("comboBox_flatten").attr("setCurrentText")("None");
            self.attr("updateResolutionDlg")();
            if (!tvx::qt_valid(self)) return py::none();  // the window went while the dialog was open
        } else if (file_type.equal(py::str("octa"))) {
            // This previous path is what the OCTA field shows again when the size check refuses
            // the drop.
            py::object prev = ctx.attr("get")("prev_octa_path", "");
            py::object octa = item(result, "octa");
            py::object reason =
                octa.is_none() ? py::object(nothing_read("OCTA", file_path)) : volume_refusal(octa, py::str("OCTA"));
            if (!reason.is_none()) return refused("OCTA", reason);
            // An OCTA drop does not reset the window; it joins what is there. `earlier_octa` is
            // taken before the assignment so `put_back` can restore it on refusal.
            OctaState earlier_octa(self);
            self.attr("octa_data") = octa;
            self.attr("_remember_dir")(file_path);
            self.attr("octa_data_raw") = octa;
            self.attr("octa_data_flatten") = py::none();
            self.attr("octa_data_flatten_raw") = py::none();
            if (!self.attr("oct_data").is_none() && !py::bool_(self.attr("_confirm_octa_size_with_oct")())) {
                if (!tvx::qt_valid(self)) return py::none();  // the window went while it asked
                earlier_octa.put_back(self);
                blocked_set(ui.attr("lineEdit_OCTAFilename"), prev);
                return py::none();
            }
            blocked_set(ui.attr("lineEdit_OCTAFilename"), file_path);
            // The range is computed only after the OCTA has passed the size check.
            self.attr("octa_data_range") = given_or_computed_range(self, item(result, "octa_range"), octa);
            // An OCT there has the OCTA's size, or the size check has dropped it.
            take_volume_size(self, dims3(octa));
        } else if (file_type.equal(py::str("seg"))) {
            py::object curve = item(result, "curve");
            if (curve.is_none() || !py::bool_(dp.attr("validate_curve")(curve)))
                return refused("Segmentation", py::str("the file could not be read as a segmentation"));
            // The size is checked against the window's current shape.
            py::object reason = curve_size_refusal(curve, loaded_shape(self));
            // False here matters because `store_curve` and `set_orientation` below read `permute`
            // and `flip` by indexing, which raises KeyError when they are missing.
            if (reason.is_none()) reason = curve_orientation_refusal(curve, false);
            if (!reason.is_none()) return refused("Segmentation", reason);
            normalise_curve_size(self, curve);
            self.attr("_remember_dir")(file_path);
            blocked_set(ui.attr("lineEdit_SegFilename"), file_path);
            store_curve(self, curve, curve.attr("__getitem__")("permute"), curve.attr("__getitem__")("flip"));
            py::object oct = self.attr("oct_data");
            // With an OCTA only, the size comes from `volume_size`, which `take_volume_size` set
            // when that OCTA was loaded.
            py::tuple size = oct.is_none() ? py::tuple(builtin("tuple")(self.attr("volume_size"))) : dims3(oct);
            // Curves alone: their frames are the ones to browse.
            if (loaded_shape(self).is_none()) {
                size = py::tuple(builtin("tuple")(curve.attr("__getitem__")("volume_size")));
                self.attr("volume_size") = size;
            }
            if (size.size() != 3) {
                PyErr_Format(PyExc_ValueError, "expected three sizes, got %R", size.ptr());
                throw py::error_already_set();
            }
            set_frames(ui, size[0]);
            set_orientation(self, self.attr("gCurve_data"), false);
            // These are the ROI limits that `set_limits` would set, done inline because the frames
            // were set just above.
            ui.attr("spinBox_roi_top").attr("setMaximum")(py::object(size[1]) - py::int_(1));
            ui.attr("spinBox_roi_bot").attr("setMaximum")(size[1]);
        } else if (file_type.equal(py::str("group"))) {
            py::object given = item(result, "group");
            // A falsy group becomes an empty dict, so `oct`, `octa` and `seg` all read None.
            py::object group = py::bool_(given) ? given : py::dict();
            py::object oct = item(group, "oct"), octa = item(group, "octa"), seg = item(group, "seg");
            // Every volume is vetted before anything changes; the first refusal ends the drop.
            for (auto [volume, label] : {std::pair{oct, "OCT"}, std::pair{octa, "OCTA"}}) {
                if (volume.is_none()) continue;
                py::object reason = volume_refusal(volume, py::str(label));
                if (!reason.is_none()) return refused(label, reason);
            }
            if (!seg.is_none()) {
                py::object target = !oct.is_none() ? builtin("tuple")(oct.attr("shape"))
                                    : !octa.is_none() ? builtin("tuple")(octa.attr("shape"))
                                                      : loaded_shape(self);
                // The size check applies to any segmentation. The orientation check applies only
                // to a valid one, with defaults allowed.
                py::object reason = curve_size_refusal(seg, target);
                // An invalid segmentation gives way to zero curves; a valid one must name a view.
                if (reason.is_none() && py::bool_(dp.attr("validate_curve")(seg)))
                    reason = curve_orientation_refusal(seg, true);
                if (!reason.is_none()) return refused("Segmentation", reason);
            }
            // Only a valid segmentation brings curves; an invalid one is ignored from here on.
            bool brings_curves = !seg.is_none() && py::bool_(dp.attr("validate_curve")(seg));
            if (!oct.is_none())
                reset_for_volume(self, brings_curves ? py::object(py::none()) : builtin("tuple")(oct.attr("shape")));
            self.attr("_remember_dir")(file_path);
            if (!oct.is_none()) {
                self.attr("oct_data") = oct;
                self.attr("oct_data_range") = given_or_computed_range(self, item(group, "oct_range"), oct);
                self.attr("oct_data_raw") = oct;
                self.attr("oct_data_flatten") = py::none();
                self.attr("oct_data_flatten_raw") = py::none();
                blocked_set(ui.attr("lineEdit_OCTFilename"), file_path);
            }
            if (!octa.is_none()) {
                py::object prev = ctx.attr("get")("prev_octa_path", "");
                OctaState earlier_octa(self);
                self.attr("octa_data") = octa;
                self.attr("octa_data_range") = given_or_computed_range(self, item(group, "octa_range"), octa);
                self.attr("octa_data_raw") = octa;
                self.attr("octa_data_flatten") = py::none();
                self.attr("octa_data_flatten_raw") = py::none();
                // Without an OCT there is nothing to compare against, so the OCTA is kept without
                // asking.
                bool keep = self.attr("oct_data").is_none() || py::bool_(self.attr("_confirm_octa_size_with_oct")());
                if (!tvx::qt_valid(self)) return py::none();  // the window went while it asked
                blocked_set(ui.attr("lineEdit_OCTAFilename"), keep ? file_path : prev);
                if (!keep) {
                    // The OCTA there was stays, as for a dropped OCTA file; with
                    // nothing else in the group nothing was loaded, as the size
                    // check has said.
                    earlier_octa.put_back(self);
                    // When the OCTA is refused and the group held nothing else, the drop ends
                    // here.
                    if (oct.is_none() && seg.is_none()) return py::none();
                }
            }
            py::tuple size;
            // The size is taken in order from the held OCT, the held OCTA, the segmentation's
            // `volume_size`, and the stored `volume_size`.
            if (!self.attr("oct_data").is_none())
                size = dims3(self.attr("oct_data"));
            else if (!self.attr("octa_data").is_none())
                size = dims3(self.attr("octa_data"));
            else if (!seg.is_none() && !item(seg, "volume_size").is_none())
                size = py::tuple(builtin("tuple")(item(seg, "volume_size")));
            else
                size = py::tuple(builtin("tuple")(self.attr("volume_size")));
            if (size.size() != 3) {
                PyErr_Format(PyExc_ValueError, "expected three sizes, got %R", size.ptr());
                throw py::error_already_set();
            }
            self.attr("volume_size") = py::make_tuple(size[0], size[1], size[2]);
            // Curves from a group use defaults for `permute` and `flip`, matching the orientation
            // check above that allowed them.
            if (brings_curves) {
                normalise_curve_size(self, seg);
                blocked_set(ui.attr("lineEdit_SegFilename"), file_path);
                py::object permute = seg.attr("get")("permute", "0,1,2"), flip = seg.attr("get")("flip", "None");
                store_curve(self, seg, permute, flip);
                set_orientation(self, seg, true);
            } else {
                // Curves the window has stay, as long as they fit the volume.
                fit_curve_dict(self, py::tuple(builtin("tuple")(self.attr("volume_size"))));
            }
            set_limits(ui, size[0], size[1]);
            ui.attr("comboBox_flatten").attr("setCurrentText")("None");
            if (!oct.is_none()) {
                self.attr("updateResolutionDlg")();
                if (!tvx::qt_valid(self)) return py::none();  // the window went while the dialog was open
            }
        } else {
            // An unknown type changes nothing and skips the common tail.
            show_status(self, "Invalid file type", 5000);
            return py::none();
        }

        // This is reached when, for example, a group held only an invalid segmentation and nothing
        // else.
        if (self.attr("oct_data").is_none() && self.attr("octa_data").is_none() && self.attr("gCurve_data").is_none()) {
            show_status(self, "No data was loaded", 5000);
            return py::none();
        }
        // The flatten state, view refresh and status messages below run for every branch that got
        // this far.
        self.attr("flatten_offset") = 0;
        self.attr("flatten_baseline") = -1;
        ui.attr("comboBox_flatten").attr("setCurrentText")("None");
        refresh_after_load(self);
        show_status(self, "Data Loaded", 5000);
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

// Returns True once the curve is stored and shown, and False for an invalid or refused curve. Only
// a refusal is reported in the status bar; an invalid curve gives False silently.
py::object apply_curve_to_state(py::object self, py::object curve_data, py::object source_name) {
    TVX_TRY("DurivudStratify._apply_curve_to_state") {
        py::object dp = tvx::global("dp");
        if (curve_data.is_none() || !py::bool_(dp.attr("validate_curve")(curve_data))) return py::bool_(false);
        py::object reason = curve_size_refusal(curve_data, loaded_shape(self));
        if (reason.is_none()) reason = curve_orientation_refusal(curve_data, true);
        if (!reason.is_none()) {
            show_status(self, py::str("Segmentation not loaded: ") + py::str(reason), 8000);
            return py::bool_(false);
        }
        // The key uses default `permute` and `flip` values, so a curve lacking them is stored as
        // '0,1,2' / 'None'.
        py::object size = normalise_curve_size(self, curve_data);
        py::object key = dp.attr("generate_curve_dict_key")(curve_data.attr("get")("permute", "0,1,2"),
                                                            curve_data.attr("get")("flip", "None"));
        py::object d = self.attr("curve_data_dict");
        // A container of the same size is kept, and the curve is added alongside the other
        // orientations.
        if (d.is_none() || !builtin("tuple")(d.attr("get")("volume_size", py::tuple())).equal(size)) {
            py::tuple s = size;
            // `normalise_curve_size` can still return fewer than three items when the workspace's
            // own `volume_size` is short.
            if (s.size() < 3) {
                PyErr_Format(PyExc_ValueError, "expected three sizes, got %R", s.ptr());
                throw py::error_already_set();
            }
            self.attr("curve_data_dict") = dp.attr("create_zero_curve_dict")(s[0], s[1], s[2]);
        }
        self.attr("curve_data_dict").attr("__setitem__")(key, curve_data);
        self.attr("gCurve_data") = curve_data;

        py::object oct = self.attr("oct_data"), octa = self.attr("octa_data");
        // Limits follow a held OCT, else a held OCTA, else the curve's own size.
        py::tuple dims = !oct.is_none()    ? py::tuple(oct.attr("shape"))
                         : !octa.is_none() ? py::tuple(octa.attr("shape"))
                                           : py::tuple(size);
        if (dims.size() != 3) {
            PyErr_Format(PyExc_ValueError, "expected three sizes, got %R", dims.ptr());
            throw py::error_already_set();
        }
        py::object ui = self.attr("ui");
        set_limits(ui, dims[0], dims[1]);
        set_orientation(self, self.attr("gCurve_data"), true);
        refresh_after_load(self);
        std::string name = py::str(source_name).cast<std::string>();
        // The message goes straight to the status bar for 3000 ms.
        ui.attr("statusbar").attr("showMessage")("Loaded segmentation data from '" + name + "'", 3000);
        self.attr("_update_data_status_bar")();
        return py::bool_(true);
    }
    TVX_CATCH
}

}  // namespace workspace
