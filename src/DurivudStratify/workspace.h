// Workspace module: the top-level window of the extension and what its
// methods share at module level.
#pragma once

#include "glue.h"

namespace workspace {

// Binds the refresh-flag record `UpdateUIItems` in the module.
void define_update_ui_items();
// Defines the window class `DurivudStratify` with all its members.
void define_window();

// Bodies of the window's members, by concern.
py::object window_init(py::object self, py::object parentWindow, py::object app_context, py::object theme,
                       py::dict kwargs);
py::object window_setup_ui(py::object self);

}  // namespace workspace
