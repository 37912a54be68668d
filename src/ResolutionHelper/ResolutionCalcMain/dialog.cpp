// Scan-resolution calculator dialog: the user confirms the scan size and the
// axial resolution; the lateral resolutions follow from the volume's size.
#include "glue.h"
#include "message_box.h"

#include <cmath>
#include <optional>
#include <string>

namespace {

const char *const kHelp =
    "The axial resolution is defined by the technical design of the OCT device. Please consult the "
    "specifications of the OCT device used for the current data acquisition.";
const char *const kInvalidTitle = "Invalid Input";
const char *const kInvalidText = "Please enter valid positive numbers.";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `s` is a decimal number with optional sign, point and exponent,
// blanks around it allowed; nothing else (no "inf", "nan", underscores or
// decimal comma). A plain left-to-right scan: the fields take texts of any
// length, and a backtracking matcher would recurse once per character.
bool is_decimal_number(const std::string &s) {
    size_t i = 0, n = s.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && is_digit(s[i])) ++i;
        return i - from;
    };
    while (i < n && is_blank(s[i])) ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t whole = digits(), fraction = 0;
    if (i < n && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    while (i < n && is_blank(s[i])) ++i;
    return i == n;
}

std::optional<double> read_number(py::handle text) {
    if (!is_decimal_number(py::str(text).cast<std::string>())) return std::nullopt;
    // The interpreter's float() for the exact, correctly rounded value.
    return py::float_(py::str(text).attr("strip")()).cast<double>();
}

// Shortest text that reads back as the value: "1" for an integer, "0.0117",
// "1.0" or "1e-05" for a floating-point number.
py::str number_text(py::handle value) {
    py::module_ numbers = py::module_::import("numbers");
    py::module_ builtins = py::module_::import("builtins");
    if (py::isinstance(value, numbers.attr("Integral")))
        return py::str(builtins.attr("int")(value));
    if (py::isinstance(value, numbers.attr("Real"))) {
        // Through a C double: a float subclass (np.float64) would keep its own repr.
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::str(builtins.attr("repr")(py::float_(v)));
    }
    return py::str(value);
}

py::object field(py::handle self, const char *name) {
    return self.attr("ui").attr(name);
}

void warn_invalid(py::handle self) {
    tvx::warning_box(self, kInvalidTitle, kInvalidText);
}

struct Inputs {
    double width, height, depth;
};

std::optional<Inputs> read_inputs(py::handle self) {
    auto w = read_number(field(self, "lineEdit").attr("text")());
    auto h = read_number(field(self, "lineEdit_2").attr("text")());
    auto d = read_number(field(self, "lineEdit_6").attr("text")());
    if (!w || !h || !d) return std::nullopt;
    return Inputs{*w, *h, *d};
}

// Recomputes the three resolutions from the fields and the window's volume
// and shows the lateral ones. False, with nothing changed, when a field is
// not a number (warning when `warn`) or there is no volume with pixels.
bool recompute(py::object self, bool warn) {
    auto in = read_inputs(self);
    if (!in) {
        if (warn) warn_invalid(self);
        return false;
    }
    py::object volume = self.attr("parentWindow").attr("oct_data");
    if (volume.is_none()) return false;
    py::object shape = volume.attr("shape");
    double pix_w = py::float_(shape[py::int_(2)]).cast<double>();
    double pix_h = py::float_(shape[py::int_(0)]).cast<double>();
    if (pix_w == 0.0 || pix_h == 0.0) return false;
    py::object round = tvx::builtin("round");
    self.attr("resolution_d") = py::float_(in->depth);
    self.attr("resolution_w") = round(py::float_(in->width / pix_w), 4);
    self.attr("resolution_h") = round(py::float_(in->height / pix_h), 4);
    field(self, "lineEdit_8").attr("setText")(number_text(self.attr("resolution_h")));
    field(self, "lineEdit_5").attr("setText")(number_text(self.attr("resolution_w")));
    return true;
}

void set_validator(py::object line_edit) {
    line_edit.attr("setValidator")(tvx::global("QDoubleValidator")(line_edit));
}

py::object dialog_init(py::object self, py::object parentWindow, py::object parent) {
    TVX_TRY("CalculateResolution.__init__") {
        tvx::init_base(tvx::global("QDialog"), self, parent);
        self.attr("parentWindow") = parentWindow;
        py::object ui = tvx::global("Ui_ResolutionCalcDlg")();
        self.attr("ui") = ui;
        ui.attr("setupUi")(self);

        // OK must not close the dialog before the values are checked: the
        // form's accepted -> accept connection is replaced by the checking handler.
        py::object box = ui.attr("buttonBox");
        py::object accepted_sig = tvx::global("SIGNAL")("accepted()");
        if (box.attr("receivers")(accepted_sig).cast<int>() > 0) box.attr("accepted").attr("disconnect")();

        py::object width = ui.attr("lineEdit"), height = ui.attr("lineEdit_2"), depth = ui.attr("lineEdit_6");
        set_validator(width);
        width.attr("setText")(number_text(parentWindow.attr("scan_width_mm")));
        width.attr("textChanged").attr("connect")(self.attr("onInputChanged"));
        height.attr("setText")(number_text(parentWindow.attr("scan_height_mm")));
        set_validator(height);
        height.attr("textChanged").attr("connect")(self.attr("onInputChanged"));
        set_validator(depth);
        depth.attr("textChanged").attr("connect")(self.attr("onInputChanged"));
        width.attr("selectAll")();
        box.attr("accepted").attr("connect")(self.attr("calculateResolution"));
        ui.attr("pushButton_help").attr("clicked").attr("connect")(self.attr("showHelp"));

        self.attr("resolution_w") = parentWindow.attr("resolution_width");
        ui.attr("lineEdit_5").attr("setText")(number_text(self.attr("resolution_w")));
        self.attr("resolution_h") = parentWindow.attr("resolution_height");
        ui.attr("lineEdit_8").attr("setText")(number_text(self.attr("resolution_h")));
        self.attr("resolution_d") = parentWindow.attr("resolution_depth");
        depth.attr("setText")(number_text(self.attr("resolution_d")));

        // The results always match the volume shown now, also when the axial
        // text did not change (stored lateral values may be stale after a
        // new volume or another axis order).
        recompute(self, false);
        return py::none();
    }
    TVX_CATCH
}

py::object show_help(py::object self) {
    TVX_TRY("CalculateResolution.showHelp") {
        tvx::information_box(self, "Help", kHelp);
        return py::none();
    }
    TVX_CATCH
}

py::object on_input_changed(py::object self) {
    TVX_TRY("CalculateResolution.onInputChanged") {
        recompute(self, true);
        return py::none();
    }
    TVX_CATCH
}

py::object calculate_resolution(py::object self) {
    TVX_TRY("CalculateResolution.calculateResolution") {
        // Nothing reaches the window unless all three values are positive
        // finite numbers; otherwise the dialog stays open for a correction.
        auto in = read_inputs(self);
        auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
        if (!in || !positive(in->width) || !positive(in->height) || !positive(in->depth) || !recompute(self, false)) {
            warn_invalid(self);
            return py::none();
        }
        py::list resolution;
        resolution.append(self.attr("resolution_w"));
        resolution.append(self.attr("resolution_h"));
        resolution.append(self.attr("resolution_d"));
        py::list scan_size;
        scan_size.append(py::float_(in->width));
        scan_size.append(py::float_(in->height));
        self.attr("parentWindow").attr("updateResolution")(resolution, scan_size);
        tvx::global("QDialog").attr("accept")(self);
        return py::none();
    }
    TVX_CATCH
}

}  // namespace

TVX_MODULE_INIT(ResolutionCalcMain, m) {
    tvx::bind_from("PySide6.QtWidgets", {"QDialog", "QMessageBox"});
    m.attr("QDoubleValidator") = tvx::import_from("PySide6.QtGui", "QDoubleValidator");
    m.attr("SIGNAL") = tvx::import_from("PySide6.QtCore", "SIGNAL");
    m.attr("Ui_ResolutionCalcDlg") = tvx::import_from(".ResolutionCalcDlg", "Ui_ResolutionCalcDlg");

    tvx::ClassBuilder cls("CalculateResolution", tvx::global("QDialog"),
                          "Dialog for calculating and updating OCT image resolution.");
    cls.attr("parentWindow", tvx::owner_link("parentWindow"));
    cls.method("__init__", "self, parentWindow=None, parent=None", dialog_init);
    cls.method("showHelp", "self", show_help, {.slot = true});
    cls.method("onInputChanged", "self", on_input_changed, {.slot = true});
    cls.method("calculateResolution", "self", calculate_resolution, {.slot = true});
    cls.create();
}
