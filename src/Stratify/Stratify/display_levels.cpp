// Display windows: the contrast window of a volume, the OCT window and its
// 8-bit volume, the en-face levels, the colour-bar spin boxes and colour maps.
#include "array_memo.h"
#include "views.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace editor::views {

namespace {

// Builds the spin-box attribute name from its parts, so view "enfaceA" and end "low" read
// ui.doubleSpinBox_enfaceA_cmbar_low.
py::object spin(py::handle self, const std::string &view, const char *end) {
    std::string name = "doubleSpinBox_" + view + "_cmbar_" + end;
    return self.attr("ui").attr(name.c_str());
}

// Scales each value by 255 in the source type, writes NaN as 0, clamps to 0..255 and lets the cast
// truncate toward zero. For example, 0.5 becomes 127.5 and then 127, -0.2 becomes 0, and 1.3 or
// +inf becomes 255.
template <class T>
void window_to_u8(const T *src, uint8_t *dst, Py_ssize_t n) {
    const T scale = T(255);
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v = src[i] * scale;  // the same precision as NumPy's multiply of this dtype
        // NaN is tested before the clamp because every comparison with NaN is false, so a NaN
        // would fall through both tests straight into the uint8 cast.
        if (std::isnan(v))
            dst[i] = 0;
        else
            dst[i] = static_cast<uint8_t>(v < T(0) ? T(0) : (v > scale ? scale : v));
    }
}

// mat2gray output (0..1) -> x 255, clipped, NaN to 0, truncated to uint8.
py::object gray_to_uint8(py::object gray) {
    py::object np = tvx::global("np");
    py::object arr = np.attr("asarray")(gray);
    std::string kind = py::str(arr.attr("dtype").attr("str")).cast<std::string>();
    // Only little-endian float64 ("<f8") and float32 ("<f4") in C order take the single pass
    // below. Every other dtype, byte order or memory layout takes the NumPy path further down.
    bool f64 = kind == "<f8", f32 = kind == "<f4";
    if ((f64 || f32) && py::bool_(arr.attr("flags").attr("c_contiguous"))) {
        // One pass over the volume instead of three full-size temporaries.
        py::object out = np.attr("empty")(arr.attr("shape"), np.attr("uint8"));
        py::buffer_info in = py::buffer(arr).request();
        // Requests a writable view of the new output. It has the same shape as the input, so the
        // element count n fits both buffers.
        py::buffer_info o = py::buffer(out).request(true);
        Py_ssize_t n = in.size;
        {
            // The loop touches only the two raw buffers, so the GIL is released. arr and out stay
            // referenced by locals, which keeps their memory alive during the loop.
            py::gil_scoped_release nogil;
            if (f64)
                window_to_u8(static_cast<const double *>(in.ptr), static_cast<uint8_t *>(o.ptr), n);
            else
                window_to_u8(static_cast<const float *>(in.ptr), static_cast<uint8_t *>(o.ptr), n);
        }
        return out;
    }
    // Fallback for all other inputs: the same multiply by 255, clip, NaN-to-0 and uint8 cast, done
    // as NumPy calls with their temporaries.
    tvx::QuietNumerics quiet;
    py::object scaled = np.attr("clip")(arr * py::float_(255.0), 0, 255);
    return np.attr("nan_to_num")(scaled, py::arg("nan") = 0.0).attr("astype")(np.attr("uint8"));
}

// Without a stored range the window comes from a NaN-aware scan of the
// whole volume. A Ctrl-browse tick asks for it again on every frame, so the
// scan of a big volume is remembered for that volume (the same array object
// over the same memory) until a refresh that is not a browse tick.
constexpr long long kRememberedScanMin = 1 << 20;

// One OCT and one OCTA volume are shown at a time.
tvx::ArrayMemo<std::pair<double, double>> &remembered_scans() {
    // Allocated once and never deleted, so its destructor never runs at exit. It is built with 2,
    // matching the one OCT and one OCTA volume.
    static auto *scans = new tvx::ArrayMemo<std::pair<double, double>>(2);
    return *scans;
}

}  // namespace

// Passes the two window ends to mat2gray as a list, which maps the volume to 0..1, and then
// converts the result to uint8 display values.
py::object windowed_uint8(py::object volume, py::object window) {
    py::list limits;
    limits.append(window.attr("__getitem__")(0));
    limits.append(window.attr("__getitem__")(1));
    return gray_to_uint8(tvx::global("dp").attr("mat2gray")(volume, limits));
}

// Returns (low, high) in data units, taken as the spin fractions of the range [lo, hi]. With a
// stored range of (0, 1000) and spins of 0.1 and 0.9, the result is (100, 900).
py::object contrast_window(py::object data, py::object stored_range, py::object spin_low, py::object spin_high) {
    TVX_TRY("Stratify._contrast_window") {
        double f_low = to_float(spin_low, "spin_low"), f_high = to_float(spin_high, "spin_high");
        py::object np = tvx::global("np");
        py::object arr = np.attr("asarray")(data);
        py::object dtype = arr.attr("dtype");
        bool floating = py::bool_(np.attr("issubdtype")(dtype, np.attr("floating")));
        bool integer = py::bool_(np.attr("issubdtype")(dtype, np.attr("integer")));

        bool have = false;
        double lo = 0.0, hi = 1.0;
        if (!stored_range.is_none() && py::hasattr(stored_range, "__len__") && py::len(stored_range) == 2) {
            double a = py::float_(stored_range.attr("__getitem__")(0)).cast<double>();
            double b = py::float_(stored_range.attr("__getitem__")(1)).cast<double>();
            // A stored range is used only if it is finite and increasing. On non-float data it
            // must also end above 1.5, so an integer volume with a stored (0, 1) is scanned
            // instead.
            if (std::isfinite(a) && std::isfinite(b) && a < b && (b > 1.5 || floating)) {
                lo = a;
                hi = b;
                have = true;
            }
        }
        if (!have) {
            long long size = py::int_(arr.attr("size")).cast<long long>();
            // An empty volume returns (0, 1) as it is, without applying the spin fractions.
            if (size == 0) return py::make_tuple(0.0, 1.0);
            // Only volumes of at least 1,048,576 elements are remembered. Smaller ones are scanned
            // again on each call.
            bool big = size >= kRememberedScanMin;
            const std::pair<double, double> *known = big ? remembered_scans().find(arr) : nullptr;
            if (known) {
                std::tie(lo, hi) = *known;
            } else {
                // If the NaN-aware scan fails, the result is (0, 1) unscaled, and nothing is
                // remembered.
                if (!tvx::numpy_nan_range(np, arr, lo, hi)) return py::make_tuple(0.0, 1.0);
                if (big) remembered_scans().remember(arr, {lo, hi});
            }
        }
        // Repairs a range that is infinite or empty. An integer dtype gets its full range, for
        // example uint16 becomes [0, 65535]. A float volume keeps a finite lo and gets hi = lo +
        // 1, so a constant 3.0 volume gives [3, 4].
        if (!std::isfinite(lo) || !std::isfinite(hi) || hi <= lo) {
            if (integer) {
                lo = 0.0;
                hi = py::float_(np.attr("iinfo")(dtype).attr("max")).cast<double>();
            } else {
                if (!std::isfinite(lo)) lo = 0.0;
                hi = lo + 1.0;
            }
        }
        double span = hi - lo;
        return py::make_tuple(lo + f_low * span, lo + f_high * span);
    }
    TVX_CATCH
}

}  // namespace editor::views

namespace editor {

// Drops every remembered scan, so the next scan-based window reads the volume again.
void forget_contrast_scans() { views::remembered_scans().clear(); }

}  // namespace editor

namespace editor::views {

// Returns None when there is no OCT volume. Otherwise it calls self._contrast_window with the
// parent's oct_data_range and the B-frame B spin values as fractions.
py::object oct_display_levels(py::object self) {
    TVX_TRY("Stratify._oct_display_levels") {
        py::tuple pair = self.attr("_getOctVolumeData")();
        py::object volume = pair[0];
        if (volume.is_none()) return py::none();
        py::object stored = attr_or_none(self.attr("parentWindow"), "oct_data_range");
        return self.attr("_contrast_window")(volume, stored, spin(self, "bframeB", "low").attr("value")(),
                                             spin(self, "bframeB", "high").attr("value")());
    }
    TVX_CATCH
}

// Either step's None is passed on, so callers get None when there is no volume or no window.
py::object oct_volume_as_display_uint8(py::object self) {
    TVX_TRY("Stratify._oct_volume_as_display_uint8") {
        py::tuple pair = self.attr("_getOctVolumeData")();
        py::object volume = pair[0];
        if (volume.is_none()) return py::none();
        py::object window = self.attr("_oct_display_levels")();
        if (window.is_none()) return py::none();
        return windowed_uint8(volume, window);
    }
    TVX_CATCH
}

// Scales the en-face spin fractions to the 0..255 level scale, so spins of 0.2 and 0.8 give [51,
// 204].
py::object enface_display_levels(py::object self) {
    TVX_TRY("Stratify._enface_display_levels") {
        double lo = spin(self, "enfaceA", "low").attr("value")().cast<double>();
        double hi = spin(self, "enfaceA", "high").attr("value")().cast<double>();
        py::list out;
        out.append(lo * 255.0);
        out.append(hi * 255.0);
        return out;
    }
    TVX_CATCH
}

py::object apply_enface_display_levels(py::object self) {
    TVX_TRY("Stratify._apply_enface_display_levels") {
        py::object levels = self.attr("_enface_display_levels")();
        double lo = py::float_(levels.attr("__getitem__")(0)).cast<double>();
        double hi = py::float_(levels.attr("__getitem__")(1)).cast<double>();
        auto pair = [&] {
            py::list l;
            l.append(lo);
            l.append(hi);
            return l;
        };
        // Levels go on the en-face image item only once it holds an image.
        auto set_item = [&] {
            py::object item = attr_or_none(self, "imgItem_enface");
            if (!item.is_none() && !attr_or_none(item, "image").is_none()) item.attr("setLevels")(pair());
        };
        // The item is set before the colour bar is looked at, so the image still gets its levels
        // when there is no bar.
        set_item();
        py::object bar = attr_or_none(self, "enfaceA_cmpbar");
        if (bar.is_none()) return py::none();
        try {
            // If this keyword form raises TypeError, the bar's setLevels is called again with a
            // positional [lo, hi] list, and the item is then set once more. Any other error is
            // re-raised.
            bar.attr("setLevels")(py::arg("low") = lo, py::arg("high") = hi, py::arg("update_items") = false);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            bar.attr("setLevels")(pair());
            set_item();
        }
        return py::none();
    }
    TVX_CATCH
}

namespace {

// Keeps low below high by at least 0.01. Setting low to 0.7 while high is 0.6 moves low to 0.59.
// The refresh then depends on the view: en-face re-applies levels and redraws A, plus B in layer
// mode; bframeA redraws its OCTA overlay; any other view redraws both B-frame OCT images.
void cmbar_spin_changed(py::object self, const std::string &v, bool low) {
    py::object low_box = spin(self, v, "low"), high_box = spin(self, v, "high");
    double lo = low_box.attr("value")().cast<double>(), hi = high_box.attr("value")().cast<double>();
    // The box just changed gives way; its signal re-enters this slot once.
    if (low && lo >= hi) low_box.attr("setValue")(hi - 0.01);
    if (!low && hi <= lo) high_box.attr("setValue")(lo + 0.01);
    if (v == "enfaceA") {
        self.attr("_apply_enface_display_levels")();
        refresh(self, enface_layer_mode(self) ? ui_items({"enfaceA_img", "enfaceB_img"}) : ui_items({"enfaceA_img"}));
    } else if (v == "bframeA") {
        self.attr("request_bframe_refresh")(py::arg("updateItems") = ui_items({"bframeA_octa"}));
    } else {
        self.attr("request_bframe_refresh")(py::arg("updateItems") = ui_items({"bframeA_oct", "bframeB_oct"}));
    }
}

}  // namespace

namespace {

// Expands to one slot per view and end. The slot name is joined at compile time, for example
// "Stratify.onDoubleSpinBox_enfaceA_cmbar_low_changed". Only the low flag reaches the shared
// handler.
#define TVX_CMBAR_SLOT(fn, view, end, low)                                      \
    py::object fn(py::object self) {                                            \
        TVX_TRY("Stratify.onDoubleSpinBox_" view "_cmbar_" end "_changed") {   \
            cmbar_spin_changed(self, view, low);                                \
            return py::none();                                                  \
        }                                                                       \
        TVX_CATCH                                                               \
    }

TVX_CMBAR_SLOT(on_enfaceA_cmbar_low_changed, "enfaceA", "low", true)
TVX_CMBAR_SLOT(on_enfaceA_cmbar_heigh_changed, "enfaceA", "heigh", false)
TVX_CMBAR_SLOT(on_bframeA_cmbar_low_changed, "bframeA", "low", true)
TVX_CMBAR_SLOT(on_bframeA_cmbar_heigh_changed, "bframeA", "heigh", false)
TVX_CMBAR_SLOT(on_bframeB_cmbar_low_changed, "bframeB", "low", true)
TVX_CMBAR_SLOT(on_bframeB_cmbar_heigh_changed, "bframeB", "heigh", false)

}  // namespace

// Any end other than "low" selects the high slot. Any view other than enfaceA or bframeA selects
// bframeB's slots.
py::object (*cmbar_slot(const char *view, const char *end))(py::object) {
    std::string v = view;
    bool low = std::string(end) == "low";
    if (v == "enfaceA") return low ? on_enfaceA_cmbar_low_changed : on_enfaceA_cmbar_heigh_changed;
    if (v == "bframeA") return low ? on_bframeA_cmbar_low_changed : on_bframeA_cmbar_heigh_changed;
    return low ? on_bframeB_cmbar_low_changed : on_bframeB_cmbar_heigh_changed;
}

// Finds the bar by equality with the three stored bars. The B-frame B bar is only logged, and a
// bar matching none does nothing.
py::object on_colormap_changed(py::object self, py::object cmpbar) {
    TVX_TRY("Stratify.onColormap_changed") {
        if (cmpbar.equal(self.attr("enfaceA_cmpbar"))) {
            self.attr("_apply_enface_display_levels")();
            if (enface_layer_mode(self)) refresh(self, ui_items({"enfaceB_img"}));
        } else if (cmpbar.equal(self.attr("bframeA_cmpbar"))) {
            refresh(self, ui_items({"bframeA_octa"}));
        } else if (cmpbar.equal(self.attr("bframeB_cmpbar"))) {
            tvx::global("logger").attr("info")("BFrame A: %s", cmpbar.attr("colorMap")());
        }
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
