// What a pair batch settles before its first search: where each system's
// atoms start, which systems a thread searches alone, the size the list may
// reach, and the room the list and every worker's candidates start with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lattix/result.hpp"
#include "batch/batch.hpp"

namespace nexel {

struct BatchPlan {
    std::span<const BatchSystem> systems;
    bool half = false;
    // The first atom of each system in the concatenated order, then the
    // total (batch_atom_offsets).
    std::vector<std::uint64_t> first_atom;
    // pair_list_byte_limit(), read once for every search of the batch, and
    // the records the whole list may hold under it.
    std::uint64_t limit = 0;
    std::uint64_t most = 0;
    // Worker tasks, one store each (not one per thread: a thread that waits
    // inside a large system's search may run another worker task meanwhile).
    std::size_t workers = 1;
    // The records expected of the batch, shared out over the workers: the
    // first reservation of a worker's store.
    double expected_per_store = 0;
    // Records the list holds room for from the start, so that it never
    // moves while the workers write into it.
    std::size_t room = 0;
    // Candidates every scratch a worker gives its searches holds room for.
    std::size_t scratch_room = 0;

    std::size_t count() const { return systems.size(); }
    // Whether system s is searched whole on the worker that takes it,
    // rather than with the whole pool.
    bool alone(std::size_t s) const;
};

// The plan of pairs_within_batch, or Overflow past kMaxBatchAtoms (from
// batch_atom_offsets).
lattix::Result<BatchPlan, BatchFailure> plan_pair_batch(std::span<const BatchSystem> systems, bool half);

}  // namespace nexel
