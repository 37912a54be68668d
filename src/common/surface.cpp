#include "surface.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tvx {

namespace {

// A writable view of a VTK data array's own storage, released on scope exit.
class ArrayStorage {
  public:
    explicit ArrayStorage(py::handle arr) {
        if (PyObject_GetBuffer(arr.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
    }
    ~ArrayStorage() { PyBuffer_Release(&view_); }
    ArrayStorage(const ArrayStorage &) = delete;
    ArrayStorage &operator=(const ArrayStorage &) = delete;
    template <class T>
    T *as(size_t count) const {
        if (static_cast<size_t>(view_.len) != count * sizeof(T)) throw std::runtime_error("unexpected VTK array size");
        return static_cast<T *>(view_.buf);
    }

  private:
    Py_buffer view_{};
};

py::object id_array(const char *type, Py_ssize_t n) {
    py::object arr = global(type)();
    arr.attr("SetNumberOfValues")(n);
    return arr;
}

// Offsets and point ids of the quads, rows [rb, re) of the image.
template <class I>
void fill_quads(I *offs, I *ids, size_t rb, size_t re, Py_ssize_t rows, Py_ssize_t cols) {
    for (size_t r = rb; r < re && Py_ssize_t(r) + 1 < rows; ++r)
        for (Py_ssize_t k = 0; k + 1 < cols; ++k) {
            I a = I(r * cols + k);
            size_t cell = r * size_t(cols - 1) + size_t(k);
            I *q = ids + 4 * cell;
            q[0] = a;
            q[1] = a + I(cols);
            q[2] = a + I(cols) + 1;
            q[3] = a + 1;
            offs[cell] = I(4 * cell);
        }
}

// Points of rows [rb, re), each height taken as float32 and kept in
// `heights` too (the scalars are made from it afterwards, in place).
template <class S>
void fill_points(const S *src, double *pts, float *heights, size_t rb, size_t re, Py_ssize_t cols) {
    for (size_t r = rb; r < re; ++r)
        for (Py_ssize_t k = 0; k < cols; ++k) {
            size_t i = r * size_t(cols) + size_t(k);
            float h = static_cast<float>(src[i]);
            double *q = pts + 3 * i;
            q[0] = double(r);
            q[1] = double(k);
            q[2] = h;
            heights[i] = h;
        }
}

// A C-contiguous native float32 or float64 array is read as it is; anything
// else goes through a float32 copy.
bool readable_as_is(py::handle arr, bool &is_double) {
    py::object np = global("np");
    if (!py::isinstance(arr, np.attr("ndarray"))) return false;
    if (!py::bool_(arr.attr("flags").attr("c_contiguous"))) return false;
    const char code = native_code(arr.attr("dtype"));
    is_double = code == 'd';
    return code == 'f' || code == 'd';
}

}  // namespace

py::object height_field_surface(py::handle img) {
    py::object np = global("np");
    bool is_double = false;
    py::object values = readable_as_is(img, is_double)
                            ? py::reinterpret_borrow<py::object>(img)
                            : np.attr("ascontiguousarray")(img, py::arg("dtype") = np.attr("float32"));
    if (py::len(values.attr("shape")) != 2) throw py::value_error("the surface needs a 2-D image");
    py::tuple shape = values.attr("shape");
    const Py_ssize_t rows = shape[0].cast<Py_ssize_t>(), cols = shape[1].cast<Py_ssize_t>();
    const Py_ssize_t n_points = rows * cols;
    const Py_ssize_t n_quads = rows > 1 && cols > 1 ? (rows - 1) * (cols - 1) : 0;

    // The arrays are VTK's own and filled in place: no NumPy staging copy
    // that VTK would then copy again.
    py::object points = global("vtkPoints")();
    points.attr("SetDataTypeToDouble")();
    points.attr("SetNumberOfPoints")(n_points);
    py::object xyz = points.attr("GetData")();
    // 32-bit cell storage while the ids fit: half the memory, the same cells.
    const bool narrow = 4 * n_quads < Py_ssize_t(INT32_MAX) && n_points < Py_ssize_t(INT32_MAX);
    const char *id_type = narrow ? "vtkTypeInt32Array" : "vtkIdTypeArray";
    py::object offsets = id_array(id_type, n_quads + 1), conn = id_array(id_type, 4 * n_quads);
    py::object intensity = global("vtkFloatArray")();
    intensity.attr("SetNumberOfValues")(n_points);
    {
        py::buffer_info v = py::buffer(values).request();
        ArrayStorage p(xyz), o(offsets), c(conn), s(intensity);
        double *pts = p.as<double>(3 * n_points);
        int32_t *offs32 = narrow ? o.as<int32_t>(n_quads + 1) : nullptr;
        int32_t *ids32 = narrow ? c.as<int32_t>(4 * n_quads) : nullptr;
        int64_t *offs64 = narrow ? nullptr : o.as<int64_t>(n_quads + 1);
        int64_t *ids64 = narrow ? nullptr : c.as<int64_t>(4 * n_quads);
        float *dst = s.as<float>(n_points);
        py::gil_scoped_release nogil;
        const size_t row_work = size_t(1) << 16;
        parallel_chunks(
            size_t(rows),
            [&](size_t rb, size_t re, size_t) {
                if (is_double)
                    fill_points(static_cast<const double *>(v.ptr), pts, dst, rb, re, cols);
                else
                    fill_points(static_cast<const float *>(v.ptr), pts, dst, rb, re, cols);
                if (narrow)
                    fill_quads(offs32, ids32, rb, re, rows, cols);
                else
                    fill_quads(offs64, ids64, rb, re, rows, cols);
            },
            std::max<size_t>(1, row_work / std::max<size_t>(1, size_t(cols))));
        if (narrow)
            offs32[n_quads] = int32_t(4 * n_quads);
        else
            offs64[n_quads] = int64_t(4 * n_quads);

        // The colour range comes from the finite heights only: an untraced (NaN)
        // point stays uncoloured instead of taking every other point's colour with it.
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (Py_ssize_t i = 0; i < n_points; ++i)
            if (std::isfinite(dst[i])) {
                lo = std::min(lo, dst[i]);
                hi = std::max(hi, dst[i]);
            }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // float32 throughout, as the whole-array NumPy expression computes it.
        const float span = hi - lo + float(1e-6);
        for (Py_ssize_t i = 0; i < n_points; ++i) dst[i] = std::isfinite(dst[i]) ? (dst[i] - lo) / span : nan;
    }
    intensity.attr("SetName")("Intensity");
    py::object cells = global("vtkCellArray")();
    cells.attr("SetData")(offsets, conn);

    py::object poly = global("vtkPolyData")();
    poly.attr("SetPoints")(points);
    poly.attr("SetPolys")(cells);
    poly.attr("GetPointData")().attr("SetScalars")(intensity);
    return poly;
}

}  // namespace tvx
