// Where each system of a pair batch puts its records, and when: the counts
// and offsets the workers share, the records left for the end, and the copy
// that places those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "lattix/result.hpp"
#include "batch/batch.hpp"
#include "batch/plan.hpp"
#include "pairs/columns.hpp"
#include "pairs/walk.hpp"

namespace nexel {

// A searched system whose records its worker still holds: as the walk's
// candidates (written once, straight into their place) or as a list.
struct UnplacedSystem {
    std::size_t system = 0;
    std::uint64_t records = 0;
    bool as_candidates = false;
    PairColumns list;
    Scratch candidates;
};

// The list of a pair batch as its workers fill it. Systems are taken in
// order; once every system before s and s itself are counted, s's offset is
// final: its records then go straight to their place when that lies within
// the room the list reserved, else wait for the end (in a list or
// candidates of their own, or in a worker's store), where the list grows to
// its size and their copy spreads over the threads. The list stops taking
// systems at the first failure, or once the records of its first systems
// pass the limit.
class BatchPlacement {
public:
    // Held while the counts and the records left for the end are read or
    // changed: the methods that take one run under it.
    using Locked = std::unique_lock<std::mutex>;

    // Where a system's records may go: not known yet (a system before it is
    // not counted), or at their offset, within the room or past it.
    enum class Place { NotKnown, InRoom, PastRoom };

    explicit BatchPlacement(const BatchPlan& plan);

    // The next system to search, or none once all are taken or the batch
    // has stopped.
    std::optional<std::size_t> next_system() {
        const std::size_t s = next_.fetch_add(1, std::memory_order_relaxed);
        if (s < stop_at_.load(std::memory_order_relaxed)) return s;
        return std::nullopt;
    }

    Locked lock() { return Locked(lock_); }

    // A system's search failed: the failure first in system order is kept,
    // and no system after it is taken.
    void fail(const Locked&, const BatchFailure& failure);
    // A system's search made `records` records; false once the list has
    // passed the limit (the batch then stops).
    bool count(const Locked&, std::size_t system, std::uint64_t records);
    // Inline: a worker asks it of every system it holds, under the lock.
    Place place_of(const Locked&, std::size_t system) const {
        if (counted_ <= system) return Place::NotKnown;
        return list_.offsets[system] + counts_[system] <= plan_.room ? Place::InRoom : Place::PastRoom;
    }
    // The records of `unplaced` (taken from it) wait in buffers of their
    // own for the copy at the end.
    void keep_for_end(const Locked&, UnplacedSystem& unplaced);
    // A system's records wait in worker's store from record `from` on.
    void left_in_store(const Locked&, std::size_t system, std::size_t worker, std::size_t from);

    // Writes records at their place, in the room (Place::InRoom), outside
    // the lock: each place is its system's alone. Candidates are emptied.
    void write(UnplacedSystem& unplaced);
    void write_candidates(Scratch& candidates, std::size_t system);

    // The store of a worker: lists that passed the room, one after another.
    PairColumns& store(std::size_t worker) { return stores_[worker]; }

    // Once every worker is done: the first failure in system order (a
    // system's own, or the list passing the limit with the systems before
    // it), else the whole list, the records left for the end copied in.
    lattix::Result<BatchPairs, BatchFailure> finish();

private:
    // Where the records of a system wait for the copy at the end.
    struct LeftForEnd {
        enum class In : std::uint8_t { Nowhere, OwnList, Candidates, Store };
        In in = In::Nowhere;  // Nowhere: placed already, or no records
        // own_lists_[index], kept_candidates_[index], or the store of
        // worker `index` from record `from` on.
        std::size_t index = 0;
        std::size_t from = 0;
    };

    const BatchPlan& plan_;
    BatchPairs list_;
    std::vector<PairColumns> stores_;
    std::atomic<std::size_t> next_{0}, stop_at_;

    // Under lock_: the systems [0, counted_) are all counted, and their
    // offsets are final.
    std::mutex lock_;
    std::vector<std::uint64_t> counts_;
    std::vector<bool> done_;
    std::size_t counted_ = 0;
    std::optional<BatchFailure> failure_;
    std::optional<std::size_t> too_large_at_;
    std::vector<LeftForEnd> left_;
    std::vector<PairColumns> own_lists_;
    std::vector<Scratch> kept_candidates_;
};

}  // namespace nexel
