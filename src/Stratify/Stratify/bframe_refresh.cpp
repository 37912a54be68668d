// Interactive B-frame refreshes: everything but the three B-frame images is
// drawn at once; the images are rendered by the host's worker thread from a
// job with a token, and only the answer to the newest job is shown.
#include "pipeline.h"

namespace editor::pipeline {

namespace {

// These three images are rendered on the worker thread. Each name is both an update flag and an
// entry of the _bframe_owed and _bframe_redrawn sets.
const char *const kImageFlags[] = {"bframeA_oct", "bframeA_octa", "bframeB_oct"};
// These flags are drawn at once on the GUI thread when at least one image flag is set.
const char *const kLightFlags[] = {"bframeA_curve",      "bframeA_indicators", "bframeB_curve",
                                   "bframeB_indicators", "enfaceA_img",        "enfaceA_indicators",
                                   "enfaceA_interp",     "enfaceB_img",        "enfaceB_indicators"};

bool flag(py::handle items, const char *name) { return py::bool_(items.attr(name)); }

// Wraps items 0 and 1 of a contrast window as a one-element list. For example, window (10, 200)
// gives [[10, 200]].
py::list window_list(py::object window) {
    py::list l;
    l.append(window.attr("__getitem__")(0));
    l.append(window.attr("__getitem__")(1));
    py::list windows;
    windows.append(l);
    return windows;
}

}  // namespace

// With no image flag set, the whole updateItems goes to _refreshGUI unchanged. Otherwise only the
// light flags are forwarded and the three image flags go to the worker. In that case any other
// flag in updateItems is dropped.
py::object request_bframe_refresh(py::object self, py::object updateItems, py::object browse_mode) {
    TVX_TRY("Stratify.request_bframe_refresh") {
        bool browse = py::bool_(browse_mode);
        py::dict heavy_kw;
        bool any_image = false;
        for (const char *name : kImageFlags) {
            bool on = flag(updateItems, name);
            heavy_kw[name] = py::bool_(on);
            any_image = any_image || on;
        }
        py::object heavy = ui_items(heavy_kw);
        if (!any_image) {
            self.attr("_refreshGUI")(updateItems, py::arg("browse_mode") = py::bool_(browse));
            return py::none();
        }
        py::dict light_kw;
        for (const char *name : kLightFlags) light_kw[name] = py::bool_(flag(updateItems, name));
        self.attr("_refreshGUI")(ui_items(light_kw), py::arg("browse_mode") = py::bool_(browse));
        self.attr("_schedule_bframe_pixel_work")(heavy);
        return py::none();
    }
    TVX_CATCH
}

py::object schedule_bframe_pixel_work(py::object self, py::object heavy) {
    TVX_TRY("Stratify._schedule_bframe_pixel_work") {
        // This is cleared on each schedule and set again only when B's image is to be copied from
        // A's answer.
        self.attr("_bframe_b_reuse_a") = false;
        py::tuple volumes = self.attr("_getOctVolumeData")();
        py::object oct = volumes[0], octa = volumes[1];
        py::object pw = self.attr("parentWindow");
        py::object ui = self.attr("ui");
        // An OCTA task needs both a volume and the checked OCTA box; otherwise a wanted OCTA image
        // is cleared below.
        bool octa_active = !octa.is_none() && py::bool_(pw.attr("ui").attr("checkBox_OCTA").attr("isChecked")());
        // Images owed by jobs whose answers will be dropped (a newer job
        // supersedes them) are drawn by this one, so the shown images never
        // stay on an older frame under the current curves.
        py::object owed = self.attr("_bframe_owed");
        auto wanted = [&](const char *name) { return flag(heavy, name) || owed.contains(name); };
        bool want_a = wanted("bframeA_oct"), want_b = wanted("bframeB_oct"), want_octa = wanted("bframeA_octa");
        bool fast = py::object(self.attr("bframe_b_type")).equal(py::str("Fast"));
        // In Fast mode B-frame B shows A's image: an owed B needs A's task.
        if (fast && owed.contains("bframeB_oct")) want_a = true;

        // With no OCT volume no task can be built, so each wanted OCT image is cleared here
        // instead.
        if (want_a && oct.is_none()) self.attr("imgItem_bframe_oct_a").attr("clear")();
        if (want_b && oct.is_none()) self.attr("imgItem_bframe_oct_b").attr("clear")();
        if (want_octa && !octa_active) self.attr("imgItem_bframe_octa_a").attr("clear")();

        // One frame index serves both the A OCT task and the OCTA task.
        py::int_ frame_idx(current_frame_index(pw));
        py::dict tasks;
        if (!oct.is_none() && (want_a || want_b)) {
            // A single contrast window, read from B's colour-bar spin boxes, serves both OCT
            // tasks. This matches the one colour bar that setupUI binds to both OCT image items.
            py::object window = self.attr("_contrast_window")(oct, attr_or_none(pw, "oct_data_range"),
                                                              spin_value(ui, "doubleSpinBox_bframeB_cmbar_low"),
                                                              spin_value(ui, "doubleSpinBox_bframeB_cmbar_high"));
            if (want_a) {
                py::dict task;
                task["slice"] = oct.attr("__getitem__")(frame_idx);
                task["windows"] = window_list(window);
                tasks["a_oct"] = task;
            }
            // In Fast mode no b_oct task is sent; _on_bframe_result paints A's answer into B
            // instead.
            if (want_b && fast) {
                self.attr("_bframe_b_reuse_a") = true;
            } else if (want_b) {
                // The slow-scan index is clamped before oct[:, :, idx] is taken, and the slice's
                // two axes are swapped for display.
                self.attr("_clamp_slow_scan_idx")();
                py::object column =
                    oct.attr("__getitem__")(py::make_tuple(py::slice(), py::slice(), self.attr("_bframe_b_slow_idx")));
                py::dict task;
                task["slice"] = column.attr("transpose")(py::make_tuple(1, 0));
                task["windows"] = window_list(window);
                tasks["b_oct"] = task;
            }
        }
        if (want_octa && octa_active) {
            py::object window = self.attr("_contrast_window")(octa, attr_or_none(pw, "octa_data_range"),
                                                              spin_value(ui, "doubleSpinBox_bframeA_cmbar_low"),
                                                              spin_value(ui, "doubleSpinBox_bframeA_cmbar_high"));
            py::object lut = octa_lut(self);
            py::dict task;
            task["slice"] = octa.attr("__getitem__")(frame_idx);
            task["windows"] = window_list(window);
            task["lut"] = tvx::global("np").attr("asarray")(lut);
            task["alpha"] = "intensity";
            tasks["a_octa"] = task;
        }
        // With nothing to render, the token and the owed set are left untouched, so a job still in
        // flight stays the newest.
        if (py::len(tasks) == 0) return py::none();

        // The token increments, so any answer still pending under an older token is ignored by
        // _on_bframe_result. The owed set becomes exactly what this job covers, which already
        // includes earlier owed images through `wanted`. The redrawn set starts empty for this
        // job.
        self.attr("_bframe_token") = py::int_(self.attr("_bframe_token")) + py::int_(1);
        py::set covered;
        if (want_a) covered.add("bframeA_oct");
        if (want_b) covered.add("bframeB_oct");
        if (want_octa) covered.add("bframeA_octa");
        self.attr("_bframe_owed") = covered;
        self.attr("_bframe_redrawn") = py::set();
        py::dict job;
        job["token"] = self.attr("_bframe_token");
        job["tasks"] = tasks;
        self.attr("_bframe_worker_instance")().attr("submit")(job);
        return py::none();
    }
    TVX_CATCH
}

// The worker is created on first use and then reused. Its results go to _on_bframe_result, and its
// finished signal runs its own pump_pending.
py::object bframe_worker_instance(py::object self) {
    TVX_TRY("Stratify._bframe_worker_instance") {
        if (self.attr("_bframe_worker").is_none()) {
            py::object worker = tvx::global("BFrameRefreshWorker")();
            worker.attr("resultReady").attr("connect")(self.attr("_on_bframe_result"));
            worker.attr("finished").attr("connect")(worker.attr("pump_pending"));
            self.attr("_bframe_worker") = worker;
        }
        return self.attr("_bframe_worker");
    }
    TVX_CATCH
}

// An answer whose token is not the current one is ignored. On an error or an empty payload, all
// three image flags are passed to _refreshGUI, after the owed set has been cleared.
py::object on_bframe_result(py::object self, py::object token, py::object payload, py::object error) {
    TVX_TRY("Stratify._on_bframe_result") {
        if (!token.equal(self.attr("_bframe_token"))) return py::none();
        self.attr("_bframe_owed") = py::set();
        if (!error.is_none() || payload.is_none()) {
            py::dict kw;
            for (const char *name : kImageFlags) kw[name] = true;
            self.attr("_refreshGUI")(ui_items(kw));
            return py::none();
        }
        // An image the dispatcher drew after this job was sent is newer than the answer.
        py::object redrawn = self.attr("_bframe_redrawn");
        bool keep_a = !redrawn.contains("bframeA_oct"), keep_b = !redrawn.contains("bframeB_oct"),
             keep_octa = !redrawn.contains("bframeA_octa");
        py::object item_a = self.attr("imgItem_bframe_oct_a"), item_b = self.attr("imgItem_bframe_oct_b");
        bool has_a = payload.contains("a_oct");
        if (has_a && keep_a) item_a.attr("setImage")(payload["a_oct"], py::arg("levels") = levels_0_255());
        // B takes its own b_oct image first. Failing that, and only when reuse was set at
        // scheduling, it takes A's a_oct image.
        if (keep_b && payload.contains("b_oct"))
            item_b.attr("setImage")(payload["b_oct"], py::arg("levels") = levels_0_255());
        else if (keep_b && py::bool_(self.attr("_bframe_b_reuse_a")) && has_a)
            item_b.attr("setImage")(payload["a_oct"], py::arg("levels") = levels_0_255());
        if (keep_octa && payload.contains("a_octa"))
            self.attr("imgItem_bframe_octa_a").attr("setImage")(payload["a_octa"], py::arg("levels") = levels_0_255());
        return py::none();
    }
    TVX_CATCH
}

// Records each image flag drawn outside the worker after the last submit, so the pending answer
// will not overwrite it. It does nothing while _bframe_redrawn is missing or None.
void note_images_drawn(py::handle self, py::handle updateItems) {
    py::object drawn = py::getattr(self, "_bframe_redrawn", py::none());
    if (drawn.is_none()) return;
    for (const char *name : kImageFlags)
        if (flag(updateItems, name)) drawn.attr("add")(name);
}

// Runs only when the frame index differs from the last one browsed; a repeat of the same frame
// does nothing. The OCTA image is requested only while the OCTA box is checked.
py::object refresh_browse_frame(py::object self) {
    TVX_TRY("Stratify._refreshBrowseFrame") {
        py::object pw = self.attr("parentWindow");
        py::int_ frame_idx(current_frame_index(pw));
        if (frame_idx.equal(self.attr("_last_browse_frame_idx"))) return py::none();
        self.attr("_last_browse_frame_idx") = frame_idx;
        py::dict kw;
        kw["bframeA_oct"] = true;
        kw["bframeA_curve"] = true;
        kw["bframeB_oct"] = true;
        kw["bframeB_curve"] = true;
        kw["enfaceA_indicators"] = true;
        kw["bframeA_octa"] = py::bool_(pw.attr("ui").attr("checkBox_OCTA").attr("isChecked")());
        self.attr("request_bframe_refresh")(ui_items(kw), py::arg("browse_mode") = true);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::pipeline
