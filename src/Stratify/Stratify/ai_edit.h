// AI segmentation run, its worker and results; curve edit write-back,
// key-frame interpolation and the boundary display controls.
#pragma once

#include "editor.h"

namespace editor::ai_edit {

// The module's `np`, looked up at each call.
py::object np();

// curve_editing.cpp
py::object on_seg_data_edited(py::object self, py::object idx, py::object curve);
py::object on_curve_edit_range_changed(py::object self, py::object idx, py::object bounds);
py::object on_curve_editor_type_changed(py::object self, py::object editor_type);

// interpolation.cpp
py::object on_switch_interpolation(py::object self);
py::object on_run_interpolation(py::object self);
py::object get_closest_within(py::object self, py::object arr, py::object v, py::object d);
py::object update_interp_regions(py::object self, py::object interp_range);

// boundary_controls.cpp
py::object on_changed_all_layer_visibility(py::object self, py::object state);
py::object on_changed_layer_visibility(py::object self, py::object state);
py::object on_changed_layer_boundary_style(py::object self, py::object btn);
py::object on_corrector_changed(py::object self, py::object text);

// ai_run.cpp
py::object on_ai_seg(py::object self);
py::object on_ai_seg_progress(py::object self, py::object value, py::object text);
py::object on_ai_seg_finished(py::object self, py::object curve_data, py::object fluid_data, py::object elapsed);
py::object on_ai_seg_failed(py::object self, py::object error_message);
py::object on_gpu_changed(py::object self);
py::object on_sparse_changed(py::object self);

// ai_worker.cpp: AISegWorker.run
py::object ai_seg_worker_run(py::object self);
py::object ai_seg_worker_request_stop(py::object self);

}  // namespace editor::ai_edit
