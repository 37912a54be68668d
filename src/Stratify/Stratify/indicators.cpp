// Frame indicators on the en-face and the slow-scan position: display
// coordinates to frame numbers and A-scan indices, the slow-scan marker, and
// the one way the views change the workspace's frame.
#include "views.h"

#include <algorithm>

namespace editor::views {

namespace {

// Converts through Python's int(), so a float is truncated toward zero before the cast; for
// example, 7.9 becomes 7 and -0.5 becomes 0.
long long to_ll(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>(); }

// This is the upper bound for slow-scan indices and is never below 1, so clamp(…, 0, n - 1) always
// has a valid range. A count of 0 gives n = 1, which pins every index to 0.
long long ascan_bound(py::handle self) { return std::max(to_ll(self.attr("_slow_ascan_count")()), 1LL); }

// Scale attribute: 1.0 when missing, None stays None.
py::object scale_attr(py::handle self, const char *name) { return py::getattr(self, name, py::float_(1.0)); }

// Only a present scale that differs from exactly 1.0 counts; None and 1.0 both leave the raw
// indicator value as it is.
bool scaled(py::handle s) { return !s.is_none() && py::float_(py::reinterpret_borrow<py::object>(s)).cast<double>() != 1.0; }

}  // namespace

// The indicator position is a pair. The entry at indicatorDirection is the frame coordinate, and
// in slow-scan mode the other entry is the A-scan coordinate. The frame goes through
// _setFrameIdxFromIndicator, which does nothing when the frame is unchanged, so this method
// refreshes the slow-scan views itself when only the A-scan index moved.
py::object on_indicator_changed(py::object self, py::object indx) {
    TVX_TRY("Stratify.onIndicatorChanged") {
        long long dir = to_ll(self.attr("indicatorDirection"));
        py::object p = indx.attr("__getitem__")(dir);
        py::object s_f = scale_attr(self, "_enface_frame_scale");
        py::object v = p;
        // Display units become frame numbers by dividing and rounding half to even. For example, p
        // = 37.5 with scale 2.5 gives 15. When the scale is absent or 1.0, p passes through
        // unrounded.
        if (scaled(s_f)) v = py::int_(round_even(py::float_(p).cast<double>() / py::float_(s_f).cast<double>()));

        bool changed = false;
        if (is_slow(self)) {
            py::object q = indx.attr("__getitem__")(1 - dir);
            py::object s_a = scale_attr(self, "_enface_ascan_scale");
            double qd = py::float_(q).cast<double>();
            // For example, q = 12.4 with scale 2 gives k = round(6.2) = 6.
            long long k = scaled(s_a) ? round_even(qd / py::float_(s_a).cast<double>()) : round_even(qd);
            long long n = ascan_bound(self);
            // The display counts A-scans from 1, matching the (idx + 1) * scale placement in
            // enface_indicator_items, so k = 6 becomes index 5. The result is clamped to [0, n -
            // 1].
            long long a = std::clamp(k - 1, 0LL, n - 1);
            // Compared before the new value is stored, because the flag decides the extra refresh
            // below.
            changed = !py::int_(a).equal(self.attr("_bframe_b_slow_idx"));
            self.attr("_bframe_b_slow_idx") = a;
        }
        py::object spin = self.attr("parentWindow").attr("ui").attr("spinBox_frameIdx");
        // Read before the frame is set, so the check below can tell whether the frame path changed
        // the spin box.
        py::object old = spin.attr("value")();
        self.attr("_setFrameIdxFromIndicator")(v);
        // The refresh is needed only when the A-scan index moved and the spin box value stayed the
        // same, because then nothing else redraws the slow-scan B-frame and the en-face A
        // indicators.
        if (changed && spin.attr("value")().equal(old))
            self.attr("request_bframe_refresh")(
                py::arg("updateItems") = ui_items({"bframeB_oct", "bframeB_curve", "enfaceA_indicators"}));
        return py::none();
    }
    TVX_CATCH
}

// Returns without doing anything when the spin box already shows frame_idx.
py::object set_frame_idx_from_indicator(py::object self, py::object frame_idx) {
    TVX_TRY("Stratify._setFrameIdxFromIndicator") {
        py::object window = self.attr("parentWindow");
        py::object spin = window.attr("ui").attr("spinBox_frameIdx");
        if (spin.attr("value")().equal(frame_idx)) return py::none();
        // During ctrl-browsing, the value is set with the spin box's signals blocked, so its
        // change handlers do not run for each step; one browse refresh is scheduled instead.
        if (py::bool_(window.attr("_isCtrlBrowseActive")())) {
            {
                // The blocker's scope closes before _scheduleBrowseRefresh runs, so signals are
                // live again by then.
                tvx::SignalBlocker quiet(spin);
                spin.attr("setValue")(frame_idx);
            }
            window.attr("_scheduleBrowseRefresh")();
        } else {
            spin.attr("setValue")(frame_idx);
        }
        return py::none();
    }
    TVX_CATCH
}

// Takes the count from the first source that has one: shape[2] of a volume with at least 3
// dimensions, then shape[1] of the first curve array with at least 2 dimensions, and otherwise 1.
py::object slow_ascan_count(py::object self) {
    TVX_TRY("Stratify._slow_ascan_count") {
        py::tuple pair = self.attr("_getOctVolumeData")();
        py::object oct = pair[0];
        if (!oct.is_none() && to_ll(py::getattr(oct, "ndim", py::int_(0))) >= 3)
            return py::int_(oct.attr("shape").attr("__getitem__")(2));
        py::object cd = attr_or_none(self.attr("parentWindow"), "gCurve_data");
        if (!cd.is_none() && cd.attr("__contains__")("curves").cast<bool>()) {
            py::object curves = cd.attr("__getitem__")("curves");
            if (py::bool_(curves)) {
                // next() takes the first curve in the dict's iteration order; the earlier truth
                // test guarantees there is one.
                py::object first = tvx::builtin("next")(
                    py::iter(curves.attr("values")()));
                py::object np = tvx::global("np");
                if (to_ll(np.attr("ndim")(first)) >= 2)
                    return py::int_(np.attr("shape")(first).attr("__getitem__")(1));
            }
        }
        return py::int_(1);
    }
    TVX_CATCH
}

py::object clamp_slow_scan_idx(py::object self) {
    TVX_TRY("Stratify._clamp_slow_scan_idx") {
        long long n = ascan_bound(self);
        long long idx = to_ll(self.attr("_bframe_b_slow_idx"));
        // Keeps a stored index valid after the A-scan count shrinks. For example, 600 with n = 512
        // becomes 511.
        self.attr("_bframe_b_slow_idx") = std::clamp(idx, 0LL, n - 1);
        return py::none();
    }
    TVX_CATCH
}

// Clamps first and then compares, so an out-of-range request that clamps to the current index
// changes nothing and triggers no refresh. For example, -3 becomes 0.
py::object set_slow_scan_idx(py::object self, py::object idx, py::object refresh_flag) {
    TVX_TRY("Stratify._setSlowScanIdx") {
        long long n = ascan_bound(self);
        long long i = std::clamp(to_ll(idx), 0LL, n - 1);
        if (py::int_(i).equal(self.attr("_bframe_b_slow_idx"))) return py::none();
        self.attr("_bframe_b_slow_idx") = i;
        // Redraws only when refresh_flag is truthy, so callers can batch several updates.
        if (py::bool_(refresh_flag)) refresh(self, ui_items({"bframeB_oct", "bframeB_curve", "enfaceA_indicators"}));
        return py::none();
    }
    TVX_CATCH
}

// Outside slow-scan mode, the list holds just the image and the interpolation line. In slow-scan
// mode it also holds the slow-scan marker line, repositioned on every call.
py::object enface_indicator_items(py::object self) {
    TVX_TRY("Stratify._enface_indicator_items") {
        py::list items;
        items.append(self.attr("imgItem_enface"));
        items.append(self.attr("imgItem_enface_interp_line"));
        if (!is_slow(self)) return items;
        double s_a = scale_or_one(self, "_enface_ascan_scale");
        py::object size = attr_or_none(self.attr("enface_plot"), "plotSize");
        double w, h;
        // A plot width of 1 or less is treated as not yet laid out, and the square
        // _enface_display_side stands in for both sides.
        if (size.is_none() || py::float_(size.attr("__getitem__")(0)).cast<double>() <= 1.0) {
            w = h = scale_or_one(self, "_enface_display_side");
        } else {
            w = py::float_(size.attr("__getitem__")(0)).cast<double>();
            h = py::float_(size.attr("__getitem__")(1)).cast<double>();
        }
        // Inverts the mapping in on_indicator_changed. For example, index 5 with A-scan scale 2
        // puts the line at (5 + 1) * 2 = 12.
        double pos = double(to_ll(self.attr("_bframe_b_slow_idx")) + 1) * s_a;
        // Clamping to [0, max(w, h)] keeps the marker inside the plot when the index or the scale
        // runs past the image.
        pos = std::clamp(pos, 0.0, std::max(w, h));
        py::object line = self.attr("_enface_bframe_b_line");
        auto pair = [](double a, double b) {
            py::list l;
            l.append(a);
            l.append(b);
            return l;
        };
        // isTranspose swaps the axes: a transposed view gets a horizontal line at y = pos,
        // otherwise the line is vertical at x = pos.
        if (py::bool_(self.attr("isTranspose")))
            line.attr("setData")(pair(0, w), pair(pos, pos));
        else
            line.attr("setData")(pair(pos, pos), pair(0, w));
        items.append(line);
        return items;
    }
    TVX_CATCH
}

py::object on_indicator_enface_a_changed(py::object self, py::object indx) {
    TVX_TRY("Stratify.onIndicatorEnfaceAChanged") {
        // Passes the raw coordinate chosen by indicatorDirection_enfaceA, with no scale division
        // or rounding, unlike on_indicator_changed.
        self.attr("_setFrameIdxFromIndicator")(indx.attr("__getitem__")(self.attr("indicatorDirection_enfaceA")));
        return py::none();
    }
    TVX_CATCH
}

py::object on_indicator_enface_b_changed(py::object self, py::object indx) {
    TVX_TRY("Stratify.onIndicatorEnfaceBChanged") {
        // Same as the A handler, with the coordinate chosen by indicatorDirection_enfaceB.
        self.attr("_setFrameIdxFromIndicator")(indx.attr("__getitem__")(self.attr("indicatorDirection_enfaceB")));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::views
