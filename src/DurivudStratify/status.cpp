// Status-bar read-outs, progress dialogs and the host-workspace lists.
#include "progress.h"
#include "workspace.h"

namespace workspace {

// Builds a read-out label parented to the window. Its text is selectable by mouse and aligned
// right and vertically centered, and the caller sets its minimum width and tooltip.
py::object window_make_status_label(py::object self, py::object min_width, py::object tooltip) {
    TVX_TRY("DurivudStratify._make_status_label") {
        py::object Qt = tvx::global("Qt");
        py::object label = tvx::global("QLabel")("", self);
        label.attr("setTextInteractionFlags")(Qt.attr("TextInteractionFlag").attr("TextSelectableByMouse"));
        label.attr("setAlignment")(Qt.attr("AlignmentFlag").attr("AlignRight") |
                                   Qt.attr("AlignmentFlag").attr("AlignVCenter"));
        label.attr("setMinimumWidth")(min_width);
        label.attr("setToolTip")(tooltip);
        return label;
    }
    TVX_CATCH
}

// A centred "|" of fixed 12-pixel width in half-transparent white, used between read-outs.
py::object window_make_status_separator(py::object self) {
    TVX_TRY("DurivudStratify._make_status_separator") {
        py::object label = tvx::global("QLabel")("|", self);
        label.attr("setAlignment")(tvx::global("Qt").attr("AlignmentFlag").attr("AlignCenter"));
        label.attr("setFixedWidth")(12);
        label.attr("setStyleSheet")("color: rgba(255, 255, 255, 130);");
        return label;
    }
    TVX_CATCH
}

// Shows the shape and dtype of oct_data, or of octa_data when there is no OCT. It does nothing
// before the shape label or the ui exists.
py::object window_update_data_status_bar(py::object self) {
    TVX_TRY("DurivudStratify._update_data_status_bar") {
        py::object shape_label = self.attr("status_data_shape");
        if (shape_label.is_none()) return py::none();
        if (!py::hasattr(self, "ui") || self.attr("ui").is_none()) return py::none();
        py::object dtype_label = self.attr("status_data_dtype");
        py::object volume = self.attr("oct_data");
        if (volume.is_none()) volume = self.attr("octa_data");
        if (volume.is_none()) {
            shape_label.attr("setText")("No data loaded");
            if (!dtype_label.is_none()) dtype_label.attr("setText")("");
            return py::none();
        }
        py::object text;
        try {
            py::list parts;
            // Each dimension is passed through int and the results are joined with "x", so (496,
            // 512, 200) becomes "496x512x200". Any Exception while reading the shape shows "?"
            // instead.
            for (py::handle n : volume.attr("shape")) parts.append(py::str(tvx::builtin("int")(n)));
            text = py::str("x").attr("join")(parts);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            text = py::str("?");
        }
        shape_label.attr("setText")(text);
        if (!dtype_label.is_none()) {
            py::object dtype = py::getattr(volume, "dtype", py::none());
            // A missing or falsy dtype clears the label.
            dtype_label.attr("setText")(py::bool_(dtype) ? py::str(dtype) : py::str(""));
        }
        return py::none();
    }
    TVX_CATCH
}

py::object window_create_progress_dialog(py::object self, py::object title, py::object text, py::object max_value,
                                         py::object cancelable, py::object cancel_callback) {
    TVX_TRY("DurivudStratify._create_progress_dialog") {
        bool can_cancel = py::bool_(cancelable);
        // With no cancel text the dialog gets no cancel button, and setCancelButton(None) below
        // removes any button anyway.
        py::object cancel_text = can_cancel ? py::object(py::str("Cancel")) : py::object(py::none());
        py::object dlg = tvx::make_progress_dialog(self, title, text, cancel_text, max_value);
        if (can_cancel) {
            // A callable callback handles cancelling; otherwise cancelling closes the dialog, and
            // an Exception raised while connecting that is ignored.
            if (PyCallable_Check(cancel_callback.ptr())) {
                dlg.attr("canceled").attr("connect")(cancel_callback);
            } else {
                try {
                    dlg.attr("canceled").attr("connect")(dlg.attr("close"));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
        } else {
            dlg.attr("setCancelButton")(py::none());
        }
        return tvx::present_progress_dialog(dlg);
    }
    TVX_CATCH
}

py::object window_update_progress_dialog(py::object self, py::object msg, py::object value, py::object text) {
    TVX_TRY("DurivudStratify._update_progress_dialog") {
        tvx::step_progress_dialog(msg, value, text, tvx::global("qt_alive"));
        return py::none();
    }
    TVX_CATCH
}

// The app context's workspace manager is preferred. The parent window is asked only when the
// context is falsy, so a context without a manager yields an empty dict.
py::object workspace_data(py::handle self) {
    py::object data = py::dict();
    py::object ctx = self.attr("app_context");
    if (py::bool_(ctx)) {
        py::object manager = ctx.attr("get_component")("workspace_manager");
        if (py::bool_(manager)) data = manager.attr("get_workspace_data")();
    } else {
        py::object parent = self.attr("parentWindow");
        if (py::bool_(parent)) data = parent.attr("get_workspace_data")();
    }
    return data;
}

py::object window_update_datasource_dropdown(py::object self) {
    TVX_TRY("DurivudStratify._update_datasource_dropdown") {
        py::object ui = self.attr("ui");
        py::object oct = ui.attr("comboBox_OCT"), octa = ui.attr("comboBox_OCTA"), seg = ui.attr("comboBox_Seg");
        // Unblocked again whatever happens, so a failing host cannot leave
        // the lists deaf to the user.
        tvx::SignalBlocker b1(oct), b2(octa), b3(seg);
        // Each list is reset to its placeholder, which stays at index 0.
        oct.attr("clear")();
        oct.attr("addItem")("Select OCT Data");
        octa.attr("clear")();
        octa.attr("addItem")("Select OCTA Data");
        seg.attr("clear")();
        seg.attr("addItem")("Select Segmentation Data");

        // The data is fetched before the parent check, so without a parentWindow the lists keep
        // only their placeholders even when the context supplied data.
        py::object data = workspace_data(self);
        if (self.attr("parentWindow").is_none()) return py::none();
        py::object ndarray = tvx::global("np").attr("ndarray");
        py::object validate = tvx::global("dp").attr("validate_curve");
        for (py::handle name : data.attr("keys")()) {
            py::object value = data[name];
            // A 3-D ndarray is offered as both OCT and OCTA and is never tested as a curve.
            // Otherwise a value that validates as a curve, or a dict whose "curve" entry is a dict
            // that validates, goes to the segmentation list.
            if (py::isinstance(value, ndarray) && py::len(value.attr("shape")) == 3) {
                oct.attr("addItem")(name);
                octa.attr("addItem")(name);
            } else if (py::bool_(validate(value))) {
                seg.attr("addItem")(name);
            } else if (py::isinstance<py::dict>(value) && value.contains("curve") &&
                       py::isinstance<py::dict>(value["curve"]) && py::bool_(validate(value["curve"]))) {
                seg.attr("addItem")(name);
            }
        }
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
