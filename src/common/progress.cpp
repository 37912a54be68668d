/*
 * Makes, shows and advances the window-modal progress dialogs; a dialog is made hidden, shown once
 * and painted by one event pump, then stepped, each step pumping events again so it repaints and
 * its cancel button is heard.
 */
#include "progress.h"

namespace tvx {

py::object make_progress_dialog(py::handle parent, py::handle title, py::handle text, py::handle cancel_text,
                                py::handle max_value) {
    py::object dlg = global("QProgressDialog")(text, cancel_text, 0, max_value, parent);
    dlg.attr("setWindowTitle")(title);
    dlg.attr("setWindowModality")(global("Qt").attr("WindowModality").attr("WindowModal"));
    return dlg;
}

py::object present_progress_dialog(py::object dlg) {
    dlg.attr("show")();
    global("pump_events_once")();
    dlg.attr("setValue")(0);
    return dlg;
}

void step_progress_dialog(py::handle dlg, py::handle value, py::handle text, py::handle alive) {
    auto is_alive = [&] { return alive.is_none() || py::bool_(alive(dlg)); };
    if (!is_alive()) return;
    dlg.attr("setValue")(value);
    if (!text.is_none()) dlg.attr("setLabelText")(text);
    global("pump_events_once")();
    // The pump above runs other code that may delete the dialog, so it is tested alive again
    // before closing.
    if (value.equal(py::int_(100)) && is_alive()) dlg.attr("close")();
}

}  // namespace tvx
