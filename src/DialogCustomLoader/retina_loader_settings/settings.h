// Custom loader settings dialog: what its files share.
#pragma once

#include "glue.h"
#include "message_box.h"

#include <string>

namespace loader_settings {

// Converts through Python str(), so None becomes "None" and a number becomes its decimal text.
inline std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }
// Indexes through __getitem__, so any sequence works; a sequence that is too short raises
// IndexError.
inline py::object item0(py::handle t) { return t.attr("__getitem__")(py::int_(0)); }
inline py::object item1(py::handle t) { return t.attr("__getitem__")(py::int_(1)); }
// Looked up in module globals on each call, so it depends on the bindings made in the module init.
inline py::object message_box() { return tvx::global("QMessageBox"); }
// The list rows store their dict under this role.
inline py::object user_role() { return tvx::global("Qt").attr("ItemDataRole").attr("UserRole"); }
// Yes/No question with No as default; anything but Yes is No.
bool ask(py::handle self, const char *title, const std::string &text);
// A monospace font of 10 points for source text.
py::object source_font();

// construction.cpp
py::object dialog_init(py::object self, py::object parentWindow, py::object data_loader_settings);
py::object make_clear_button(py::object self);
py::object assign_button_width(py::object self);
py::object make_loader_row(py::object self, py::object assign_text, py::object filter_placeholder);
py::object setup_ui(py::object self);
py::object filter_validation_rows(py::object self);
py::object accept(py::object self);
py::object on_browse_folder(py::object self);
py::object on_browse_file(py::object self);
py::object on_text_changed(py::object self, py::object text);

// record.cpp
py::object format_loader_line(py::str module, py::str function);
// Returns (module, function); blank or "default" text gives ("default", "").
py::object parse_loader_line(py::str text);
py::object restore_saved_settings(py::object self, py::object settings);
py::object get_loader_settings(py::object self);

// list.cpp
py::object loader_dir(py::object self);
py::object cleanup_deleted_loader_files(py::object self);
py::object filter_deleted_functions(py::object self);
// select is None, an empty pair, or a pair of str.
py::object refresh_loader_list(py::object self, py::object select);
py::object selected_loader_entry(py::object self);
// The first of `preferred_names` among `functions` (a mapping by name),
// else its first name, else "".
py::object first_preferred(py::handle functions, py::handle preferred_names);
// Returns "" when the module is not loaded or has no functions.
py::object preferred_function(py::object self, py::str module_name, py::object preferred_names);
py::object function_source(py::object self, py::str module_name, py::str function_name);
py::object on_list_selection_changed(py::object self, py::object current, py::object previous);
py::object select_list_entry(py::object self, py::str module_name, py::str function_name);

// actions.cpp
py::object assign_loader_to_line_edit(py::object self, py::object line_edit);
py::object on_assign(py::object self, const char *field);
py::object on_clear(py::object self, const char *field, const char *filter_field);
py::object on_list_context_menu(py::object self, py::object pos);
py::object clear_line_edits_matching(py::object self, py::str target);
py::object delete_selected_function(py::object self);
py::object on_add_from_file(py::object self);
py::object on_add_from_code(py::object self);
py::object apply_saved_loader(py::object self, py::str path);

}  // namespace loader_settings
