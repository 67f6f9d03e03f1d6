// The geometry library's batch distances: one point against many, or many
// pairs of points, with nothing allocated.
#pragma once

#include <optional>
#include <span>

#include "lattix/cell.hpp"
#include "lattix/error.hpp"

// Squared wrapped distances over many points. Points are contiguous (x, y, z)
// triples. Nothing here allocates: the box kernels stage their differences
// on the stack.
namespace lattix::batch {

using Points = std::span<const double[3]>;

// out[i] = |wrap_diff(qs[i] - p)|^2. LengthMismatch, with nothing written,
// when qs and out differ in length.
std::optional<Error> dist2_many(const Cell& cell, const double p[3], Points qs,
                                std::span<double> out);
// out[i] = |wrap_diff(qs[i] - ps[i])|^2. LengthMismatch, with nothing
// written, unless ps, qs and out have one length.
std::optional<Error> dist2_pairs(const Cell& cell, Points ps, Points qs, std::span<double> out);

// The same in a box of lengths L; the spans have equal length (the callers
// guarantee it).
void dist2_many_ortho(const double L[3], const double p[3], Points qs, std::span<double> out);
void dist2_pairs_ortho(const double L[3], Points ps, Points qs, std::span<double> out);

}  // namespace lattix::batch
