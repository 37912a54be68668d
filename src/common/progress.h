// The window-modal progress dialogs that the workspace window and the editor
// show for work on the GUI thread.
#pragma once

#include "glue.h"

namespace tvx {

// A QProgressDialog(text, cancel_text, 0, max_value, parent), titled and
// window-modal, not yet shown.
py::object make_progress_dialog(py::handle parent, py::handle title, py::handle text, py::handle cancel_text,
                                py::handle max_value);

// Shows the dialog, pumps the events once so it is painted before the work
// starts, and sets the value 0.
py::object present_progress_dialog(py::object dlg);

// Sets the value and (unless None) the label text, pumps the events once and
// closes the dialog at exactly 100. With `alive` (a liveness test) a deleted
// dialog is left alone.
void step_progress_dialog(py::handle dlg, py::handle value, py::handle text, py::handle alive = py::none());

}  // namespace tvx
