// The scalar bodies and the dispatch of the box distance kernels.

#include <algorithm>
#include <cmath>

#include "lattix/kernel.hpp"
#include "lattix/simd.hpp"

namespace lattix::simd {

namespace {

// Vector bodies only pay off once a full four-wide step fits.
constexpr std::size_t kMinVectorLength = 4;

// Nearest whole number with halves to even, as the vector bodies round, for
// x >= 0 or NaN: below 2^52, adding and removing 2^52 leaves exactly that.
double round_half_even_nonneg(double x) {
    constexpr double k2p52 = 4503599627370496.0;
    // Values from 2^52 up are already whole, and a NaN fails the comparison; both come back
    // unchanged.
    if (!(x < k2p52)) return x;
    // With the default rounding, 2.5 + 2^52 rounds to 2^52 + 2, giving 2, and 3.5 gives 4.
    return (x + k2p52) - k2p52;
}

// Working on |d| makes the sign irrelevant, as the result is only squared: d = -7, L = 5 gives a =
// 7, 7 * 0.2 rounds to 1, and 7 - 5 = 2.
double wrapped_abs(double d, double L, double inv) {
    const double a = std::fabs(d);
    return a - L * round_half_even_nonneg(a * inv);
}

}  // namespace

void dist2_ortho_diffs(std::span<const double> dx, std::span<const double> dy,
                       std::span<const double> dz, const double L[3], std::span<double> out) {
    // Spans shorter than one four-wide step, and machines without usable AVX, take the scalar
    // body.
    if (out.size() >= kMinVectorLength && avx_usable())
        ortho_avx(dx, dy, dz, L, out);
    else
        dist2_ortho_diffs_scalar(dx, dy, dz, L, out);
}

void dist2_ortho_diffs_scalar(std::span<const double> dx, std::span<const double> dy,
                              std::span<const double> dz, const double L[3],
                              std::span<double> out) {
    // Both bodies multiply by these reciprocals instead of dividing by L, which the bit-for-bit
    // agreement depends on.
    const double inv[3] = {1.0 / L[0], 1.0 / L[1], 1.0 / L[2]};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double ax = wrapped_abs(dx[i], L[0], inv[0]);
        const double ay = wrapped_abs(dy[i], L[1], inv[1]);
        const double az = wrapped_abs(dz[i], L[2], inv[2]);
        out[i] = ax * ax + ay * ay + az * az;
    }
}

double dist2_ortho_one(const double d[3], const double L[3]) {
    double out;
    dist2_ortho_diffs_scalar({&d[0], 1}, {&d[1], 1}, {&d[2], 1}, L, {&out, 1});
    return out;
}

void wrap_many_ortho(const double L[3], std::span<const double[3]> diffs,
                     std::span<double[3]> out) {
    // Both lengths count, since only the first min(diffs, out) entries are wrapped.
    if (std::min(diffs.size(), out.size()) >= kMinVectorLength && avx_usable())
        wrap_avx(L, diffs, out);
    else
        wrap_many_ortho_scalar(L, diffs, out);
}

void wrap_many_ortho_scalar(const double L[3], std::span<const double[3]> diffs,
                            std::span<double[3]> out) {
    const std::size_t n = std::min(diffs.size(), out.size());
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[i][k] = kernel::wrap_box(diffs[i][k], L[k]);
}

void shifted_many(const double p[3], std::span<const double[3]> qs, const double shift[3],
                  std::span<double> out) {
    if (out.size() >= kMinVectorLength && avx_usable())
        shifted_avx(p, qs, shift, out);
    else
        shifted_scalar(p, qs, shift, out);
}

void shifted_scalar(const double p[3], std::span<const double[3]> qs, const double shift[3],
                    std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The shift is added before p is subtracted, the same order the AVX body uses, so both
        // give the same bits.
        const double x = (qs[i][0] + shift[0]) - p[0];
        const double y = (qs[i][1] + shift[1]) - p[1];
        const double z = (qs[i][2] + shift[2]) - p[2];
        out[i] = x * x + y * y + z * z;
    }
}

}  // namespace lattix::simd
