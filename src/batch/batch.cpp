// The searches of a batch: every system on the pool, their records and rows
// placed in system order.

#include "batch/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "core/options.hpp"
#include "core/records.hpp"
#include "knearest/search.hpp"
#include "pairs/walk.hpp"
#include "pairs/workspace.hpp"
#include "runtime/buffer_pool.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// The outcome of one system's search, kept until every system is done so
// that the failure reported is the first in system order, whichever thread
// met it first.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::optional<Error> error;
    PairListNeed need{};
};

// Runs fn(s) for every system on the pool, one system a task: small systems
// spread over the threads, and a large one's own parallel steps take the
// threads that the small ones leave idle.
template <class T, class Fn>
std::vector<Outcome<T>> each_system(std::span<const BatchSystem> systems, const Fn& fn) {
    std::vector<Outcome<T>> outcomes(systems.size());
    parallel::for_range(0, systems.size(), [&](std::size_t s) { outcomes[s] = fn(systems[s]); });
    return outcomes;
}

template <class T>
std::optional<BatchFailure> first_failure(const std::vector<Outcome<T>>& outcomes) {
    for (std::size_t s = 0; s < outcomes.size(); ++s)
        if (outcomes[s].error) return BatchFailure{*outcomes[s].error, s, outcomes[s].need};
    return std::nullopt;
}

// A batch takes no mask nor hint, and its shifts refer to the positions as
// given, as the searches with periodicity per axis report them.
SearchOptions options_of(const BatchSystem& sys, bool half) {
    SearchOptions o;
    o.half = half;
    o.pbc = sys.pbc;
    o.shifts = ShiftsOf::Given;
    return o;
}

// The batch's list is fresh memory written once, page by page; at 4 KiB a
// page the faults cost about as much as the copy into it, so a list from
// this size asks for huge pages.
constexpr std::size_t kBatchHugePagesFrom = std::size_t{8} << 20;

template <class V>
void advise_list_pages(const V& v, std::size_t elements) {
    advise_huge_pages(v.data(), elements * sizeof(typename V::value_type), kBatchHugePagesFrom);
}

// A list from this many records is never copied by the thread that made
// it: it waits, in its own buffers (from the buffer pool, so holding them
// costs no fresh pages), until the end, where its copy spreads over the
// threads. Smaller lists go where they belong at once, or into a store.
constexpr std::size_t kOwnListFrom = kPooledFrom / sizeof(std::int32_t);

// Candidates from which a scratch's widest column (8 bytes a candidate)
// passes 128 KiB, where the C library's allocator may map it on its own or
// trim the heap under it.
constexpr std::size_t kPooledScratchFrom = std::size_t{1} << 14;

// Records one placement job copies at most, so that the copy of a large
// system's list spreads over the threads too.
constexpr std::size_t kPlaceRecords = std::size_t{1} << 16;

// Records expected of a system, for reservations only: the atoms in the
// cutoff sphere at the cell's mean density; none when it has an open axis,
// whose extent is not known here.
double expected_records(const BatchSystem& sys, bool half) {
    if (sys.n == 0 || !(sys.pbc[0] && sys.pbc[1] && sys.pbc[2])) return 0;
    const double* H = sys.cell.H;  // rows a, b, c
    const double volume = std::abs(H[0] * (H[4] * H[8] - H[5] * H[7]) - H[1] * (H[3] * H[8] - H[5] * H[6]) +
                                   H[2] * (H[3] * H[7] - H[4] * H[6]));
    const double c = sys.cutoff, n = static_cast<double>(sys.n);
    const double records = n * n * kSphere * c * c * c / volume * (half ? 0.5 : 1.0);
    return std::isfinite(records) && records > 0 ? records : 0;
}

// One system's list, or its failure with its place in the batch. A system
// searched on its own thread (`alone`) takes the single search's serial
// path even when it is large enough for a parallel one: splitting it would
// only add the cost of joining its parts while the other threads are busy
// with other systems anyway. Every step of its search runs inline on the
// worker (no nested task spawned, no pool of one thread made for it), and
// in the worker's buffers, which its earlier systems already brought in.
lattix::Result<PairColumns, BatchFailure> search_system(const BatchSystem& sys, std::size_t s, bool half, bool alone,
                                                        PairWorkspace& workspace) {
    if (sys.n == 0) {
        // An empty system still has its cutoff checked, as a single call would.
        if (!std::isfinite(sys.cutoff) || !(sys.cutoff > 0)) return BatchFailure{Error::BadCutoff, s};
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

// Whether a system is so large a share of the batch that it should have the
// whole pool: from a fraction 1 / (2 threads) of its atoms on, searching it
// on one thread could leave the others idle at the end.
bool takes_the_pool(const BatchSystem& sys, std::uint64_t atoms, int threads) {
    return sys.n * 2 * static_cast<std::uint64_t>(std::max(threads, 1)) >= atoms;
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

// Bytes of a list's columns as reserved.
std::size_t reserved_bytes(const PairColumns& c) {
    return c.i.capacity() * sizeof(std::int32_t) + c.j.capacity() * sizeof(std::int32_t) +
           c.S.capacity() * sizeof(std::int32_t) + c.dist2.capacity() * sizeof(double);
}
std::size_t reserved_bytes(const Scratch& c) {
    return c.sources.capacity() * sizeof(std::uint32_t) + c.targets.capacity() * sizeof(std::uint64_t) +
           c.dist2.capacity() * sizeof(double) + c.block_shifts.capacity() * sizeof(c.block_shifts[0]) +
           c.block_ends.capacity() * sizeof(std::uint64_t);
}
// Whether a buffer of room came from the buffer pool: its widest column.
bool pooled(const PairColumns& c) { return c.S.capacity() * sizeof(std::int32_t) >= kPooledFrom; }
bool pooled(const Scratch& c) {
    return c.targets.capacity() * sizeof(std::uint64_t) >= kPooledFrom ||
           c.dist2.capacity() * sizeof(double) >= kPooledFrom;
}

// Room of small systems (lists whose records were copied out, candidates
// whose records were written) kept from one batch to the next as room for
// the next one, so that its workers write to memory they already hold
// instead of allocating, faulting in and freeing room of their own for each
// system. Only room of the ordinary allocator is kept (larger buffers come
// from the buffer pool, which keeps them itself), and no more than
// kSpareBytes of each kind.
template <class Room>
class Spare {
public:
    static constexpr std::size_t kSpareBytes = std::size_t{16} << 20;

    // Up to `most` of the kept buffers.
    std::vector<Room> take(std::size_t most) {
        std::lock_guard guard(lock_);
        std::vector<Room> out;
        while (out.size() < most && !kept_.empty()) {
            bytes_ -= reserved_bytes(kept_.back());
            out.push_back(std::move(kept_.back()));
            kept_.pop_back();
        }
        return out;
    }
    // Keeps what the bound allows of room, and empties it.
    void give(std::vector<Room>& room) {
        std::lock_guard guard(lock_);
        for (Room& c : room) {
            const std::size_t b = reserved_bytes(c);
            if (b == 0 || pooled(c) || bytes_ + b > kSpareBytes) continue;
            bytes_ += b;
            kept_.push_back(std::move(c));
        }
        room.clear();
    }

private:
    std::mutex lock_;
    std::vector<Room> kept_;
    std::size_t bytes_ = 0;
};

// Never destroyed: workers may outlive static destruction.
Spare<PairColumns>& spare_lists() {
    static auto* lists = new Spare<PairColumns>;
    return *lists;
}
Spare<Scratch>& spare_scratches() {
    static auto* scratches = new Spare<Scratch>;
    return *scratches;
}

// Where the records of a system wait when they did not go to their place
// at once.
struct Waiting {
    static constexpr int kPlaced = -1;  // already in the list
    static constexpr int kOwn = -2;     // in a list of its own: owned[from]
    static constexpr int kHeld = -3;    // as candidates: held[from]
    int worker = kPlaced;               // else in that worker's store, from `from` on
    std::size_t from = 0;
};

}  // namespace

lattix::Result<std::vector<std::uint64_t>, BatchFailure> batch_atom_offsets(std::span<const BatchSystem> systems) {
    std::vector<std::uint64_t> first(systems.size() + 1, 0);
    for (std::size_t s = 0; s < systems.size(); ++s) {
        const std::uint64_t n = systems[s].n;
        if (n >= kMaxBatchAtoms || first[s] + n >= kMaxBatchAtoms) return BatchFailure{Error::Overflow, s};
        first[s + 1] = first[s] + n;
    }
    return first;
}

// The systems are taken in order by whichever thread is free, each searched
// whole by one thread (a large one's own parallel steps take the threads the
// others leave idle). A system searched alone leaves its records unwritten,
// as the walk's candidates, which are written once, straight into their
// place in the list, when every system before it is counted: with systems
// taken in order that is soon. The rest wait (candidates as they are, lists
// in the workers' stores) and are placed at the end. The list's room is reserved from the expected size, so that it never
// moves while it is written.
lattix::Result<BatchPairs, BatchFailure> pairs_within_batch(std::span<const BatchSystem> systems, bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    const std::size_t count = systems.size();
    const std::uint64_t limit = pair_list_byte_limit();
    const std::uint64_t most = limit / kRecordBytes;

    BatchPairs batch;
    batch.offsets.assign(count + 1, 0);
    double expected = 0;
    for (const BatchSystem& sys : systems) expected += expected_records(sys, half);
    // As the single search sizes its list: the estimate with a margin, up to
    // a quarter of what the list may take at most.
    const double cap = static_cast<double>(std::min(std::max<std::uint64_t>(kMaxReservation, most / 4), most));
    const auto room = static_cast<std::size_t>(std::min(expected * 1.1 + 1024, cap));
    reserve_list(batch.records, room);
    batch.records.resize(room);
    // One store per worker task (not per thread: a thread that waits inside
    // a large system's search may run another worker task meanwhile).
    const int threads = std::max(parallel::thread_count(), 1);
    std::vector<PairColumns> stores(static_cast<std::size_t>(threads));
    const double expected_per_store = expected / threads;
    // Room for the candidates of the largest system as its search reserves
    // it, in every scratch a worker gives its searches: a scratch grown
    // within a system would leave the room it had and fault in a larger one.
    // Large room is taken at least as large as the buffer pool hands out:
    // on the ordinary heap, the frees of every search's own buffers trim
    // the heap under the scratches, whose pages then fault in again and
    // again; the pool keeps them mapped, and untouched room costs address
    // space only. Small room stays on the heap, where it is cheap to hold
    // many (small systems keep more of them waiting).
    double most_candidates = 0;
    for (const BatchSystem& sys : systems)
        if (threads == 1 || !takes_the_pool(sys, first->back(), threads))
            most_candidates = std::max(most_candidates, expected_records(sys, half) * (half ? 1.25 : 0.625));
    std::size_t scratch_room = reservation(most_candidates * 1.1 + 4096);
    if (scratch_room >= kPooledScratchFrom) scratch_room = std::max(scratch_room, kPooledFrom / sizeof(std::uint32_t));
    std::vector<Waiting> waiting(count);
    std::vector<PairColumns> owned;
    std::vector<Scratch> held;

    // Shared by the workers, under `lock`: the systems [0, counted) are all
    // counted, and their offsets are final.
    std::mutex lock;
    std::vector<std::uint64_t> counts(count, 0);
    std::vector<bool> done(count, false);
    std::size_t counted = 0;
    std::optional<BatchFailure> failure;
    std::optional<std::size_t> too_large_at;
    std::atomic<std::size_t> next{0}, stop_at{count};

    // A worker's records whose place is not known yet, since a system before
    // them is still being searched elsewhere: kept as they are for a while,
    // as that system is usually done soon after, and then written straight
    // to their place; only past kPendingRecords records or kPendingLists
    // systems in all do the oldest move on: a list to the worker's store,
    // candidates to those written at the end. Most systems leave their
    // records as the walk's candidates (`candidates` true), so that they are
    // written once, into their place; the others leave a list.
    struct Pending {
        std::size_t system;
        PairColumns list;
        Scratch held;
        bool candidates = false;
    };
    constexpr std::size_t kPendingRecords = std::size_t{1} << 18;
    constexpr std::size_t kPendingLists = 64;

    // Room whose records are written out, kept by its worker for its next
    // systems.
    constexpr std::size_t kSpareLists = kPendingLists + 1;
    // Room a worker takes from the last batch's: what it needs while its
    // systems' places are known soon after they are searched, so that every
    // worker finds some, not the first one all.
    constexpr std::size_t kTakenRoom = 4;

    auto work = [&](std::size_t worker) {
        // The limit read above serves every system this worker searches.
        const PairListLimitRead limit_known(limit);
        PairColumns& store = stores[worker];
        PairWorkspace workspace;
        workspace.may_hold = true;
        std::vector<PairColumns> spare = spare_lists().take(kTakenRoom);
        std::vector<Scratch> spare_held = spare_scratches().take(kTakenRoom);
        if (!spare_held.empty()) {
            workspace.scratch = std::move(spare_held.back());
            spare_held.pop_back();
        }
        workspace.scratch.reserve_more(scratch_room);
        // Whichever way the worker ends, its room is kept for the next batch.
        struct KeepRoom {
            std::vector<PairColumns>& spare;
            std::vector<Scratch>& spare_held;
            PairWorkspace& workspace;
            ~KeepRoom() {
                try {
                    spare.push_back(std::move(workspace.list));
                    spare_lists().give(spare);
                    workspace.scratch.keep(0);
                    spare_held.push_back(std::move(workspace.scratch));
                    spare_scratches().give(spare_held);
                } catch (...) {
                    // Room that cannot be kept is only given back.
                }
            }
        } keep_room{spare, spare_held, workspace};
        auto recycle = [&](PairColumns& used) {
            if (spare.size() < kSpareLists) spare.push_back(std::move(used));
        };
        auto clear_held = [](Scratch& used) {
            used.keep(0);
            used.block_shifts.clear();
            used.block_ends.clear();
        };
        auto recycle_held = [&](Scratch& used) {
            clear_held(used);
            if (spare_held.size() < kSpareLists) spare_held.push_back(std::move(used));
        };
        // Under the lock: records placed with the systems' last ones, at the end.
        auto keep_for_end = [&](Pending& p) {
            if (p.candidates) {
                waiting[p.system] = Waiting{Waiting::kHeld, held.size()};
                held.push_back(std::move(p.held));
            } else {
                waiting[p.system] = Waiting{Waiting::kOwn, owned.size()};
                owned.push_back(std::move(p.list));
            }
        };
        std::vector<Pending> pending, ready, spilled;
        for (bool more = true; more;) {
            parallel::poll();
            const std::size_t s = next.fetch_add(1, std::memory_order_relaxed);
            more = s < stop_at.load(std::memory_order_relaxed);
            std::optional<lattix::Result<PairColumns, BatchFailure>> list;
            Pending found{s, {}, {}, false};
            if (more) {
                const bool alone = threads == 1 || !takes_the_pool(systems[s], first->back(), threads);
                if (workspace.list.dist2.capacity() == 0 && !spare.empty()) {
                    workspace.list = std::move(spare.back());
                    spare.pop_back();
                }
                workspace.first_atom = static_cast<std::int32_t>((*first)[s]);
                list = search_system(systems[s], s, half, alone, workspace);
                // Held candidates stay in the workspace until it is known
                // whether their place is.
                if (*list && workspace.held) found.candidates = true;
                else if (*list) found.list = std::move(**list);
            }
            // Held candidates whose place is known at once, written from the
            // workspace.
            bool write_now = false;
            std::unique_lock guard(lock);
            if (more && !*list) {
                // Systems are taken in order: all before s are taken already.
                if (!failure || s < failure->system) failure = list->error();
                stop_at.store(std::min(stop_at.load(), s));
            } else if (more) {
                counts[s] = found.candidates ? held_records(workspace.scratch, half) : found.list.size();
                done[s] = true;
                while (!too_large_at && counted < count && done[counted]) {
                    batch.offsets[counted + 1] = batch.offsets[counted] + counts[counted];
                    if (batch.offsets[++counted] > most) {
                        // The first systems whose records pass the limit.
                        too_large_at = counted;
                        stop_at.store(0);
                    }
                }
                if (too_large_at) return;
                if (counts[s] == 0) {
                    if (found.candidates) clear_held(workspace.scratch);
                    else recycle(found.list);
                } else if (found.candidates && counted > s && batch.offsets[s] + counts[s] <= room) {
                    write_now = true;
                } else if (found.candidates) {
                    // The candidates go with the system; the workspace takes
                    // spare room for the next one.
                    found.held = std::move(workspace.scratch);
                    workspace.scratch = Scratch{};
                    if (!spare_held.empty()) {
                        workspace.scratch = std::move(spare_held.back());
                        spare_held.pop_back();
                    }
                    pending.push_back(std::move(found));
                } else if (counts[s] >= kOwnListFrom) {
                    keep_for_end(found);
                } else {
                    pending.push_back(std::move(found));
                }
            }
            // Each pending system's records go to their place when that is
            // known and within the room; past the room, a list to a store
            // and candidates to the end; and at the end, to the records
            // placed after every system is done.
            // Those still waiting stay at the front of pending, in order,
            // so that the usual pass moves nothing.
            std::size_t stay = 0;
            for (std::size_t k = 0; k < pending.size(); ++k) {
                Pending& p = pending[k];
                const bool known = counted > p.system;
                if (known && batch.offsets[p.system] + counts[p.system] <= room) ready.push_back(std::move(p));
                else if (known && !p.candidates) spilled.push_back(std::move(p));
                else if (known || !more) keep_for_end(p);
                else if (stay++ != k) pending[stay - 1] = std::move(p);
            }
            pending.resize(stay);
            std::size_t waiting_records = 0, drop = 0;
            for (const Pending& p : pending) waiting_records += counts[p.system];
            while (drop < pending.size() &&
                   (waiting_records > kPendingRecords || pending.size() - drop > kPendingLists)) {
                Pending& p = pending[drop++];
                waiting_records -= counts[p.system];
                if (p.candidates) keep_for_end(p);
                else spilled.push_back(std::move(p));
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
            guard.unlock();
            // The writes run outside the lock: each place is its system's
            // alone, and the store this worker's alone.
            if (write_now) write_held(workspace.scratch, half, slots_of(batch.records), batch.offsets[s], 0);
            // Room for the next system's candidates, made outside the lock.
            if (more) workspace.scratch.reserve_more(scratch_room);
            for (Pending& p : ready) {
                const auto shift = static_cast<std::int32_t>((*first)[p.system]);
                if (p.candidates) {
                    write_held(p.held, half, slots_of(batch.records), batch.offsets[p.system], 0);
                    recycle_held(p.held);
                } else {
                    place(p.list, 0, p.list.size(), batch.records, batch.offsets[p.system], shift);
                    recycle(p.list);
                }
            }
            ready.clear();
            if (!spilled.empty()) {
                std::vector<std::size_t> from;
                for (Pending& p : spilled) {
                    from.push_back(append(store, p.list, expected_per_store));
                    recycle(p.list);
                }
                guard.lock();
                for (std::size_t k = 0; k < spilled.size(); ++k)
                    waiting[spilled[k].system] = Waiting{static_cast<int>(worker), from[k]};
                guard.unlock();
                spilled.clear();
            }
        }
    };
    parallel::for_range(0, stores.size(), work);

    // The first failure in system order: a system's own, or the list passing
    // the limit with the systems before too_large_at (all of them fine).
    if (too_large_at && (!failure || *too_large_at <= failure->system)) {
        const std::uint64_t total = batch.offsets[*too_large_at];
        return BatchFailure{Error::PairListTooLarge, count,
                            PairListNeed{total, saturating_mul(total, kRecordBytes), limit}};
    }
    if (failure) return *failure;

    const std::uint64_t total = batch.offsets[count];
    if (total > room) reserve_list(batch.records, total);
    batch.records.resize(total);
    struct Job {
        const PairColumns* source;
        Scratch* candidates;
        std::size_t from, count, at;
        std::int32_t shift;
    };
    std::vector<Job> jobs;
    for (std::size_t s = 0; s < count; ++s) {
        const Waiting& w = waiting[s];
        if (w.worker == Waiting::kPlaced) continue;
        const auto shift = static_cast<std::int32_t>((*first)[s]);
        if (w.worker == Waiting::kHeld) {
            jobs.push_back(Job{nullptr, &held[w.from], 0, counts[s], batch.offsets[s], shift});
            continue;
        }
        const bool own = w.worker == Waiting::kOwn;
        const PairColumns* source = own ? &owned[w.from] : &stores[static_cast<std::size_t>(w.worker)];
        const std::size_t from = own ? 0 : w.from;
        for (std::size_t done_here = 0; done_here < counts[s]; done_here += kPlaceRecords)
            jobs.push_back(Job{source, nullptr, from + done_here, std::min(kPlaceRecords, counts[s] - done_here),
                               batch.offsets[s] + done_here, shift});
    }
    parallel::for_range(0, jobs.size(), [&](std::size_t k) {
        const Job& j = jobs[k];
        if (j.candidates) write_held(*j.candidates, half, slots_of(batch.records), j.at, 0);
        else place(*j.source, j.from, j.count, batch.records, j.at, j.shift);
    });
    release_unused(batch.records);
    return batch;
}

lattix::Result<std::vector<std::uint64_t>, BatchFailure> count_pairs_batch(std::span<const BatchSystem> systems,
                                                                           bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    auto outcomes = each_system<std::uint64_t>(systems, [&](const BatchSystem& sys) {
        Outcome<std::uint64_t> o;
        if (sys.n == 0) {
            if (!std::isfinite(sys.cutoff) || !(sys.cutoff > 0)) o.error = Error::BadCutoff;
            else o.value = 0;
            return o;
        }
        auto count = count_pairs(sys.positions, sys.n, sys.cell, sys.cutoff, options_of(sys, half));
        if (count) o.value = *count;
        else o.error = count.error();
        return o;
    });
    if (auto failure = first_failure(outcomes)) return *failure;
    std::vector<std::uint64_t> counts(systems.size());
    for (std::size_t s = 0; s < systems.size(); ++s) counts[s] = *outcomes[s].value;
    return counts;
}

lattix::Result<std::size_t, BatchFailure> knearest_batch(std::span<const BatchSystem> systems, std::uint64_t k,
                                                         std::span<std::int32_t> out, std::span<double> out_d2) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    if (k == 0) return BatchFailure{Error::KTooSmall, 0};
    const std::uint64_t atoms = first->back();
    std::uint64_t slots;
    if (__builtin_mul_overflow(atoms, k, &slots)) return BatchFailure{Error::Overflow, 0};
    if (out.size() != slots || (!out_d2.empty() && out_d2.size() != slots)) return BatchFailure{Error::OutLength, 0};
    const bool with_d2 = !out_d2.empty();

    struct Rows {
        std::vector<std::int32_t> index;
        std::vector<double> d2;
    };
    // Rows go to buffers of their own first: a failing system must leave
    // the caller's rows untouched, those of the systems before it included.
    auto outcomes = each_system<Rows>(systems, [&](const BatchSystem& sys) {
        Outcome<Rows> o;
        if (sys.n == 0) {
            o.value.emplace();
            return o;
        }
        Rows rows;
        rows.index.resize(sys.n * k);
        if (with_d2) rows.d2.resize(sys.n * k);
        auto err = knearest_into_many(std::span<const double>(sys.positions, 3 * sys.n), sys.n, 1, sys.cell, k,
                                      options_of(sys, false), rows.index,
                                      with_d2 ? std::optional<std::span<double>>(rows.d2) : std::nullopt);
        if (err) o.error = *err;
        else o.value = std::move(rows);
        return o;
    });
    if (auto failure = first_failure(outcomes)) return *failure;

    parallel::for_range(0, systems.size(), [&](std::size_t s) {
        const Rows& rows = *outcomes[s].value;
        const std::size_t at = (*first)[s] * k;
        const auto shift = static_cast<std::int32_t>((*first)[s]);
        for (std::size_t q = 0; q < rows.index.size(); ++q)
            out[at + q] = rows.index[q] < 0 ? rows.index[q] : rows.index[q] + shift;
        if (with_d2) std::copy(rows.d2.begin(), rows.d2.end(), out_d2.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return static_cast<std::size_t>(atoms);
}

}  // namespace nexel
