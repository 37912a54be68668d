// Volume value clean-up: grayscale conversion, removal of non-finite values
// and the display range. The scans over whole volumes run in C++ on the
// array's buffer with the GIL released, split over a few threads.
#include "array_memo.h"
#include "loading.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace workspace {

namespace {

using tvx::parallel_chunks;

// A contiguous (C or Fortran) buffer of the array, released on scope exit.
class Buffer {
  public:
    // `PyBUF_ANY_CONTIGUOUS` makes a strided array fail the request instead of giving a strided
    // view. The Python error is cleared, so a false `ok()` lets callers fall back to NumPy.
    Buffer(py::handle arr, bool writable) {
        int flags = PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        ok_ = PyObject_GetBuffer(arr.ptr(), &view_, flags) == 0;
        if (!ok_) PyErr_Clear();
    }
    ~Buffer() {
        // The release happens only when the buffer was obtained.
        if (ok_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    bool ok() const { return ok_; }
    void *data() const { return view_.buf; }
    // This is the total length in bytes; callers divide by the item size. For example, a
    // 10x496x512 float32 volume is 10158080 bytes, or 2539520 items.
    size_t bytes() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_{};
    bool ok_ = false;
};

// One pass over a float volume: whether it holds a non-finite value, and
// the smallest and largest finite value. Branch-free SSE2 lanes; x - x is 0
// exactly for finite x.
struct FloatScan {
    double low = std::numeric_limits<double>::infinity();
    // If no finite value is seen, `low` stays +inf and `high` stays -inf, which `finish_range`
    // turns into [0, 1].
    double high = -std::numeric_limits<double>::infinity();
    bool dirty = false;
};

template <class T>
void scan_scalar(const T *p, size_t b, size_t e, T &lo, T &hi, bool &bad) {
    for (size_t i = b; i < e; ++i) {
        T v = p[i];
        // `v - v` is NaN both for NaN and for an infinity (inf - inf). So 3.5 passes as 0, while
        // inf gives NaN and is flagged.
        if (v - v == T(0)) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        } else {
            bad = true;
        }
    }
}

#if defined(__SSE2__)
// Four floats are handled per step, from `b` up to the last full group of four. The items after
// that go through `scan_scalar` starting at `i`.
void scan_block(const float *p, size_t b, size_t e, float &lo, float &hi, bool &bad) {
    const __m128 zero = _mm_setzero_ps(), pinf = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 ninf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128 vlo = pinf, vhi = ninf, vbad = zero;
    size_t i = b;
    for (; i + 4 <= e; i += 4) {
        __m128 v = _mm_loadu_ps(p + i);
        __m128 d = _mm_sub_ps(v, v);
        // `fin` is all ones in lanes whose value is finite; `cmpneq` is true for NaN, so `vbad`
        // collects every non-finite lane.
        __m128 fin = _mm_cmpeq_ps(d, zero);
        vbad = _mm_or_ps(vbad, _mm_cmpneq_ps(d, zero));
        // Non-finite lanes are replaced by +inf for the minimum and -inf for the maximum, so they
        // never win.
        vlo = _mm_min_ps(vlo, _mm_or_ps(_mm_and_ps(fin, v), _mm_andnot_ps(fin, pinf)));
        vhi = _mm_max_ps(vhi, _mm_or_ps(_mm_and_ps(fin, v), _mm_andnot_ps(fin, ninf)));
    }
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, vlo);
    _mm_store_ps(h, vhi);
    // The four lane results are folded into the running `lo` and `hi`.
    for (int k = 0; k < 4; ++k) {
        lo = l[k] < lo ? l[k] : lo;
        hi = h[k] > hi ? h[k] : hi;
    }
    // The movemask is nonzero when any lane was ever flagged.
    bad = bad || _mm_movemask_ps(vbad) != 0;
    scan_scalar(p, i, e, lo, hi, bad);
}

// The double version is the same with two lanes per step.
void scan_block(const double *p, size_t b, size_t e, double &lo, double &hi, bool &bad) {
    const __m128d zero = _mm_setzero_pd(), pinf = _mm_set1_pd(std::numeric_limits<double>::infinity()),
                  ninf = _mm_set1_pd(-std::numeric_limits<double>::infinity());
    __m128d vlo = pinf, vhi = ninf, vbad = zero;
    size_t i = b;
    for (; i + 2 <= e; i += 2) {
        __m128d v = _mm_loadu_pd(p + i);
        __m128d d = _mm_sub_pd(v, v);
        __m128d fin = _mm_cmpeq_pd(d, zero);
        vbad = _mm_or_pd(vbad, _mm_cmpneq_pd(d, zero));
        vlo = _mm_min_pd(vlo, _mm_or_pd(_mm_and_pd(fin, v), _mm_andnot_pd(fin, pinf)));
        vhi = _mm_max_pd(vhi, _mm_or_pd(_mm_and_pd(fin, v), _mm_andnot_pd(fin, ninf)));
    }
    alignas(16) double l[2], h[2];
    _mm_store_pd(l, vlo);
    _mm_store_pd(h, vhi);
    for (int k = 0; k < 2; ++k) {
        lo = l[k] < lo ? l[k] : lo;
        hi = h[k] > hi ? h[k] : hi;
    }
    bad = bad || _mm_movemask_pd(vbad) != 0;
    scan_scalar(p, i, e, lo, hi, bad);
}
#else
template <class T>
void scan_block(const T *p, size_t b, size_t e, T &lo, T &hi, bool &bad) {
    scan_scalar(p, b, e, lo, hi, bad);
}
#endif

template <class T>
FloatScan scan_float(const T *p, size_t n) {
    struct Part {
        T lo = std::numeric_limits<T>::infinity(), hi = -std::numeric_limits<T>::infinity();
        bool bad = false;
    };
    // Each chunk writes only its own slot, picked by the index `t` from `parallel_chunks`.
    // Unwritten slots keep +inf, -inf and false, so they do not change the result.
    std::vector<Part> parts(16);
    {
        // The GIL can be released because only the raw buffer is read inside.
        py::gil_scoped_release nogil;
        parallel_chunks(n, [&](size_t b, size_t e, size_t t) {
            Part x;
            scan_block(p, b, e, x.lo, x.hi, x.bad);
            parts[t] = x;
        });
    }
    FloatScan out;
    for (const Part &x : parts) {
        out.dirty = out.dirty || x.bad;
        // Widening float to double is exact, so the range is not rounded.
        out.low = std::min(out.low, static_cast<double>(x.lo));
        out.high = std::max(out.high, static_cast<double>(x.hi));
    }
    return out;
}

// dst = src with every non-finite value 0, in one pass.
template <class T>
void copy_finite(const T *src, T *dst, size_t n) {
    py::gil_scoped_release nogil;
    // Each chunk writes a disjoint part of `dst`, so the chunks need no coordination.
    parallel_chunks(n, [&](size_t b, size_t e, size_t) {
        for (size_t i = b; i < e; ++i) {
            T v = src[i];
            dst[i] = v - v == T(0) ? v : T(0);
        }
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
                // Infinities are kept here, unlike in `scan_float`.
                if (v != v) continue;  // NaN is ignored, as nanmin/nanmax do
                any = true;
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
            Extremes &x = parts[t];
            x.any = any;
            x.low = lo;
            x.high = hi;
            // Any +inf becomes its chunk's `hi` and any -inf its `lo`. Testing those two is
            // therefore enough: [1, inf, NaN] gives low 1, high inf, infinite true.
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
            // An empty chunk (b == e) is marked unused, so its max()/lowest() start values never
            // reach the result.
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
    // Non-finite bounds fall back to [0, 1].
    if (!std::isfinite(low) || !std::isfinite(high)) return unit_range();
    // A flat volume, for example all 7, gives [7, 8].
    if (high <= low) high = low + 1.0;
    return py::list(py::make_tuple(low, high));
}

// NumPy's own nanmin/nanmax for the types scanned natively nowhere.
py::list numpy_range(py::object arr) {
    double low, high;
    // A false return from `tvx::numpy_nan_range` gives [0, 1].
    if (!tvx::numpy_nan_range(tvx::global("np"), arr, low, high)) return unit_range();
    return finish_range(low, high);
}

py::object luma(py::object rgb, py::object dtype) {
    py::object np = tvx::global("np");
    py::object f = rgb.attr("astype")(np.attr("float32"));
    py::object last = py::ellipsis();
    auto channel = [&](int c) { return f.attr("__getitem__")(py::make_tuple(last, c)); };
    // The channels are weighted 0.299, 0.587 and 0.114 in float32 along the last axis. Any fourth
    // channel has already been sliced off by `first_three`.
    py::object gray = channel(0) * py::float_(0.299) + channel(1) * py::float_(0.587) + channel(2) * py::float_(0.114);
    py::dict kw;
    kw["copy"] = false;
    // The result is cast back to the input dtype; NumPy truncates the fraction for integer types.
    // With `copy` set to false, float32 input is not copied again.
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
        // A 2-D image becomes a one-frame volume: (496, 512) becomes (1, 496, 512).
        if (ndim == 2) return arr.attr("__getitem__")(new_axis);
        if (ndim == 3) {
            py::tuple shape = arr.attr("shape");
            long rows = shape[0].cast<long>(), cols = shape[1].cast<long>(), ch = shape[2].cast<long>();
            // A last axis of 3 or 4 that is smaller than both others marks one colour image, so
            // (496, 512, 4) becomes (1, 496, 512). Input such as (2, 3, 3) fails the test and is
            // kept as a stack of frames.
            if ((ch == 3 || ch == 4) && ch < std::min(rows, cols))
                return luma(arr.attr("__getitem__")(first_three), dtype).attr("__getitem__")(new_axis);
            return arr;
        }
        // 4-D input is taken as colour frames and converted frame by frame; any other rank gives
        // None.
        if (ndim == 4) return luma(arr.attr("__getitem__")(first_three), dtype);
        return py::none();
    }
    TVX_CATCH
}

namespace {

// The range of the volume the last clean-up handed out. Every caller takes
// the range of a cleaned volume right after cleaning it; the clean-up's own
// pass has seen every voxel already, so that range call does not scan the
// volume again. One entry, taken by the next range call whatever it asks.
tvx::ArrayMemo<py::object> &cleaned_range() {
    // The memo is created on first use and kept for the life of the process.
    static auto *memo = new tvx::ArrayMemo<py::object>(1);
    return *memo;
}

// The largest values of the arrays a load has just read whole (its OCT and
// OCTA), kept for that load's region of interest so that it need not read
// the volume once more. Held until the load is applied; only for arrays
// that hold finite values only.
tvx::ArrayMemo<double> &known_peaks() {
    static auto *memo = new tvx::ArrayMemo<double>(4);
    return *memo;
}

void remember_cleaned(py::handle arr, double low, double high) {
    // The range goes through `finish_range` while the peak is the raw high. For example, low =
    // high = 5 stores [5, 6] and a peak of 5.
    cleaned_range().remember(arr, finish_range(low, high));
    known_peaks().remember(arr, high);
}

// The remembered range when `arr` is the array it belongs to, else None;
// the entry is used up either way.
py::object take_cleaned_range(py::handle arr) {
    const py::object *range = cleaned_range().find(arr);
    // A new list is built from the two stored items, so the caller cannot change the remembered
    // value.
    py::object out = range ? py::object(py::list(py::make_tuple((*range)[py::int_(0)], (*range)[py::int_(1)])))
                           : py::object(py::none());
    // The entry is cleared even on a mismatch, so a later call never takes a stale range.
    cleaned_range().clear();
    return out;
}

}  // namespace

std::optional<double> known_peak_of(py::handle arr) {
    const double *peak = known_peaks().find(arr);
    // Gives nullopt when `arr` is not the array that was remembered.
    return peak ? std::optional<double>(*peak) : std::nullopt;
}

void forget_known_peaks() { known_peaks().clear(); }

py::object sanitize_float_volume(py::object data) {
    TVX_TRY("DurivudStratify._sanitize_float_volume") {
        // Clearing first means an early return below leaves no range behind from an earlier call.
        cleaned_range().clear();
        if (data.is_none()) return py::none();
        py::object np = tvx::global("np");
        py::object arr = np.attr("asarray")(data);
        // Non-float or empty arrays are returned as `asarray` gave them, since integers cannot
        // hold non-finite values.
        if (!py::bool_(np.attr("issubdtype")(arr.attr("dtype"), np.attr("floating"))) ||
            arr.attr("size").cast<size_t>() == 0)
            return arr;
        // 'f' or 'd' are scanned here; anything else goes through NumPy
        const char code = tvx::native_code(arr.attr("dtype"));
        if (code == 'f' || code == 'd') {
            FloatScan scan;
            {
                Buffer buf(arr, false);
                // A buffer that cannot be had sends the array to NumPy.
                if (!buf.ok()) goto numpy_path;
                scan = code == 'f' ? scan_float(static_cast<const float *>(buf.data()), buf.bytes() / 4)
                                        : scan_float(static_cast<const double *>(buf.data()), buf.bytes() / 8);
                // A clean volume is returned itself, with no copy, and its range and peak are
                // remembered.
                if (!scan.dirty) {
                    remember_cleaned(arr, scan.low, scan.high);
                    return arr;
                }
            }
            // Same layout as the input, so both buffers run in the same order.
            py::object out = np.attr("empty_like")(arr);
            Buffer ibuf(arr, false), obuf(out, true);
            // When either buffer fails or their lengths differ, the NumPy path below handles the
            // array.
            if (ibuf.ok() && obuf.ok() && ibuf.bytes() == obuf.bytes()) {
                if (code == 'f')
                    copy_finite(static_cast<const float *>(ibuf.data()), static_cast<float *>(obuf.data()),
                                ibuf.bytes() / 4);
                else
                    copy_finite(static_cast<const double *>(ibuf.data()), static_cast<double *>(obuf.data()),
                                ibuf.bytes() / 8);
                // The zeros stand where the non-finite values were.
                remember_cleaned(out, std::min(scan.low, 0.0), std::max(scan.high, 0.0));
                return out;
            }
        }
    numpy_path:
        {
            py::dict kw;
            kw["all"] = "ignore";
            tvx::ContextGuard errs(np.attr("errstate")(**kw));
            // NaN carries through `min` and `max`, and infinities are their own extremes. A
            // non-finite low or high therefore means something must be replaced; all-finite arrays
            // are returned unchanged, with nothing remembered.
            double low = py::float_(arr.attr("min")()).cast<double>();
            double high = py::float_(arr.attr("max")()).cast<double>();
            if (std::isfinite(low) && std::isfinite(high)) return arr;
        }
        py::dict kw;
        kw["nan"] = 0.0;
        kw["posinf"] = 0.0;
        kw["neginf"] = 0.0;
        kw["copy"] = true;
        // Every NaN and infinity becomes 0 in a copy, leaving the caller's array untouched.
        return np.attr("nan_to_num")(arr, **kw);
    }
    TVX_CATCH
}

py::object data_intensity_range(py::object data) {
    TVX_TRY("DurivudStratify._data_intensity_range") {
        if (data.is_none()) {
            // Clearing here keeps a range from an earlier clean-up from being taken by a later
            // call.
            cleaned_range().clear();
            return unit_range();
        }
        py::object arr = tvx::global("np").attr("asarray")(data);
        // The memo is consulted first and is used up whether or not it matches.
        py::object known = take_cleaned_range(arr);
        if (!known.is_none()) return known;
        size_t n = arr.attr("size").cast<size_t>();
        if (n == 0) return unit_range();
        const char code = tvx::native_code(arr.attr("dtype"));
        // A nonzero code marks a type handled by the switch below.
        if (code) {
            Buffer buf(arr, false);
            if (buf.ok()) {
                const void *p = buf.data();
                Extremes x;
                switch (code) {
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
                // A volume that is all NaN, or one holding infinities, gives [0, 1].
                if (!x.any || x.infinite) return unit_range();
                // Integer peaks are remembered here; float peaks come only from
                // `sanitize_float_volume`.
                if (code != 'f' && code != 'd') known_peaks().remember(arr, x.high);
                return finish_range(x.low, x.high);
            }
        }
        // Reached for other types or when no contiguous buffer could be had.
        return numpy_range(arr);
    }
    TVX_CATCH
}

}  // namespace workspace
