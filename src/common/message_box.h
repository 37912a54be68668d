// The message boxes of QMessageBox.question, warning, critical and
// information, made as an object and run with exec(). With PySide's static
// functions a process that sys.exit() ends while such a box is open aborts
// ("double free or corruption"); a box made as an object exits cleanly.
#pragma once

#include "glue.h"

#include <vector>

namespace tvx {

// Shows a modal box with the icon `icon` (a QMessageBox.Icon name:
// "Question", "Warning", ...), the title, the text and the standard
// `buttons`, parented to `parent`, and returns the StandardButton chosen:
// the same box, default button and answer as the static function of that
// kind. None for `buttons` or `default_button` gives the static function's
// own default (Yes | No for a question, Ok otherwise; NoButton). The class
// is the module's `QMessageBox`, looked up at each call.
py::object message_box(const char *icon, py::handle parent, py::handle title, py::handle text,
                       py::handle buttons = py::none(), py::handle default_button = py::none());

// A button of its own on a box: its text and its role (a
// QMessageBox.ButtonRole name: "AcceptRole", "RejectRole", ...).
struct BoxButton {
    const char *text;
    const char *role;
};

// The same box with the buttons given, in that order, in place of standard
// ones; `default_index` names the default button (none when out of range).
// Returns the index of the button clicked, or -1 when none was: the box was
// closed without a click, or deleted while open (with its parent).
int choice_box(const char *icon, py::handle parent, py::handle title, py::handle text,
               const std::vector<BoxButton> &buttons, int default_index = -1);

namespace detail {
// A title or text as a Python object: Python objects as they are, C++ text as str.
inline py::object as_text(py::handle text) { return py::reinterpret_borrow<py::object>(text); }
inline py::object as_text(const std::string &text) { return py::str(text); }
inline py::object as_text(const char *text) { return py::str(text); }
}  // namespace detail

template <class T, class X>
py::object question_box(py::handle parent, T title, X text, py::handle buttons = py::none(),
                        py::handle default_button = py::none()) {
    return message_box("Question", parent, detail::as_text(title), detail::as_text(text), buttons, default_button);
}

template <class T, class X>
py::object warning_box(py::handle parent, T title, X text) {
    return message_box("Warning", parent, detail::as_text(title), detail::as_text(text));
}

template <class T, class X>
py::object critical_box(py::handle parent, T title, X text) {
    return message_box("Critical", parent, detail::as_text(title), detail::as_text(text));
}

template <class T, class X>
py::object information_box(py::handle parent, T title, X text) {
    return message_box("Information", parent, detail::as_text(title), detail::as_text(text));
}

}  // namespace tvx
