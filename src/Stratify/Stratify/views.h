// Editor views and display pipeline: en-face slab and projection, display
// windows, 3-D surface and picking, pointer read-out, frame indicators,
// B-frame B mode and orientation, view-stack export.
#pragma once

#include "editor.h"

namespace editor::views {

// ---- shared helpers (enface.cpp)
// Nearest integer, halves to the even neighbour; a value with none (NaN,
// an infinity, beyond long long) raises ValueError or OverflowError.
long long round_even(double v);
// The same rounding; false for a value that is not finite or lies beyond the
// range of long long, where there is no whole number to give.
bool round_even_to(double v, long long &out);
// A number as float; anything else raises the argument type error.
double to_float(py::handle obj, const char *name);
// The en-face shows boundary depths ("layer" mode), not a projection.
bool enface_layer_mode(py::handle self);
// B-frame B shows the slow-scan direction.
bool is_slow(py::handle self);
// A scale attribute as float; 1.0 when it is missing, None or zero.
double scale_or_one(py::handle self, const char *name);

// ---- en-face slab selection and projection (enface.cpp)
py::object get_slab_key(py::object self);
py::object sync_enface_slab_combobox(py::object self);
py::object update_enface_square_state(py::object self, py::object slab);
py::object set_slab_by_key(py::object self, py::object key);
py::object get_enface_slab_preset(py::object self);
py::object remember_enface_slab_selection(py::object self);
py::object populate_enface_slab_combobox(py::object self);
py::object on_enface_mode_button_clicked(py::object self);
py::object enface_slab_boundaries(py::object self, py::object curves, py::object nrows, py::object offsets);
py::object refresh_enface_projection(py::object self);
py::object on_enface_a_slab_changed(py::object self);
py::object nearest_square_upsample(py::object img);

// ---- display windows and colour bars (display_levels.cpp)
py::object enface_display_levels(py::object self);
py::object apply_enface_display_levels(py::object self);
// The slot of spin box view ("enfaceA", "bframeA", "bframeB") and end ("low", "heigh").
py::object (*cmbar_slot(const char *view, const char *end))(py::object);
py::object on_colormap_changed(py::object self, py::object cmpbar);
py::object contrast_window(py::object data, py::object stored_range, py::object spin_low, py::object spin_high);
py::object oct_display_levels(py::object self);
py::object oct_volume_as_display_uint8(py::object self);
// dp.mat2gray(volume, [lo, hi]) of the window (lo, hi) as uint8: x 255,
// clipped, NaN to 0, truncated.
py::object windowed_uint8(py::object volume, py::object window);

// ---- 3-D surface view (surface3d.cpp)
py::object on_reset_camera(py::object self);
py::object apply_default_3d_camera(py::object self);
py::object render_3d_view(py::object self);
py::object on_all_curves_3d_changed(py::object self, py::object state);
py::object on_3d_mode_changed(py::object self, py::object mode);
py::object create_surface_from_image(py::object self, py::object img);

// ---- 3-D picking (picking.cpp)
py::object pick_style_init(py::object self, py::object owner);
py::object pick_style_on_left_press(py::object self, py::object obj, py::object event);
py::object pick_style_on_left_release(py::object self, py::object obj, py::object event);
py::object on_3d_view_clicked(py::object self, py::object display_x, py::object display_y);
py::object sync_enface_pick_scales(py::object self);
py::object apply_3d_pick_to_frames(py::object self, py::object world_x, py::object world_y);

// ---- pointer read-out (pointer.cpp)
py::object is_ctrl_pressed(py::object self);
py::object on_bframe_a_mouse_pos(py::object self, py::object pos);
py::object on_bframe_b_mouse_pos(py::object self, py::object pos);
py::object on_enface_mouse_pos(py::object self, py::object pos);
py::object on_plot_hover_left(py::object self);
py::object pixel_value_text(py::object image, py::object x, py::object y);
py::object update_mouse_status(py::object self, py::object source, py::object image_item, py::object pos,
                               py::object native_pos);

// ---- frame indicators and slow-scan position (indicators.cpp)
py::object on_indicator_changed(py::object self, py::object indx);
py::object slow_ascan_count(py::object self);
py::object clamp_slow_scan_idx(py::object self);
py::object set_slow_scan_idx(py::object self, py::object idx, py::object refresh);
py::object enface_indicator_items(py::object self);
py::object on_indicator_enface_a_changed(py::object self, py::object indx);
py::object on_indicator_enface_b_changed(py::object self, py::object indx);
py::object set_frame_idx_from_indicator(py::object self, py::object frame_idx);

// ---- B-frame B mode and en-face orientation (bframe_mode.cpp)
py::object on_change_bframe_type(py::object self);
py::object sync_bframe_b_corrector_menu(py::object self);
py::object on_transpose(py::object self);
py::object on_permute_changed(py::object self, py::object state);
py::object on_flip_changed(py::object self, py::object state);

// ---- view-stack export (stack_export.cpp)
py::object slow_scan_volume_for_save(py::object self);

}  // namespace editor::views
