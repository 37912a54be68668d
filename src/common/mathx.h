// Rounding without the maths library: the built modules need only libc, and
// floor/ceil/rint become library calls on CPUs without SSE4.1.
#pragma once

#include <cmath>

namespace tvx {

// For values within the range of long long; others are returned unchanged
// (they are whole numbers already, or not finite).
inline double floor_whole(double x) {
    if (!(x > -9.0e18 && x < 9.0e18)) return x;
    double t = static_cast<double>(static_cast<long long>(x));
    return t > x ? t - 1.0 : t;
}

inline double ceil_whole(double x) {
    if (!(x > -9.0e18 && x < 9.0e18)) return x;
    double t = static_cast<double>(static_cast<long long>(x));
    return t < x ? t + 1.0 : t;
}

// Round half to even, as the interpreter's round() and NumPy's rint do.
inline double round_half_even(double x) {
    double r = floor_whole(x), d = x - r;
    if (d > 0.5) return r + 1.0;
    if (d < 0.5) return r;
    return floor_whole(r / 2.0) * 2.0 == r ? r : r + 1.0;
}

}  // namespace tvx
