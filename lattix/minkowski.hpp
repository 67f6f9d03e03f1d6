// The test for, and the reduction to, a Minkowski-reduced basis.
#pragma once

#include "lattix/cell.hpp"
#include "lattix/error.hpp"
#include "lattix/result.hpp"

namespace lattix {

// The Minkowski conditions on rows a, b, c (sorted by length, and no short
// combination of them shorter than the row it would replace), with a
// relative slack of 1e-12 (so free of the unit).
bool is_minkowski_reduced(const double a[3], const double b[3], const double c[3]);

// A shortest basis of the same lattice, rows sorted by length, in the same
// Cartesian frame and with the same origin. The handedness may flip. A cell
// that already passes the test comes back unchanged. BadCell when the lattice
// degenerates on the way.
Result<Cell, Error> minkowski_reduce(const Cell& cell);

}  // namespace lattix
