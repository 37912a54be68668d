// Window members of the volume loading pipeline: background loads, loader
// choice, the Load Data command, host-workspace lists, result application,
// built-in readers and volume clean-up.
#pragma once

#include "workspace.h"

#include <optional>

namespace workspace {

// loading_run.cpp
py::object start_volume_load(py::object self, py::object jobs, py::object ctx);
py::object cancel_volume_load(py::object self);
py::object on_volume_load_progress(py::object self, py::object value, py::object text);
py::object on_volume_load_partial(py::object self, py::object kind, py::object payload);
py::object on_volume_load_finished(py::object self, py::object result);
py::object on_volume_load_failed(py::object self, py::object message);

// loading_command.cpp
py::object oct_loader_for_path(py::object self, py::object path);
py::object octa_loader_for_path(py::object self, py::object path);
py::object seg_loader_for_path(py::object self, py::object path);
py::object load_data(py::object self);
py::object on_open_file_dialog(py::object self, py::object file_type);
py::object on_oct_data_changed(py::object self);
py::object on_octa_data_changed(py::object self);
py::object on_seg_data_changed(py::object self);

// loading_custom.cpp
py::object loader_settings_entry(py::object self, py::object kind);
py::object custom_loader_configured(py::object self, py::object kind);
py::object file_matches_loader_filter(py::object file_path, py::object filter_text);
py::object should_use_custom_loader(py::object self, py::object kind, py::object file_path);
py::object get_custom_loader_function(py::object self, py::object kind);
py::object on_load_settings(py::object self);
py::object on_oct_file_changed(py::object self);

// loading_apply.cpp
py::object confirm_octa_size_with_oct(py::object self);
py::object apply_load_data_result(py::object self, py::object result, py::object ctx);
py::object apply_drop_load_result(py::object self, py::object result, py::object ctx);
py::object apply_curve_to_state(py::object self, py::object curve_data, py::object source_name);
// The path fields as a drop found them, when the drop wrote into them
// before its load ("prev_fields" of the load context).
void put_dropped_fields_back(py::handle self, py::handle ctx);

// loading_clean.cpp
py::object as_grayscale_volume(py::object image);
py::object sanitize_float_volume(py::object data);
py::object data_intensity_range(py::object data);
// The largest value of `arr` when the clean-up or the range of the load
// being applied has read it whole and found only finite values.
std::optional<double> known_peak_of(py::handle arr);
// Called when a load has been applied.
void forget_known_peaks();

// loading_readers.cpp
py::object load_tiff_volume(py::object file_path, py::object progress_callback);
py::object load_oct_file(py::object file_path, py::object progress_callback);
py::object load_octa_file(py::object file_path, py::object progress_callback);
py::object load_curve_file(py::object file_path, py::object progress_callback);

}  // namespace workspace
