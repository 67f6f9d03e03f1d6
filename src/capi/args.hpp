// The argument readers shared by every C entry: each C form of a cell or an
// option read into its one core form, in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/cell.hpp"
#include "core/options.hpp"

namespace nexel::capi {

// cell: 12 doubles, the lattice rows a, b, c, then the origin.
inline CellRecord read_cell(const double* cell) { return *normalise_cell(cell, 12); }

// pbc: three int32 flags, nonzero for a periodic lattice row; NULL is
// periodic along every row.
inline std::array<bool, 3> read_pbc(const std::int32_t* pbc) {
    if (!pbc) return {true, true, true};
    return {pbc[0] != 0, pbc[1] != 0, pbc[2] != 0};
}

// mask: n int32 values, nonzero selecting an atom; NULL selects every atom.
// The search's Mask is the result's view(), valid while the result lives.
inline MaskFlags read_mask(const std::int32_t* mask, std::size_t n) {
    return mask ? MaskFlags::nonzero(mask, n) : MaskFlags{};
}

// shifts: nonzero for S of the positions as given, zero for S of the
// positions folded into the cell along its periodic rows.
inline ShiftsOf read_shifts(int given) { return given ? ShiftsOf::Given : ShiftsOf::Wrapped; }

// The bin-edge hint, a double that asks for no hint unless it is finite and
// positive, is read by the core's cell_hint_of.

}  // namespace nexel::capi
