// The box wrap of one displacement component, inline so that every kernel
// body rounds it alike.
#pragma once

#include <cmath>
#include <cstdint>

// Wrapping of one displacement component into the half-open period
// [-L/2, L/2) of an axis-aligned box.
namespace lattix::kernel {

// The C library's round (nearest, halves away from zero, sign of zero kept),
// bit for bit, without the library call that baseline x86-64 code makes for
// it. Branch-free, since which way a fraction goes is unpredictable in a
// batch. Beyond 2^52 every double is already whole.
inline double round_half_away(double x) {
    if (!(std::fabs(x) < 4503599627370496.0)) return x;
    const double t = std::copysign(double(std::int64_t(x)), x);
    return t + std::copysign(double(std::fabs(x - t) >= 0.5), x);
}

// For displacements many periods long; divides, so it is kept off the
// common path.
inline double wrap_half_far(double x, double L) { return x - std::floor(x / L + 0.5) * L; }

// One addition or subtraction of L, which is all that a displacement between
// two points of one cell ever needs. False when x lies further out (or is NaN).
inline bool wrap_near(double x, double L, double& y) {
    const double h = 0.5 * L;
    y = x;
    if (y < -h) y += L;
    if (!(y < h)) y -= L;
    return -h <= y && y < h;
}

inline double wrap_box(double x, double L) {
    double y;
    return wrap_near(x, L, y) ? y : wrap_half_far(x, L);
}

// The same with the caller's stored reciprocal in place of the division.
inline double wrap_box_inv(double x, double L, double inv_L) {
    double y;
    return wrap_near(x, L, y) ? y : x - L * std::floor(x * inv_L + 0.5);
}

}  // namespace lattix::kernel
