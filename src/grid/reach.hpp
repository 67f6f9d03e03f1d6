// How far a search looks: the periodic images a cutoff reaches, the bin
// layers it must visit, and the rounding margin that keeps every bound on a
// gap below the truth. Host and device searches both plan with these.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/error.hpp"
#include "lattix/cell.hpp"
#include "lattix/result.hpp"

namespace nexel {

// A gap g shrunk so that rounding can only keep a bin, never drop one: 0 for
// a gap that is not a positive finite number.
inline double conservative_gap(double g) {
    if (!(g > 0) || g == std::numeric_limits<double>::infinity()) return 0;
    const double f = g - 1e-8 * g - 1e-12;
    return f > 0 ? f : 0;
}

// ceil(x) as a 32-bit count, or nothing when x is not representable.
std::optional<std::int32_t> ceil_count(double x);

// Periodic images the cutoff reaches along each axis, ceil(cutoff / width),
// or TooManyImages when one is not representable or the box of images
// (2 n_a + 1)(2 n_b + 1)(2 n_c + 1) exceeds 2^24.
inline constexpr std::uint64_t kMaxPeriodicImages = std::uint64_t{1} << 24;
lattix::Result<std::array<std::int32_t, 3>, Error> periodic_images(const lattix::Cell& cell, double cutoff);

// Bin layers to search along each axis, at least 1 and at most cap: enough to
// reach every bin whose face-to-face gap from the home bin is below the cutoff.
std::array<std::int32_t, 3> uniform_reach(const std::int32_t dims[3], const double widths[3],
                                          std::int64_t cap, double cutoff2);

// Bin layers to search per axis of a mesh of `dims` bins over a cell of
// `widths`, capped by what the cutoff can need: no more layers than the
// cutoff spans in the thinnest bin, nor than the images reach. TooManyImages
// when the cutoff spans more layers than a count holds.
lattix::Result<std::array<std::int32_t, 3>, Error> bin_reach(const std::int32_t dims[3], const double widths[3],
                                                             const std::array<std::int32_t, 3>& images,
                                                             double cutoff);

}  // namespace nexel
