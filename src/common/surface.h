// Height-field surface of a 2-D image as VTK poly data, shared by the
// workspace window and the editor.
#pragma once

#include "glue.h"

namespace tvx {

// One point per pixel (row, column, value taken as float32, stored in double
// precision), one quad per square of four neighbouring pixels, running
// p(i, j), p(i + 1, j), p(i + 1, j + 1), p(i, j + 1) so that the normals point
// towards larger values, and point scalars "Intensity" holding
// (value - min) / (max - min + 1e-6), min and max over the finite values;
// a NaN or infinite point gets a NaN scalar (no colour). Cells are stored
// with 32-bit ids while they fit. The VTK names (vtkPoints, vtkCellArray,
// vtkIdTypeArray, vtkTypeInt32Array, vtkPolyData, vtkFloatArray) and `np`
// are taken from the calling module's globals.
py::object height_field_surface(py::handle img);

}  // namespace tvx
