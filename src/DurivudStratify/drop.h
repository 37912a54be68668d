// Window members of the dropped-data import: drag and drop onto the window,
// its path fields and Load button, classification of dropped files, their
// loads, image stacks, result bundles, data files and workspace variables.
#pragma once

#include "workspace.h"

namespace workspace {

// drop_classify.cpp
py::object is_volume_capable_file(py::object cls, py::object file_path);
// Both extension tests take the class, not an instance. Each looks up the extension from
// extension_of in a class-level collection, so any extension not listed there gives False.
py::object is_image_file(py::object cls, py::object file_path);
// Returns "oct", "octa", "seg" or None from the settings suffix lists. The match is made on the
// lowercased path, and the longest suffix is tried first.
py::object categorize_dropped_file(py::object self, py::object file_path);
// This fixed extension table is the fallback when the settings lists match nothing. It takes no
// self.
py::object generic_file_data_type(py::object file_path);
// Tries the settings patterns, then the fixed table, and never asks the user.
py::object dropped_file_data_type(py::object self, py::object file_path);
// Returns every file under directory, at any depth, whose lowercased name ends with a known
// suffix.
py::object scan_directory_for_files(py::object self, py::object directory);
// Builds a sort key that puts "img2" before "img10": digit runs compare as integers, other runs as
// lowercase text.
py::object natural_sort_key(py::object file_path);
// Only logs the folder and returns None.
py::object load_data_from_folder(py::object folder_path);
// Answers "oct", "octa", "seg", or None when the dialog is cancelled.
py::object prompt_volume_load_type(py::object self, py::object source_name, py::object suggested,
                                   py::object reason);
// Uses the same lookups as dropped_file_data_type but may ask the user. It returns None when that
// question is cancelled.
py::object resolve_dropped_file_type(py::object self, py::object file_path);

// drop_fields.cpp
py::object urls_to_local_paths(py::object mime_data);
py::object extract_dropped_path(py::object mime_data);
py::object on_oct_file_drop(py::object self, py::object event);
py::object on_oct_file_drag_enter(py::object self, py::object event);
py::object on_oct_file_drag_leave(py::object self, py::object event);
py::object on_octa_file_drop(py::object self, py::object event);
py::object on_octa_file_drag_enter(py::object self, py::object event);
py::object on_octa_file_drag_leave(py::object self, py::object event);
py::object on_seg_file_drop(py::object self, py::object event);
py::object on_seg_file_drag_enter(py::object self, py::object event);
py::object on_seg_file_drag_leave(py::object self, py::object event);
py::object on_load_data_drag_enter(py::object self, py::object event);
py::object on_load_data_drag_leave(py::object self, py::object event);
py::object on_load_data_drop(py::object self, py::object event);

// drop_window.cpp
py::object window_drag_enter(py::object self, py::object event);
py::object window_drag_move(py::object self, py::object event);
py::object window_drag_leave(py::object self, py::object event);
py::object window_drop(py::object self, py::object event);

// drop_load.cpp
py::object load_file_as_type(py::object self, py::object file_path, py::object data_type);
py::object load_droped_file(py::object self, py::object file_path, py::object file_type, py::object group_data);
py::object handle_multi_file_drop(py::object self, py::object files);
py::object load_dropped_volume_files(py::object self, py::object volume_files, py::object data_type);
py::object load_dropped_seg_files(py::object self, py::object seg_files);
py::object load_image_stack(py::object self, py::object image_files, py::object data_type);
py::object read_single_image(py::object file_path);
py::object stack_images_loader(py::object paths, py::object progress_callback);

// drop_bundle.cpp
py::object load_dropped_bundle(py::object self, py::object file_path);
// Reached when a bundle comes from another application layout or holds none of the three fields
// this window uses.
py::object load_foreign_bundle(py::object self, py::object file_path, py::object bundle);

// drop_datafile.cpp
py::object load_dropped_tvx_mat_file(py::object self, py::object file_path);
// Runs as the loader of the job queued by load_dropped_tvx_mat_file. The dict it returns names its
// outcome under "kind".
py::object read_dropped_tvx_mat_payload(py::object self, py::object path, py::object progress_callback);
py::object read_dropped_mat_payload(py::object self, py::object file_path, py::object progress);
py::object convert_mat_selected(py::object selected);
py::object mat_curve_from_dict(py::object data, py::object file_path, py::object progress);
py::object tvx_mat_payload_from_data(py::object data, py::object file_path, py::object ext);
// Calls reader(file_path), logging a warning and returning None if the call raises.
py::object safe_read(py::object reader, py::object file_path);
// Strips a one-key {"data": array} wrapper; any other value comes back unchanged.
py::object unwrap_tvx_mat_value(py::object value);

// drop_values.cpp
py::object on_tvx_mat_drop_finished(py::object self, py::object result, py::object ctx);
py::object ask_tvx_mat_data_type(py::object self, py::object file_path, py::object value);
py::object prompt_dropped_value_data_type(py::object self, py::object source_name, py::object value,
                                          py::object file_path, py::object workspace_var_name);
py::object load_dropped_workspace_volume(py::object self, py::object volume, py::object var_name,
                                         py::object data_kind);
py::object load_layer_seg_from_array(py::object self, py::object array, py::object source_name,
                                     py::object file_path, py::object workspace_var_name);
py::object load_tvx_mat_value(py::object self, py::object file_path, py::object value, py::object data_type);
py::object select_tvx_mat_field(py::object self, py::object file_path, py::object ext);

namespace drop {

using tvx::builtin;
// These are short forms of Python calls used across the drop files.
inline py::object os_path() { return tvx::global("os").attr("path"); }
inline py::object lower(py::handle text) { return text.attr("lower")(); }
// suffix may also be a tuple; str.endswith then matches any of its members.
inline bool ends_with(py::handle text, py::handle suffix) { return py::bool_(text.attr("endswith")(suffix)); }
// Makes an exact, case-sensitive comparison; any value that is not a str gives false.
inline bool is_text(py::handle v, const char *s) { return py::isinstance<py::str>(v) && v.cast<std::string>() == s; }
// A non-empty str.
inline bool nonempty_text(py::handle v) { return py::isinstance<py::str>(v) && py::len(v) > 0; }
inline py::object logger() { return tvx::global("logger"); }
inline py::object message_box() { return tvx::global("QMessageBox"); }

}  // namespace drop

}  // namespace workspace
