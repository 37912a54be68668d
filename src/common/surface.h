// Height-field surface of a 2-D image as VTK poly data, shared by the
// workspace window and the editor.
#pragma once

#include "glue.h"

namespace tvx {

// One point per pixel (row, column, value as float32), one quad per square
// of four neighbouring pixels, and point scalars "Intensity" holding
// (value - min) / (max - min + 1e-6). The VTK names (vtkPoints, vtkCellArray,
// vtkPolyData, vtkFloatArray, numpy_support, VTK_FLOAT) and `np` are taken
// from the calling module's globals.
// With `upward` the quads run p(i, j), p(i + 1, j), p(i + 1, j + 1), p(i, j + 1)
// (normals towards larger values) and the coordinates are double precision.
py::object height_field_surface(py::handle img, bool upward = false);

}  // namespace tvx
