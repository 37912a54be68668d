// Window members of the view side: transforms and region of interest,
// orientation selectors, frame browsing, scan resolution, transfer to the
// host workspace with folder memory, and saving.
#pragma once

#include "workspace.h"

#include <optional>

namespace workspace {

// transforms.cpp
py::object on_transform_changed(py::object self);
py::object calculate_roi_safe(py::object self, py::object volume_data);
// While one lives, the region of interest of `volume` is computed on a pool
// thread; _calculate_roi_safe of that very array takes its result, and
// onTransform_changed draws everything else first.
struct BackgroundRoi {
    BackgroundRoi(py::handle self, py::object volume);
    ~BackgroundRoi();
    BackgroundRoi(const BackgroundRoi &) = delete;
    BackgroundRoi &operator=(const BackgroundRoi &) = delete;
    py::object window;
};
bool roi_in_flight_for(py::handle self, py::handle volume);
py::object on_auto_roi(py::object self);
py::object on_tab_changed(py::object self, py::object autoRange, py::object roi_update);
py::object on_roi_changed(py::object self);
py::object on_changed_octa_visibility(py::object self);
py::object on_permute_changed(py::object self, py::object state);
py::object on_flip_changed(py::object self, py::object state);

// roi_scan.cpp
struct RoiFigures {
    double peak;      // the volume's largest value, NaN ignored (NaN when it has none)
    bool bright;      // some A-scan's peak lies above 0.6 x peak, compared as NumPy compares them
    bool non_finite;  // NaN or an infinity occurs
};
// One read-only pass over a native 3-D NumPy array of a floating-point or
// integer type; empty for anything else, which NumPy must then handle.
std::optional<RoiFigures> roi_figures(py::handle volume);
// The figures of a native 3-D array without NaN or infinities whose largest
// value is known, without reading it.
RoiFigures finite_roi_figures(py::handle volume, double peak);
// Whether roi_figures reads this array itself (no NumPy fallback).
bool roi_scanned_natively(py::handle volume);
// A C-ordered copy of the volume with NaN and both infinities as 0.
py::object finite_copy(py::handle volume);

// browsing.cpp
py::object key_release_event(py::object self, py::object event);
py::object on_frame_idx_changed(py::object self);
py::object schedule_browse_refresh(py::object self);
py::object is_ctrl_browse_active(py::object self);
py::object refresh_frame_views(py::object self, py::object browse_mode);
py::object finish_frame_browse(py::object self, py::object full_refresh);
py::object on_frame_browse_tick(py::object self);

// resolution.cpp
py::object update_resolution(py::object self, py::object resolution, py::object scan_size);
py::object update_resolution_dlg(py::object self);

// transfer.cpp
py::object on_oct_name_changed(py::object self);
py::object on_octa_name_changed(py::object self);
py::object on_seg_name_changed(py::object self);
py::object on_transfer_data(py::object self, py::object data_type);
py::object remember_dir(py::object self, py::object path);
py::object dialog_dir(py::object self);

// saving.cpp
py::object on_save_data(py::object self);

// editor_mirror.cpp
py::object ui_flip_text(py::object flip);
py::object window_on_seg_data_edited(py::object self, py::object idx, py::object curve);
py::object window_create_surface_from_image(py::object self, py::object img);
py::object window_data_bundle(py::object self);

}  // namespace workspace
