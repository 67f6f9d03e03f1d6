// The cell a pair search bins, and the way back from its shifts to the
// caller's rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "lattix/cell.hpp"
#include "grid/mesh.hpp"
#include "core/error.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"

namespace nexel {

// The cell a pair search bins: the caller's, or a markedly thicker basis of
// the same lattice in the same frame. The walk's cost follows the thinnest
// width, so a cell written with whole-period tilts would otherwise cost with
// the cube of its tilts.
struct PairBasis {
    lattix::Cell cell;
    // Rows of the searched cell in caller rows: searched H = M * caller H.
    std::int64_t M[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool reduced = false;
};

PairBasis pair_basis(const lattix::Cell& caller);

// Rewrites the shifts of records found in basis.cell into the caller's rows,
// as the search in the caller's cell reports them: S = S_searched * M plus
// the whole caller rows between each atom's two wrapped positions. A half
// list keeps, for an atom paired with its own image, the orientation whose
// shift points in the negative direction first. TooManyImages when a shift
// leaves 32 bits.
std::optional<Error> to_caller_shifts(PairColumns& records, const PairBasis& basis,
                                      const lattix::Cell& caller, const Mesh& mesh,
                                      const double* positions, bool half);

// Whole rows t per atom with fold(cell, r).p = r - t.H, along the axes
// `along` (0 along the others, and for a position that is not finite).
std::vector<std::array<std::int64_t, 3>> fold_rows(const lattix::Cell& cell, const double* positions,
                                                   std::size_t n, const std::array<bool, 3>& along);

// Whether every position lies in the cell (fractional coordinates in
// [0, 1) along every row), so that fold_rows gives 0 for every atom and
// axis. Stops at the first position outside; false for one not finite.
bool inside_cell(const lattix::Cell& cell, const double* positions, std::size_t n);

// Adds t[j] - t[i] to the S of every record; TooManyImages when a shift
// leaves 32 bits (the records are then unspecified).
std::optional<Error> add_row_offsets(PairColumns& records, const std::vector<std::array<std::int64_t, 3>>& t);

}  // namespace nexel
