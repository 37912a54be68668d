// The extension's small icons: fifteen PNG pictures carried as Base64 text
// inside the library, and the 22 x 22 curves icon painted in code.
// Every call builds a new QIcon (through PySide6, via the interpreter);
// nothing is cached. A QGuiApplication must exist.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace tvx {

// For one of the fifteen embedded names (exact, case-sensitive) a new QIcon
// holding that picture, decoded anew: QByteArray.fromBase64 -> QImage.fromData
// -> QPixmap.fromImage -> QIcon. py::none() for any other name.
py::object embedded_icon(const std::string &name);

// A new QIcon of a freshly painted 22 x 22 pixmap: three wavy strokes, light
// blue when `on`, grey and struck through by a red diagonal when not.
py::object painted_curves_icon(bool on);

}  // namespace tvx
