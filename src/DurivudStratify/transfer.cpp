// Transfer of volumes and the current segmentation to the host's variable
// workspace, the transfer-name checks and the window's folder memory.
#include "views.h"

namespace workspace {

namespace {

void check_name(py::object self, const char *field_name, const char *fallback) {
    py::object field = self.attr("ui").attr(field_name);
    py::object text = field.attr("text")();
    // Written back every time, unblocked: a corrected text runs the check once more.
    field.attr("setText")(tvx::global("dp").attr("validate_variable_name")(text, fallback));
}

struct Kind {
    const char *type;
    const char *source;
    const char *field;
    const char *empty_message;
    const char *what;
    bool deep;
};

const Kind kKinds[] = {
    {"OCT", "oct_data_raw", "lineEdit_transfer_oct_name", "No OCT data to transfer", "OCT", false},
    {"OCTA", "octa_data_raw", "lineEdit_transfer_octa_name", "No OCTA data to transfer", "OCTA", false},
    {"Seg", "gCurve_data", "lineEdit_transfer_seg_name", "No segmentation data to transfer", "segmentation", true},
};

// A transfer that fails (a copy too large for the memory left, say) is told
// to the user; left to Qt's signal delivery it would show nothing.
void report_failure(py::object self, const Kind &kind, py::error_already_set &e) {
    py::object error = e.value();
    std::string reason = str_of(error);
    if (reason.empty()) reason = str_of(py::type::of(error).attr("__name__"));
    std::string what = std::string("Failed to transfer ") + kind.what + " data";
    py::dict kw;
    kw["exc_info"] = error;
    tvx::global("logger").attr("error")(what + ": %s", reason, **kw);
    show_status(self, what + ": " + reason, 5000);
    tvx::critical_box(self, "Transfer Error", what + " to the workspace:\n" + reason);
}

}  // namespace

py::object on_oct_name_changed(py::object self) {
    TVX_TRY("DurivudStratify.on_octNameChanged") {
        check_name(self, "lineEdit_transfer_oct_name", "oct_data");
        return py::none();
    }
    TVX_CATCH
}

py::object on_octa_name_changed(py::object self) {
    TVX_TRY("DurivudStratify.on_octaNameChanged") {
        check_name(self, "lineEdit_transfer_octa_name", "octa_data");
        return py::none();
    }
    TVX_CATCH
}

py::object on_seg_name_changed(py::object self) {
    TVX_TRY("DurivudStratify.on_segNameChanged") {
        check_name(self, "lineEdit_transfer_seg_name", "seg_data");
        return py::none();
    }
    TVX_CATCH
}

py::object on_transfer_data(py::object self, py::object data_type) {
    TVX_TRY("DurivudStratify.on_transferData") {
        const Kind *kind = nullptr;
        for (const Kind &k : kKinds)
            if (data_type.equal(py::str(k.type))) kind = &k;
        // Refused before the host is asked for anything.
        if (!kind) {
            PyErr_Format(PyExc_ValueError, "unknown data type %R (expected 'OCT', 'OCTA' or 'Seg')", data_type.ptr());
            throw py::error_already_set();
        }

        py::object mapping = py::dict();
        py::object manager = py::none();
        py::object context = self.attr("app_context");
        py::object parent = self.attr("parentWindow");
        if (py::bool_(context)) {
            manager = context.attr("get_component")("workspace_manager");
            if (py::bool_(manager)) mapping = manager.attr("get_workspace_data")();
        } else if (py::bool_(parent)) {
            mapping = parent.attr("get_workspace_data")();
        }

        py::object ui = self.attr("ui");
        py::object source = self.attr(kind->source);
        if (source.is_none()) {
            ui.attr("statusbar").attr("showMessage")(kind->empty_message, 5000);
            return py::none();
        }
        // Volumes go as full copies of the volumes as loaded; the curve
        // dictionary as a deep copy, so later edits in the window (which write
        // into its curve arrays) leave the sent value as it was.
        try {
            py::object sent = kind->deep ? tvx::import_from("copy", "deepcopy")(source) : source.attr("copy")();
            mapping[ui.attr(kind->field).attr("text")()] = sent;

            py::dict kw;
            kw["source"] = "Stratify";
            if (py::bool_(manager))
                manager.attr("update_workspace_data")(mapping, **kw);
            else if (py::bool_(parent))
                parent.attr("update_workspace_data")(mapping, **kw);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report_failure(self, *kind, e);
            return py::none();
        }
        ui.attr("pushButton_refreshDatalist").attr("click")();
        return py::none();
    }
    TVX_CATCH
}

py::object remember_dir(py::object self, py::object path) {
    TVX_TRY("DurivudStratify._remember_dir") {
        py::object folder = tvx::global("remember_file")(tvx::global("APP_ID"), path);
        if (py::bool_(folder)) self.attr("last_opened_dir") = folder;
        return py::none();
    }
    TVX_CATCH
}

py::object dialog_dir(py::object self) {
    TVX_TRY("DurivudStratify._dialog_dir") {
        return tvx::global("last_folder")(tvx::global("APP_ID"), self.attr("last_opened_dir"));
    }
    TVX_CATCH
}

}  // namespace workspace
