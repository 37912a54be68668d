// En-face view: the slab list per mode with its memory, the square-display
// state, the mode switch, the slab surfaces and the projection refresh, and
// the nearest-neighbour stretch to a square.
#include "mathx.h"
#include "views.h"

#include <cmath>
#include <string>

namespace editor::views {

// Rounds half to even and stores the result only when it fits a long long, returning false
// otherwise; for example 2.5 gives 2 and 3.5 gives 4, while infinity and NaN give false and leave
// out unset.
bool round_even_to(double v, long long &out) {
    double r = tvx::round_half_even(v);
    // NaN fails both comparisons; 2^63 itself is already out of range.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
    out = static_cast<long long>(r);
    return true;
}

// Same rounding as round_even_to but raises instead of returning a flag: NaN raises ValueError,
// while infinity and out-of-range values raise OverflowError, whose message shows the value as the
// interpreter prints it (for example "cannot convert float inf to integer").
long long round_even(double v) {
    long long out;
    if (round_even_to(v, out)) return out;
    // Refused as the interpreter's int() refuses them.
    if (std::isnan(v)) throw py::value_error("cannot convert float NaN to integer");
    std::string text = "cannot convert float " + py::str(py::float_(v)).cast<std::string>() + " to integer";
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
}

// Accepts a float directly and any other number through its float conversion; str, bytes and
// non-numbers are refused with a type error that names the argument.
double to_float(py::handle obj, const char *name) {
    if (PyFloat_Check(obj.ptr())) return PyFloat_AsDouble(obj.ptr());
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PyNumber_Check(obj.ptr()))
        tvx::raise_arg_type(name, "float", obj);
    double v = PyFloat_AsDouble(obj.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, so a real -1.0 is told apart from an error only by
    // the pending-error check; an int too large for a double fails here with the interpreter's
    // error.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool enface_layer_mode(py::handle self) { return py::object(self.attr("_enface_mode")).equal(py::str("layer")); }

bool is_slow(py::handle self) { return py::object(self.attr("bframe_b_type")).equal(py::str("Slow")); }

// A missing attribute, None or any falsy value such as 0 or 0.0 all give 1.0, so a zero scale
// counts as unset.
double scale_or_one(py::handle self, const char *name) {
    py::object v = py::getattr(self, name, py::none());
    if (v.is_none() || !py::bool_(v)) return 1.0;
    return py::float_(v).cast<double>();
}

namespace {

py::object combo(py::handle self) { return self.attr("ui").attr("comboBox_enfaceA_Slab"); }

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

bool is_visible(py::handle row) { return py::bool_(row["visible"].attr("isChecked")()); }

// The key part of a layer label "<n>.<KEY>", or the whole text without a point.
std::string key_of_label(const std::string &text) {
    // Splits at the first point only: "3.ILM" gives "ILM" and "3.A.B" gives "A.B".
    auto dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(dot + 1);
}

// Labels of the visible boundaries, numbered over all of them.
std::vector<std::pair<std::string, py::object>> visible_entries(py::handle self) {
    std::vector<std::pair<std::string, py::object>> out;
    // The counter runs over every boundary, hidden ones too, so a label keeps its boundary's
    // position: with A, B, C and B hidden the labels are "0.A" and "2.C".
    int i = 0;
    for (auto kv : py::dict(self.attr("curve_ui_mapping"))) {
        if (is_visible(kv.second))
            out.emplace_back(std::to_string(i) + "." + text_of(kv.first), py::reinterpret_borrow<py::object>(kv.first));
        ++i;
    }
    return out;
}

void clear_enface(py::handle self) {
    py::object item = self.attr("imgItem_enface");
    if (!item.is_none()) item.attr("clear")();
}

}  // namespace

// A falsy lookup (text not in the map, or an empty box while it is being rebuilt) returns the last
// remembered key; a found key also becomes that remembered key.
py::object get_slab_key(py::object self) {
    TVX_TRY("Stratify._get_slab_key") {
        py::object text = combo(self).attr("currentText")();
        py::object key = self.attr("_slab_display_to_key").attr("get")(text);
        if (py::bool_(key)) {
            self.attr("_last_slab_key") = key;
            return key;
        }
        return self.attr("_last_slab_key");
    }
    TVX_CATCH
}

py::object set_slab_by_key(py::object self, py::object key) {
    TVX_TRY("Stratify._set_slab_by_key") {
        // Reverse lookup from key to display text; the loop stops at the first text with that key
        // even when the box does not list it, and then nothing is selected.
        for (auto kv : py::dict(self.attr("_slab_display_to_key"))) {
            if (!py::reinterpret_borrow<py::object>(kv.second).equal(key)) continue;
            py::object box = combo(self);
            int idx = box.attr("findText")(kv.first).cast<int>();
            // Signals are not blocked here; the populate path calls this while the box is already
            // blocked.
            if (idx >= 0) box.attr("setCurrentIndex")(idx);
            break;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object sync_enface_slab_combobox(py::object self) {
    TVX_TRY("Stratify._sync_enface_slab_combobox") {
        // Returns False outside layer mode, when no boundary is visible, or when the selected key
        // is unchanged; True tells the caller that the slab moved to another boundary.
        if (!enface_layer_mode(self)) return py::bool_(false);
        // Read before clear() empties the box, so it is still the key the user had chosen.
        py::object previous = self.attr("_get_slab_key")();
        auto entries = visible_entries(self);
        py::object box = combo(self);
        {
            // The blocker drops the change signals that clear, addItem and the reselection emit;
            // its scope ends before the key is read again, so signals resume on return.
            tvx::SignalBlocker quiet(box);
            box.attr("clear")();
            for (auto &e : entries) box.attr("addItem")(e.first);
            bool found = false;
            for (auto &e : entries) {
                if (e.second.equal(previous)) {
                    box.attr("setCurrentText")(e.first);
                    found = true;
                    break;
                }
            }
            // A previous boundary that is now hidden falls back to the first visible one, which
            // makes the final comparison report a change.
            if (!found && !entries.empty()) box.attr("setCurrentIndex")(0);
        }
        if (entries.empty()) return py::bool_(false);
        py::object now = self.attr("_get_slab_key")();
        return py::bool_(!now.equal(previous));
    }
    TVX_CATCH
}

py::object populate_enface_slab_combobox(py::object self) {
    TVX_TRY("Stratify._populate_enface_slab_combobox") {
        py::object box = combo(self);
        // The whole rebuild runs with signals blocked, so neither clearing nor reselecting
        // triggers slab handlers or refreshes.
        tvx::SignalBlocker quiet(box);
        box.attr("clear")();
        py::object mode = self.attr("_enface_mode");
        py::object memory = self.attr("_enface_slab_by_mode");
        if (mode.equal(py::str("layer"))) {
            for (auto &e : visible_entries(self)) box.attr("addItem")(e.first);
            // The per-mode memory holds display text such as "2.RPE", so the number is stripped
            // and the key is matched instead; this keeps the selection when renumbering shifts the
            // label.
            py::object remembered = memory.attr("get")("layer", self.attr("_last_slab_key"));
            std::string key = key_of_label(text_of(remembered));
            if (key.empty())
                self.attr("_set_slab_by_key")(self.attr("_last_slab_key"));
            else
                self.attr("_set_slab_by_key")(key);
        } else {
            py::object presets = tvx::global("ENFACE_SLAB_PRESETS");
            for (py::handle name : presets) box.attr("addItem")(name);
            // Each non-layer mode keeps its own preset choice and defaults to "Whole"; an unknown
            // remembered name also falls back to "Whole".
            py::object preset = memory.attr("get")(mode, "Whole");
            if (box.attr("findText")(preset).cast<int>() >= 0)
                box.attr("setCurrentText")(preset);
            else
                box.attr("setCurrentText")("Whole");
            // Writes back what the box really shows, so the memory never keeps a name the box
            // rejected.
            memory[mode] = box.attr("currentText")();
        }
        return py::none();
    }
    TVX_CATCH
}

py::object remember_enface_slab_selection(py::object self) {
    TVX_TRY("Stratify._remember_enface_slab_selection") {
        py::object text = combo(self).attr("currentText")();
        std::string s = text_of(text);
        // An empty box, for example one just cleared, would otherwise overwrite the memory with an
        // empty choice.
        if (s.empty()) return py::none();
        py::object mode = self.attr("_enface_mode");
        self.attr("_enface_slab_by_mode")[mode] = text;
        if (mode.equal(py::str("layer"))) {
            py::str key(key_of_label(s));
            // Only a key that is still a boundary of curve_ui_mapping replaces the last slab key,
            // so a stale label cannot select a missing boundary.
            if (self.attr("curve_ui_mapping").contains(key)) self.attr("_last_slab_key") = key;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object get_enface_slab_preset(py::object self) {
    TVX_TRY("Stratify._get_enface_slab_preset") {
        py::object text = combo(self).attr("currentText")();
        // Layer labels such as "0.ILM" are not presets, so this always yields a preset name, with
        // "Superficial" as the fallback.
        if (tvx::global("ENFACE_SLAB_PRESETS").contains(text)) return text;
        return py::str("Superficial");
    }
    TVX_CATCH
}

py::object on_enface_a_slab_changed(py::object self) {
    TVX_TRY("Stratify.onEnfaceA_Slab_changed") {
        // Stored first, so the refresh below reads the new selection; in layer mode the second
        // en-face image depends on the slab too and is redrawn.
        self.attr("_remember_enface_slab_selection")();
        refresh(self, enface_layer_mode(self) ? ui_items({"enfaceA_img", "enfaceA_interp", "enfaceB_img"})
                                              : ui_items({"enfaceA_img", "enfaceA_interp"}));
        return py::none();
    }
    TVX_CATCH
}

py::object update_enface_square_state(py::object self, py::object slab) {
    TVX_TRY("Stratify._update_enface_square_state") {
        py::object shape = slab.attr("shape");
        long long rows = py::int_(shape.attr("__getitem__")(0)).cast<long long>();
        long long cols = py::int_(shape.attr("__getitem__")(1)).cast<long long>();
        // An empty slab falls back to a 1-pixel side with unit scales.
        if (rows <= 0 || cols <= 0) {
            self.attr("_enface_display_side") = 1;
            self.attr("_enface_frame_scale") = 1.0;
            self.attr("_enface_ascan_scale") = 1.0;
        } else {
            // The longer axis sets the square side: a 100 x 400 slab gives side 400, a frame scale
            // of 4.0 and an A-scan scale of 1.0.
            long long side = std::max(rows, cols);
            self.attr("_enface_display_side") = side;
            self.attr("_enface_frame_scale") = double(side) / double(rows);
            self.attr("_enface_ascan_scale") = double(side) / double(cols);
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_enface_mode_button_clicked(py::object self) {
    TVX_TRY("Stratify.onEnfaceModeButtonClicked") {
        // Saved under the outgoing mode before the switch, so coming back to that mode restores
        // its slab.
        self.attr("_remember_enface_slab_selection")();
        py::tuple cycle = tvx::global("ENFACE_MODE_CYCLE");
        py::object current = self.attr("_enface_mode");
        size_t n = cycle.size(), next = 0;
        for (size_t i = 0; i < n; ++i)
            if (py::object(cycle[i]).equal(current)) next = (i + 1) % n;
        py::object mode = cycle[next];
        self.attr("_enface_mode") = mode;
        self.attr("ui").attr("pushButton_enface_mode").attr("setText")(tvx::global("ENFACE_MODE_LABELS")[mode]);
        self.attr("enfaceA_cmpbar").attr("setColorMap")(tvx::global("ENFACE_MODE_CMAPS")[mode]);
        self.attr("_apply_enface_display_levels")();
        // Called after the mode is set, since populate reads _enface_mode and its per-mode memory.
        self.attr("_populate_enface_slab_combobox")();
        refresh(self, ui_items({"enfaceA_img", "enfaceA_interp", "enfaceA_indicators"}));
        return py::none();
    }
    TVX_CATCH
}

namespace {

// Weighted sum of the terms' curves; unset when a boundary is missing.
py::object weighted_sum(py::handle terms, py::handle curves, py::handle np) {
    // Left unset for an empty term list too, so callers treat it like a missing boundary.
    py::object total;
    for (py::handle term : terms) {
        // Each term is a (boundary key, weight) pair; for example 0.5·A + 0.5·B is the midline
        // between A and B.
        py::object key = term.attr("__getitem__")(0), weight = term.attr("__getitem__")(1);
        if (!curves.attr("__contains__")(key).cast<bool>()) return py::object();
        py::object part = np.attr("asarray")(curves.attr("__getitem__")(key)) * weight;
        total = total.ptr() ? py::object(total + part) : part;
    }
    return total;
}

// Where the slab of the current preset is undefined because a boundary of
// it has a gap (a non-finite depth); None when it is defined everywhere.
py::object slab_gaps(py::handle self, py::handle curves, py::handle np) {
    py::object preset = tvx::global("ENFACE_SLAB_PRESETS").attr("get")(self.attr("_get_enface_slab_preset")());
    if (preset.is_none()) return py::none();
    py::object upper = weighted_sum(preset.attr("__getitem__")(0), curves, np);
    py::object lower = upper.ptr() ? weighted_sum(preset.attr("__getitem__")(1), curves, np) : py::object();
    if (!lower.ptr()) return py::none();
    // A column is defined only where both weighted sums are finite.
    py::object defined = np.attr("logical_and")(np.attr("isfinite")(upper), np.attr("isfinite")(lower));
    if (py::bool_(defined.attr("all")())) return py::none();
    return np.attr("logical_not")(defined);
}

}  // namespace

py::object enface_slab_boundaries(py::object self, py::object curves, py::object nrows, py::object offsets) {
    TVX_TRY("Stratify._enface_slab_boundaries") {
        py::object np = tvx::global("np");
        py::object none_pair = py::make_tuple(py::none(), py::none());
        py::object preset = tvx::global("ENFACE_SLAB_PRESETS").attr("get")(self.attr("_get_enface_slab_preset")());
        // Each bail-out returns (None, None), which the projection refresh treats as "no slab":
        // the image is cleared.
        if (preset.is_none()) return none_pair;
        py::object upper = weighted_sum(preset.attr("__getitem__")(0), curves, np);
        if (!upper.ptr()) return none_pair;
        py::object lower = weighted_sum(preset.attr("__getitem__")(1), curves, np);
        if (!lower.ptr()) return none_pair;

        // The flattening offsets are added only when a sum exceeds 1 somewhere, matching the rule
        // that only traced depths are drawn shifted.
        bool shifted = py::bool_(np.attr("any")(np.attr("greater")(upper, 1))) || py::bool_(np.attr("any")(np.attr("greater")(lower, 1)));
        if (shifted) {
            upper = upper + offsets;
            lower = lower + offsets;
        }
        // The last valid row of the volume's depth axis; both bounds are clipped into [0, nrows -
        // 1].
        py::int_ last(py::int_(nrows).cast<long long>() - 1);
        py::int_ zero(0);
        py::object int32 = np.attr("int32");
        // Non-finite sums have no defined row: they take row 0 before the cast.
        auto rows_of = [&](py::object s) {
            py::object c = np.attr("clip")(s, zero, last);
            return np.attr("nan_to_num")(c, py::arg("nan") = 0.0).attr("astype")(int32);
        };
        py::object u = rows_of(upper), l = rows_of(lower);
        // Forces upper above lower: where they meet or cross, upper moves to lower - 1, so 50 and
        // 50 give 49 and 50.
        u = np.attr("where")(np.attr("greater_equal")(u, l), l, u - py::int_(1));
        u = np.attr("clip")(u, zero, last);
        // Handles the clipped case at the top: 0 and 0 first give -1, clipped back to 0, so lower
        // moves to 1.
        l = np.attr("where")(np.attr("less_equal")(l, u), l + py::int_(1), l);
        l = np.attr("clip")(l, zero, last);
        // Returned as contiguous int32 arrays, one entry per A-scan.
        return py::make_tuple(np.attr("ascontiguousarray")(u, py::arg("dtype") = int32),
                              np.attr("ascontiguousarray")(l, py::arg("dtype") = int32));
    }
    TVX_CATCH
}

py::object refresh_enface_projection(py::object self) {
    TVX_TRY("Stratify._refresh_enface_projection") {
        py::object window = self.attr("parentWindow");
        py::object curve_data = window.attr("gCurve_data");
        py::tuple pair = self.attr("_getOctVolumeData")();
        py::object mode = self.attr("_enface_mode");
        // The "oct" mode projects the first volume of the pair; every other mode projects the
        // second.
        py::object volume = mode.equal(py::str("oct")) ? pair[0] : pair[1];
        // Reset first so that every early return leaves no stale projection behind.
        self.attr("_enface_proj_img") = py::none();
        if (volume.is_none() || py::int_(py::getattr(volume, "ndim", py::int_(0))).cast<long long>() < 3) {
            clear_enface(self);
            return py::none();
        }
        py::object offset = py::int_(0);
        if (flatten_shown(window)) offset = curve_data.attr("__getitem__")("flatten_offset");
        // The depth extent, axis 1 of the volume, bounds the slab rows.
        py::object nrows = volume.attr("shape").attr("__getitem__")(1);
        py::tuple bounds =
            self.attr("_enface_slab_boundaries")(curve_data.attr("__getitem__")("curves"), nrows, offset);
        if (bounds[0].is_none() || bounds[1].is_none()) {
            clear_enface(self);
            return py::none();
        }
        py::object proj;
        try {
            py::object proj_type = tvx::global("ENFACE_PROJ_TYPES").attr("__getitem__")(mode);
            proj = tvx::global("dp").attr("generate_enface_image")(volume, bounds[0], bounds[1],
                                                                   py::arg("proj_type") = proj_type);
        } catch (py::error_already_set &e) {
            tvx::global("logger").attr("warning")("Failed to generate enface projection",
                                                  py::arg("exc_info") = e.value());
            clear_enface(self);
            return py::none();
        }
        // A-scans whose slab has no defined rows show as gaps, not as the
        // projection of whatever rows the clamped bounds give; the others are
        // scaled again, so that only they set the contrast, as the projection
        // scales its own range.
        py::object np = tvx::global("np");
        py::object gaps = slab_gaps(self, curve_data.attr("__getitem__")("curves"), np);
        // Applied only when the gap mask has the projection's shape; otherwise the projection is
        // kept as generated.
        if (!gaps.is_none() && np.attr("shape")(gaps).equal(np.attr("shape")(proj))) {
            proj = np.attr("where")(gaps, np.attr("nan"), proj);
            proj = tvx::global("dp").attr("mat2gray")(proj).attr("__mul__")(255.0);
        }
        self.attr("_enface_proj_img") = proj;
        // The square state is taken from the untransposed projection, so the frame and A-scan
        // scales keep their axes whatever the transpose setting.
        self.attr("_update_enface_square_state")(proj);
        if (py::bool_(self.attr("isTranspose"))) proj = tvx::global("np").attr("swapaxes")(proj, 0, 1);
        proj = tvx::global("_nearest_square_upsample")(proj);
        self.attr("imgItem_enface").attr("setImage")(proj, py::arg("levels") = self.attr("_enface_display_levels")());
        return py::none();
    }
    TVX_CATCH
}

py::object nearest_square_upsample(py::object img) {
    TVX_TRY("_nearest_square_upsample") {
        // Anything without ndim, or not 2-D or 3-D, comes back unchanged; a 3-D image is stretched
        // on its first two axes only.
        py::object ndim = py::getattr(img, "ndim", py::none());
        if (ndim.is_none()) return img;
        long long nd = py::int_(ndim).cast<long long>();
        if (nd != 2 && nd != 3) return img;
        py::object shape = img.attr("shape");
        long long r = py::int_(shape.attr("__getitem__")(0)).cast<long long>();
        long long c = py::int_(shape.attr("__getitem__")(1)).cast<long long>();
        // An image that is already square is returned as the same object, with no copy.
        if (r == c) return img;
        if (r == 0 || c == 0) throw py::value_error("cannot stretch an image with an empty axis to a square");
        long long side = std::max(r, c);
        py::object np = tvx::global("np");
        // Nearest index per output position: for r = 3 and side 5, linspace gives 0, 0.5, 1, 1.5,
        // 2, which rint (half to even) maps to rows 0, 0, 1, 2, 2.
        auto picks = [&](long long n) {
            py::object v = np.attr("linspace")(0, n - 1, side);
            return np.attr("rint")(v).attr("astype")(np.attr("int64"));
        };
        // The longer axis picks every index: only the shorter one is indexed,
        // so the image is copied once.
        if (c == side) return img.attr("__getitem__")(picks(r));
        // slice(None) is the ":" of a full axis, so only the columns are resampled.
        py::object all = tvx::builtin("slice")(py::none());
        return img.attr("__getitem__")(py::make_tuple(all, picks(c)));
    }
    TVX_CATCH
}

}  // namespace editor::views
