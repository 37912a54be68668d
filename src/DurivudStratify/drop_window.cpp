// The window's own drag and drop: files and folders are routed by kind,
// "ws." text loads a variable of the host workspace.
#include "drop.h"

#include <optional>

namespace workspace {

using namespace drop;

namespace {

bool starts_ws(py::handle text) { return py::bool_(text.attr("startswith")("ws.")); }


void report_failure(py::handle self, py::error_already_set &e, const std::string &log_text,
                    const std::string &box_text) {
    py::object error = e.value();
    py::str reason(error);
    logger().attr("error")(py::str(log_text) + reason, py::arg("exc_info") = error);
    tvx::critical_box(self, "Load Error", py::str(box_text) + reason);
}

// Files of two or three kinds dropped together load in one run, exactly as
// Load Data loads its three path fields: the fields name the first dropped
// file of each kind while Load Data reads them; a field the drop does not
// name is left out of the run and keeps its text. When no run starts (a
// load is still running, say) the three fields are put back as they were.
void load_kinds_together(py::handle self, py::list lists[3]) {
    static const char *fields[3] = {"lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename"};
    static const char *names[3] = {"OCT", "OCTA", "segmentation"};
    py::object ui = self.attr("ui");
    py::object edits[3], before[3];
    for (int i = 0; i < 3; ++i) {
        edits[i] = ui.attr(fields[i]);
        before[i] = edits[i].attr("text")();
    }
    auto write = [&](auto text_of) {
        for (int i = 0; i < 3; ++i) {
            tvx::SignalBlocker block(edits[i]);
            edits[i].attr("setText")(text_of(i));
        }
    };
    write([&](int i) { return py::len(lists[i]) ? lists[i][0] : py::object(py::str("")); });
    py::object ctx_before = self.attr("_volume_load_ctx");
    bool started = false;
    try {
        self.attr("loadData")();
        py::object ctx = self.attr("_volume_load_ctx");
        started = !ctx.is_none() && !ctx.is(ctx_before);
    } catch (py::error_already_set &) {
        write([&](int i) { return before[i]; });
        throw;
    }
    write([&](int i) { return started && py::len(lists[i]) ? lists[i][0] : before[i]; });
    if (!started) return;

    std::string kinds;
    size_t ignored = 0;
    for (int i = 0; i < 3; ++i) {
        size_t n = py::len(lists[i]);
        if (!n) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::string(names[i]);
        ignored += n - 1;
    }
    logger().attr("info")("Loading dropped %s files together", py::str(kinds));
    if (ignored)
        show_status(self, py::str("Loading " + kinds + " from the drop; " + std::to_string(ignored) +
                                  " additional file(s) ignored."), 5000);
}

// Steps of the file road; true when the drop was accepted.
void file_road(py::handle self, py::handle event, py::handle paths) {
    clear_status(self);
    py::list files;
    for (py::handle p : paths) {
        if (py::bool_(os_path().attr("isdir")(p))) {
            for (py::handle f : self.attr("_scan_directory_for_files")(p)) files.append(f);
        } else {
            files.append(p);
        }
    }
    if (py::len(files) > 0 && py::bool_(self.attr("_handle_multi_file_drop")(files))) {
        event.attr("acceptProposedAction")();
        return;
    }
    py::list oct_files, octa_files, seg_files;
    bool taken = false;
    py::object bundle_exts = tvx::global("TVXIMAGE_EXTENSIONS");
    auto route_file = [&](py::handle path) {
        py::object low = lower(path);
        if (ends_with(low, py::make_tuple(".mat", ".tvx"))) {
            taken = true;
            self.attr("_load_dropped_tvx_mat_file")(path);
            return;
        }
        if (ends_with(low, bundle_exts)) {
            taken = true;
            self.attr("_load_dropped_bundle")(path);
            return;
        }
        py::object kind = self.attr("_resolve_dropped_file_type")(path);
        if (is_text(kind, "oct")) oct_files.append(path);
        else if (is_text(kind, "octa")) octa_files.append(path);
        else if (is_text(kind, "seg")) seg_files.append(path);
    };
    for (py::handle path : files) {
        if (!tvx::qt_valid(self)) return;  // gone while a type was asked
        route_file(path);
    }
    if (!tvx::qt_valid(self)) return;
    int kinds = (py::len(oct_files) > 0) + (py::len(octa_files) > 0) + (py::len(seg_files) > 0);
    if (kinds > 1) {
        py::list lists[3] = {oct_files, octa_files, seg_files};
        // A label volume given as segmentation is converted against the
        // volume in the window, so it cannot come along with a new volume;
        // a DICOM file may hold curves and goes with the run.
        py::object seg = py::len(seg_files) ? py::object(seg_files[0]) : py::object(py::none());
        bool label_seg = !seg.is_none() && py::bool_(self.attr("_is_volume_capable_file")(seg)) &&
                         !is_text(extension_of(seg), ".dcm");
        if (label_seg) lists[2] = py::list();
        load_kinds_together(self, lists);
        if (label_seg)
            tvx::information_box(
                self, "Load Data",
                py::str("'{}' holds a label volume, which is converted against the loaded volume: "
                        "drop it again once the volume has loaded.")
                    .format(os_path().attr("basename")(seg)));
        event.attr("acceptProposedAction")();
        return;
    }
    if (py::len(oct_files) > 0) self.attr("load_dropped_volume_files")(oct_files, "OCT");
    if (py::len(octa_files) > 0) self.attr("load_dropped_volume_files")(octa_files, "OCTA");
    if (py::len(seg_files) > 0) self.attr("load_dropped_seg_files")(seg_files);
    if (py::len(oct_files) > 0 || py::len(octa_files) > 0 || py::len(seg_files) > 0 || taken) {
        event.attr("acceptProposedAction")();
        return;
    }
    show_status(self, py::str("No supported files found in dropped items"), 5000);
}

void variable_road(py::handle self, py::handle event, py::handle mime) {
    if (!py::bool_(mime.attr("hasText")())) {
        event.attr("ignore")();
        return;
    }
    py::object text = mime.attr("text")();
    clear_status(self);
    if (!starts_ws(text)) {
        event.attr("ignore")();
        return;
    }
    py::object name = text.attr("__getitem__")(builtin("slice")(3, py::none()));
    std::string var = name.cast<std::string>();
    // A variable is placed at once: a step that fails puts the window back.
    std::optional<WindowSnapshot> before;
    try {
        py::object data = workspace_data(self);
        if (!py::bool_(data)) {
            tvx::warning_box(self, "Workspace Not Available", "Cannot access workspace data.");
            return;
        }
        py::object value;
        try {
            value = tvx::global("uc").attr("get_var_from_ws_with_var_name")(data, name);
        } catch (py::error_already_set &e) {
            tvx::warning_box(self, "Variable Not Found",
                             py::str("Variable '" + var + "' not found in workspace.\n") +
                                 py::str(e.value()));
            event.attr("ignore")();
            return;
        }
        before.emplace(self);
        py::object taken = self.attr("_prompt_dropped_value_data_type")(
            py::arg("value") = value, py::arg("source_name") = name, py::arg("workspace_var_name") = name);
        if (py::bool_(taken))
            event.attr("acceptProposedAction")();
        else
            event.attr("ignore")();
    } catch (py::error_already_set &e) {
        if (before) before->put_back();
        // What the steps that ran said ("Loaded OCT data from ...") is no longer so.
        show_status(self, py::str("Failed to apply loaded data: ") + py::str(e.value()), 5000);
        report_failure(self, e, "Failed to load dropped variable '" + var + "': ",
                       "Failed to load variable '" + var + "':\n");
        event.attr("ignore")();
    }
}

}  // namespace

py::object window_drag_enter(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.dragEnterEvent") {
        self.attr("_drag_active") = true;
        py::object mime = event.attr("mimeData")();
        if (py::bool_(mime.attr("hasUrls")())) {
            event.attr("acceptProposedAction")();
            show_status(self, py::str("Drop files here to load them"), 0);
        } else if (py::bool_(mime.attr("hasText")()) && starts_ws(mime.attr("text")())) {
            event.attr("acceptProposedAction")();
            show_status(self, py::str("Drop variable here to load it"), 0);
        } else {
            event.attr("ignore")();
            self.attr("_drag_active") = false;
        }
        return py::none();
    }
    TVX_CATCH
}

py::object window_drag_move(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.dragMoveEvent") {
        event.attr("acceptProposedAction")();
        return py::none();
    }
    TVX_CATCH
}

py::object window_drag_leave(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.dragLeaveEvent") {
        if (py::bool_(self.attr("_drag_active"))) {
            self.attr("_drag_active") = false;
            clear_status(self);
            event.attr("accept")();
        }
        return py::none();
    }
    TVX_CATCH
}

py::object window_drop(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.dropEvent") {
        if (!py::bool_(self.attr("_drag_active"))) return py::none();
        self.attr("_drag_active") = false;
        // Asked before anything is read or cleared: a refused drop changes nothing.
        if (refuse_now(self)) {
            event.attr("ignore")();
            return py::none();
        }
        try {
            py::object mime = event.attr("mimeData")();
            py::object paths = self.attr("_urls_to_local_paths")(mime);
            if (py::len(paths) > 0)
                file_road(self, event, paths);
            else
                variable_road(self, event, mime);
        } catch (py::error_already_set &e) {
            // the file road has no variable name to report: name the drop instead
            report_failure(self, e, "Failed to load dropped items: ", "Failed to load dropped items:\n");
            event.attr("ignore")();
        }
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
