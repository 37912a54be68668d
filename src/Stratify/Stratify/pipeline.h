// The editor's display pipeline: the refresh dispatcher with its view steps,
// the binding of volumes to the B-frame plots and the off-thread B-frame
// refresh.
#pragma once

#include "editor.h"

namespace editor::pipeline {

// refresh.cpp
py::object refresh_gui(py::object self, py::object updateItems, py::object browse_mode);

// volume_binding.cpp
py::object get_oct_volume_data(py::object self);
py::object ensure_volume_data_on_plots(py::object self, py::object oct_data);
py::object curve_frame_idx(py::object self, py::object curve_data);
py::object update_camera_parameters(py::object self, py::object caller, py::object event);

// bframe_refresh.cpp
py::object request_bframe_refresh(py::object self, py::object updateItems, py::object browse_mode);
py::object schedule_bframe_pixel_work(py::object self, py::object heavy);
py::object bframe_worker_instance(py::object self);
py::object on_bframe_result(py::object self, py::object token, py::object payload, py::object error);
py::object refresh_browse_frame(py::object self);
// Called by the dispatcher before it draws images on the GUI thread: an answer
// still on its way is older than these and must not replace them.
void note_images_drawn(py::handle self, py::handle updateItems);

// Shared by the dispatcher and the job builder: the 256-entry colour table
// of the overlay bar's current colour map, rebuilt only when the map object
// changes.
py::object octa_lut(py::object self);

}  // namespace editor::pipeline
