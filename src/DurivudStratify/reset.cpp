// Back to the empty state before new data; rebuilding the editor; closing.
#include "workspace.h"

namespace workspace {

namespace {

// Logs `what` with the exception at warning level when it is an Exception;
// anything else goes on up.
void warn_on_failure(const char *what, const std::function<void()> &step) {
    try {
        step();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        tvx::global("logger").attr("warning")(what, e.value());
    }
}

void reset_widgets(py::object self, bool clear_file_paths) {
    py::object ui = self.attr("ui");
    if (clear_file_paths) {
        for (const char *name : {"comboBox_OCT", "comboBox_OCTA", "comboBox_Seg"}) {
            ui.attr(name).attr("setCurrentIndex")(0);
            ui.attr(name).attr("setProperty")("appliedEntry", "");
        }
        for (const char *name : {"lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename",
                                 "lineEdit_transfer_oct_name", "lineEdit_transfer_octa_name",
                                 "lineEdit_transfer_seg_name"})
            ui.attr(name).attr("clear")();
    }
    ui.attr("spinBox_frameIdx").attr("setValue")(1);
    ui.attr("spinBox_frameIdx").attr("setMaximum")(1);
    ui.attr("lineEdit_totalFrame").attr("clear")();
    for (const char *name : {"comboBox_flatten", "comboBox_permute", "comboBox_flip"})
        ui.attr(name).attr("setCurrentIndex")(0);
    ui.attr("spinBox_roi_top").attr("setValue")(0);
    ui.attr("spinBox_roi_bot").attr("setValue")(0);
    ui.attr("checkBox_OCTA").attr("setChecked")(true);
    ui.attr("statusbar").attr("clearMessage")();
    struct Readout {
        const char *attr, *text;
    };
    for (const Readout &r : {Readout{"status_mouse_pos", "x , y "}, Readout{"status_pixel_value_pos", "index: "},
                             Readout{"status_data_shape", "No data loaded"}, Readout{"status_data_dtype", ""}}) {
        py::object label = self.attr(r.attr);
        if (!label.is_none()) label.attr("setText")(r.text);
    }
}

}  // namespace

py::object window_reset_for_new_data(py::object self, py::object clear_file_paths) {
    TVX_TRY("DurivudStratify._reset_for_new_data") {
        py::object ui = self.attr("ui");
        py::list widgets_to_block;
        for (const char *name : {"comboBox_OCT", "comboBox_OCTA", "comboBox_Seg", "comboBox_flatten",
                                 "comboBox_permute", "comboBox_flip", "spinBox_frameIdx", "spinBox_roi_top",
                                 "spinBox_roi_bot"})
            widgets_to_block.append(ui.attr(name));
        for (py::handle w : widgets_to_block) w.attr("blockSignals")(true);
        warn_on_failure("Error resetting UI elements in _reset_for_new_data: %s",
                        [&] { reset_widgets(self, py::bool_(clear_file_paths)); });
        for (py::handle w : widgets_to_block) w.attr("blockSignals")(false);

        reset_data_state(self);

        py::object editor = self.attr("Stratify");
        if (!editor.is_none())
            warn_on_failure("Error resetting Stratify state: %s", [&] { editor.attr("reset_state")(); });
        tvx::global("logger").attr("debug")("DurivudStratify state reset complete.");
        return py::none();
    }
    TVX_CATCH
}

py::object window_cleanup(py::object self) {
    TVX_TRY("DurivudStratify.cleanup") {
        py::object editor = self.attr("Stratify");
        if (editor.is_none()) return py::none();
        self.attr("_reset_for_new_data")(py::arg("clear_file_paths") = true);
        self.attr("last_opened_dir") = "";
        py::object ui = self.attr("ui");
        ui.attr("horizontalLayout_15").attr("removeWidget")(editor);
        ui.attr("stackedWidget").attr("removeWidget")(editor.attr("LayerSegCtrlPanelWidget"));
        // Out of the layout it is still a visible child until its deletion:
        // events run before that (a load's progress dialog) must not paint its
        // finalized 3-D view.
        editor.attr("hide")();
        warn_on_failure("Error during Stratify closeEvent: %s", [&] { editor.attr("closeEvent")(py::none()); });
        warn_on_failure("Error deleting Stratify widget: %s", [&] { editor.attr("deleteLater")(); });
        self.attr("Stratify") = py::none();
        self.attr("initialize_tabs")();
        ui.attr("statusbar").attr("showMessage")("Layer Segmentation reset successfully", 3000);
        return py::none();
    }
    TVX_CATCH
}

py::object window_show_event(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.showEvent") {
        // Shown again after a close: it takes loads again. The load abandoned
        // on close is told apart by its sender and stays dropped.
        self.attr("_closing") = false;
        return tvx::global("QMainWindow").attr("showEvent")(self, event);
    }
    TVX_CATCH
}

py::object window_hide_event(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.hideEvent") {
        py::object result = tvx::global("QMainWindow").attr("hideEvent")(self, event);
        // Closed, or inside a host window that closed (which sends it no
        // close of its own): the host may let go of its window now.
        tvx::look_for_let_go();
        return result;
    }
    TVX_CATCH
}

py::object window_close_event(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.closeEvent") {
        // A load still running is cancelled and its late result dropped.
        self.attr("_closing") = true;
        abandon_volume_load(self);
        py::object editor = self.attr("Stratify");
        if (!editor.is_none())
            warn_on_failure("Error during Stratify closeEvent: %s", [&] { editor.attr("closeEvent")(event); });
        py::object result = tvx::global("QMainWindow").attr("closeEvent")(self, event);
        tvx::look_for_let_go();  // a window never shown gets no hide
        return result;
    }
    TVX_CATCH
}

}  // namespace workspace
