// Many independent systems searched in one call: their pair lists
// concatenated in system order, their counts, or their k-nearest rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"

namespace nexel {

// One independent system of a batch: its atoms (n triples), its cell record
// and periodicity, and its own cutoff. A system may hold no atom; it then has
// no record.
struct BatchSystem {
    const double* positions = nullptr;
    std::size_t n = 0;
    CellRecord cell{};
    std::array<bool, 3> pbc{true, true, true};
    double cutoff = 0;
};

// Why a batch failed: the first failing system in system order, its error,
// and for a refused list the size it would at least need.
struct BatchFailure {
    // Implicit, so that a stopped call (parallel::stoppable) can return the
    // plain error.
    BatchFailure(Error e, std::size_t s = 0, PairListNeed n = {}) : error(e), system(s), need(n) {}
    Error error;
    std::size_t system;
    PairListNeed need;
};

// The pair lists of all systems, concatenated in system order: the records of
// system s are offsets[s] .. offsets[s + 1], and the atom indices count in the
// concatenated atom order (atom i of system s is first(s) + i, first(s) being
// the atoms of the systems before it).
struct BatchPairs {
    PairColumns records;
    std::vector<std::uint64_t> offsets;
};

// Atoms a batch may hold in all: its indices leave as int32.
inline constexpr std::uint64_t kMaxBatchAtoms = std::uint64_t{1} << 31;

// Each system's search as pairs_within_columns makes it with the system's
// periodicity and shifts of the positions as given (same records, same
// order), shifted to the concatenated numbering. The systems run in
// parallel, and a large one also within itself; the result never depends on
// how many threads run it. The whole list is refused (system = the number of
// systems) once the records of its first systems pass
// pair_list_byte_limit(), need counting the records of those systems; a
// failing system before them is reported instead.
lattix::Result<BatchPairs, BatchFailure> pairs_within_batch(std::span<const BatchSystem> systems, bool half);

// Only the record count of each system: counts[s] (no size limit applies).
lattix::Result<std::vector<std::uint64_t>, BatchFailure> count_pairs_batch(std::span<const BatchSystem> systems,
                                                                           bool half);

// The k nearest neighbours of every atom within its own system, rows in the
// concatenated atom order (rows of k slots, best first, unused slots -1 and
// the quiet NaN), neighbour indices in the concatenated numbering. out holds
// (all atoms) * k slots, out_d2 the same when given. Nothing is written when
// a system fails.
lattix::Result<std::size_t, BatchFailure> knearest_batch(std::span<const BatchSystem> systems, std::uint64_t k,
                                                         std::span<std::int32_t> out,
                                                         std::span<double> out_d2);

// The first atom of each system in the concatenated order, and the total
// last: systems.size() + 1 entries, or Overflow past kMaxBatchAtoms.
lattix::Result<std::vector<std::uint64_t>, BatchFailure> batch_atom_offsets(std::span<const BatchSystem> systems);

}  // namespace nexel
