// The figures of the automatic region of interest from one pass over the
// volume (its peak, the A-scan peaks against it, whether non-finite values
// occur) and a cleaned copy for the host when they do. The volume itself is
// only read: it may be the stored volume as loaded, or a view of it.
#include "parallel.h"
#include "views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace workspace {

namespace {

// A 3-D strided buffer. For the scan every stride is made positive (the
// peaks of the A-scans and the presence of non-finite values do not depend on
// the order of visit); a copy keeps the element order.
struct Volume3 {
    py::buffer_info info;
    const char *base = nullptr;
    py::ssize_t n[3] = {0, 0, 0}, s[3] = {0, 0, 0};

    Volume3(py::handle arr, bool any_order) : info(py::reinterpret_borrow<py::buffer>(arr).request()) {
        base = static_cast<const char *>(info.ptr);
        for (int a = 0; a < 3; ++a) {
            n[a] = info.shape[a];
            s[a] = info.strides[a];
            if (any_order && s[a] < 0) {
                if (n[a] > 0) base += (n[a] - 1) * s[a];
                s[a] = -s[a];
            }
        }
    }
    size_t size() const { return size_t(n[0]) * size_t(n[1]) * size_t(n[2]); }
};

// Element type code of a native NumPy array scanned here; 0 otherwise.
char scanned_code(py::handle arr) {
    py::object np = tvx::global("np");
    if (!py::isinstance(arr, np.attr("ndarray")) || py::int_(arr.attr("ndim")).cast<int>() != 3) return 0;
    return tvx::native_code(arr.attr("dtype"));
}

constexpr size_t kLanes = 16;

// m[k] = max(m[k], x[k]) skipping NaN; z[k] += x[k] - x[k] turns NaN on a non-finite value.
template <class T, bool is_float>
inline void fold_lanes(const T *__restrict x, T *__restrict m, T *__restrict z) {
    for (size_t k = 0; k < kLanes; ++k) {
        T e = x[k];
        m[k] = e > m[k] ? e : m[k];
        if constexpr (is_float) z[k] += e - e;
    }
}

template <class T>
size_t frames_per_thread(const Volume3 &v) {
    size_t per_frame = std::max<size_t>(1, size_t(v.n[1]) * size_t(v.n[2]));
    return std::max<size_t>(1, (size_t(1) << 21) / per_frame);
}

template <class T>
std::optional<RoiFigures> scan(const Volume3 &v) {
    constexpr bool is_float = std::is_floating_point_v<T>;
    const size_t frames = size_t(v.n[0]), rows = size_t(v.n[1]), cols = size_t(v.n[2]);
    // nanmax of an empty volume raises, which the caller takes as a NaN peak.
    if (v.size() == 0) return RoiFigures{std::numeric_limits<double>::quiet_NaN(), false, false};

    const T lowest = is_float ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
    std::vector<T> peaks(frames * cols, lowest);  // NaN never wins a comparison, so it is skipped
    std::vector<char> bad(tvx::kMaxScanThreads, 0);
    {
        py::gil_scoped_release nogil;
        tvx::parallel_chunks(
            frames,
            [&](size_t f0, size_t f1, size_t t) {
                // x - x is NaN exactly for NaN and the infinities; summed per
                // column so the loop needs no reduction across lanes.
                std::vector<T> acc(is_float ? cols : 0, T(0));
                // Locals, not captures: a store through an 8-bit pointer may
                // alias anything, which would keep the loops from vectorising.
                const char *const base = v.base;
                const py::ssize_t s0 = v.s[0], s1 = v.s[1], s2 = v.s[2];
                const size_t nc = cols, nr = rows;
                if (s2 != py::ssize_t(sizeof(T)) && s1 == py::ssize_t(sizeof(T))) {
                    // A-scans lie contiguous (another axis order): each is
                    // folded into 16 lanes, a loop the compiler vectorises.
                    T sink = T(0);
                    for (size_t f = f0; f < f1; ++f)
                        for (size_t c = 0; c < nc; ++c) {
                            const T *x = reinterpret_cast<const T *>(base + py::ssize_t(f) * s0 + py::ssize_t(c) * s2);
                            T m[kLanes], z[kLanes];
                            for (size_t k = 0; k < kLanes; ++k) m[k] = lowest, z[k] = T(0);
                            size_t r = 0;
                            for (; r + kLanes <= nr; r += kLanes) fold_lanes<T, is_float>(x + r, m, z);
                            for (; r < nr; ++r) {
                                T e = x[r];
                                m[0] = e > m[0] ? e : m[0];
                                if constexpr (is_float) z[0] += e - e;
                            }
                            T top = m[0];
                            for (size_t k = 1; k < kLanes; ++k) top = m[k] > top ? m[k] : top;
                            peaks[f * nc + c] = top;
                            if constexpr (is_float)
                                for (size_t k = 0; k < kLanes; ++k) sink += z[k];
                        }
                    if constexpr (is_float)
                        if (sink != sink) bad[t] = 1;
                    return;
                }
                for (size_t f = f0; f < f1; ++f) {
                    T *__restrict p = peaks.data() + f * nc;
                    for (size_t r = 0; r < nr; ++r) {
                        const char *row = base + py::ssize_t(f) * s0 + py::ssize_t(r) * s1;
                        if (s2 == py::ssize_t(sizeof(T))) {
                            const T *__restrict x = reinterpret_cast<const T *>(row);
                            if constexpr (is_float) {
                                T *__restrict a = acc.data();
                                for (size_t c = 0; c < nc; ++c) {
                                    T e = x[c];
                                    p[c] = e > p[c] ? e : p[c];
                                    a[c] += e - e;
                                }
                            } else {
                                for (size_t c = 0; c < nc; ++c) p[c] = std::max(p[c], x[c]);
                            }
                        } else {
                            for (size_t c = 0; c < nc; ++c) {
                                T e;
                                std::memcpy(&e, row + py::ssize_t(c) * s2, sizeof(T));
                                p[c] = e > p[c] ? e : p[c];
                                if constexpr (is_float) acc[c] += e - e;
                            }
                        }
                    }
                }
                if constexpr (is_float)
                    for (T a : acc)
                        if (a != a) bad[t] = 1;
            },
            frames_per_thread<T>(v));
    }
    T top = lowest;
    for (T p : peaks) top = p > top ? p : top;
    // Only NaN and -inf: NumPy tells which (its peak is NaN or -inf).
    if (is_float && top == lowest) return std::nullopt;
    const double peak = double(top);
    const double limit = 0.6 * peak;
    bool bright = false;
    if constexpr (std::is_same_v<T, float>) {
        // A float32 array meets a Python float as float32.
        const float lim = float(limit);
        for (T p : peaks) bright = bright || p > lim;
    } else {
        for (T p : peaks) bright = bright || double(p) > limit;
    }
    bool non_finite = false;
    for (char b : bad) non_finite = non_finite || b;
    return RoiFigures{peak, bright, non_finite};
}

template <class T>
void copy_finite(const Volume3 &v, T *out) {
    const size_t frames = size_t(v.n[0]), rows = size_t(v.n[1]), cols = size_t(v.n[2]);
    py::gil_scoped_release nogil;
    tvx::parallel_chunks(
        frames,
        [&](size_t f0, size_t f1, size_t) {
            for (size_t f = f0; f < f1; ++f)
                for (size_t r = 0; r < rows; ++r) {
                    const char *row = v.base + py::ssize_t(f) * v.s[0] + py::ssize_t(r) * v.s[1];
                    T *o = out + (f * rows + r) * cols;
                    for (size_t c = 0; c < cols; ++c) {
                        T e;
                        std::memcpy(&e, row + py::ssize_t(c) * v.s[2], sizeof(T));
                        o[c] = e - e == T(0) ? e : T(0);
                    }
                }
        },
        frames_per_thread<T>(v));
}

}  // namespace

bool roi_scanned_natively(py::handle volume) { return scanned_code(volume) != 0; }

std::optional<RoiFigures> roi_figures(py::handle volume) {
    switch (scanned_code(volume)) {
        case 'f': return scan<float>(Volume3(volume, true));
        case 'd': return scan<double>(Volume3(volume, true));
        case 'b': return scan<int8_t>(Volume3(volume, true));
        case 'B': return scan<uint8_t>(Volume3(volume, true));
        case 'h': return scan<int16_t>(Volume3(volume, true));
        case 'H': return scan<uint16_t>(Volume3(volume, true));
        case 'i': return scan<int32_t>(Volume3(volume, true));
        case 'I': return scan<uint32_t>(Volume3(volume, true));
        case 'l': return scan<int64_t>(Volume3(volume, true));
        case 'L': return scan<uint64_t>(Volume3(volume, true));
        default: return std::nullopt;
    }
}

RoiFigures finite_roi_figures(py::handle volume, double peak) {
    // With every value finite, the A-scan that holds the peak decides.
    bool bright;
    if (scanned_code(volume) == 'f') {
        const float top = float(peak);
        bright = top > float(0.6 * peak);
    } else {
        bright = peak > 0.6 * peak;
    }
    return RoiFigures{peak, bright, false};
}

py::object finite_copy(py::handle volume) {
    py::object np = tvx::global("np");
    char code = scanned_code(volume);
    if (code != 'f' && code != 'd')
        return np.attr("nan_to_num")(volume, py::arg("copy") = true, py::arg("nan") = 0.0, py::arg("posinf") = 0.0,
                                     py::arg("neginf") = 0.0);
    py::object out = np.attr("empty")(volume.attr("shape"), volume.attr("dtype"));
    Volume3 v(volume, false);
    py::buffer_info o = py::reinterpret_borrow<py::buffer>(out).request(true);
    if (code == 'f')
        copy_finite<float>(v, static_cast<float *>(o.ptr));
    else
        copy_finite<double>(v, static_cast<double *>(o.ptr));
    return out;
}

}  // namespace workspace
