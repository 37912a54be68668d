// The window as it was before a load's apply, put back whole when a step of
// the apply fails: a load is applied entirely or not at all.
#include "workspace.h"

namespace workspace {

namespace {

using tvx::builtin;

const char *const kTexts[] = {"lineEdit_OCTFilename",       "lineEdit_OCTAFilename",       "lineEdit_SegFilename",
                              "lineEdit_transfer_oct_name", "lineEdit_transfer_octa_name", "lineEdit_transfer_seg_name",
                              "lineEdit_totalFrame"};
const char *const kLists[] = {"comboBox_OCT",     "comboBox_OCTA", "comboBox_Seg",
                              "comboBox_permute", "comboBox_flip", "comboBox_flatten"};
const char *const kSpins[] = {"spinBox_frameIdx", "spinBox_roi_top", "spinBox_roi_bot"};
const char *const kReadouts[] = {"status_mouse_pos", "status_pixel_value_pos", "status_data_shape",
                                 "status_data_dtype"};

// What the editor's reset sets back and the user chose: interpolation and its
// key regions, the en-face transpose, the slow-scan column.
const char *const kEditorAttrs[] = {"enableInterpolation", "interp_key_curve_ranges", "isTranspose",
                                    "indicatorDirection", "indicatorDirection_enfaceA", "indicatorDirection_enfaceB",
                                    "flatten_baseline", "all_fluid_data", "_bframe_b_slow_idx"};
// The controls that show that state: (form attribute, widget).
const std::pair<const char *, const char *> kEditorControls[] = {
    {"ui", "pushButton_transp"},
    {"controlPanel", "pushButton_Switch_Interp"},
    {"controlPanel", "pushButton_Restart_Interp"},
    {"controlPanel", "spinBox_Interp_step"}};

bool editor_usable(py::handle editor) {
    return !editor.is_none() && py::bool_(tvx::global("qt_alive")(editor));
}

void log_failure(const char *what, py::error_already_set &e) {
    tvx::global("logger").attr("warning")(what, e.value(), py::arg("exc_info") = e.value());
}

}  // namespace

WindowSnapshot::WindowSnapshot(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
    for (const char *name : data_state_names()) attrs_.emplace_back(name, self_.attr(name));
    container_ = self_.attr("curve_data_dict");
    // The entries themselves: an apply may add or replace orientations in
    // the container the user's curves live in.
    if (!container_.is_none()) entries_ = builtin("dict")(container_);
    py::object ui = self_.attr("ui");
    for (const char *name : kTexts) {
        py::object w = ui.attr(name);
        texts_.emplace_back(w, w.attr("text")());
    }
    for (const char *name : kLists) {
        py::object w = ui.attr(name);
        indices_.emplace_back(w, w.attr("currentIndex")());
    }
    py::object check = ui.attr("checkBox_OCTA");
    checks_.emplace_back(check, check.attr("isChecked")());
    for (const char *name : kSpins) {
        py::object w = ui.attr(name);
        spins_.emplace_back(w, w.attr("minimum")(), w.attr("maximum")(), w.attr("value")());
    }
    for (const char *name : kReadouts) {
        py::object label = self_.attr(name);
        if (!label.is_none()) labels_.emplace_back(label, label.attr("text")());
    }
    editor_ = self_.attr("Stratify");
    if (!editor_usable(editor_)) return;
    py::object missing = tvx::builtin("object")();
    for (const char *name : kEditorAttrs) {
        py::object value = py::getattr(editor_, name, missing);
        if (!value.is(missing)) editor_attrs_.emplace_back(name, value);
    }
    for (const auto &[form_name, name] : kEditorControls) {
        py::object form = py::getattr(editor_, form_name, py::none());
        py::object w = form.is_none() ? py::object(py::none()) : py::getattr(form, name, py::none());
        if (w.is_none()) continue;
        bool is_button = py::hasattr(w, "setIcon");
        editor_controls_.emplace_back(w, is_button ? w.attr("text")() : py::object(py::none()),
                                      is_button ? w.attr("icon")() : py::object(py::none()), w.attr("toolTip")(),
                                      w.attr("isEnabled")());
    }
}

void WindowSnapshot::put_editor_state_back() const {
    if (!editor_usable(editor_) || !py::object(self_.attr("Stratify")).is(editor_)) return;
    for (const auto &[name, value] : editor_attrs_) editor_.attr(name) = value;
    for (const auto &[w, text, icon, tip, enabled] : editor_controls_) {
        if (!text.is_none()) w.attr("setText")(text);
        if (!icon.is_none()) w.attr("setIcon")(icon);
        w.attr("setToolTip")(tip);
        w.attr("setEnabled")(enabled);
    }
}

void WindowSnapshot::put_back() const {
    PyObject *pending = PyErr_GetRaisedException();
    // Nothing is left to put back once the form is gone.
    bool gone = true;
    try {
        gone = form_gone(self_);
    } catch (py::error_already_set &) {
    }
    if (gone) {
        PyErr_SetRaisedException(pending);
        return;
    }
    try {
        for (const auto &[name, value] : attrs_) self_.attr(name) = value;
        if (!container_.is_none()) {
            for (py::handle key : py::list(builtin("list")(container_)))
                if (!entries_.contains(key)) container_.attr("__delitem__")(key);
            for (auto item : py::dict(entries_))
                if (!container_.attr("get")(item.first).is(item.second))
                    container_.attr("__setitem__")(item.first, item.second);
        }
        // Quietly: the window's handlers would act on the half-applied load.
        for (const auto &[w, text] : texts_) {
            tvx::SignalBlocker quiet(w);
            w.attr("setText")(text);
        }
        for (const auto &[w, index] : indices_) {
            tvx::SignalBlocker quiet(w);
            w.attr("setCurrentIndex")(index);
        }
        for (const auto &[w, checked] : checks_) {
            tvx::SignalBlocker quiet(w);
            w.attr("setChecked")(checked);
        }
        for (const auto &[w, lo, hi, value] : spins_) {
            tvx::SignalBlocker quiet(w);
            w.attr("setRange")(lo, hi);
            w.attr("setValue")(value);
        }
        for (const auto &[label, text] : labels_) label.attr("setText")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure("Putting the window back after a failed load failed: %s", e);
    }
    // The editor lets go of what the load showed; it is reset only when the
    // window has nothing left to show.
    try {
        py::object editor = self_.attr("Stratify");
        if (!window_closing(self_) && editor_usable(editor)) {
            editor.attr("_invalidateVolumeCache")();
            bool volume = !self_.attr("oct_data").is_none() || !self_.attr("octa_data").is_none();
            if (volume) {
                restore_shown_volume(self_);
            } else if (!self_.attr("gCurve_data").is_none()) {
                // Curves alone: the plots let go of a volume the load bound;
                // the redraw below draws the rest from the curves.
                py::object np = tvx::global("np");
                py::object empty = np.attr("empty")(py::make_tuple(0, 0, 0), py::arg("dtype") = np.attr("uint8"));
                for (const char *name : {"bframe_plot_a", "bframe_plot_b"}) {
                    py::object plot = py::getattr(editor, name, py::none());
                    if (!plot.is_none()) plot.attr("setVolumeData")(empty);
                }
            } else {
                // Nothing of the window's to draw: the editor is cleared.
                editor.attr("reset_state")();
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure("Redrawing the window after a failed load failed: %s", e);
    }
    // The editor's own state of before the load (a load resets it), then the
    // window's data drawn in it again.
    try {
        if (!window_closing(self_)) {
            put_editor_state_back();
            py::object editor = self_.attr("Stratify");
            bool shown = !self_.attr("oct_data").is_none() || !self_.attr("octa_data").is_none() ||
                         !self_.attr("gCurve_data").is_none();
            if (shown && editor_usable(editor)) self_.attr("onTabChanged")(py::arg("autoRange") = true);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure("Redrawing the window after a failed load failed: %s", e);
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace workspace
