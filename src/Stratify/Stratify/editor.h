// Segmentation editor module: what its files share.
#pragma once

#include "glue.h"

#include <initializer_list>

namespace editor {

// The twelve refresh flags, in constructor order.
extern const char *const kFlags[12];

// One boundary of the side panel: key, widget-name spelling, initial colour
// and the row layout its colour button goes into. Display order.
struct Boundary {
    const char *key;
    const char *lower;
    int r, g, b;
    const char *row_layout;
};
extern const Boundary kBoundaries[14];

using tvx::slot_types;

// ---- small helpers every part of the editor uses (module.cpp)

// UpdateUIItems with exactly the named flags set, or with the given keywords.
py::object ui_items(std::initializer_list<const char *> names);
py::object ui_items(py::dict kwargs);
// self._refreshGUI(updateItems=items), through attribute lookup.
void refresh(py::handle self, py::handle items);
// getattr(obj, name, None)
py::object attr_or_none(py::handle obj, const char *name);
// The interpreter's a + b and a - b, so that int - array works as in Python.
py::object py_add(py::handle a, py::handle b);
py::object py_sub(py::handle a, py::handle b);
// Whether the workspace window shows its flattened volumes (flatten choice not "None").
bool flatten_shown(py::handle window);
// Whether a curve array holds a traced depth (some value above 1; NaN is
// not): only traced boundaries are drawn shifted by the flattening.
bool traced(py::handle a);
// The workspace window's frame, counting from 0.
long current_frame_index(py::handle window);
// value() of the spin box `name` of `ui`, as float.
double spin_value(py::handle ui, const char *name);
// [0, 255], the levels of an image that is already 8-bit.
py::list levels_0_255();

// Asks an AI run's worker to stop and ends a model call it is making at
// once, so its session and buffers go now (ai_worker.cpp).
void stop_ai_run(py::handle worker);

// ---- the 3-D view's render window (view3d.cpp)

// A close releases the render window; until the editor is shown again it has
// no window to draw on, and nothing may render it.
bool view3d_detached(py::handle self);
// Renders the 3-D view once, unless it is detached.
void render_view3d(py::handle self);

// Colour-map menu styles of the colour bars, by theme.
inline const char *const kMenuDark =
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}";
inline const char *const kMenuLight =
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}";

// workers.cpp
void define_ai_seg_worker();
// outline.cpp
void define_update_ui_items();
void define_editor();

// state.cpp
py::object editor_init(py::object self, py::object parentWindow, py::object app_context, py::object theme);
py::object editor_invalidate_volume_cache(py::object self);

// construction.cpp
py::object editor_setup_ui(py::object self);
py::object editor_bind_plot_stack_save_window(py::object self, py::object plot);

// progress_theme_keys.cpp
py::object editor_create_progress_dialog(py::object self, py::object title, py::object text, py::object cancelable,
                                         py::object cancle_callback);
py::object editor_update_progress_dialog(py::object self, py::object msg, py::object value, py::object text);
py::object editor_on_theme_changed(py::object self, py::object event_data);
py::object editor_key_release_event(py::object self, py::object event);
void subscribe_theme_changes(py::object self);
py::object editor_get_icon(const std::string &name);

// Drops the remembered whole-volume scans of the display window
// (display_levels.cpp); every refresh that is not a browse tick does.
void forget_contrast_scans();

}  // namespace editor
