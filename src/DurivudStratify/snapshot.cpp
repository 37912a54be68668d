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
}

void WindowSnapshot::put_back() const {
    PyObject *pending = PyErr_GetRaisedException();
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
    // The editor draws the window's own data again.
    try {
        py::object editor = self_.attr("Stratify");
        if (!window_closing(self_) && !editor.is_none() && py::bool_(tvx::global("qt_alive")(editor))) {
            editor.attr("_invalidateVolumeCache")();
            if (!self_.attr("oct_data").is_none() || !self_.attr("octa_data").is_none()) {
                restore_shown_volume(self_);
                self_.attr("onTabChanged")(py::arg("autoRange") = true);
            } else {
                editor.attr("reset_state")();
                if (!self_.attr("gCurve_data").is_none()) self_.attr("onTabChanged")(py::arg("autoRange") = true);
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure("Redrawing the window after a failed load failed: %s", e);
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace workspace
