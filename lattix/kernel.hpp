#pragma once

#include <cmath>

// Wrapping of one displacement component into the half-open period
// [-L/2, L/2) of an axis-aligned box.
namespace lattix::kernel {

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
