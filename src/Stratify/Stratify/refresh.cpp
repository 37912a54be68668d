// The refresh dispatcher: binds the shown volume, then runs one view step
// per set flag in a fixed order (B-frame images and curves, en-face image,
// interpolation marks and indicator, 3-D surface). Catches nothing.
#include "parallel.h"
#include "pipeline.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace editor::pipeline {

namespace {

// Takes ownership of the new reference the C API returned. A null result means the call set a
// Python error, which is raised here as error_already_set.
py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
// The interpreter's operators, like py_add and py_sub.
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// Truthiness of the named attribute of the update-items object.
bool flag(py::handle items, const char *name) { return py::bool_(items.attr(name)); }

py::list pair_list(py::object a, py::object b) {
    py::list l;
    l.append(std::move(a));
    l.append(std::move(b));
    return l;
}

// `a + offset` when some value of `a` is above 1, else `a + 0`: a boundary
// that is all zero (never traced) is not moved by the flattening.
py::object shifted(py::object a, py::object offset) {
    return py_add(a, traced(a) ? offset : py::object(py::int_(0)));
}

// B-frame B's curve of one boundary: row `index` of `a` ("Fast") or the
// column of the tuple `index` ("Slow"). As on B-frame A, a frame's values
// are shifted by its offset only when that frame's row is traced, so a frame
// never traced is drawn where it is stored. `row_shifted` tells whether the
// "Fast" row got the offset. An offset that does not line up with `a` keeps
// the rule for the whole array.
py::object bframe_b_curve(py::object a, py::object offset, py::object index, bool slow, bool &row_shifted) {
    py::object np = tvx::global("np");
    row_shifted = false;
    py::object zero = py::int_(0);
    py::object full;  // the offset element by element, shaped like `a`
    // A scalar offset (ndim 0) leaves full null and is added as it is. An array offset lines up
    // when broadcasting it with a's shape gives a's shape back, e.g. an offset of shape (F, 1)
    // against a 2-D a of shape (F, W).
    if (py::int_(np.attr("ndim")(offset)).cast<long>() != 0) {
        bool lines_up = false;
        if (py::isinstance(a, np.attr("ndarray")) && py::int_(a.attr("ndim")).cast<long>() == 2) {
            py::object shape = np.attr("broadcast_shapes")(a.attr("shape"), np.attr("shape")(offset));
            lines_up = shape.equal(a.attr("shape"));
        }
        if (!lines_up) {
            bool whole = traced(a);
            row_shifted = !slow && whole;
            // When the offset does not line up, one traced test over all of a decides, and the
            // offset is added to the whole array before indexing. row_shifted can become true only
            // in Fast mode.
            return py_add(a, whole ? offset : zero).attr("__getitem__")(index);
        }
        full = np.attr("broadcast_to")(offset, a.attr("shape"));
    }
    // full is a null object for a scalar offset. Its false test picks the scalar, else the offset
    // is indexed the same way as a.
    py::object add = full ? py::object(full.attr("__getitem__")(index)) : offset;
    py::object part = a.attr("__getitem__")(index);
    if (!slow) {
        // In Fast mode the index picks one frame's row, so a single traced test on that row
        // decides for the whole row.
        row_shifted = traced(part);
        return py_add(part, row_shifted ? add : zero);
    }
    // In Slow mode part holds one value per frame. rows_traced marks each frame whose row has a
    // value above 1, and np.where adds the offset only there. Example: with three frames where
    // frame 1 is all zero, frames 0 and 2 get the offset and frame 1 gets 0.
    py::object rows_traced = np.attr("any")(np.attr("greater")(a, 1), py::arg("axis") = 1);
    return py_add(part, np.attr("where")(rows_traced, add, zero));
}

// dp.mat2gray(image, [lo, hi]) * 255 element by element, in the same double
// precision steps: x > lo for an empty window (NaN kept), else
// (x - lo) / (hi - lo) clipped to [0, 1] as NumPy's clip does (NaN and -0
// kept), times 255.
template <class T>
void gray255(const T *src, double *dst, size_t n, double lo, double hi) {
    // The GIL is released because the loops touch only raw buffers. parallel_chunks hands the
    // callback ranges [b, e) that split [0, n), and each index is written once.
    py::gil_scoped_release nogil;
    tvx::parallel_chunks(n, [&](size_t b, size_t e, size_t) {
        // Example of an empty window, lo = hi = 10: 12 gives 255, 10 gives 0 and NaN stays NaN.
        if (hi <= lo) {
            for (size_t i = b; i < e; ++i) {
                double v = static_cast<double>(src[i]);
                dst[i] = std::isnan(v) ? v : (v > lo ? 1.0 : 0.0) * 255.0;
            }
            return;
        }
        const double span = hi - lo;
        for (size_t i = b; i < e; ++i) {
            // Example with lo = 10 and hi = 20: 15 gives t = 0.5 and 127.5, while 25 clips to 1
            // and gives 255. NaN fails both comparisons, so it passes through unchanged.
            double t = (static_cast<double>(src[i]) - lo) / span;
            t = t < 0.0 ? 0.0 : t;
            t = t > 1.0 ? 1.0 : t;
            dst[i] = t * 255.0;
        }
    });
}

// The windowed image of a C-contiguous array of a common native type in one
// pass, without mat2gray's full-size temporaries; None for anything else.
py::object gray255_fast(py::handle image, py::handle limits) {
    py::object np = tvx::global("np");
    if (!py::isinstance(image, np.attr("ndarray"))) return py::none();
    if (!py::bool_(image.attr("flags").attr("c_contiguous"))) return py::none();
    const char code = tvx::native_code(image.attr("dtype"));
    // The accepted codes are exactly the six types in the switch below. A zero code or any other
    // type returns None, and gray() then falls back to mat2gray.
    if (!code || !std::strchr("fdBHhi", code)) return py::none();
    double lo = py::float_(limits.attr("__getitem__")(0)).cast<double>();
    double hi = py::float_(limits.attr("__getitem__")(1)).cast<double>();
    py::object out = np.attr("empty")(image.attr("shape"), np.attr("float64"));
    // Contiguity was checked above, so the input is one flat run of in.size elements. Each element
    // is written to the same flat index of the new float64 array of the same shape.
    py::buffer_info in = py::reinterpret_borrow<py::buffer>(image).request();
    py::buffer_info o = py::reinterpret_borrow<py::buffer>(out).request(true);
    size_t n = static_cast<size_t>(in.size);
    double *dst = static_cast<double *>(o.ptr);
    switch (code) {
        case 'f': gray255(static_cast<const float *>(in.ptr), dst, n, lo, hi); break;
        case 'd': gray255(static_cast<const double *>(in.ptr), dst, n, lo, hi); break;
        case 'B': gray255(static_cast<const uint8_t *>(in.ptr), dst, n, lo, hi); break;
        case 'H': gray255(static_cast<const uint16_t *>(in.ptr), dst, n, lo, hi); break;
        case 'h': gray255(static_cast<const int16_t *>(in.ptr), dst, n, lo, hi); break;
        case 'i': gray255(static_cast<const int32_t *>(in.ptr), dst, n, lo, hi); break;
    }
    return out;
}

// First entry of "volume_size" in the shown orientation.
py::object first_axis_size(py::object curve_data) {
    // Example: a "permute" of "2,0,1" splits to "2", which is turned into the int 2 and picks
    // volume_size[2].
    py::object first = py::str(curve_data.attr("__getitem__")("permute")).attr("split")(",").attr("__getitem__")(0);
    return curve_data.attr("__getitem__")("volume_size").attr("__getitem__")(py::int_(first));
}

// The dispatcher's working values of one call.
struct Call {
    py::object self, pw, ui, dp, np;
    // Read once per call: oct and octa come from _getOctVolumeData, and curve_data from
    // gCurve_data before any step runs.
    py::object oct, octa, curve_data;
    // When true, contrast scans are kept from earlier calls, and enfaceA_indicators takes its
    // short path once the indicator is ready.
    bool browse_mode = false;
    // Windows are worked out on first use: only the image steps need them,
    // and without a stored range each one scans the whole volume.
    std::optional<py::object> oct_window, octa_window;
    py::object image_a;  // B-frame A image of this call, or None

    // The current frame as a Python int, used as the first index into a volume.
    py::object frame_idx() const { return py::int_(current_frame_index(pw)); }

    // Computed once per call and kept in its slot. Without a volume the window is (0, 255). The
    // OCTA window reads the B-frame A spin boxes and the OCT window reads the B-frame B ones, each
    // with the matching stored data range.
    py::object window(bool octa_kind) {
        std::optional<py::object> &slot = octa_kind ? octa_window : oct_window;
        if (!slot) {
            py::object data = octa_kind ? octa : oct;
            if (data.is_none()) {
                slot = py::make_tuple(0.0, 255.0);
            } else {
                const char *low = octa_kind ? "doubleSpinBox_bframeA_cmbar_low" : "doubleSpinBox_bframeB_cmbar_low";
                const char *high = octa_kind ? "doubleSpinBox_bframeA_cmbar_high" : "doubleSpinBox_bframeB_cmbar_high";
                slot = self.attr("_contrast_window")(
                    data, attr_or_none(pw, octa_kind ? "octa_data_range" : "oct_data_range"), spin_value(ui, low),
                    spin_value(ui, high));
            }
        }
        return *slot;
    }

    // dp.mat2gray(image, [lo, hi]) * 255
    py::object gray(py::object image, bool octa_kind) {
        py::object w = window(octa_kind);
        // The window's two ends are passed as a two-item list, the form given to mat2gray.
        py::list limits = pair_list(w.attr("__getitem__")(0), w.attr("__getitem__")(1));
        py::object fast = gray255_fast(image, limits);
        // The fast path returns None for a non-array, a non-contiguous array or another dtype.
        // mat2gray times 255 then gives the same values.
        if (!fast.is_none()) return fast;
        return mul(dp.attr("mat2gray")(image, limits), py::int_(255));
    }

    py::object oct_frame_image() { return gray(oct.attr("__getitem__")(frame_idx()), false); }

    py::object pen(py::handle key, bool bframe_a) {
        py::object row = self.attr("curve_ui_mapping").attr("__getitem__")(key);
        py::object PenStyle = tvx::global("Qt").attr("PenStyle");
        // Combo index 0 means a dashed line. For B-frame A, a false _bframeA_curves_visible hides
        // every curve whatever its own check box says.
        bool dashed = py::int_(row.attr("__getitem__")("line").attr("currentIndex")()).cast<long>() == 0;
        bool visible = py::bool_(row.attr("__getitem__")("visible").attr("isChecked")());
        if (bframe_a && !py::bool_(self.attr("_bframeA_curves_visible"))) visible = false;
        py::dict p;
        p["color"] = row.attr("__getitem__")("color").attr("color")().attr("getRgb")();
        p["width"] = 3;
        p["style"] = dashed ? PenStyle.attr("DashLine") : PenStyle.attr("SolidLine");
        p["connect"] = "finite";
        p["is_visible"] = py::bool_(visible);
        return std::move(p);
    }

    // ---- B-frames

    void bframeA_oct() {
        py::object item = self.attr("imgItem_bframe_oct_a");
        if (oct.is_none()) {
            item.attr("clear")();
            return;
        }
        // Kept so that bframeB_oct in Fast mode reuses this windowed frame when both flags are set
        // in the same call. Steps before this one see None.
        image_a = oct_frame_image();
        item.attr("setImage")(image_a, py::arg("levels") = levels_0_255());
    }

    void bframeA_octa() {
        py::object item = self.attr("imgItem_bframe_octa_a");
        // The OCTA layer is cleared when there is no OCTA volume or its check box is off.
        if (octa.is_none() || !py::bool_(pw.attr("ui").attr("checkBox_OCTA").attr("isChecked")())) {
            item.attr("clear")();
            return;
        }
        py::object intensity = gray(octa.attr("__getitem__")(frame_idx()), true);
        py::object lut = octa_lut(self);
        py::object colour;
        {
            // A NaN pixel has no table row; it becomes row 0 without a warning.
            tvx::QuietNumerics quiet;
            // Casting to uint8 gives each pixel's row in the 256-entry table, e.g. an intensity of
            // 127.5 picks row 127.
            colour = np.attr("asarray")(lut).attr("__getitem__")(intensity.attr("astype")(np.attr("uint8")));
        }
        // Colour channels only, so a table with its own alpha column does not
        // give a fifth channel; the opacity is the windowed intensity.
        py::object rgb = colour.attr("__getitem__")(
            py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(3), py::none())));
        // The trailing None turns (H, W) into (H, W, 1), so it joins the (H, W, 3) colours as an
        // (H, W, 4) RGBA image.
        py::object alpha = intensity.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::none()));
        py::object rgba = np.attr("concatenate")(py::make_tuple(rgb, alpha), py::arg("axis") = -1);
        item.attr("setImage")(rgba, py::arg("levels") = levels_0_255());
    }

    void bframeA_curve() {
        py::object plot = self.attr("bframe_plot_a");
        plot.attr("set_added_items")(pair_list(self.attr("imgItem_bframe_oct_a"), self.attr("imgItem_bframe_octa_a")));
        py::object cd = pw.attr("gCurve_data");
        if (cd.is_none()) {
            plot.attr("clear")();
            return;
        }
        // A per-frame offset array is cut down to this frame's entry, so each boundary row below
        // gets one scalar.
        py::object row_idx = self.attr("_curve_frame_idx")(cd);
        py::object offset = py::int_(0);
        if (flatten_shown(pw)) {
            offset = cd.attr("__getitem__")("flatten_offset");
            if (py::int_(np.attr("ndim")(offset)).cast<long>() != 0) offset = offset.attr("__getitem__")(row_idx);
        }
        py::list curves, pens;
        py::object all = cd.attr("__getitem__")("curves");
        for (py::handle key : all) {
            py::object row = all.attr("__getitem__")(key).attr("__getitem__")(row_idx);
            curves.append(shifted(row, offset));
            pens.append(pen(key, true));
        }
        plot.attr("set_curve")(curves, pens);
        plot.attr("setVolumeGCurves")(all);
        py::object pui = pw.attr("ui");
        plot.attr("set_roi")(pair_list(pui.attr("spinBox_roi_top").attr("value")(),
                                       pui.attr("spinBox_roi_bot").attr("value")()));
        plot.attr("plot")();
    }

    // Any value other than "Fast" counts as Slow mode.
    bool slow_mode() const { return !py::object(self.attr("bframe_b_type")).equal(py::str("Fast")); }

    py::object slow_idx() {
        // Clamping first keeps the index used for the image and the curves within the volume's
        // range.
        self.attr("_clamp_slow_scan_idx")();
        return self.attr("_bframe_b_slow_idx");
    }

    void bframeB_oct() {
        py::object item = self.attr("imgItem_bframe_oct_b");
        if (oct.is_none()) {
            item.attr("clear")();
            return;
        }
        py::object image;
        if (!slow_mode()) {
            // In Fast mode B-frame B shows the same frame as A, so it reuses A's image when this
            // call already drew it.
            image = image_a.is_none() ? oct_frame_image() : image_a;
        } else {
            // In Slow mode the third axis is fixed at the slow-scan column, and the result is
            // swapped so the frame axis comes second before windowing.
            py::object column = oct.attr("__getitem__")(py::make_tuple(py::slice(), py::slice(), slow_idx()));
            image = gray(column.attr("swapaxes")(0, 1), false);
        }
        item.attr("setImage")(image, py::arg("levels") = levels_0_255());
    }

    void bframeB_curve() {
        py::object plot = self.attr("bframe_plot_b");
        plot.attr("set_added_items")(self.attr("imgItem_bframe_oct_b"));
        if (curve_data.is_none()) {
            self.attr("_bframeB_shifted_rows") = py::none();
            plot.attr("clear")();
            return;
        }
        py::object offset = flatten_shown(pw) ? py::object(curve_data.attr("__getitem__")("flatten_offset"))
                                              : py::object(py::int_(0));
        // One index for every boundary: the slow-scan column is clamped once.
        py::object index = slow_mode() ? py::object(py::make_tuple(py::slice(), slow_idx()))
                                       : py::object(self.attr("_curve_frame_idx")(curve_data));
        py::list curves, pens;
        py::object all = curve_data.attr("__getitem__")("curves");
        // Which rows of this frame carry the offset: an edit of them is
        // stored back with the same rule (curve_editing.cpp).
        py::dict shifted_rows;
        bool slow = slow_mode(), flattened = flatten_shown(pw);
        for (py::handle key : all) {
            bool row_shifted = false;
            curves.append(bframe_b_curve(all.attr("__getitem__")(key), offset, index, slow, row_shifted));
            shifted_rows[key] = py::bool_(flattened && row_shifted);
            pens.append(pen(key, false));
        }
        self.attr("_bframeB_shifted_rows") =
            slow ? py::object(py::none()) : py::object(py::make_tuple(tvx::builtin("id")(all), index, shifted_rows));
        plot.attr("set_curve")(curves, pens);
        plot.attr("setVolumeGCurves")(all);
        plot.attr("plot")();
    }

    // ---- en-face

    py::object enface_offset() {
        return flatten_shown(pw) ? py::object(curve_data.attr("__getitem__")("flatten_offset"))
                                 : py::object(py::int_(0));
    }

    bool layer_mode() const { return py::object(self.attr("_enface_mode")).equal(py::str("layer")); }

    void enfaceA_img() {
        py::object item = self.attr("imgItem_enface");
        // Outside layer mode, a present curve set hands the whole en-face image to
        // _refresh_enface_projection.
        if (!curve_data.is_none() && !layer_mode()) {
            self.attr("_refresh_enface_projection")();
            return;
        }
        if (curve_data.is_none()) {
            item.attr("clear")();
            return;
        }
        py::object S = first_axis_size(curve_data);
        py::object offset = enface_offset();
        py::object depth = curve_data.attr("__getitem__")("curves").attr("__getitem__")(self.attr("_get_slab_key")());
        // S minus the shifted depth gives larger values for boundaries nearer the top. mat2gray is
        // called without limits, and the result is scaled to 0..255.
        py::object image = mul(dp.attr("mat2gray")(py_sub(S, shifted(depth, offset))), py::int_(255));
        if (py::bool_(self.attr("isTranspose"))) image = image.attr("swapaxes")(0, 1);
        self.attr("_update_enface_square_state")(depth);
        image = tvx::global("_nearest_square_upsample")(image);
        item.attr("setImage")(image, py::arg("levels") = self.attr("_enface_display_levels")());
    }

    void enfaceA_interp() {
        py::object item = self.attr("imgItem_enface_interp_line");
        py::object masks = self.attr("interp_key_curve_ranges");
        if (!layer_mode() || masks.is_none()) {
            item.attr("clear")();
            return;
        }
        // The mask times 255 becomes RGBA (m, 0, m, m): magenta where a mark is set and fully
        // transparent elsewhere. mark * 0 supplies a zero plane of the same shape.
        py::object mark = mul(masks.attr("__getitem__")(self.attr("_get_slab_key")()), py::int_(255));
        if (py::bool_(self.attr("isTranspose"))) mark = mark.attr("swapaxes")(0, 1);
        py::object rgba = np.attr("stack")(py::make_tuple(mark, mul(mark, py::int_(0)), mark, mark),
                                           py::arg("axis") = -1);
        rgba = tvx::global("_nearest_square_upsample")(rgba);
        item.attr("setImage")(rgba, py::arg("levels") = levels_0_255());
    }

    // blockSignals(True) around `body`, and always blockSignals(False) after.
    template <class F>
    static void with_signals_blocked(py::object plot, F &&body) {
        plot.attr("blockSignals")(true);
        try {
            body();
        } catch (...) {
            try {
                plot.attr("blockSignals")(false);
            } catch (py::error_already_set &) {
                // The first failure is the one to report.
            }
            // Rethrows the body's error after trying to unblock, so a plot is not left with its
            // signals blocked.
            throw;
        }
        plot.attr("blockSignals")(false);
    }

    void enfaceA_indicators() {
        py::object plot = self.attr("enface_plot");
        if (curve_data.is_none()) {
            self.attr("_enface_indicator_ready") = false;
            plot.attr("clear")();
            return;
        }
        py::object frame = pw.attr("ui").attr("spinBox_frameIdx").attr("value")();
        if (layer_mode()) {
            py::object depth = curve_data.attr("__getitem__")("curves").attr("get")(self.attr("_get_slab_key")());
            if (!depth.is_none()) self.attr("_update_enface_square_state")(depth);
        } else {
            py::object proj = py::getattr(self, "_enface_proj_img", py::none());
            if (!proj.is_none()) self.attr("_update_enface_square_state")(proj);
        }
        // Both ends of the indicator sit at frame × _enface_frame_scale, e.g. frame 10 with scale
        // 2 gives 20.
        py::object position = mul(frame, self.attr("_enface_frame_scale"));
        py::object items = self.attr("_enface_indicator_items")();
        py::list pos = pair_list(position, position);
        bool ready = py::bool_(py::getattr(self, "_enface_indicator_ready", py::bool_(false)));
        // While browsing, once a full setup has run, only the items and the indicator move.
        // _enface_indicator_ready goes back to false when curve data disappears.
        if (browse_mode && ready) {
            with_signals_blocked(plot, [&] {
                plot.attr("set_added_items")(items);
                plot.attr("setIndicatorPos")(pos);
                plot.attr("plot")();
            });
            return;
        }
        // The full path sets levels, items, size, transposition and direction, then marks the
        // indicator ready for later browse calls.
        self.attr("imgItem_enface").attr("setLevels")(self.attr("_enface_display_levels")());
        plot.attr("set_added_items")(items);
        py::object side = self.attr("_enface_display_side");
        plot.attr("setPlotSize")(pair_list(side, side));
        with_signals_blocked(plot, [&] {
            plot.attr("setIndicatorPos")(pos);
            plot.attr("setTransposed")(self.attr("isTranspose"));
            plot.attr("setDirection")(self.attr("indicatorDirection"));
            plot.attr("plot")();
        });
        self.attr("_enface_indicator_ready") = true;
    }

    // ---- 3-D

    // S - (depth + offset): higher surface for a boundary nearer the top,
    // transposed when the en-face is, then squared like the en-face image.
    py::object height_map(py::object S, py::object depth, py::object offset) {
        py::object h = py_sub(S, shifted(depth, offset));
        if (py::bool_(self.attr("isTranspose"))) h = h.attr("swapaxes")(0, 1);
        return tvx::global("_nearest_square_upsample")(h);
    }

    void enfaceB_img() {
        py::object mapper = self.attr("curve_vtk_mapper");
        // Without VTK there is no scene to update.
        if (mapper.is_none()) return;
        py::object vtkPolyData = tvx::global("vtkPolyData");
        py::dict pairs = self.attr("_multi_curve_vtk_actors");
        py::object fresh = pw.attr("gCurve_data");
        // With no curve set, the main mapper loses its input, and each per-curve mapper gets an
        // empty vtkPolyData while its actor is hidden.
        if (fresh.is_none()) {
            mapper.attr("SetInputData")(py::none());
            for (auto entry : pairs) {
                py::object pair = py::reinterpret_borrow<py::object>(entry.second);
                pair.attr("__getitem__")(1).attr("SetInputData")(vtkPolyData());
                pair.attr("__getitem__")(0).attr("SetVisibility")(false);
            }
            render_view3d(self);
            return;
        }
        py::object S = first_axis_size(fresh);
        // The offset comes from the call's curve set, the size from the fresh one.
        py::object offset = curve_data.is_none() ? py::object(py::int_(0)) : enface_offset();
        py::object source = curve_data.is_none() ? fresh : curve_data;
        py::object curves = source.attr("__getitem__")("curves");
        bool all_curves = py::bool_(self.attr("ui").attr("checkBox_all_curves_3d").attr("isChecked")());
        py::object actor = self.attr("curve_vtk_actor");
        if (!all_curves) {
            for (auto entry : pairs)
                py::reinterpret_borrow<py::object>(entry.second).attr("__getitem__")(0).attr("SetVisibility")(false);
            actor.attr("SetVisibility")(true);
            py::object table = tvx::global("vtkLookupTable")();
            table.attr("SetNumberOfTableValues")(256);
            table.attr("Build")();
            py::object colours = np.attr("asarray")(
                self.attr("enfaceA_cmpbar").attr("colorMap")().attr("getLookupTable")(py::arg("nPts") = 256));
            // A table with three colour columns gets a column of 255 added, so the table passed to
            // SetTable is RGBA.
            if (py::int_(colours.attr("shape").attr("__getitem__")(1)).cast<long>() == 3) {
                py::object n = colours.attr("shape").attr("__getitem__")(0);
                py::object opaque = np.attr("full")(py::make_tuple(n, 1), 255, py::arg("dtype") = np.attr("uint8"));
                colours = np.attr("hstack")(py::make_tuple(colours, opaque));
            }
            table.attr("SetTable")(
                tvx::global("numpy_support").attr("numpy_to_vtk")(colours, py::arg("deep") = true));
            py::object depth = curves.attr("__getitem__")(self.attr("_get_slab_key")());
            py::object surface = self.attr("_create_surface_from_image")(height_map(S, depth, offset));
            mapper.attr("SetInputData")(surface);
            // The surface colours are mapped over the en-face A contrast spin boxes' range.
            mapper.attr("SetScalarRange")(spin_value(ui, "doubleSpinBox_enfaceA_cmbar_low"),
                                          spin_value(ui, "doubleSpinBox_enfaceA_cmbar_high"));
            mapper.attr("SetLookupTable")(table);
        } else {
            actor.attr("SetVisibility")(false);
            py::object mapping = self.attr("curve_ui_mapping");
            for (py::handle key : curves) {
                // A boundary without an actor/mapper pair is skipped. A pair whose boundary is
                // unchecked is emptied and hidden.
                if (!pairs.contains(key)) continue;
                py::object pair = pairs[key];
                py::object a = pair.attr("__getitem__")(0), m = pair.attr("__getitem__")(1);
                py::object row = mapping.attr("__getitem__")(key);
                if (py::bool_(row.attr("__getitem__")("visible").attr("isChecked")())) {
                    py::object surface =
                        self.attr("_create_surface_from_image")(height_map(S, curves.attr("__getitem__")(key), offset));
                    m.attr("SetInputData")(surface);
                    m.attr("ScalarVisibilityOff")();
                    py::object rgbf = row.attr("__getitem__")("color").attr("color")().attr("getRgbF")();
                    a.attr("GetProperty")().attr("SetColor")(rgbf.attr("__getitem__")(0), rgbf.attr("__getitem__")(1),
                                                             rgbf.attr("__getitem__")(2));
                    a.attr("SetVisibility")(true);
                } else {
                    m.attr("SetInputData")(vtkPolyData());
                    a.attr("SetVisibility")(false);
                }
            }
        }
        // The camera is reset and the scene rendered after either branch.
        self.attr("_apply_default_3d_camera")();
        render_view3d(self);
    }
};

}  // namespace

// Runs each flagged step in a fixed order. bframeA_oct must come before bframeB_oct for the
// Fast-mode image reuse, and every step sees the volumes and curve set bound once at the start.
py::object refresh_gui(py::object self, py::object updateItems, py::object browse_mode) {
    TVX_TRY("Stratify._refreshGUI") {
        Call c;
        c.self = self;
        c.pw = self.attr("parentWindow");
        c.ui = self.attr("ui");
        c.dp = tvx::global("dp");
        c.np = tvx::global("np");
        c.browse_mode = py::bool_(browse_mode);
        // Outside browse mode, stored contrast scans are dropped, so the windows are worked out
        // again.
        if (!c.browse_mode) forget_contrast_scans();
        c.image_a = py::none();

        py::tuple volumes = self.attr("_getOctVolumeData")();
        c.oct = volumes[0];
        c.octa = volumes[1];
        // The plots get the OCT volume before any step draws.
        self.attr("_ensureVolumeDataOnPlots")(c.oct);
        c.curve_data = c.pw.attr("gCurve_data");

        const py::object &u = updateItems;
        note_images_drawn(self, u);
        if (flag(u, "bframeA_oct")) c.bframeA_oct();
        if (flag(u, "bframeA_octa")) c.bframeA_octa();
        if (flag(u, "bframeA_curve")) c.bframeA_curve();
        if (flag(u, "bframeB_oct")) c.bframeB_oct();
        if (flag(u, "bframeB_curve")) c.bframeB_curve();
        if (flag(u, "enfaceA_img")) c.enfaceA_img();
        if (flag(u, "enfaceA_interp")) c.enfaceA_interp();
        if (flag(u, "enfaceA_indicators")) c.enfaceA_indicators();
        if (flag(u, "enfaceB_img")) c.enfaceB_img();
        return py::none();
    }
    TVX_CATCH
}

py::object octa_lut(py::object self) {
    py::object cmap = self.attr("bframeA_cmpbar").attr("colorMap")();
    // The table is cached by the identity of the colour map object. A different object rebuilds
    // the 256-point table, while the same object changed in place keeps the cached one.
    if (!cmap.is(self.attr("_cached_octa_cmap"))) {
        self.attr("_cached_octa_cmap") = cmap;
        self.attr("_cached_octa_lut") = cmap.attr("getLookupTable")(py::arg("nPts") = 256);
    }
    return self.attr("_cached_octa_lut");
}

}  // namespace editor::pipeline
