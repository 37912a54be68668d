// Custom loader settings dialog: module top level and the class outline,
// every member in declaration order.
#include "settings.h"

namespace loader_settings {

bool ask(py::handle self, const char *title, const std::string &text) {
    py::object buttons = message_box().attr("StandardButton");
    py::object yes = buttons.attr("Yes"), no = buttons.attr("No");
    // The buttons are Yes|No with No as the default; only an exact Yes returns true, so closing
    // the box counts as No.
    return tvx::question_box(self, title, text, yes | no, no).equal(yes);
}

py::object source_font() {
    py::object QFont = tvx::global("QFont");
    py::object font = QFont("Consolas");
    // An empty family from the Consolas font falls back to Courier New.
    if (text_of(font.attr("family")()).empty()) font = QFont("Courier New");
    // The size is set after the family is chosen, so both paths end up at 10 points.
    font.attr("setPointSize")(10);
    return font;
}

namespace {

// One member per row; the rows share one body.
#define TVX_ROW_SLOT(member, call)                   \
    py::object member(py::object self) {             \
        TVX_TRY("DurivuDoaderSettings." #member) {   \
            return call;                             \
        }                                            \
        TVX_CATCH                                    \
    }
TVX_ROW_SLOT(on_assign_oct_loader, on_assign(self, "line_edit_oct"))
TVX_ROW_SLOT(on_assign_octa_loader, on_assign(self, "line_edit_octa"))
TVX_ROW_SLOT(on_assign_seg_loader, on_assign(self, "line_edit_seg"))
TVX_ROW_SLOT(on_clear_oct_loader, on_clear(self, "line_edit_oct", "line_edit_oct_filter"))
TVX_ROW_SLOT(on_clear_octa_loader, on_clear(self, "line_edit_octa", "line_edit_octa_filter"))
TVX_ROW_SLOT(on_clear_seg_loader, on_clear(self, "line_edit_seg", "line_edit_seg_filter"))
#undef TVX_ROW_SLOT

void define_dialog() {
    // The class subclasses LoadDataSettings; members are registered in order, and the type exists
    // only after cls.create(), so every member must be added before that call.
    tvx::ClassBuilder cls("DurivuDoaderSettings", tvx::global("LoadDataSettings"),
                          "Assigns custom loader functions with file-name filters to OCT, OCTA and segmentation data.");
    cls.attr("parentWindow", tvx::owner_link("parentWindow"));
    // Three labels in the same OCT, OCTA, Seg order as the loader rows.
    cls.attr("_ASSIGN_BUTTON_TEXTS", py::make_tuple("OCT >>", "OCTA >>", "Seg >>"));
    cls.method("__init__", "self, parentWindow=None, data_loader_settings=None", dialog_init);
    cls.method("_make_clear_button", "self", make_clear_button);
    cls.method("_assign_button_width", "self", assign_button_width, {.returns = "int"});
    cls.method("_make_loader_row", "self, assign_text: str, filter_placeholder: str", make_loader_row);
    cls.method("setupUI", "self", setup_ui);
    cls.method("_filter_validation_rows", "self", filter_validation_rows, {.returns = "list"});
    cls.method("accept", "self", accept, {.slot = true});
    // Static methods take no self; record.cpp still reaches them through self.attr(...).
    cls.staticmethod("_format_loader_line", "module: str, function: str", format_loader_line, {.returns = "str"});
    cls.staticmethod("_parse_loader_line", "text: str", parse_loader_line);
    cls.method("_loader_dir", "self", loader_dir);
    cls.method("_cleanup_deleted_loader_files", "self", cleanup_deleted_loader_files);
    cls.method("_filter_deleted_functions", "self", filter_deleted_functions);
    // select is keyword-only because it follows `*`, which is why callers pass it as
    // py::arg("select").
    cls.method("_refresh_loader_list", "self, *, select=None", refresh_loader_list);
    cls.method("_selected_loader_entry", "self", selected_loader_entry);
    cls.method("_restore_saved_settings", "self, settings: dict | None", restore_saved_settings);
    cls.method("_preferred_function", "self, module_name: str, preferred_names", preferred_function,
               {.returns = "str"});
    cls.method("_function_source", "self, module_name: str, function_name: str", function_source, {.returns = "str"});
    // refresh_loader_list also calls this directly, with None for the previous item.
    cls.method("_on_list_selection_changed", "self, current, _previous", on_list_selection_changed);
    cls.method("_assign_loader_to_line_edit", "self, line_edit", assign_loader_to_line_edit);
    cls.method("on_assign_oct_loader", "self", on_assign_oct_loader, {.slot = true});
    cls.method("on_assign_octa_loader", "self", on_assign_octa_loader, {.slot = true});
    cls.method("on_assign_seg_loader", "self", on_assign_seg_loader, {.slot = true});
    cls.method("on_clear_oct_loader", "self", on_clear_oct_loader, {.slot = true});
    cls.method("on_clear_octa_loader", "self", on_clear_octa_loader, {.slot = true});
    cls.method("on_clear_seg_loader", "self", on_clear_seg_loader, {.slot = true});
    cls.method("_on_list_context_menu", "self, pos", on_list_context_menu);
    cls.method("_clear_line_edits_matching", "self, target: str", clear_line_edits_matching);
    cls.method("_delete_selected_function", "self", delete_selected_function, {.slot = true});
    cls.method("on_add_from_file", "self", on_add_from_file, {.slot = true});
    cls.method("on_add_from_code", "self", on_add_from_code, {.slot = true});
    cls.method("_select_list_entry", "self, module_name: str, function_name: str", select_list_entry);
    cls.method("_apply_saved_loader", "self, path: str", apply_saved_loader);
    cls.method("on_browse_folder", "self", on_browse_folder, {.slot = true});
    cls.method("on_browse_file", "self", on_browse_file, {.slot = true});
    py::object str_type = tvx::builtin("str");
    // Registered as a slot that takes one str, so it can be connected to a text-changed signal
    // carrying the new text.
    cls.method("on_text_changed", "self, _text", on_text_changed, {.slot = true, .slot_types = py::make_tuple(str_type)});
    cls.method("get_loader_settings", "self", get_loader_settings);
    cls.create();
}

}  // namespace
}  // namespace loader_settings

TVX_MODULE_INIT(retina_loader_settings, m) {
    // Binds the Qt widget classes into module globals, so tvx::global("QListWidgetItem") and
    // similar lookups resolve.
    tvx::bind_from("PySide6.QtWidgets", {"QDialog", "QDialogButtonBox", "QGridLayout", "QGroupBox", "QHBoxLayout",
                                         "QLabel", "QLineEdit", "QListWidget", "QListWidgetItem", "QMenu",
                                         "QMessageBox", "QFileDialog", "QPlainTextEdit", "QPushButton", "QSizePolicy",
                                         "QStyle", "QToolButton", "QVBoxLayout", "QWidget"});
    m.attr("QFont") = tvx::import_from("PySide6.QtGui", "QFont");
    m.attr("Qt") = tvx::import_from("PySide6.QtCore", "Qt");
    m.attr("inspect") = tvx::import("inspect");
    m.attr("shutil") = tvx::import("shutil");
    m.attr("SimpleNamespace") = tvx::import_from("types", "SimpleNamespace");
    m.attr("Path") = tvx::import_from("pathlib", "Path");
    m.attr("Highlighter") = tvx::import_from("tarvex.toolboxes.pyEditor.syntax_py", "Highlighter");
    tvx::bind_from("tarvex.utils.loaderSettingsForm", {"LoadDataSettings", "check_required_filters",
                                                        "refresh_filter_required_marks", "watch_required_filters"});
    // The leading-dot imports are relative, so they resolve against this module's package.
    m.attr("CustomLoaderCodeEditorDialog") =
        tvx::import_from(".loader_script_editor_dlg", "CustomLoaderCodeEditorDialog");
    tvx::bind_from("..utils.loader_source_tools", {"load_loader_functions_from_path", "is_function_deleted",
                                                    "mark_function_deleted", "delete_file_if_all_functions_deleted"});
    m.attr("get_custom_data_loader_dir") = tvx::import_from("..utils.loader_script_dirs", "get_custom_data_loader_dir");

    // The default filters are space-separated glob patterns.
    m.attr("_DEFAULT_OCT_FILTER") = "*.foct *.oct *.dcm *.img *.mat *.tif *.tiff";
    m.attr("_DEFAULT_OCTA_FILTER") = "*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff";
    m.attr("_DEFAULT_SEG_FILTER") = "*.json *.dcm *.mat";
    // The order matters: first_preferred returns the earliest of these names present in a script.
    m.attr("_PREFERRED_OCT_FUNCTIONS") = py::make_tuple("load_oct", "load_volume_data", "load_volume", "load_data");

    // The class is defined last, because define_dialog resolves LoadDataSettings and other globals
    // bound above.
    loader_settings::define_dialog();
}
