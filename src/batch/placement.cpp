// Counts a pair batch's systems as they are searched, says where their
// records go, and copies those left for the end into the list.
#include "batch/placement.hpp"

#include <algorithm>

#include "core/records.hpp"
#include "pairs/search_room.hpp"
#include "runtime/buffer_pool.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// The batch's list is fresh memory written once, page by page; at 4 KiB a
// page the faults cost about as much as the copy into it, so a list from
// this size asks for huge pages.
constexpr std::size_t kBatchHugePagesFrom = std::size_t{8} << 20;

// Records one copy at the end takes at most, so that the copy of a large
// system's list spreads over the threads too.
constexpr std::size_t kEndCopyRecords = std::size_t{1} << 16;

template <class V>
void advise_list_pages(const V& v, std::size_t elements) {
    advise_huge_pages(v.data(), elements * sizeof(typename V::value_type), kBatchHugePagesFrom);
}

// Room for `room` records in the list; a new buffer asks for huge pages
// before it is written.
void reserve_list(PairColumns& c, std::size_t room) {
    c.reserve(room);
    advise_list_pages(c.i, room);
    advise_list_pages(c.j, room);
    advise_list_pages(c.S, 3 * room);
    advise_list_pages(c.dist2, room);
}

// Records [from, from + count) of a list, all of one system, written at `at`
// of out with the system's first atom added to their indices.
void place(const PairColumns& in, std::size_t from, std::size_t count, PairColumns& out, std::size_t at,
           std::int32_t shift) {
    for (std::size_t k = 0; k < count; ++k) {
        out.i[at + k] = in.i[from + k] + shift;
        out.j[at + k] = in.j[from + k] + shift;
    }
    std::copy_n(in.S.begin() + static_cast<std::ptrdiff_t>(3 * from), 3 * count,
                out.S.begin() + static_cast<std::ptrdiff_t>(3 * at));
    std::copy_n(in.dist2.begin() + static_cast<std::ptrdiff_t>(from), count,
                out.dist2.begin() + static_cast<std::ptrdiff_t>(at));
}

// A piece of the copy at the end, written at `at` of the list: records
// [from, from + count) of source, their indices raised by shift; or, when
// candidates is set, all the records of a system's kept candidates.
struct EndCopy {
    const PairColumns* source;
    Scratch* candidates;
    std::size_t from, count, at;
    std::int32_t shift;
};

}  // namespace

BatchPlacement::BatchPlacement(const BatchPlan& plan) : plan_(plan), stop_at_(plan.count()) {
    list_.offsets.assign(plan.count() + 1, 0);
    reserve_list(list_.records, plan.room);
    list_.records.resize(plan.room);
    stores_.resize(plan.workers);
    left_.resize(plan.count());
    counts_.assign(plan.count(), 0);
    done_.assign(plan.count(), false);
}

void BatchPlacement::fail(const Locked&, const BatchFailure& failure) {
    // Systems are taken in order: all before this one are taken already.
    if (!failure_ || failure.system < failure_->system) failure_ = failure;
    stop_at_.store(std::min(stop_at_.load(), failure.system));
}

bool BatchPlacement::count(const Locked&, std::size_t system, std::uint64_t records) {
    counts_[system] = records;
    done_[system] = true;
    while (!too_large_at_ && counted_ < plan_.count() && done_[counted_]) {
        list_.offsets[counted_ + 1] = list_.offsets[counted_] + counts_[counted_];
        if (list_.offsets[++counted_] > plan_.most) {
            // The first systems whose records pass the limit.
            too_large_at_ = counted_;
            stop_at_.store(0);
        }
    }
    return !too_large_at_;
}

void BatchPlacement::keep_for_end(const Locked&, UnplacedSystem& unplaced) {
    if (unplaced.as_candidates) {
        left_[unplaced.system] = LeftForEnd{LeftForEnd::In::Candidates, kept_candidates_.size(), 0};
        kept_candidates_.push_back(std::move(unplaced.candidates));
    } else {
        left_[unplaced.system] = LeftForEnd{LeftForEnd::In::OwnList, own_lists_.size(), 0};
        own_lists_.push_back(std::move(unplaced.list));
    }
}

void BatchPlacement::left_in_store(const Locked&, std::size_t system, std::size_t worker, std::size_t from) {
    left_[system] = LeftForEnd{LeftForEnd::In::Store, worker, from};
}

void BatchPlacement::write(UnplacedSystem& unplaced) {
    const std::size_t at = list_.offsets[unplaced.system];
    if (unplaced.as_candidates) {
        write_held(unplaced.candidates, plan_.half, slots_of(list_.records), at, 0);
    } else {
        const auto shift = static_cast<std::int32_t>(plan_.first_atom[unplaced.system]);
        place(unplaced.list, 0, unplaced.list.size(), list_.records, at, shift);
    }
}

void BatchPlacement::write_candidates(Scratch& candidates, std::size_t system) {
    write_held(candidates, plan_.half, slots_of(list_.records), list_.offsets[system], 0);
}

lattix::Result<BatchPairs, BatchFailure> BatchPlacement::finish() {
    if (too_large_at_ && (!failure_ || *too_large_at_ <= failure_->system)) {
        const std::uint64_t total = list_.offsets[*too_large_at_];
        return BatchFailure{Error::PairListTooLarge, plan_.count(),
                            PairListNeed{total, saturating_mul(total, kRecordBytes), plan_.limit}};
    }
    if (failure_) return *failure_;

    const std::uint64_t total = list_.offsets[plan_.count()];
    if (total > plan_.room) reserve_list(list_.records, total);
    list_.records.resize(total);
    std::vector<EndCopy> copies;
    for (std::size_t s = 0; s < plan_.count(); ++s) {
        const LeftForEnd& left = left_[s];
        if (left.in == LeftForEnd::In::Nowhere) continue;
        const auto shift = static_cast<std::int32_t>(plan_.first_atom[s]);
        if (left.in == LeftForEnd::In::Candidates) {
            copies.push_back(EndCopy{nullptr, &kept_candidates_[left.index], 0, counts_[s], list_.offsets[s], shift});
            continue;
        }
        const bool own = left.in == LeftForEnd::In::OwnList;
        const PairColumns* source = own ? &own_lists_[left.index] : &stores_[left.index];
        for (std::size_t done_here = 0; done_here < counts_[s]; done_here += kEndCopyRecords)
            copies.push_back(EndCopy{source, nullptr, left.from + done_here,
                                     std::min(kEndCopyRecords, counts_[s] - done_here), list_.offsets[s] + done_here,
                                     shift});
    }
    parallel::for_range(0, copies.size(), [&](std::size_t k) {
        const EndCopy& c = copies[k];
        if (c.candidates) write_held(*c.candidates, plan_.half, slots_of(list_.records), c.at, 0);
        else place(*c.source, c.from, c.count, list_.records, c.at, c.shift);
    });
    release_unused(list_.records);
    return std::move(list_);
}

}  // namespace nexel
