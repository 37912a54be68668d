// Workspace module: the top-level window of the extension and what its
// methods share at module level.
#pragma once

#include "glue.h"
#include "message_box.h"

#include <tuple>
#include <utility>
#include <vector>

namespace workspace {

// The window's status bar (`ui.statusbar`): a message for `ms` milliseconds
// (0: until replaced), a message without a timeout, and clearing it.
inline void show_status(py::handle self, const py::str &text, int ms) {
    self.attr("ui").attr("statusbar").attr("showMessage")(text, ms);
}
inline void show_status(py::handle self, const py::str &text) {
    self.attr("ui").attr("statusbar").attr("showMessage")(text);
}
inline void clear_status(py::handle self) { self.attr("ui").attr("statusbar").attr("clearMessage")(); }

// str(v) as UTF-8 text.
inline std::string str_of(py::handle v) { return py::str(v).cast<std::string>(); }
// Lower-cased ".ext" of a path (`os.path.splitext`), "" without one.
inline py::object extension_of(py::handle path) {
    return tvx::global("os").attr("path").attr("splitext")(path).attr("__getitem__")(1).attr("lower")();
}

// Binds the refresh-flag record `UpdateUIItems` in the module.
void define_update_ui_items();
// Defines the window class `DurivudStratify` with all its members.
void define_window();

// Bodies of the window's members, by concern.
py::object window_init(py::object self, py::object parentWindow, py::object app_context, py::object theme,
                       py::dict kwargs);
// construction.cpp
py::object window_setup_ui(py::object self);
py::object window_initialize_tabs(py::object self);
py::object window_add_next_tab(py::object self);
py::object window_add_layer_segmentation_tab(py::object self, py::object idx);
// state.cpp: the data state, which the reset before new data sets back.
void reset_data_state(py::object self);
std::vector<const char *> data_state_names();
// reset.cpp
py::object window_reset_for_new_data(py::object self, py::object clear_file_paths);
py::object window_cleanup(py::object self);
// The OCTA a refused OCTA replaced, put back whole (range included).
struct OctaState {
    static constexpr const char *names[] = {"octa_data", "octa_data_raw", "octa_data_flatten",
                                            "octa_data_flatten_raw", "octa_data_range"};
    py::object values[5];
    explicit OctaState(py::handle self) {
        for (int i = 0; i < 5; ++i) values[i] = self.attr(names[i]);
    }
    void put_back(py::handle self) const {
        for (int i = 0; i < 5; ++i) self.attr(names[i]) = values[i];
    }
};

// The reset for a new volume of `shape` (None: the load brings curves of its
// own). Curves loaded before their volume (a window holding curves and no
// volume) are kept when the volume has their size.
void reset_for_volume(py::handle self, py::handle shape);
// The window takes the size of a new volume of `shape`: its volume_size, the
// frame and row limits, and curves for it (the ones there when they fit).
void take_volume_size(py::handle self, py::tuple shape);

// What a load's apply may change, taken before it: the data state, the
// curve container's entries, the file fields, lists, selectors, frame and
// region, the status read-outs, and what the editor's reset sets back (its
// interpolation, key regions, en-face transpose and their buttons).
// `put_back` restores all of it and redraws; it never throws.
class WindowSnapshot {
  public:
    explicit WindowSnapshot(py::handle self);
    void put_back() const;

  private:
    py::object self_;
    std::vector<std::pair<const char *, py::object>> attrs_;
    py::object container_, entries_;
    std::vector<std::pair<py::object, py::object>> texts_, indices_, checks_, labels_;
    std::vector<std::tuple<py::object, py::object, py::object, py::object>> spins_;
    py::object editor_;
    std::vector<std::pair<const char *, py::object>> editor_attrs_;
    // Widget, its text (None: not a button), icon, tool tip, enabled.
    std::vector<std::tuple<py::object, py::object, py::object, py::object, py::object>> editor_controls_;
    void put_editor_state_back() const;
};

py::object window_show_event(py::object self, py::object event);
py::object window_hide_event(py::object self, py::object event);
py::object window_close_event(py::object self, py::object event);
// dragdrop.cpp
py::object window_event_filter(py::object self, py::object obj, py::object event);
// status.cpp
// The host workspace's variables: the context's workspace manager, or the
// host widget only when there is no context.
py::object workspace_data(py::handle self);
py::object window_make_status_label(py::object self, py::object min_width, py::object tooltip);
py::object window_make_status_separator(py::object self);
py::object window_update_data_status_bar(py::object self);
py::object window_create_progress_dialog(py::object self, py::object title, py::object text, py::object max_value,
                                         py::object cancelable, py::object cancel_callback);
py::object window_update_progress_dialog(py::object self, py::object msg, py::object value, py::object text);
py::object window_update_datasource_dropdown(py::object self);
// loading_gate.cpp: may a load change the window now.
// The window was closed or its Qt side is gone: late results are dropped.
bool window_closing(py::handle self);
// Some widget of the window's form is gone (the host deleted the window's
// Qt side while a load ran, say): nothing may touch the form any more.
bool form_gone(py::handle self);
// A background load has not yet reported its end.
bool volume_load_running(py::handle self);
// Why no load may start now (closing, busy), or None.
py::object load_refusal(py::object self);
// True when a load must not start now; the reason is shown in the status bar.
bool refuse_now(py::handle self);
// Why `volume` cannot become a volume of the window (not a 3-D numeric array
// with an element on every axis, or complex), or None.
py::object volume_refusal(py::object volume, py::object label);
// Why a curve dictionary does not fit a volume of `shape`, or None.
py::object curve_size_refusal(py::object curve, py::object shape);
// Why a curve dictionary's orientation ("permute", "flip") names no view of
// the volume, or None; `with_defaults`: a missing entry is the default one.
py::object curve_orientation_refusal(py::object curve, bool with_defaults);
// Shape of the volume as loaded (OCT before OCTA), or None without one.
py::object loaded_shape(py::handle self);
// Cancels a running load and closes its dialog; its end is not awaited.
void abandon_volume_load(py::object self);
// Puts the window's own volume back on the plots after an early preview.
void restore_shown_volume(py::handle self);

}  // namespace workspace
