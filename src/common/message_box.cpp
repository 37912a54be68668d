#include "message_box.h"

namespace tvx {

namespace {

// QMessageBox.FirstButton and LastButton: the standard buttons are the bits between.
constexpr unsigned long long kFirstButton = 0x00000400, kLastButton = 0x08000000;

unsigned long long flag_bits(py::handle flag) {
    return py::int_(py::hasattr(flag, "value") ? flag.attr("value") : py::reinterpret_borrow<py::object>(flag))
        .cast<unsigned long long>();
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

    py::object box = QMessageBox(parent);
    box.attr("setIcon")(QMessageBox.attr("Icon").attr(icon));
    box.attr("setWindowTitle")(title);
    box.attr("setText")(text);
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

    py::object code = box.attr("exec")();
    // A box deleted while open (with its parent) was answered by nobody.
    if (!qt_valid(box)) return standard.attr("Cancel");
    py::object answer = standard.attr("Cancel");
    if (!(py::isinstance<py::int_>(code) && code.cast<long long>() == -1)) {
        py::object clicked = box.attr("clickedButton")();
        answer = clicked.is_none() ? standard.attr("NoButton") : box.attr("standardButton")(clicked);
    }
    // The static functions' box lived on the stack; this one would stay a
    // hidden child of its parent.
    box.attr("deleteLater")();
    return answer;
}

}  // namespace tvx
