// Drops onto the three path fields and the Load Data button, and the turning
// of drag data into local paths that every drop uses.
#include "drop.h"

namespace workspace {

using namespace drop;

namespace {

// Style set on a path field while a drag that carries data hovers over it. field_leave and
// field_drop clear it again by setting an empty style sheet.
const char *kHighlight = "background-color: rgba(150,200,150,200);";

// Strips surrounding whitespace, then collapses the path with os.path.normpath. For example, "
// /data/x/../a.oct " becomes "/data/a.oct".
py::object normalised(py::object text) {
    py::object t = text.attr("strip")();
    if (py::len(t) == 0) return t;  // normpath("") would give "."
    return os_path().attr("normpath")(t);
}

// A drag is accepted if it carries URLs or text at all. Whether that data holds a usable path is
// only decided at drop time.
bool has_data(py::handle mime) {
    return py::bool_(mime.attr("hasUrls")()) || py::bool_(mime.attr("hasText")());
}

py::object field(py::handle self, const char *name) { return self.attr("ui").attr(name); }

// The field is highlighted only for drags it accepts; a drag that acceptProposedAction is never
// called for shows no highlight.
void field_enter(py::handle self, const char *name, py::handle event) {
    if (!has_data(event.attr("mimeData")())) return;
    field(self, name).attr("setStyleSheet")(kHighlight);
    event.attr("acceptProposedAction")();
}

void field_leave(py::handle self, const char *name) { field(self, name).attr("setStyleSheet")(""); }

// The path comes from self._extract_dropped_path. When it is "", the field keeps its old text and
// only loses the highlight.
void field_drop(py::handle self, const char *name, py::handle event) {
    py::object path = self.attr("_extract_dropped_path")(event.attr("mimeData")());
    py::object edit = field(self, name);
    edit.attr("setStyleSheet")("");
    if (py::len(path) > 0) edit.attr("setText")(path);
}

}  // namespace

// Collects local paths from mime data into a Python list, which may be empty. URLs are tried
// first, and for each URL toLocalFile is tried first. Text is read only when no URL gave a path.
py::object urls_to_local_paths(py::object mime_data) {
    TVX_TRY("DurivudStratify._urls_to_local_paths") {
        py::object QUrl = tvx::global("QUrl");
        py::list paths;
        if (py::bool_(mime_data.attr("hasUrls")())) {
            for (py::handle url : mime_data.attr("urls")()) {
                py::object local = url.attr("toLocalFile")();
                // Some local URLs give "" from toLocalFile. Such a URL is rendered preferring a
                // local file, and if the result still starts with "file:", it is parsed again as a
                // QUrl.
                if (py::len(local) == 0 && py::bool_(url.attr("isLocalFile")())) {
                    local = url.attr("toString")(QUrl.attr("UrlFormattingOption").attr("PreferLocalFile"));
                    if (py::bool_(local.attr("startswith")("file:"))) local = QUrl(local).attr("toLocalFile")();
                }
                // Last resort for a URL: its raw path component, used as it stands apart from the
                // drive-letter trim below.
                if (py::len(local) == 0) {
                    py::object p = url.attr("path")();
                    if (py::len(p) > 0) {
                        // s is used only for the first-character test. Index 2 is read through
                        // Python, so it counts characters, not UTF-8 bytes.
                        std::string s = p.cast<std::string>();
                        // /C:/scans/a.oct is a drive path behind a leading slash
                        if (is_text(tvx::global("os").attr("name"), "nt") && py::len(p) >= 3 && s[0] == '/' &&
                            p.attr("__getitem__")(2).cast<std::string>() == ":")
                            p = p.attr("__getitem__")(builtin("slice")(1, py::none()));
                        local = p;
                    }
                }
                // Paths from URLs that gave nothing are skipped, and every kept path is
                // normalised.
                if (py::len(local) > 0) paths.append(normalised(local));
            }
        }
        if (py::len(paths) == 0 && py::bool_(mime_data.attr("hasText")())) {
            py::object t = mime_data.attr("text")().attr("replace")("\n", "").attr("replace")("\r", "").attr("strip")();
            if (py::bool_(t.attr("startswith")("file://"))) {
                py::object local = QUrl(t).attr("toLocalFile")();
                if (py::len(local) > 0) t = local;
            }
            // Text starting with "ws." is never taken as a path.
            if (py::len(t) > 0 && !py::bool_(t.attr("startswith")("ws."))) paths.append(normalised(t));
        }
        // A URL path that is only whitespace is normalised to "" and removed by this second pass.
        py::list out;
        for (py::handle p : paths)
            if (py::len(p) > 0) out.append(p);
        return std::move(out);
    }
    TVX_CATCH
}

// Looks up _urls_to_local_paths on the DurivudStratify class at call time and returns its first
// path, or "" when it found none.
py::object extract_dropped_path(py::object mime_data) {
    TVX_TRY("DurivudStratify._extract_dropped_path") {
        py::object paths = tvx::global("DurivudStratify").attr("_urls_to_local_paths")(mime_data);
        if (py::len(paths) == 0) return py::str("");
        return paths.attr("__getitem__")(0);
    }
    TVX_CATCH
}

// Expands into drop, drag-enter and drag-leave handlers for one field. For example, qual "OCT"
// gives the TVX_TRY label "DurivudStratify.on_OCTFile_dropEvent".
#define TVX_FIELD_HANDLERS(fn, qual, widget)                                        \
    py::object fn##_drop(py::object self, py::object event) {                        \
        TVX_TRY("DurivudStratify.on_" qual "File_dropEvent") {                       \
            field_drop(self, widget, event);                                         \
            return py::none();                                                       \
        }                                                                            \
        TVX_CATCH                                                                    \
    }                                                                                \
    py::object fn##_drag_enter(py::object self, py::object event) {                  \
        TVX_TRY("DurivudStratify.on_" qual "File_dragEnterEvent") {                  \
            field_enter(self, widget, event);                                        \
            return py::none();                                                       \
        }                                                                            \
        TVX_CATCH                                                                    \
    }                                                                                \
    py::object fn##_drag_leave(py::object self, py::object event) {                  \
        TVX_TRY("DurivudStratify.on_" qual "File_dragLeaveEvent") {                  \
            field_leave(self, widget);                                               \
            return py::none();                                                       \
        }                                                                            \
        TVX_CATCH                                                                    \
    }

// Each expansion adds three functions, such as on_oct_file_drop, on_oct_file_drag_enter and
// on_oct_file_drag_leave.
TVX_FIELD_HANDLERS(on_oct_file, "OCT", "lineEdit_OCTFilename")
TVX_FIELD_HANDLERS(on_octa_file, "OCTA", "lineEdit_OCTAFilename")
TVX_FIELD_HANDLERS(on_seg_file, "Seg", "lineEdit_SegFilename")
#undef TVX_FIELD_HANDLERS

py::object on_load_data_drag_enter(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.on_loadData_dragEnterEvent") {
        // The button text serves as the drop hint. The leave and drop handlers put "Load Data"
        // back.
        if (has_data(event.attr("mimeData")())) {
            field(self, "pushButton_loadData").attr("setText")("Drop Here to Load Data");
            event.attr("acceptProposedAction")();
        }
        return py::none();
    }
    TVX_CATCH
}

py::object on_load_data_drag_leave(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.on_loadData_dragLeaveEvent") {
        field(self, "pushButton_loadData").attr("setText")("Load Data");
        return py::none();
    }
    TVX_CATCH
}

py::object on_load_data_drop(py::object self, py::object event) {
    TVX_TRY("DurivudStratify.on_loadData_dropEvent") {
        // The path is taken before any check, and the button text is restored before any return,
        // so every outcome ends with the label reset.
        py::object path = self.attr("_extract_dropped_path")(event.attr("mimeData")());
        field(self, "pushButton_loadData").attr("setText")("Load Data");
        // A refusal returns before any path message or load is attempted.
        if (refuse_now(self)) return py::none();
        if (py::len(path) == 0) {
            show_status(self, py::str("No valid file path found in dropped data"), 5000);
            return py::none();
        }
        // Extensions are compared in lower case, so "SCAN.MAT" takes the .mat/.tvx branch. That
        // branch is tested before TVXIMAGE_EXTENSIONS.
        py::object low = lower(path);
        if (ends_with(low, py::make_tuple(".mat", ".tvx"))) {
            self.attr("_load_dropped_tvx_mat_file")(path);
            return py::none();
        }
        if (ends_with(low, tvx::global("TVXIMAGE_EXTENSIONS"))) {
            self.attr("_load_dropped_bundle")(path);
            return py::none();
        }
        // For any other file, _resolve_dropped_file_type gives a kind, or None when cancelled. The
        // kind is passed on to _load_file_as_type.
        py::object kind = self.attr("_resolve_dropped_file_type")(path);
        if (!tvx::qt_valid(self)) return py::none();  // gone while its type was asked
        if (kind.is_none()) {
            show_status(self, py::str("Load cancelled"), 3000);
            return py::none();
        }
        self.attr("_load_file_as_type")(path, kind);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace workspace
