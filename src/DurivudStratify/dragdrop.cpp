// The window's event filter on its central widget: it ends a running frame
// browse and hands drag and drop over to the window's own handlers.
#include "workspace.h"

namespace workspace {

// Returns True for the four drag-and-drop event types, so the watched widget never receives them
// itself. Every other event goes on to QMainWindow.eventFilter, including the key and mouse
// releases inspected above.
py::object window_event_filter(py::object self, py::object obj, py::object event) {
    TVX_TRY("DurivudStratify.eventFilter") {
        py::object QEvent = tvx::global("QEvent");
        py::object Type = QEvent.attr("Type");
        py::object type = event.attr("type")();
        py::object Key = tvx::global("Qt").attr("Key");

        bool browse_end = false;
        // Key_Control and Key_Meta are compared both as enum members and by their .value, so a key
        // reported as a plain int also matches.
        if (type.equal(Type.attr("KeyRelease"))) {
            py::object key = event.attr("key")();
            browse_end = key.equal(Key.attr("Key_Control")) || key.equal(Key.attr("Key_Meta")) ||
                         key.equal(Key.attr("Key_Control").attr("value")) || key.equal(Key.attr("Key_Meta").attr("value"));
        } else if (type.equal(Type.attr("MouseButtonRelease"))) {
            // A mouse release ends a browse only while _isCtrlBrowseActive reports true.
            browse_end = py::bool_(self.attr("_isCtrlBrowseActive")());
        }
        // Finishing is skipped unless a browse is really running, either flagged as Ctrl-active or
        // with its timer still pending, so an ordinary Ctrl release does nothing.
        if (browse_end && (py::bool_(self.attr("_frame_browse_ctrl_active")) ||
                           py::bool_(self.attr("_frame_browse_timer").attr("isActive")())))
            self.attr("_finishFrameBrowse")(py::arg("full_refresh") = true);

        struct Route {
            const char *type, *handler;
        };
        for (const Route &r : {Route{"DragEnter", "dragEnterEvent"}, Route{"DragMove", "dragMoveEvent"},
                               Route{"Drop", "dropEvent"}, Route{"DragLeave", "dragLeaveEvent"}}) {
            if (type.equal(Type.attr(r.type))) {
                self.attr(r.handler)(event);
                return py::bool_(true);
            }
        }
        return tvx::global("QMainWindow").attr("eventFilter")(self, obj, event);
    }
    TVX_CATCH
}

}  // namespace workspace
