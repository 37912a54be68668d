#include "surface.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tvx {

py::object height_field_surface(py::handle img) {
    py::object np = global("np");
    py::object values = np.attr("ascontiguousarray")(img, py::arg("dtype") = np.attr("float32"));
    if (py::len(values.attr("shape")) != 2) throw py::value_error("the surface needs a 2-D image");
    py::tuple shape = values.attr("shape");
    const Py_ssize_t rows = shape[0].cast<Py_ssize_t>(), cols = shape[1].cast<Py_ssize_t>();
    const Py_ssize_t n_points = rows * cols;
    const Py_ssize_t n_quads = rows > 1 && cols > 1 ? (rows - 1) * (cols - 1) : 0;

    py::object xyz = np.attr("empty")(py::make_tuple(n_points, 3), np.attr("float64"));
    py::object offsets = np.attr("arange")(0, 4 * n_quads + 1, 4, py::arg("dtype") = np.attr("int64"));
    py::object conn = np.attr("empty")(4 * n_quads, np.attr("int64"));
    {
        py::buffer_info v = py::buffer(values).request();
        py::buffer_info p = py::buffer(xyz).request(true);
        py::buffer_info c = py::buffer(conn).request(true);
        const float *src = static_cast<const float *>(v.ptr);
        double *pts = static_cast<double *>(p.ptr);
        int64_t *ids = static_cast<int64_t *>(c.ptr);
        py::gil_scoped_release nogil;
        for (Py_ssize_t r = 0; r < rows; ++r)
            for (Py_ssize_t k = 0; k < cols; ++k) {
                double *q = pts + 3 * (r * cols + k);
                q[0] = double(r);
                q[1] = double(k);
                q[2] = src[r * cols + k];
            }
        for (Py_ssize_t r = 0; r + 1 < rows; ++r)
            for (Py_ssize_t k = 0; k + 1 < cols; ++k) {
                int64_t a = r * cols + k;
                int64_t *q = ids + 4 * (r * (cols - 1) + k);
                q[0] = a;
                q[1] = a + cols;
                q[2] = a + cols + 1;
                q[3] = a + 1;
            }
    }

    py::object ns = global("numpy_support");
    py::object points = global("vtkPoints")();
    points.attr("SetData")(ns.attr("numpy_to_vtk")(xyz, py::arg("deep") = true));
    py::object cells = global("vtkCellArray")();
    cells.attr("SetData")(ns.attr("numpy_to_vtkIdTypeArray")(offsets, py::arg("deep") = true),
                          ns.attr("numpy_to_vtkIdTypeArray")(conn, py::arg("deep") = true));

    // The colour range comes from the finite heights only: an untraced (NaN)
    // point stays uncoloured instead of taking every other point's colour with it.
    py::object scaled = np.attr("empty")(n_points, np.attr("float32"));
    {
        py::buffer_info v = py::buffer(values).request();
        py::buffer_info s = py::buffer(scaled).request(true);
        const float *src = static_cast<const float *>(v.ptr);
        float *dst = static_cast<float *>(s.ptr);
        py::gil_scoped_release nogil;
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (Py_ssize_t i = 0; i < n_points; ++i)
            if (std::isfinite(src[i])) {
                lo = std::min(lo, src[i]);
                hi = std::max(hi, src[i]);
            }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // float32 throughout, as the whole-array NumPy expression computes it.
        const float span = hi - lo + float(1e-6);
        for (Py_ssize_t i = 0; i < n_points; ++i) dst[i] = std::isfinite(src[i]) ? (src[i] - lo) / span : nan;
    }
    py::object intensity = ns.attr("numpy_to_vtk")(scaled, py::arg("deep") = true,
                                                   py::arg("array_type") = global("VTK_FLOAT"));
    intensity.attr("SetName")("Intensity");

    py::object poly = global("vtkPolyData")();
    poly.attr("SetPoints")(points);
    poly.attr("SetPolys")(cells);
    poly.attr("GetPointData")().attr("SetScalars")(intensity);
    return poly;
}

}  // namespace tvx
