#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "src/error.hpp"

namespace nexel {

// One record of a pair list: atom j seen from atom i in the image shifted by
// S lattice rows; dist2 = |p_j + S.H - p_i|^2 of the wrapped positions.
struct Pair {
    std::uint64_t i;
    std::uint64_t j;
    double dist2;
    std::int32_t S[3];

    // Left unset, so that sizing a large list before filling it in parallel
    // does not first clear it on one thread.
    Pair() noexcept {}
    Pair(std::uint64_t i, std::uint64_t j, double dist2, std::int32_t Sa, std::int32_t Sb,
         std::int32_t Sc) noexcept
        : i(i), j(j), dist2(dist2), S{Sa, Sb, Sc} {}
};

// Every atom image strictly within `cutoff` of each selected atom, as a full
// list (both directions) or a half list (one record per pair). mask: n bytes,
// 1 selects an atom; cell_hint: bin edge, used when hint_given and it is
// finite and positive.
lattix::Result<std::vector<Pair>, Error> pairs_within(const double* positions, std::size_t n,
                                                      const lattix::Cell& cell,
                                                      std::optional<std::span<const std::uint8_t>> mask,
                                                      double cutoff, double cell_hint, bool hint_given,
                                                      bool half);

// Bin layers to search along each axis, at least 1 and at most cap: enough to
// reach every bin whose face-to-face gap from the home bin is below the cutoff.
std::array<std::int32_t, 3> uniform_reach(const std::int32_t dims[3], const double widths[3],
                                          std::int64_t cap, double cutoff2);

// Periodic images the cutoff reaches along each axis, ceil(cutoff / width),
// or TooManyImages when one is not representable or the box of images
// (2 n_a + 1)(2 n_b + 1)(2 n_c + 1) exceeds 2^24.
inline constexpr std::uint64_t kMaxPeriodicImages = std::uint64_t{1} << 24;
lattix::Result<std::array<std::int32_t, 3>, Error> periodic_images(const lattix::Cell& cell, double cutoff);

// Keeps memory freed after one large pair list in the process for the next
// one. Tunes the allocator of the whole process, once.
void retain_pair_pages();

// Upper bound of any reservation made from a size estimate, in records or
// candidates. Estimates only size buffers; beyond this the lists grow as
// they fill, so an absurd estimate (a cutoff far beyond a tiny cell) cannot
// end the process by itself.
inline constexpr std::uint64_t kMaxReservation = std::uint64_t{1} << 24;

// An estimated count as a reservation: negative or NaN gives 0, large values
// saturate, and the result never exceeds kMaxReservation.
std::size_t reservation(double estimate);

}  // namespace nexel
