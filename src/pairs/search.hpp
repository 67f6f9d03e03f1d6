// The cutoff pair search's count of records, and (through list_size.hpp) the
// size rules every pair list obeys; the search into columns is declared with
// the columns, in columns.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "grid/reach.hpp"
#include "pairs/list_size.hpp"

namespace nexel {

// The length of the list pairs_within_columns would return, found without
// storing any record: its memory grows with the atoms, not the pairs. No
// size limit applies; the errors are those of pairs_within_columns, but for
// Overflow, which a count gives from 2^32 atoms on.
lattix::Result<std::uint64_t, Error> count_pairs(const double* positions, std::size_t n, const CellRecord& cell,
                                                 double cutoff, const SearchOptions& options);

}  // namespace nexel
