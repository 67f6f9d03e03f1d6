// What one worker task of a pair batch does: takes the systems in order,
// searches each, and puts its records where the placement says, holding
// them a while when their place is not known yet.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "batch/placement.hpp"
#include "batch/plan.hpp"
#include "pairs/columns.hpp"
#include "pairs/walk.hpp"
#include "pairs/search_room.hpp"

namespace nexel {

// A worker keeps one workspace for all the systems it searches, so that a
// run of small systems writes to memory it already holds; a system it
// searches alone runs inline on it. Most systems leave their records as
// the walk's candidates, written once, into their place. Records whose
// place is not known yet, since a system before them is still being
// searched elsewhere, are held as they are for a while, as that system is
// usually done soon after; only past kUnplacedRecords records or
// kUnplacedSystems systems do the oldest move on: a list to the worker's
// store, candidates to those written at the end. The worker's room is kept
// for the next batch however it ends.
class BatchWorker {
public:
    BatchWorker(const BatchPlan& plan, BatchPlacement& placement, std::size_t worker);
    ~BatchWorker();
    BatchWorker(const BatchWorker&) = delete;
    BatchWorker& operator=(const BatchWorker&) = delete;

    // Searches systems until none is left or the batch stops.
    void run();

private:
    using Locked = BatchPlacement::Locked;

    bool turn(std::optional<std::size_t> system);
    std::optional<BatchFailure> search(std::size_t system, UnplacedSystem& searched);
    bool settle(const Locked& locked, UnplacedSystem& searched, bool& write_now);
    void sort_unplaced(const Locked& locked, bool more);
    void trim_unplaced(const Locked& locked);
    void write_ready();
    void move_to_store();
    void recycle(PairColumns& used);
    void recycle(Scratch& used);

    const BatchPlan& plan_;
    BatchPlacement& placement_;
    std::size_t worker_;
    PairColumns& store_;
    PairSearchRoom workspace_;
    // Room whose records are written out, kept for this worker's next
    // systems.
    std::vector<PairColumns> spare_lists_;
    std::vector<Scratch> spare_scratches_;
    // Held, in system order; to write at their place; to append to the
    // store.
    std::vector<UnplacedSystem> unplaced_, ready_, to_store_;
};

}  // namespace nexel
