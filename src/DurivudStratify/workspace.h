// Workspace module: the top-level window of the extension and what its
// methods share at module level.
#pragma once

#include "glue.h"

namespace workspace {

// Binds the refresh-flag record `UpdateUIItems` in the module.
void define_update_ui_items();
// Defines the window class `DurivudStratify` (its constructor and state).
void define_window();

}  // namespace workspace
