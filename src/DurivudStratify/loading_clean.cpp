// Volume value clean-up: grayscale conversion, removal of non-finite values
// and the display range. The scans over whole volumes run in C++ on the
// array's buffer with the GIL released, split over a few threads.
#include "loading.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace workspace {

namespace {

using tvx::parallel_chunks;

// A contiguous (C or Fortran) buffer of the array, released on scope exit.
class Buffer {
  public:
    Buffer(py::handle arr, bool writable) {
        int flags = PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        ok_ = PyObject_GetBuffer(arr.ptr(), &view_, flags) == 0;
        if (!ok_) PyErr_Clear();
    }
    ~Buffer() {
        if (ok_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    bool ok() const { return ok_; }
    void *data() const { return view_.buf; }
    size_t bytes() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_{};
    bool ok_ = false;
};

// The element type code we scan natively: 'f' float32, 'd' float64, or an
// integer kind; 0 when NumPy must do the work (other types, byte-swapped).
struct Kind {
    char code = 0;  // f d b B h H i I l L
};

Kind native_kind(py::handle arr) {
    py::object dtype = arr.attr("dtype");
    if (!py::bool_(dtype.attr("isnative"))) return {};
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    int size = dtype.attr("itemsize").cast<int>();
    if (kind == "f") {
        if (size == 4) return {'f'};
        if (size == 8) return {'d'};
        return {};
    }
    if (kind == "i") return {size == 1 ? 'b' : size == 2 ? 'h' : size == 4 ? 'i' : size == 8 ? 'l' : char(0)};
    if (kind == "u") return {size == 1 ? 'B' : size == 2 ? 'H' : size == 4 ? 'I' : size == 8 ? 'L' : char(0)};
    return {};
}

template <class T>
bool has_non_finite(const T *p, size_t n) {
    std::vector<char> hit(16, 0);
    {
        py::gil_scoped_release nogil;
        parallel_chunks(n, [&](size_t b, size_t e, size_t t) {
            // Branch-free per element so the loop vectorises; x - x is NaN
            // exactly for NaN and infinities.
            T acc = 0;
            for (size_t i = b; i < e; ++i) acc += p[i] - p[i];
            hit[t] = acc != acc;
        });
    }
    return std::any_of(hit.begin(), hit.end(), [](char c) { return c != 0; });
}

template <class T>
void zero_non_finite(T *p, size_t n) {
    py::gil_scoped_release nogil;
    parallel_chunks(n, [&](size_t b, size_t e, size_t) {
        for (size_t i = b; i < e; ++i) p[i] = std::isfinite(p[i]) ? p[i] : T(0);
    });
}

struct Extremes {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    bool any = false;       // a non-NaN element was seen
    bool infinite = false;  // an infinite element was seen
};

template <class T>
Extremes float_extremes(const T *p, size_t n) {
    std::vector<Extremes> parts(16);
    {
        py::gil_scoped_release nogil;
        parallel_chunks(n, [&](size_t b, size_t e, size_t t) {
            T lo = std::numeric_limits<T>::infinity(), hi = -std::numeric_limits<T>::infinity();
            bool any = false;
            for (size_t i = b; i < e; ++i) {
                T v = p[i];
                if (v != v) continue;  // NaN is ignored, as nanmin/nanmax do
                any = true;
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
            Extremes &x = parts[t];
            x.any = any;
            x.low = lo;
            x.high = hi;
            x.infinite = any && (std::isinf(lo) || std::isinf(hi));
        });
    }
    Extremes out;
    for (const Extremes &x : parts) {
        if (!x.any) continue;
        out.any = true;
        out.infinite = out.infinite || x.infinite;
        out.low = std::min(out.low, x.low);
        out.high = std::max(out.high, x.high);
    }
    return out;
}

template <class T>
Extremes int_extremes(const T *p, size_t n) {
    struct Part {
        T lo, hi;
        bool used = false;
    };
    std::vector<Part> parts(16);
    {
        py::gil_scoped_release nogil;
        parallel_chunks(n, [&](size_t b, size_t e, size_t t) {
            T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
            for (size_t i = b; i < e; ++i) {
                lo = p[i] < lo ? p[i] : lo;
                hi = p[i] > hi ? p[i] : hi;
            }
            parts[t] = {lo, hi, b < e};
        });
    }
    Extremes out;
    for (const Part &x : parts) {
        if (!x.used) continue;
        // float() of NumPy's integer result: the same conversion to double.
        out.low = out.any ? std::min(out.low, static_cast<double>(x.lo)) : static_cast<double>(x.lo);
        out.high = out.any ? std::max(out.high, static_cast<double>(x.hi)) : static_cast<double>(x.hi);
        out.any = true;
    }
    return out;
}

py::list unit_range() { return py::list(py::make_tuple(0.0, 1.0)); }

py::list finish_range(double low, double high) {
    if (!std::isfinite(low) || !std::isfinite(high)) return unit_range();
    if (high <= low) high = low + 1.0;
    return py::list(py::make_tuple(low, high));
}

// NumPy's own nanmin/nanmax for the types scanned natively nowhere.
py::list numpy_range(py::object arr) {
    py::object np = tvx::global("np");
    double low, high;
    try {
        tvx::QuietNumerics quiet;
        low = py::float_(np.attr("nanmin")(arr)).cast<double>();
        high = py::float_(np.attr("nanmax")(arr)).cast<double>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return unit_range();
    }
    return finish_range(low, high);
}

py::object luma(py::object rgb, py::object dtype) {
    py::object np = tvx::global("np");
    py::object f = rgb.attr("astype")(np.attr("float32"));
    py::object last = py::ellipsis();
    auto channel = [&](int c) { return f.attr("__getitem__")(py::make_tuple(last, c)); };
    py::object gray = channel(0) * py::float_(0.299) + channel(1) * py::float_(0.587) + channel(2) * py::float_(0.114);
    py::dict kw;
    kw["copy"] = false;
    return gray.attr("astype")(dtype, **kw);
}

}  // namespace

py::object as_grayscale_volume(py::object image) {
    TVX_TRY("DurivudStratify._as_grayscale_volume") {
        if (image.is_none()) return py::none();
        py::object np = tvx::global("np");
        py::object arr = np.attr("asarray")(image);
        int ndim = arr.attr("ndim").cast<int>();
        py::object dtype = arr.attr("dtype");
        py::object first_three = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(3), py::none()));
        py::object new_axis = py::make_tuple(np.attr("newaxis"), py::ellipsis());
        if (ndim == 2) return arr.attr("__getitem__")(new_axis);
        if (ndim == 3) {
            py::tuple shape = arr.attr("shape");
            long rows = shape[0].cast<long>(), cols = shape[1].cast<long>(), ch = shape[2].cast<long>();
            if ((ch == 3 || ch == 4) && ch < std::min(rows, cols))
                return luma(arr.attr("__getitem__")(first_three), dtype).attr("__getitem__")(new_axis);
            return arr;
        }
        if (ndim == 4) return luma(arr.attr("__getitem__")(first_three), dtype);
        return py::none();
    }
    TVX_CATCH
}

py::object sanitize_float_volume(py::object data) {
    TVX_TRY("DurivudStratify._sanitize_float_volume") {
        if (data.is_none()) return py::none();
        py::object np = tvx::global("np");
        py::object arr = np.attr("asarray")(data);
        if (!py::bool_(np.attr("issubdtype")(arr.attr("dtype"), np.attr("floating"))) ||
            arr.attr("size").cast<size_t>() == 0)
            return arr;
        Kind kind = native_kind(arr);
        if (kind.code == 'f' || kind.code == 'd') {
            bool dirty;
            {
                Buffer buf(arr, false);
                if (!buf.ok()) goto numpy_path;
                dirty = kind.code == 'f' ? has_non_finite(static_cast<const float *>(buf.data()), buf.bytes() / 4)
                                         : has_non_finite(static_cast<const double *>(buf.data()), buf.bytes() / 8);
            }
            if (!dirty) return arr;
            py::dict kw;
            kw["order"] = "K";
            py::object out = arr.attr("copy")(**kw);
            Buffer obuf(out, true);
            if (obuf.ok()) {
                if (kind.code == 'f')
                    zero_non_finite(static_cast<float *>(obuf.data()), obuf.bytes() / 4);
                else
                    zero_non_finite(static_cast<double *>(obuf.data()), obuf.bytes() / 8);
                return out;
            }
        }
    numpy_path:
        {
            py::dict kw;
            kw["all"] = "ignore";
            tvx::ContextGuard errs(np.attr("errstate")(**kw));
            double low = py::float_(arr.attr("min")()).cast<double>();
            double high = py::float_(arr.attr("max")()).cast<double>();
            if (std::isfinite(low) && std::isfinite(high)) return arr;
        }
        py::dict kw;
        kw["nan"] = 0.0;
        kw["posinf"] = 0.0;
        kw["neginf"] = 0.0;
        kw["copy"] = true;
        return np.attr("nan_to_num")(arr, **kw);
    }
    TVX_CATCH
}

py::object data_intensity_range(py::object data) {
    TVX_TRY("DurivudStratify._data_intensity_range") {
        if (data.is_none()) return unit_range();
        py::object arr = tvx::global("np").attr("asarray")(data);
        size_t n = arr.attr("size").cast<size_t>();
        if (n == 0) return unit_range();
        Kind kind = native_kind(arr);
        if (kind.code) {
            Buffer buf(arr, false);
            if (buf.ok()) {
                const void *p = buf.data();
                Extremes x;
                switch (kind.code) {
                    case 'f': x = float_extremes(static_cast<const float *>(p), n); break;
                    case 'd': x = float_extremes(static_cast<const double *>(p), n); break;
                    case 'b': x = int_extremes(static_cast<const int8_t *>(p), n); break;
                    case 'B': x = int_extremes(static_cast<const uint8_t *>(p), n); break;
                    case 'h': x = int_extremes(static_cast<const int16_t *>(p), n); break;
                    case 'H': x = int_extremes(static_cast<const uint16_t *>(p), n); break;
                    case 'i': x = int_extremes(static_cast<const int32_t *>(p), n); break;
                    case 'I': x = int_extremes(static_cast<const uint32_t *>(p), n); break;
                    case 'l': x = int_extremes(static_cast<const int64_t *>(p), n); break;
                    case 'L': x = int_extremes(static_cast<const uint64_t *>(p), n); break;
                }
                if (!x.any || x.infinite) return unit_range();
                return finish_range(x.low, x.high);
            }
        }
        return numpy_range(arr);
    }
    TVX_CATCH
}

}  // namespace workspace
