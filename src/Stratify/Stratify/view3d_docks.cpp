// STUB, to be replaced as a whole: the 3-D view, the four view docks, the
// remaining signal wiring, the boundary rows table, the slab list, the 3-D
// light modes and the show handler. Until then the 2-D views stay where the
// first half of setupUI put them (the editor form's column layouts), which
// is enough for them to show.
#include "editor.h"

namespace editor {

// Called by setupUI after the 2-D views and the image registrations.
void build_view3d_and_docks(py::object self) {
    // The theme subscription is the last step of the wiring.
    subscribe_theme_changes(self);
}

// Without a dock area there is nothing to style.
py::object editor_apply_view_dock_style(py::object self) {
    TVX_TRY("Stratify._apply_view_dock_style") {
        if (!py::hasattr(self, "view_dock_area")) return py::none();
        PyErr_SetString(PyExc_NotImplementedError, "Stratify._apply_view_dock_style is not built yet");
        throw py::error_already_set();
    }
    TVX_CATCH
}

// The base class's handler only; dock widths and the orientation widget come with the docks.
py::object editor_show_event(py::object self, py::object event) {
    TVX_TRY("Stratify.showEvent") {
        tvx::global("QWidget").attr("showEvent")(self, event);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor
