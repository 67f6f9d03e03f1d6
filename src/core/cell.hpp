// The cell record of the C boundaries, and what every search derives from
// it: the prepared cell, its completion along open rows, positions folded in.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <span>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/error.hpp"

namespace nexel {

// The cell record at every C boundary of the search: rows a, b, c row-major,
// then the origin; the same layout as lx_cell.
struct CellRecord {
    double H[9];
    double origin[3];
};

// A cell given as 3 box lengths, 9 lattice values or 12 values with origin;
// nullopt for any other count (each caller words its own message).
std::optional<CellRecord> normalise_cell(const double* values, std::size_t count);

// The prepared cell every search works with, or BadCell.
lattix::Result<lattix::Cell, Error> prepare(const CellRecord& cell);

// The caller's cell with the rows of non-periodic axes completed as ASE
// does: zero rows become unit vectors normal to the given rows (an
// all-zero cell the identity); nonzero rows are kept.
CellRecord complete_cell(const CellRecord& cell, const std::array<bool, 3>& pbc);

// The periodic rows of cell with every open row replaced by a unit vector
// normal to the others: BadCell exactly when the periodic rows cannot span a
// periodic lattice (a zero or dependent periodic row).
lattix::Result<lattix::Cell, Error> periodic_basis(const CellRecord& cell, const std::array<bool, 3>& pbc);

// The cell a search with periodicity pbc walks: the periodic rows of cell,
// and for each non-periodic axis a row normal to every other row, long
// enough that no image along it comes within `reach` of any finite
// position (reach 0: that the nearest image along it is always the
// position itself, for k-nearest), with the origin at the positions'
// least extent along it. Periodic components of S are unchanged by it and
// non-periodic ones are 0. BadCell when the periodic rows are singular.
lattix::Result<lattix::Cell, Error> periodic_search_cell(const CellRecord& cell, const std::array<bool, 3>& pbc,
                                                         std::span<const double> positions, double reach);

// A position folded into the cell: fractional coordinates in [0, 1) (NaN for
// a NaN or infinite coordinate) and the wrapped position, an image of r.
struct Folded {
    double s[3];
    double p[3];
};

inline void fractional(const lattix::Cell& c, const double r[3], double s[3]) {
    const double d[3] = {r[0] - c.origin[0], r[1] - c.origin[1], r[2] - c.origin[2]};
    if (c.ortho) {
        for (int j = 0; j < 3; ++j) s[j] = d[j] / c.H[j][j];
        return;
    }
    for (int j = 0; j < 3; ++j) s[j] = d[0] * c.Hinv[0][j] + d[1] * c.Hinv[1][j] + d[2] * c.Hinv[2][j];
}

// Rounding of a tiny negative s gives exactly 1.0, which belongs at 0.0.
inline double fold_unit(double s) {
    const double f = s - std::floor(s);
    return f < 1.0 ? f : (std::isnan(f) ? f : 0.0);
}

inline Folded fold(const lattix::Cell& c, const double r[3]) {
    Folded out;
    fractional(c, r, out.s);
    for (int j = 0; j < 3; ++j) out.s[j] = fold_unit(out.s[j]);
    for (int k = 0; k < 3; ++k)
        out.p[k] = out.s[0] * c.H[0][k] + out.s[1] * c.H[1][k] + out.s[2] * c.H[2][k] + c.origin[k];
    return out;
}

// Bin coordinate of a folded s along an axis of m >= 1 bins.
inline int32_t bin_coord(double s, int32_t m) {
    const double x = s * m;
    int32_t q;
    if (std::isnan(x)) q = 0;
    else if (x >= 2147483647.0) q = INT32_MAX;
    else if (x <= -2147483648.0) q = INT32_MIN;
    else q = static_cast<int32_t>(x);
    if (q <= 0) return 0;
    if (q >= m) return m - 1;
    return q;
}

}  // namespace nexel
