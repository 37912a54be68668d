// Frame browsing: arrow keys on the plots, the refresh after a frame change
// and the Ctrl/Meta browse mode throttled by the 16 ms single-shot timer.
#include "views.h"

namespace workspace {

namespace {

// Browse mode redraws only the browse frame and the status bar.
py::object refresh_call(py::object self, bool browse_mode) {
    return self.attr("_refreshFrameViews")(py::arg("browse_mode") = browse_mode);
}

// Finishing always asks for the full refresh.
py::object finish_call(py::object self) { return self.attr("_finishFrameBrowse")(py::arg("full_refresh") = true); }

bool ctrl_held(py::object self) {
    return py::bool_(self.attr("_isCtrlBrowseActive")());
}

// The full frame refresh: both B-frames with curves and OCTA, and the en-face
// indicator; neither the en-face image nor the 3-D surface.
py::object full_refresh_items() {
    // B-frames, curves, OCTA and the en-face indicators are redrawn; the en-face images are not
    // rebuilt.
    py::dict kw;
    kw["bframeA_oct"] = true;
    kw["bframeA_curve"] = true;
    kw["bframeA_octa"] = true;
    kw["bframeB_oct"] = true;
    kw["bframeB_curve"] = true;
    kw["enfaceA_img"] = false;
    kw["enfaceA_indicators"] = true;
    kw["enfaceB_img"] = false;
    return tvx::global("UpdateUIItems")(**kw);
}

}  // namespace

py::object key_release_event(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.keyReleaseEvent") {
        py::object focus = self.attr("focusWidget")();
        py::object plot_widget = tvx::global("pg").attr("GraphicsLayoutWidget");
        // Keys act only while a pg.GraphicsLayoutWidget has focus; otherwise the method returns
        // without calling the base handler.
        if (!py::isinstance(focus, plot_widget)) return py::none();

        py::object spin = self.attr("ui").attr("spinBox_frameIdx");
        py::object keys = tvx::global("Qt").attr("Key");
        // step clamps to the spin box bounds: value 95 with maximum 99 and Right gives 105, which
        // exceeds 99, so 99 is set.
        auto step = [&](int delta) {
            py::object value = spin.attr("value")() + py::int_(delta);
            py::object bound = delta > 0 ? spin.attr("maximum")() : spin.attr("minimum")();
            bool past = delta > 0 ? value > bound : value < bound;
            spin.attr("setValue")(past ? bound : value);
        };
        // Up and Down step by 1 and Left and Right by 10, in two separate chains; setValue then
        // raises valueChanged, which is wired to onFrameIdx_changed.
        if (event.attr("key")().equal(keys.attr("Key_Down")))
            step(1);
        else if (event.attr("key")().equal(keys.attr("Key_Up")))
            step(-1);
        if (event.attr("key")().equal(keys.attr("Key_Right")))
            step(10);
        else if (event.attr("key")().equal(keys.attr("Key_Left")))
            step(-10);
        // The base QMainWindow handler still runs after the step.
        tvx::global("QMainWindow").attr("keyReleaseEvent")(self, event);
        return py::none();
    }
    TVX_CATCH
}

py::object on_frame_idx_changed(py::object self) {
    TVX_TRY("DurivudStratify.onFrameIdx_changed") {
        // While Ctrl or Meta is held the redraw is throttled; otherwise a full refresh runs at
        // once, followed by the status bar update.
        if (ctrl_held(self)) {
            self.attr("_scheduleBrowseRefresh")();
            return py::none();
        }
        finish_call(self);
        self.attr("_update_data_status_bar")();
        return py::none();
    }
    TVX_CATCH
}

py::object is_ctrl_browse_active(py::object self) {
    TVX_TRY("DurivudStratify._isCtrlBrowseActive") {
        py::object mods = tvx::global("QApplication").attr("keyboardModifiers")();
        py::object flags = tvx::global("Qt").attr("KeyboardModifier");
        // Either modifier alone is enough.
        if (py::bool_(mods & flags.attr("ControlModifier"))) return py::bool_(true);
        if (py::bool_(mods & flags.attr("MetaModifier"))) return py::bool_(true);
        return py::bool_(false);
    }
    TVX_CATCH
}

py::object schedule_browse_refresh(py::object self) {
    TVX_TRY("DurivudStratify._scheduleBrowseRefresh") {
        self.attr("_frame_browse_ctrl_active") = true;
        py::object timer = self.attr("_frame_browse_timer");
        // An idle timer means the refresh is served now and the 16 ms single-shot is started; a
        // running timer only marks a request as pending.
        if (!py::bool_(timer.attr("isActive")())) {
            // Served at once; later requests within the interval wait for the tick.
            refresh_call(self, true);
            timer.attr("start")();
        } else {
            self.attr("_frame_browse_pending") = true;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_frame_browse_tick(py::object self) {
    TVX_TRY("DurivudStratify._onFrameBrowseTick") {
        // With no pending request, a held key keeps browse mode active without restarting the
        // timer, and a released key finishes with a full refresh.
        if (!py::bool_(self.attr("_frame_browse_pending"))) {
            if (ctrl_held(self))
                self.attr("_frame_browse_ctrl_active") = true;
            else
                finish_call(self);
            return py::none();
        }
        self.attr("_frame_browse_pending") = false;
        refresh_call(self, true);
        // After serving a pending request, the timer restarts only while the key is still held.
        if (ctrl_held(self)) {
            self.attr("_frame_browse_ctrl_active") = true;
            self.attr("_frame_browse_timer").attr("start")();
        } else {
            finish_call(self);
        }
        return py::none();
    }
    TVX_CATCH
}

py::object finish_frame_browse(py::object self, py::object full_refresh) {
    TVX_TRY("DurivudStratify._finishFrameBrowse") {
        // Flags first, so a failing refresh still leaves browse mode idle.
        self.attr("_frame_browse_timer").attr("stop")();
        self.attr("_frame_browse_pending") = false;
        self.attr("_frame_browse_ctrl_active") = false;
        // full_refresh false only resets the browse state.
        if (py::bool_(full_refresh)) refresh_call(self, false);
        return py::none();
    }
    TVX_CATCH
}

py::object refresh_frame_views(py::object self, py::object browse_mode) {
    TVX_TRY("DurivudStratify._refreshFrameViews") {
        py::object editor = self.attr("Stratify");
        // While self.Stratify is None nothing is redrawn.
        if (editor.is_none()) return py::none();
        if (py::bool_(browse_mode)) {
            editor.attr("_refreshBrowseFrame")();
            self.attr("_update_data_status_bar")();
            return py::none();
        }
        // The next browse refresh must redraw even the frame shown now.
        editor.attr("_last_browse_frame_idx") = -1;
        editor.attr("request_bframe_refresh")(full_refresh_items(), py::arg("browse_mode") = false);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
