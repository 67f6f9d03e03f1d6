// The images and bin layers a cutoff reaches, shared by every search.
#include "grid/reach.hpp"

#include <algorithm>
#include <cmath>

namespace nexel {

// Rejects NaN, +infinity and anything above INT32_MAX, since the negated test is true for all of
// them.
std::optional<std::int32_t> ceil_count(double x) {
    const double c = std::ceil(x);
    if (!(c <= 2147483647.0)) return std::nullopt;
    return static_cast<std::int32_t>(c);
}

lattix::Result<std::array<std::int32_t, 3>, Error> periodic_images(const lattix::Cell& cell, double cutoff) {
    std::array<std::int32_t, 3> images{};
    for (int a = 0; a < 3; ++a) {
        auto n = ceil_count(cutoff / cell.widths[a]);
        if (!n) return Error::TooManyImages;
        images[a] = *n;
    }
    // Each axis spans images from -n to n, so it counts 2n + 1 cell copies; at most about 2^32, so
    // no sum overflows here.
    const std::uint64_t A = 2 * std::uint64_t(images[0]) + 1;
    const std::uint64_t B = 2 * std::uint64_t(images[1]) + 1;
    const std::uint64_t C = 2 * std::uint64_t(images[2]) + 1;
    // Divisions instead of products, so the test itself cannot overflow.
    const std::uint64_t limit = kMaxPeriodicImages;
    // With unsigned division, A > limit / B holds exactly when A * B > limit, so A * B is only
    // formed once it fits. For example, cutoff 10 over widths 4 gives 3 images per axis and a 7 x
    // 7 x 7 = 343 box, which passes.
    if (limit / A < 1 || A > limit / B || A * B > limit / C) return Error::TooManyImages;
    return images;
}

std::array<std::int32_t, 3> uniform_reach(const std::int32_t dims[3], const double widths[3],
                                          std::int64_t cap, double cutoff2) {
    std::array<std::int32_t, 3> reach{};
    for (int a = 0; a < 3; ++a) {
        // Grows t one layer at a time until the shrunk gap across t bins reaches the cutoff or t
        // hits cap. For example, 1-wide bins and cutoff2 6.25 stop at t = 3.
        std::int64_t t = 1;
        while (t < cap) {
            const double b = conservative_gap(widths[a] * static_cast<double>(t) / dims[a]);
            if (!(b * b < cutoff2)) break;
            ++t;
        }
        reach[a] = static_cast<std::int32_t>(t);
    }
    return reach;
}

lattix::Result<std::array<std::int32_t, 3>, Error> bin_reach(const std::int32_t dims[3], const double widths[3],
                                                             const std::array<std::int32_t, 3>& images,
                                                             double cutoff) {
    double smallest_bin = widths[0] / dims[0];
    for (int a = 1; a < 3; ++a) smallest_bin = std::min(smallest_bin, widths[a] / dims[a]);
    auto layers = ceil_count(cutoff / smallest_bin);
    if (!layers) return Error::TooManyImages;
    // Cap is the largest of this layer count, 1, and each axis's images times its bins.
    std::int64_t cap = std::max<std::int64_t>(*layers, 1);
    for (int a = 0; a < 3; ++a) cap = std::max<std::int64_t>(cap, std::int64_t{images[a]} * dims[a]);
    return uniform_reach(dims, widths, cap, cutoff * cutoff);
}

}  // namespace nexel
