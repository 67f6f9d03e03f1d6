// The shifts a pair search found in its frame's cell, rewritten into those
// the caller asked for: of the positions as given, or of the positions folded
// along the periodic rows of the caller's own (completed) cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "grid/frame.hpp"

namespace nexel {

// Whole rows per atom, t, such that adding t[j] - t[i] to the S of each
// record (add_row_offsets) turns the shifts found in frame.cell into those
// the caller asked for; nullopt when no atom needs any, the usual case of
// positions already inside the cell. pbc: the options' periodic rows.
std::optional<std::vector<std::array<std::int64_t, 3>>> frame_row_offsets(const SearchFrame& frame,
                                                                          const double* positions, std::size_t n,
                                                                          const std::array<bool, 3>& pbc);

}  // namespace nexel
