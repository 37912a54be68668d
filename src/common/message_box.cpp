#include "message_box.h"

namespace tvx {

namespace {

// QMessageBox.FirstButton and LastButton: the standard buttons are the bits between.
constexpr unsigned long long kFirstButton = 0x00000400, kLastButton = 0x08000000;

unsigned long long flag_bits(py::handle flag) {
    return py::int_(py::hasattr(flag, "value") ? flag.attr("value") : py::reinterpret_borrow<py::object>(flag))
        .cast<unsigned long long>();
}

// A box with its icon, title and text, parented to `parent`, with no button yet.
py::object made_box(py::handle QMessageBox, const char *icon, py::handle parent, py::handle title, py::handle text) {
    py::object box = QMessageBox(parent);
    box.attr("setIcon")(QMessageBox.attr("Icon").attr(icon));
    box.attr("setWindowTitle")(title);
    box.attr("setText")(text);
    return box;
}

enum class Ended { Deleted, Cancelled, Answered };

// Runs the box; `clicked` is the button clicked, None when it was closed
// without a click. A box deleted while open (with its parent) was answered
// by nobody, and nothing of it may be touched.
Ended run_box(py::handle box, py::object &clicked) {
    py::object code = box.attr("exec")();
    if (!qt_valid(box)) return Ended::Deleted;
    bool cancelled = py::isinstance<py::int_>(code) && code.cast<long long>() == -1;
    clicked = cancelled ? py::object(py::none()) : box.attr("clickedButton")();
    // The static functions' box lived on the stack; this one would stay a
    // hidden child of its parent.
    box.attr("deleteLater")();
    return cancelled ? Ended::Cancelled : Ended::Answered;
}

}  // namespace

py::object message_box(const char *icon, py::handle parent, py::handle title, py::handle text, py::handle buttons,
                       py::handle default_button) {
    py::object QMessageBox = global("QMessageBox");
    py::object standard = QMessageBox.attr("StandardButton");
    bool asks = std::string(icon) == "Question";
    unsigned long long wanted =
        buttons.is_none() ? flag_bits(asks ? standard.attr("Yes") | standard.attr("No") : standard.attr("Ok"))
                          : flag_bits(buttons);
    unsigned long long preferred = default_button.is_none() ? 0 : flag_bits(default_button);

    py::object box = made_box(QMessageBox, icon, parent, title, text);
    // Buttons in Qt's order, and the default as the static functions choose
    // it: the one asked for, or else the first that accepts.
    py::object accept = QMessageBox.attr("ButtonRole").attr("AcceptRole");
    bool has_default = false;
    for (unsigned long long bit = kFirstButton; bit <= kLastButton; bit <<= 1) {
        if (!(wanted & bit)) continue;
        py::object button = box.attr("addButton")(standard(bit));
        if (has_default) continue;
        if (preferred ? bit == preferred : box.attr("buttonRole")(button).equal(accept)) {
            box.attr("setDefaultButton")(button);
            has_default = true;
        }
    }

    py::object clicked;
    if (run_box(box, clicked) != Ended::Answered) return standard.attr("Cancel");
    return clicked.is_none() ? standard.attr("NoButton") : box.attr("standardButton")(clicked);
}

int choice_box(const char *icon, py::handle parent, py::handle title, py::handle text,
               const std::vector<BoxButton> &buttons, int default_index) {
    py::object QMessageBox = global("QMessageBox");
    py::object roles = QMessageBox.attr("ButtonRole");
    py::object box = made_box(QMessageBox, icon, parent, title, text);
    std::vector<py::object> added;
    for (const BoxButton &b : buttons) added.push_back(box.attr("addButton")(b.text, roles.attr(b.role)));
    if (default_index >= 0 && default_index < static_cast<int>(added.size()))
        box.attr("setDefaultButton")(added[default_index]);
    py::object clicked;
    if (run_box(box, clicked) != Ended::Answered || clicked.is_none()) return -1;
    for (size_t i = 0; i < added.size(); ++i)
        if (clicked.is(added[i])) return static_cast<int>(i);
    return -1;
}

}  // namespace tvx
