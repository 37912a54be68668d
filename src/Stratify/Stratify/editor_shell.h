// Editor shell, second half: the 3-D view, the view docks with their header
// toggles, the remaining wiring with the boundary rows table, and the
// editor's show, reset, close and tab handlers.
#pragma once

#include "editor.h"

#include <functional>

namespace editor::shell {

// view3d.cpp
void build_view3d(py::object self);           // renderer, widget (or notice), scene, layout slot
void build_boundary_actors(py::object self);  // one hidden actor per boundary row
bool vtk_scene_usable(py::handle self);       // VTK importable and a renderer made
void reattach_view3d(py::object self);         // a detached view drawing again once shown
void finalize_view3d(py::object self);         // releases the render window, its widget left mapped
void follow_view3d_window(py::object self);    // VTK drawing into the view's current native window

// docks.cpp
py::object take_layout(py::object self, py::object parent_layout, py::object nested_layout);
py::object wrap_layout(py::object self, py::object parent_layout, py::object nested_layout);
py::object wrap_toolbar_and_view(py::object self, py::object parent_layout, py::object toolbar_layout,
                                 py::object view);
py::object setup_view_docks(py::object self);
py::object apply_initial_dock_widths(py::object self);
py::object equalize_bframe_dock_widths(py::object self);
py::object apply_view_dock_style(py::object self);
py::object on_hide_left(py::object self);
py::object on_hide_right(py::object self);
py::object on_toggle_bframeA_curves(py::object self);
py::object on_change_bframe_layout(py::object self);

// wiring.cpp: everything of setupUI after the 2-D views.
void build_rest_of_ui(py::object self);

// lifecycle.cpp
py::object show_event(py::object self, py::object event);
py::object reset_state(py::object self);
py::object close_event(py::object self, py::object event);
py::object event_filter(py::object self, py::object obj, py::object event);
py::object on_tab_changed(py::object self, py::object autoRange, py::object roi_update);

}  // namespace editor::shell
