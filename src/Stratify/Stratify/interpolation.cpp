// Key-frame interpolation: while switched on, each hand edit marks a key
// region of a boundary and the frames between the current frame and the
// nearest key frames within reach are refilled, column by column, by PCHIP
// across frames.
#include "mathx.h"
#include "ai_edit.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace editor::ai_edit {

namespace {

// Builds one uint8 zero mask per curve, shaped like that curve's array, which clears every key
// mark. A 1 at [frame, column] later marks a key point.
py::object fresh_masks(py::handle g) {
    py::object numpy = np();
    py::dict masks;
    py::object curves = g.attr("__getitem__")("curves");
    for (py::handle key : curves) {
        py::object shape = numpy.attr("shape")(curves.attr("__getitem__")(key));
        masks[key] = numpy.attr("zeros")(shape, py::arg("dtype") = numpy.attr("uint8"));
    }
    return std::move(masks);
}

void redraw_overlay(py::handle self) { refresh(self, ui_items({"enfaceA_interp"})); }

// Rejects NaN and infinity with a ValueError. NaN fails both comparisons in clamp_ll and would
// reach the integer cast.
double finite_number(py::handle v, const char *what) {
    double x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    if (!std::isfinite(x)) throw py::value_error(std::string("interpolation ") + what + " is not a finite number");
    return x;
}

using tvx::round_half_even;

// Values inside the range are truncated by the cast. Callers round first, so the cast does not
// drop a fraction.
long long clamp_ll(double x, long long lo, long long hi) {
    if (x < double(lo)) return lo;
    if (x > double(hi)) return hi;
    return static_cast<long long>(x);
}

// Per column, the nearest key frame strictly below and above `frame` within
// `step` frames (-1 when there is none). The mask is F x W, C-contiguous.
void find_anchors(const uint8_t *mask, long long F, long long W, long long frame, long long step,
                  std::vector<long long> &below, std::vector<long long> &above) {
    // -1 means no key frame in reach for that column.
    below.assign(W, -1);
    above.assign(W, -1);
    for (long long c = 0; c < W; ++c) {
        // The search reaches at most step frames away, and step <= 0 finds nothing. For example,
        // frame 10 with step 3 checks frames 9, 8, 7 below and 11, 12, 13 above. The frame itself
        // is never an anchor.
        for (long long f = frame - 1; f >= 0 && frame - f <= step; --f)
            if (mask[f * W + c]) { below[c] = f; break; }
        for (long long f = frame + 1; f < F && f - frame <= step; ++f)
            if (mask[f * W + c]) { above[c] = f; break; }
    }
}

// Fills frames p..q of the given columns by PCHIP through (0, work[p]) and
// (gap, work[q]), vectorised over columns that share the segment.
void fill_segments(py::handle work, const std::map<std::pair<long long, long long>, std::vector<long long>> &groups) {
    py::object numpy = np();
    py::object pchip = tvx::global("PchipInterpolator");
    for (const auto &[seg, cols] : groups) {
        // Each key (p, q) refills rows p through q inclusive for every column listed under it, so
        // columns that share both anchors go through one PCHIP call.
        long long p = seg.first, q = seg.second, gap = q - p;
        py::list col_list;
        for (long long c : cols) col_list.append(c);
        py::object cidx = numpy.attr("asarray")(col_list, py::arg("dtype") = numpy.attr("intp"));
        py::object rows_pq = numpy.attr("asarray")(py::make_tuple(p, q), py::arg("dtype") = numpy.attr("intp"));
        // ends has shape 2 × columns: row 0 holds the values at frame p and row 1 the values at
        // frame q.
        py::object ends = work.attr("__getitem__")(numpy.attr("ix_")(rows_pq, cidx));
        // A segment with a non-finite anchor would overwrite its finite
        // anchor with NaN; such columns keep their values.
        py::object finite = numpy.attr("isfinite")(ends).attr("all")(py::arg("axis") = 0);
        if (!py::bool_(finite.attr("all")())) {
            cidx = cidx.attr("__getitem__")(finite);
            // When no column of the segment has two finite anchors, there is nothing to fill.
            if (!py::len(cidx)) continue;
            ends = ends.attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), finite));
        }
        py::object x = numpy.attr("asarray")(py::make_tuple(0.0, double(gap)));
        py::object interp = pchip(x, ends, py::arg("axis") = 0);
        // Evaluates at 0..gap, where result row i belongs to frame p + i. For example, p = 4 and q
        // = 7 give gap 3, and rows 4–7 are written with the anchor values reproduced at both ends.
        py::object values = interp(numpy.attr("arange")(gap + 1));
        py::object rows = numpy.attr("arange")(p, q + 1);
        // np.ix_ builds an open mesh, so the whole rows × columns block is written in one
        // assignment.
        work.attr("__setitem__")(numpy.attr("ix_")(rows, cidx), values);
    }
}

}  // namespace

py::object on_switch_interpolation(py::object self) {
    TVX_TRY("Stratify.onSwitchInterpolation") {
        // A toggle: each call flips the state.
        bool on = !py::bool_(self.attr("enableInterpolation"));
        self.attr("enableInterpolation") = on;
        py::object g = self.attr("parentWindow").attr("gCurve_data");
        // Marks are cleared on every switch, on or off, so key regions from an earlier session
        // never anchor a new one.
        if (!g.is_none()) self.attr("interp_key_curve_ranges") = fresh_masks(g);
        py::object panel = self.attr("controlPanel");
        py::object sw = panel.attr("pushButton_Switch_Interp");
        sw.attr("setText")(std::string("Interpolation: ") + (on ? "ON" : "OFF"));
        sw.attr("setIcon")(self.attr("getIcon")(on ? "ON" : "OFF"));
        py::object restart = panel.attr("pushButton_Restart_Interp");
        restart.attr("setEnabled")(on);
        restart.attr("setIcon")(self.attr("getIcon")(on ? "run" : "run-disabled"));
        // The distance stays fixed while key regions are being collected.
        panel.attr("spinBox_Interp_step").attr("setEnabled")(!on);
        redraw_overlay(self);
        return py::none();
    }
    TVX_CATCH
}

py::object on_run_interpolation(py::object self) {
    TVX_TRY("Stratify.onRunInterpolation") {
        py::object g = self.attr("parentWindow").attr("gCurve_data");
        // The restart only clears the key marks, and only while interpolation is on.
        if (py::bool_(self.attr("enableInterpolation")) && !g.is_none())
            self.attr("interp_key_curve_ranges") = fresh_masks(g);
        redraw_overlay(self);
        return py::none();
    }
    TVX_CATCH
}

// Flattens arr and keeps the values within distance d of v, inclusive. It returns the largest kept
// value below v, then v, then the smallest above, leaving out a side with no candidate. For
// example, [1, 4, 6, 9] with v = 5 and d = 2 gives [4, 5, 6]. Values equal to v are not picked.
py::object get_closest_within(py::object, py::object arr, py::object v, py::object d) {
    TVX_TRY("Stratify.get_closest_within") {
        py::object numpy = np();
        py::object a = numpy.attr("asarray")(arr);
        // Non-numeric input is converted to float64 so the subtraction and comparisons are
        // numeric.
        if (!py::bool_(numpy.attr("issubdtype")(a.attr("dtype"), numpy.attr("number"))))
            a = a.attr("astype")(numpy.attr("float64"));
        a = a.attr("ravel")();
        py::object dist = numpy.attr("abs")(py_sub(a, v));
        py::object cand = a.attr("__getitem__")(dist.attr("__le__")(d));
        py::object lower = cand.attr("__getitem__")(cand.attr("__lt__")(v));
        py::object upper = cand.attr("__getitem__")(cand.attr("__gt__")(v));
        py::list out;
        if (py::len(lower)) out.append(lower.attr("max")().attr("item")());
        out.append(v);
        if (py::len(upper)) out.append(upper.attr("min")().attr("item")());
        return std::move(out);
    }
    TVX_CATCH
}

// interp_range is read as (curve name, frame, lower column, upper column). The edited span is
// marked as a key region. Then, in every column of that curve, the frames between the current
// frame and its nearest key frames within the step are refilled, so columns outside the span can
// change as well.
py::object update_interp_regions(py::object self, py::object interp_range) {
    TVX_TRY("Stratify._update_interp_regions") {
        py::object ranges = self.attr("interp_key_curve_ranges");
        // Does nothing while interpolation has not been switched on, and for names without a mask.
        if (ranges.is_none()) return py::none();
        py::object name = interp_range.attr("__getitem__")(py::int_(0));
        py::object mask = ranges.attr("get")(name);
        if (mask.is_none()) return py::none();

        py::object numpy = np();
        py::object parent = self.attr("parentWindow");
        py::object g = parent.attr("gCurve_data");
        py::object curves = g.attr("__getitem__")("curves");
        py::object stored = curves.attr("__getitem__")(name);
        bool flattened = flatten_shown(parent);
        // When the flattened view is shown, interpolation runs on the displayed values, and the
        // offset is taken off again before storing.
        py::object work = flattened ? py_add(stored, g.attr("__getitem__")("flatten_offset")) : stored;

        py::tuple wshape = numpy.attr("shape")(work);
        if (wshape.size() != 2) throw py::value_error("curve array of " + py::str(name).cast<std::string>() +
                                                      " is not frames x A-scans");
        if (!numpy.attr("shape")(mask).equal(wshape)) {
            // Masks made for a curve set of another shape mark nothing of this one.
            mask = numpy.attr("zeros")(wshape, py::arg("dtype") = numpy.attr("uint8"));
            ranges.attr("__setitem__")(name, mask);
        }
        long long F = wshape[0].cast<long long>(), W = wshape[1].cast<long long>();
        if (F == 0 || W == 0) return py::none();

        double frame_x = finite_number(interp_range.attr("__getitem__")(py::int_(1)), "frame");
        double low_x = finite_number(interp_range.attr("__getitem__")(py::int_(2)), "lower bound");
        double high_x = finite_number(interp_range.attr("__getitem__")(py::int_(3)), "upper bound");
        // The frame is rounded half to even, the span is widened outward and clamped, and high
        // never falls below low. For example, low 10.3 and high 20.1 mark columns 10 through 20 of
        // that frame.
        long long frame = clamp_ll(round_half_even(frame_x), 0, F - 1);
        long long low = clamp_ll(tvx::floor_whole(low_x), 0, W);
        long long high = clamp_ll(tvx::ceil_whole(high_x), low, W);
        if (high > low)
            mask.attr("__setitem__")(py::make_tuple(frame, py::slice(low, high, 1)), 1);

        // The step is read from the panel now; it stays fixed while interpolation is on.
        long long step = self.attr("controlPanel").attr("spinBox_Interp_step").attr("value")().cast<long long>();
        // A contiguous uint8 copy makes the f * W + c indexing in find_anchors valid whatever the
        // mask's layout and dtype.
        py::object contiguous = numpy.attr("ascontiguousarray")(mask, py::arg("dtype") = numpy.attr("uint8"));
        py::buffer_info buf = py::buffer(contiguous).request();
        std::vector<long long> below, above;
        {
            // The GIL can be released because find_anchors touches only the raw buffer, which buf
            // and contiguous keep alive.
            py::gil_scoped_release nogil;
            find_anchors(static_cast<const uint8_t *>(buf.ptr), F, W, frame, step, below, above);
        }
        // Lower segments before upper ones: in a column with both, the upper
        // segment starts from the value the lower one left at the frame.
        std::map<std::pair<long long, long long>, std::vector<long long>> lower_groups, upper_groups;
        for (long long c = 0; c < W; ++c) {
            // A column is grouped under its (anchor, frame) segment. Columns with no anchor in
            // reach keep their values.
            if (below[c] >= 0) lower_groups[{below[c], frame}].push_back(c);
            if (above[c] >= 0) upper_groups[{frame, above[c]}].push_back(c);
        }
        fill_segments(work, lower_groups);
        fill_segments(work, upper_groups);

        if (flattened)
            curves.attr("__setitem__")(name, py_sub(work, g.attr("__getitem__")("flatten_offset")));
        else
            curves.attr("__setitem__")(name, work);

        // The en-face images are redrawn along with the key-region overlay because the curve
        // values changed.
        refresh(self, ui_items({"enfaceA_interp", "enfaceA_img", "enfaceB_img"}));
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::ai_edit
