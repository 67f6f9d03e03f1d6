// How wide a search's bins are: the one rule for pair and k-nearest searches,
// so that a hint changes only the cost, never the result.
#pragma once

#include <cstddef>
#include <optional>

#include "lattix/cell.hpp"

namespace nexel {

// A pair-search hint finer than this share of the cutoff only multiplies the
// bins each bin must search (their count grows as the cube of cutoff/edge).
inline constexpr double kFinestHintPerCutoff = 0.25;
// A hinted mesh is coarsened until its bins times the bins each one searches
// stay within the largest of a floor, a share per binned atom and what the
// default mesh (edge = cutoff) visits.
inline constexpr double kFreeVisits = 32768;
inline constexpr double kVisitsPerAtom = 64;
// The k-nearest default edge aims at this many binned points per bin.
inline constexpr double kPointsPerBin = 3;

// The bin edge of a pair search over `binned` atoms. Without a hint: the
// cutoff, coarsened to the bin budget (grid/mesh.hpp). With a finite, positive
// hint: the hint, raised to kFinestHintPerCutoff * cutoff, coarsened to the
// bin budget and to the visit budget above. Never too fine for Mesh::build.
double pair_bin_edge(const lattix::Cell& cell, double cutoff, std::optional<double> hint,
                     std::size_t binned);

// The bin edge of a k-nearest search over `binned` points. A finite, positive
// hint is the caller's to choose (capped by the smallest width); without one
// the edge follows the point density, about kPointsPerBin points a bin,
// coarsened to the bin budget, so it never depends on the length unit.
double knearest_bin_edge(const lattix::Cell& cell, std::optional<double> hint, std::size_t binned);

}  // namespace nexel
