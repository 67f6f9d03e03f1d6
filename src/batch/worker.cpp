// One worker task of a pair batch: its searches, and the records it holds
// until their place is known.
#include "batch/worker.hpp"

#include <algorithm>
#include <utility>

#include "batch/spare_room.hpp"
#include "batch/system.hpp"
#include "core/options.hpp"
#include "pairs/search.hpp"
#include "runtime/buffer_pool.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// A list from this many records is never copied by the thread that made
// it: it waits, in its own buffers (from the buffer pool, so holding them
// costs no fresh pages), until the end, where its copy spreads over the
// threads. Smaller lists go where they belong at once, or into a store.
constexpr std::size_t kOwnListFrom = kPooledFrom / sizeof(std::int32_t);

// Records, and systems, a worker holds unplaced at most.
constexpr std::size_t kUnplacedRecords = std::size_t{1} << 18;
constexpr std::size_t kUnplacedSystems = 64;

// Room whose records are written out, kept by its worker for its next
// systems, at most.
constexpr std::size_t kSpareLists = kUnplacedSystems + 1;

// Room a worker takes from the last batch's: what it needs while its
// systems' places are known soon after they are searched, so that every
// worker finds some, not the first one all.
constexpr std::size_t kTakenRoom = 4;

// One system's list, or its failure with its place in the batch. A system
// searched on its own thread (`alone`) takes the single search's serial
// path even when it is large enough for a parallel one: splitting it would
// only add the cost of joining its parts while the other threads are busy
// with other systems anyway. Every step of its search runs inline on the
// worker (no nested task spawned, no pool of one thread made for it), and
// in the worker's buffers, which its earlier systems already brought in.
lattix::Result<PairColumns, BatchFailure> search_system(const BatchSystem& sys, std::size_t s, bool half, bool alone,
                                                        PairSearchRoom& workspace) {
    if (sys.n == 0) {
        if (auto bad = empty_system_error(sys)) return BatchFailure{*bad, s};
        return PairColumns{};
    }
    workspace.held = false;
    PairListNeed need;
    auto search = [&] {
        if (alone)
            return pairs_within_columns_serial(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half),
                                               &need, workspace);
        return pairs_within_columns(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half), &need);
    };
    const parallel::Inline on_this_worker(alone);
    auto list = search();
    if (!list) return BatchFailure{list.error(), s, need};
    return std::move(*list);
}

// Records that could not go to their place at once, kept by the worker
// that made them: it appends to its own store, which it reuses for every
// list it keeps, so that no system leaves memory of its own behind. A store
// comes from the buffer pool once large, so it costs no fresh pages either.
// Appending runs no parallel step, so no other task of the batch can run on
// this thread in the middle of it.
std::size_t append(PairColumns& store, const PairColumns& list, double expected) {
    const std::size_t at = store.size();
    if (store.dist2.capacity() < at + list.size())
        store.reserve(std::max({at + list.size(), 2 * store.dist2.capacity(), reservation(expected / 4 + 1024)}));
    store.resize(at + list.size());
    copy_records(list, store, at);
    return at;
}

// Candidates whose records are written (or none), their room kept.
void clear_candidates(Scratch& used) {
    used.keep(0);
    used.block_shifts.clear();
    used.block_ends.clear();
}

}  // namespace

BatchWorker::BatchWorker(const BatchPlan& plan, BatchPlacement& placement, std::size_t worker)
    : plan_(plan), placement_(placement), worker_(worker), store_(placement.store(worker)) {
    workspace_.may_hold = true;
    spare_lists_ = spare_lists().take(kTakenRoom);
    spare_scratches_ = spare_scratches().take(kTakenRoom);
    if (!spare_scratches_.empty()) {
        workspace_.scratch = std::move(spare_scratches_.back());
        spare_scratches_.pop_back();
    }
    workspace_.scratch.reserve_more(plan_.scratch_room);
}

BatchWorker::~BatchWorker() {
    try {
        spare_lists_.push_back(std::move(workspace_.list));
        spare_lists().give(spare_lists_);
        workspace_.scratch.keep(0);
        spare_scratches_.push_back(std::move(workspace_.scratch));
        spare_scratches().give(spare_scratches_);
    } catch (...) {
        // Room that cannot be kept is only given back.
    }
}

void BatchWorker::run() {
    // The limit the plan read serves every system this worker searches.
    const PairListLimitRead limit_known(plan_.limit);
    for (bool more = true; more;) {
        parallel::poll();
        const std::optional<std::size_t> system = placement_.next_system();
        more = system.has_value();
        if (!turn(system)) return;
    }
}

// One system searched (none once the systems run out), then every held
// system whose place is known now written or moved on. The placement's
// lock is taken once for all that is decided, and the writes run outside
// it. False once the batch stops for a list past the limit.
bool BatchWorker::turn(std::optional<std::size_t> system) {
    const bool more = system.has_value();
    UnplacedSystem searched;
    std::optional<BatchFailure> failure;
    if (more) failure = search(*system, searched);
    // Held candidates whose place is known at once, written from the
    // workspace.
    bool write_now = false;
    Locked locked = placement_.lock();
    if (failure) placement_.fail(locked, *failure);
    else if (more && !settle(locked, searched, write_now)) return false;
    sort_unplaced(locked, more);
    trim_unplaced(locked);
    locked.unlock();
    if (write_now) placement_.write_candidates(workspace_.scratch, *system);
    // Room for the next system's candidates, made outside the lock.
    if (more) workspace_.scratch.reserve_more(plan_.scratch_room);
    write_ready();
    move_to_store();
    return true;
}

// Held candidates stay in the workspace until it is known whether their
// place is.
std::optional<BatchFailure> BatchWorker::search(std::size_t system, UnplacedSystem& searched) {
    const bool alone = plan_.alone(system);
    if (workspace_.list.dist2.capacity() == 0 && !spare_lists_.empty()) {
        workspace_.list = std::move(spare_lists_.back());
        spare_lists_.pop_back();
    }
    workspace_.first_atom = static_cast<std::int32_t>(plan_.first_atom[system]);
    auto list = search_system(plan_.systems[system], system, plan_.half, alone, workspace_);
    if (!list) return list.error();
    searched.system = system;
    if (workspace_.held) searched.as_candidates = true;
    else searched.list = std::move(*list);
    return std::nullopt;
}

// The searched system counted, and its records' way: none to write; held
// candidates whose place is known and in the room written at once, else
// held; a list large enough to wait in its own buffers kept for the end;
// any other list held.
bool BatchWorker::settle(const Locked& locked, UnplacedSystem& searched, bool& write_now) {
    const std::size_t s = searched.system;
    searched.records = searched.as_candidates ? held_records(workspace_.scratch, plan_.half) : searched.list.size();
    if (!placement_.count(locked, s, searched.records)) return false;
    if (searched.records == 0) {
        if (searched.as_candidates) clear_candidates(workspace_.scratch);
        else recycle(searched.list);
    } else if (searched.as_candidates && placement_.place_of(locked, s) == BatchPlacement::Place::InRoom) {
        write_now = true;
    } else if (searched.as_candidates) {
        // The candidates go with the system; the workspace takes spare room
        // for the next one.
        searched.candidates = std::move(workspace_.scratch);
        workspace_.scratch = Scratch{};
        if (!spare_scratches_.empty()) {
            workspace_.scratch = std::move(spare_scratches_.back());
            spare_scratches_.pop_back();
        }
        unplaced_.push_back(std::move(searched));
    } else if (searched.records >= kOwnListFrom) {
        placement_.keep_for_end(locked, searched);
    } else {
        unplaced_.push_back(std::move(searched));
    }
    return true;
}

// Each held system's records go to their place when that is known and
// within the room; past the room, a list to the store and candidates to the
// end; and once the systems run out, all to the end. Those still held stay
// at the front, in order, so that the usual pass moves nothing.
void BatchWorker::sort_unplaced(const Locked& locked, bool more) {
    std::size_t stay = 0;
    for (std::size_t k = 0; k < unplaced_.size(); ++k) {
        UnplacedSystem& u = unplaced_[k];
        const BatchPlacement::Place place = placement_.place_of(locked, u.system);
        if (place == BatchPlacement::Place::InRoom) ready_.push_back(std::move(u));
        else if (place == BatchPlacement::Place::PastRoom && !u.as_candidates) to_store_.push_back(std::move(u));
        else if (place == BatchPlacement::Place::PastRoom || !more) placement_.keep_for_end(locked, u);
        else if (stay++ != k) unplaced_[stay - 1] = std::move(u);
    }
    unplaced_.resize(stay);
}

// Past kUnplacedRecords records or kUnplacedSystems systems held, the
// oldest move on.
void BatchWorker::trim_unplaced(const Locked& locked) {
    std::size_t held = 0, drop = 0;
    for (const UnplacedSystem& u : unplaced_) held += u.records;
    while (drop < unplaced_.size() && (held > kUnplacedRecords || unplaced_.size() - drop > kUnplacedSystems)) {
        UnplacedSystem& u = unplaced_[drop++];
        held -= u.records;
        if (u.as_candidates) placement_.keep_for_end(locked, u);
        else to_store_.push_back(std::move(u));
    }
    unplaced_.erase(unplaced_.begin(), unplaced_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void BatchWorker::write_ready() {
    for (UnplacedSystem& u : ready_) {
        placement_.write(u);
        if (u.as_candidates) recycle(u.candidates);
        else recycle(u.list);
    }
    ready_.clear();
}

// The store is this worker's alone: appended to outside the lock.
void BatchWorker::move_to_store() {
    if (to_store_.empty()) return;
    std::vector<std::size_t> from;
    for (UnplacedSystem& u : to_store_) {
        from.push_back(append(store_, u.list, plan_.expected_per_store));
        recycle(u.list);
    }
    Locked locked = placement_.lock();
    for (std::size_t k = 0; k < to_store_.size(); ++k)
        placement_.left_in_store(locked, to_store_[k].system, worker_, from[k]);
    locked.unlock();
    to_store_.clear();
}

void BatchWorker::recycle(PairColumns& used) {
    if (spare_lists_.size() < kSpareLists) spare_lists_.push_back(std::move(used));
}

void BatchWorker::recycle(Scratch& used) {
    clear_candidates(used);
    if (spare_scratches_.size() < kSpareLists) spare_scratches_.push_back(std::move(used));
}

}  // namespace nexel
