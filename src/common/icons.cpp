/*
 * Supplies QIcons to Python code, either decoded from Base64 PNG text compiled into the library
 * and found by name, or painted on demand as three wavy curves, coloured when on and grey with a
 * red slash when off. Each call imports the PySide6 modules it needs and builds a new icon;
 * nothing is cached. PainterGuard ends the painter on the pixmap even when a Python call throws
 * partway through drawing.
 */
#include "icons.h"

#include <cstring>

namespace tvx {

namespace {

struct EmbeddedIcon {
    const char *name;
    const char *base64;  // Base64 text of a complete PNG file
};

// Written by scripts/make_icons.py.
const EmbeddedIcon kIcons[] = {
#include "icon_data.inc"
};

// Fails the build when the generated table's entry count changes.
static_assert(sizeof(kIcons) / sizeof(kIcons[0]) == 15, "fifteen embedded icons");

py::object qt(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// Text becomes bytes, then QByteArray.fromBase64, QImage.fromData, QPixmap.fromImage, and finally
// QIcon.
py::object icon_from_base64(const char *text) {
    py::object data = qt("PySide6.QtCore", "QByteArray").attr("fromBase64")(py::bytes(text, std::strlen(text)));
    py::object image = qt("PySide6.QtGui", "QImage").attr("fromData")(data);
    py::object pixmap = qt("PySide6.QtGui", "QPixmap").attr("fromImage")(image);
    return qt("PySide6.QtGui", "QIcon")(pixmap);
}

// Ends a painter that is still active when the painting stops early.
class PainterGuard {
  public:
    explicit PainterGuard(py::object painter) : painter_(std::move(painter)) {}
    ~PainterGuard() {
        // An empty painter_ means end() already ran. An error from ending is reported as
        // unraisable instead of thrown, because the destructor may run during unwinding.
        if (!painter_) return;
        try {
            if (py::bool_(painter_.attr("isActive")())) painter_.attr("end")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("tvx::painted_curves_icon");
        }
    }
    // Clearing painter_ leaves the destructor nothing to do; an error here propagates to the
    // caller.
    void end() {
        painter_.attr("end")();
        painter_ = py::object();
    }

  private:
    py::object painter_;
};

}  // namespace

py::object embedded_icon(const std::string &name) {
    // Linear search by exact name: the first match wins, and an unknown name gives None.
    for (const EmbeddedIcon &icon : kIcons) {
        if (name == icon.name) return icon_from_base64(icon.base64);
    }
    return py::none();
}

py::object painted_curves_icon(bool on) {
    py::module_ core = py::module_::import("PySide6.QtCore");
    py::module_ gui = py::module_::import("PySide6.QtGui");
    py::object Qt = core.attr("Qt");
    py::object QColor = gui.attr("QColor");
    py::object QPen = gui.attr("QPen");
    py::object QPainter = gui.attr("QPainter");
    py::object QPainterPath = gui.attr("QPainterPath");
    py::object solid = Qt.attr("PenStyle").attr("SolidLine");
    py::object round_cap = Qt.attr("PenCapStyle").attr("RoundCap");

    py::object pixmap = gui.attr("QPixmap")(22, 22);
    pixmap.attr("fill")(Qt.attr("GlobalColor").attr("transparent"));

    py::object painter = QPainter(pixmap);
    PainterGuard guard(painter);
    painter.attr("setRenderHint")(QPainter.attr("RenderHint").attr("Antialiasing"));

    py::object color = on ? QColor(90, 200, 255) : QColor(150, 150, 150);
    painter.attr("setPen")(QPen(color, 1.8, solid, round_cap, Qt.attr("PenJoinStyle").attr("RoundJoin")));
    for (double y : {6.5, 11.0, 15.5}) {
        py::object path = QPainterPath();
        path.attr("moveTo")(2.5, y);
        // Control points 3.2 above, then 3.2 below, the line give each curve an S-shape from x 2.5
        // to 19.5.
        path.attr("cubicTo")(7.5, y - 3.2, 14.5, y + 3.2, 19.5, y);
        painter.attr("drawPath")(path);
    }
    if (!on) {
        painter.attr("setPen")(QPen(QColor(220, 80, 80), 1.8, solid, round_cap));
        painter.attr("drawLine")(4, 18, 18, 4);
    }
    // Painting must be ended before the pixmap is wrapped in an icon.
    guard.end();
    return gui.attr("QIcon")(pixmap);
}

}  // namespace tvx
