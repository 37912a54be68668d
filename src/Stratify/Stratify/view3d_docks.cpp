// Entry points of setupUI's second half and the two handlers the outline
// binds here; the work lives in view3d.cpp, docks.cpp, wiring.cpp and
// lifecycle.cpp.
#include "editor_shell.h"

namespace editor {

// Called by setupUI after the 2-D views and the image registrations.
void build_view3d_and_docks(py::object self) { shell::build_rest_of_ui(self); }

py::object editor_apply_view_dock_style(py::object self) { return shell::apply_view_dock_style(self); }

py::object editor_show_event(py::object self, py::object event) { return shell::show_event(self, event); }

}  // namespace editor
