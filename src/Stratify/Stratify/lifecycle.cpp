// The editor's show, reset, close and tab handlers.
#include "editor_shell.h"

#include <optional>

namespace editor::shell {

namespace {

py::object logger() { return tvx::global("logger"); }

bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Runs `body`; an Exception leaving it is logged as a warning with `text`.
template <class F>
void warn_on_failure(const char *text, F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        logger().attr("warning")(text, e.value());
    }
}

// Runs `body` and swallows an Exception it raises.
template <class F>
void ignore_failure(F &&body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
    }
}

// The buttons show the state the reset leaves, as construction first showed it.
void show_reset_buttons(py::object self) {
    py::object ui = self.attr("ui"), panel = self.attr("controlPanel");
    if (ui.is_none() || panel.is_none()) return;
    py::object transp = ui.attr("pushButton_transp");
    transp.attr("setIcon")(self.attr("getIcon")("transpose-off"));
    transp.attr("setToolTip")("Transpose OFF");
    py::object sw = panel.attr("pushButton_Switch_Interp");
    sw.attr("setText")("Interpolation: OFF");
    sw.attr("setIcon")(self.attr("getIcon")("OFF"));
    py::object restart = panel.attr("pushButton_Restart_Interp");
    restart.attr("setEnabled")(false);
    restart.attr("setIcon")(self.attr("getIcon")("run-disabled"));
    // The step is fixed only while interpolation runs.
    panel.attr("spinBox_Interp_step").attr("setEnabled")(true);
}

// Detaches `signal` from this editor's handler `slot`; one that was never
// connected is fine.
void disconnect_from(py::object self, py::object signal, const char *slot) {
    ignore_failure([&] {
        tvx::ContextGuard quiet(tvx::import("warnings").attr("catch_warnings")());
        tvx::import("warnings").attr("simplefilter")("ignore");
        signal.attr("disconnect")(self.attr(slot));
    });
}

// Closing never waits for the model: the worker is asked to stop (its model
// call included), loses its links to this editor and lives on by itself until
// its run ends; what it still produces reaches nobody.
void stop_ai_worker(py::object self) {
    py::object worker = py::getattr(self, "_ai_seg_worker", py::none());
    if (!worker.is_none()) {
        disconnect_from(self, worker.attr("progress"), "_on_ai_seg_progress");
        disconnect_from(self, worker.attr("finished_ok"), "_on_ai_seg_finished");
        disconnect_from(self, worker.attr("failed"), "_on_ai_seg_failed");
        if (py::bool_(worker.attr("isRunning")())) {
            // The model call itself ends too, not only the run after it: its
            // session and buffers are let go now, not alongside the next run.
            ignore_failure([&] { stop_ai_run(worker); });
            tvx::keep_until_finished(worker);
        }
        self.attr("_ai_seg_worker") = py::none();
        self.attr("_ai_seg_source") = py::none();
        // The run is over for this editor: shown again, it can start another.
        ignore_failure([&] {
            py::object panel = py::getattr(self, "controlPanel", py::none());
            if (!panel.is_none()) panel.attr("pushButton_ai_seg").attr("setEnabled")(true);
        });
    }
    py::object progress = py::getattr(self, "_ai_seg_progress", py::none());
    if (!progress.is_none()) {
        ignore_failure([&] { progress.attr("close")(); });
        self.attr("_ai_seg_progress") = py::none();
    }
}

// The B-frame worker gets at most 2500 ms; one still rendering after that is
// let go like the AI worker.
void stop_bframe_worker(py::object self) {
    py::object worker = py::getattr(self, "_bframe_worker", py::none());
    if (worker.is_none()) return;
    // Results of jobs already sent carry an older token and are dropped.
    self.attr("_bframe_token") = py::object(self.attr("_bframe_token")) + py::int_(1);
    disconnect_from(self, worker.attr("resultReady"), "_on_bframe_result");
    if (py::hasattr(worker, "stop"))
        worker.attr("stop")(2500);
    else if (py::bool_(worker.attr("isRunning")()))
        worker.attr("wait")(2500);
    tvx::keep_until_finished(worker);
    // A later refresh makes a fresh worker.
    self.attr("_bframe_worker") = py::none();
}

// Clears the plots and closes their views; a closed pyqtgraph view has
// deleted its scene, so this is for an editor that is going away.
void release_plots(py::object self) {
    warn_on_failure("Error clearing pyqtgraph plot items in Stratify: %s", [&] {
        for (const char *name : {"bframe_plot_a", "bframe_plot_b", "enface_plot"}) {
            py::object plot = py::getattr(self, name, py::none());
            if (!plot.is_none()) ignore_failure([&] { plot.attr("clear")(); });
        }
    });
    warn_on_failure("Error closing pyqtgraph widgets in Stratify: %s", [&] {
        for (const char *name : {"imgView_bframe_a", "imgView_bframe_b", "imgView_enface", "gr_wid_bf_a",
                                 "gr_wid_bf_b"}) {
            py::object widget = py::getattr(self, name, py::none());
            if (!widget.is_none()) ignore_failure([&] { widget.attr("close")(); });
        }
    });
}

}  // namespace

py::object show_event(py::object self, py::object event) {
    TVX_TRY("Stratify.showEvent") {
        tvx::global("QWidget").attr("showEvent")(self, event);
        warn_on_failure("Failed to reattach the 3-D view: %s", [&] { reattach_view3d(self); });
        tvx::global("QTimer").attr("singleShot")(0, self, tvx::weak_method(self, "_apply_initial_dock_widths"));
        if (py::bool_(self.attr("_cam_orient_needs_init"))) {
            warn_on_failure("Failed to initialize camera orientation manipulator: %s", [&] {
                py::object manipulator = py::getattr(self, "cam_orient_manipulator", py::none());
                if (!py::bool_(manipulator)) return;
                py::object view = py::getattr(self, "glView", py::none());
                // The notice has no interactor: switching the widget on could only fail inside VTK.
                bool notice = py::isinstance(view, tvx::global("_NoOpenGlView"));
                if (py::bool_(view) && !notice) render_view3d(self);
                if (!notice) manipulator.attr("On")();
                self.attr("_cam_orient_needs_init") = false;
            });
        }
        return py::none();
    }
    TVX_CATCH
}

py::object reset_state(py::object self) {
    TVX_TRY("Stratify.reset_state") {
        py::object none = py::none();
        self.attr("flatten_baseline") = -1;
        self.attr("indicatorDirection") = 1;
        self.attr("all_fluid_data") = none;
        self.attr("interp_key_curve_ranges") = none;
        self.attr("enableInterpolation") = false;
        self.attr("isTranspose") = false;
        self.attr("indicatorDirection_enfaceA") = 1;
        self.attr("indicatorDirection_enfaceB") = 1;
        self.attr("_enface_indicator_ready") = false;
        self.attr("_enface_proj_img") = none;
        self.attr("_bframe_b_slow_idx") = 0;
        show_reset_buttons(self);
        self.attr("_invalidateVolumeCache")();
        // The plots let go of the old volume now, not when the next one is bound.
        warn_on_failure("Error releasing the volume in reset_state: %s", [&] {
            py::object np = tvx::global("np");
            for (const char *name : {"bframe_plot_a", "bframe_plot_b"}) {
                py::object plot = self.attr(name);
                if (!plot.is_none())
                    plot.attr("setVolumeData")(np.attr("empty")(py::make_tuple(0, 0, 0), py::arg("dtype") = np.attr("uint8")));
            }
        });

        warn_on_failure("Error clearing image plots in reset_state: %s", [&] {
            for (const char *name : {"imgItem_bframe_oct_a", "imgItem_bframe_octa_a", "imgItem_bframe_oct_b",
                                     "imgItem_enface", "imgItem_enface_interp_line", "bframe_plot_a",
                                     "bframe_plot_b"}) {
                py::object item = self.attr(name);
                if (!item.is_none()) item.attr("clear")();
            }
        });

        if (vtk_scene_usable(self)) {
            warn_on_failure("Error resetting VTK renderer in reset_state: %s", [&] {
                py::object vtkPolyData = tvx::global("vtkPolyData");
                for (const char *name : {"curve_vtk_mapper", "curve_interp_vtk_mapper"}) {
                    py::object mapper = self.attr(name);
                    if (!mapper.is_none()) mapper.attr("SetInputData")(vtkPolyData());
                }
                for (auto entry : py::dict(self.attr("_multi_curve_vtk_actors"))) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry.second);
                    pair[1].attr("SetInputData")(vtkPolyData());
                    pair[0].attr("SetVisibility")(false);
                }
                self.attr("_apply_default_3d_camera")();
                render_view3d(self);
            });
        }
        logger().attr("debug")("Stratify state reset complete.");
        return py::none();
    }
    TVX_CATCH
}

py::object close_event(py::object self, py::object event) {
    TVX_TRY("Stratify.closeEvent") {
        stop_ai_worker(self);
        stop_bframe_worker(self);

        // Qt's close only hides a widget, which may be shown again: the plots and
        // their views stay whole (closing a pyqtgraph view deletes its scene).
        // Only the program's own close, which retires the editor, lets them go.
        if (event.is_none()) release_plots(self);

        // The base handler runs whatever happened while the VTK window was released.
        std::optional<py::error_already_set> pending;
        try {
            try {
                warn_on_failure("VTK finalization error in Stratify: %s", [&] { finalize_view3d(self); });
            } catch (py::error_already_set &e) {
                if (!is_exception(e)) throw;
                logger().attr("exception")("Error during Stratify closeEvent: %s", e.value());
            }
        } catch (py::error_already_set &e) {
            pending.emplace(std::move(e));
        }
        if (!event.is_none()) tvx::global("QWidget").attr("closeEvent")(self, event);
        if (pending) throw std::move(*pending);
        return py::none();
    }
    TVX_CATCH
}

// Watches the 3-D view for a new native window.
py::object event_filter(py::object self, py::object obj, py::object event) {
    TVX_TRY("Stratify.eventFilter") {
        if (event.attr("type")().equal(tvx::global("QEvent").attr("Type").attr("WinIdChange")) &&
            obj.is(attr_or_none(self, "glView")))
            warn_on_failure("Failed to follow the 3-D view's new window: %s", [&] { follow_view3d_window(self); });
        return tvx::global("QWidget").attr("eventFilter")(self, obj, event);
    }
    TVX_CATCH
}

py::object on_tab_changed(py::object self, py::object autoRange, py::object roi_update) {
    TVX_TRY("Stratify.onTabChanged") {
        refresh(self, py::bool_(roi_update) ? ui_items({"bframeA_curve"}) : ui_items({"all"}));
        if (py::bool_(autoRange))
            for (const char *name : {"bframe_plot_a", "bframe_plot_b", "enface_plot"})
                self.attr(name).attr("vb").attr("autoRange")();
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor::shell
