// Progress dialogs of the AI run, the host theme handler, the arrow keys and
// the named icons.
#include "editor.h"
#include "icons.h"
#include "progress.h"

namespace editor {

namespace {


}  // namespace

py::object editor_create_progress_dialog(py::object self, py::object title, py::object text, py::object cancelable,
                                         py::object cancle_callback) {
    TVX_TRY("Stratify._create_progress_dialog") {
        // A null cancel-button text: the dialog has no Cancel button.
        py::object dlg = tvx::make_progress_dialog(self, title, text, py::none(), py::int_(100));
        if (py::bool_(cancelable) && PyCallable_Check(cancle_callback.ptr()))
            dlg.attr("canceled").attr("connect")(cancle_callback);
        return tvx::present_progress_dialog(dlg);
    }
    TVX_CATCH
}

py::object editor_update_progress_dialog(py::object self, py::object msg, py::object value, py::object text) {
    TVX_TRY("Stratify._update_progress_dialog") {
        // Its own pump may deliver a close that deletes it.
        tvx::step_progress_dialog(msg, value, text, tvx::import("shiboken6").attr("isValid"));
        return py::none();
    }
    TVX_CATCH
}

py::object editor_on_theme_changed(py::object self, py::object event_data) {
    TVX_TRY("Stratify._on_theme_changed") {
        // The host keeps the subscription after the editor's widgets are gone.
        py::object alive = tvx::import_from("tarvex.utils.utilsPyside6", "qt_alive");
        if (!py::bool_(alive(self))) return py::none();

        py::object theme = event_data.attr("get")("theme_id", "dark");
        self.attr("theme") = theme;
        const char *style = theme.equal(py::str("dark")) ? kMenuDark : kMenuLight;
        for (const char *name : {"bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar"}) {
            py::object bar = py::getattr(self, name, py::none());
            if (!bar.is_none()) bar.attr("colorMapMenu").attr("setStyleSheet")(style);
        }
        self.attr("_apply_view_dock_style")();
        return py::none();
    }
    TVX_CATCH
}

// The bus holds the editor weakly, and lets go of the handler when the widget
// itself is destroyed, not at close: a closed editor shown again still follows
// the host theme, and a deleted one is never called.
void subscribe_theme_changes(py::object self) {
    py::object ctx = self.attr("app_context");
    if (!py::bool_(ctx)) return;
    py::object bus = ctx.attr("event_bus");
    py::object handler = tvx::weak_method(self, "_on_theme_changed", py::tuple(), "event_data", true);
    bus.attr("subscribe")("theme_changed", handler);
    py::object unsubscribe = tvx::make_trampoline(
        "unsubscribe_theme", "Stratify.unsubscribe_theme", "*args", py::cpp_function([bus, handler](py::args) {
            try {
                if (py::hasattr(bus, "unsubscribe")) bus.attr("unsubscribe")("theme_changed", handler);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            return py::none();
        }));
    self.attr("destroyed").attr("connect")(unsubscribe);
}

py::object editor_key_release_event(py::object self, py::object event) {
    TVX_TRY("Stratify.keyReleaseEvent") {
        py::object key = event.attr("key")();
        py::object Key = tvx::global("Qt").attr("Key");
        int direction = 0;  // +1 forward, -1 back
        bool by_step = false;
        if (key.equal(Key.attr("Key_Down"))) direction = 1;
        else if (key.equal(Key.attr("Key_Up"))) direction = -1;
        else if (key.equal(Key.attr("Key_Right"))) direction = 1, by_step = true;
        else if (key.equal(Key.attr("Key_Left"))) direction = -1, by_step = true;
        if (direction == 0) return py::none();

        py::object frame = self.attr("parentWindow").attr("ui").attr("spinBox_frameIdx");
        py::object step = by_step ? self.attr("controlPanel").attr("spinBox_Interp_step").attr("value")()
                                  : py::object(py::int_(1));
        py::object builtins = py::module_::import("builtins");
        py::object value = frame.attr("value")();
        py::object target = direction > 0 ? builtins.attr("min")(value + step, frame.attr("maximum")())
                                          : builtins.attr("max")(value - step, frame.attr("minimum")());
        frame.attr("setValue")(target);
        return py::none();
    }
    TVX_CATCH
}

py::object editor_get_icon(const std::string &name) {
    TVX_TRY("Stratify.getIcon") {
        py::object icon = tvx::embedded_icon(name);
        if (!icon.is_none()) return icon;
        if (name == "curves-on") return tvx::painted_curves_icon(true);
        if (name == "curves-off") return tvx::painted_curves_icon(false);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace editor
