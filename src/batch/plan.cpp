// Sizes a pair batch before its first search, from the systems alone.
#include "batch/plan.hpp"

#include <algorithm>
#include <cmath>

#include "core/cell.hpp"
#include "core/records.hpp"
#include "grid/bin_edge.hpp"
#include "pairs/search.hpp"
#include "runtime/buffer_pool.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// Candidates from which a scratch's widest column (8 bytes a candidate)
// passes 128 KiB, where the C library's allocator may map it on its own or
// trim the heap under it.
constexpr std::size_t kPooledScratchFrom = std::size_t{1} << 14;

// Records expected of a system, for reservations only: the atoms in the
// cutoff sphere at the cell's mean density; none when it has an open axis,
// whose extent is not known here, or a cell its search refuses.
double expected_records(const BatchSystem& sys, bool half) {
    if (sys.n == 0 || !(sys.pbc[0] && sys.pbc[1] && sys.pbc[2])) return 0;
    const auto cell = prepare(sys.cell);
    if (!cell) return 0;
    const double c = sys.cutoff, n = static_cast<double>(sys.n);
    const double records = n * n * kSphere * c * c * c / cell->volume() * (half ? 0.5 : 1.0);
    return std::isfinite(records) && records > 0 ? records : 0;
}

// Whether a system is so large a share of the batch that it should have the
// whole pool: from a fraction 1 / (2 threads) of its atoms on, searching it
// on one thread could leave the others idle at the end.
bool takes_the_pool(const BatchSystem& sys, std::uint64_t atoms, std::size_t threads) {
    return sys.n * 2 * static_cast<std::uint64_t>(threads) >= atoms;
}

}  // namespace

bool BatchPlan::alone(std::size_t s) const {
    return workers == 1 || !takes_the_pool(systems[s], first_atom.back(), workers);
}

lattix::Result<BatchPlan, BatchFailure> plan_pair_batch(std::span<const BatchSystem> systems, bool half) {
    auto first = batch_atom_offsets(systems);
    if (!first) return first.error();
    BatchPlan plan;
    plan.systems = systems;
    plan.half = half;
    plan.first_atom = std::move(*first);
    plan.limit = pair_list_byte_limit();
    plan.most = plan.limit / kRecordBytes;
    plan.workers = static_cast<std::size_t>(std::max(parallel::thread_count(), 1));

    // The largest candidates are those of the largest system searched alone;
    // one searched with the pool uses scratches of its own search.
    double expected = 0, most_candidates = 0;
    for (std::size_t s = 0; s < systems.size(); ++s) {
        const double records = expected_records(systems[s], half);
        expected += records;
        if (plan.alone(s)) most_candidates = std::max(most_candidates, records * (half ? 1.25 : 0.625));
    }
    // As the single search sizes its list: the estimate with a margin, up to
    // a quarter of what the list may take at most.
    const double cap =
        static_cast<double>(std::min(std::max<std::uint64_t>(kMaxReservation, plan.most / 4), plan.most));
    plan.room = static_cast<std::size_t>(std::min(expected * 1.1 + 1024, cap));
    plan.expected_per_store = expected / static_cast<double>(plan.workers);
    // Room for the candidates of the largest system as its search reserves
    // it, in every scratch a worker gives its searches: a scratch grown
    // within a system would leave the room it had and fault in a larger one.
    // Large room is taken at least as large as the buffer pool hands out:
    // on the ordinary heap, the frees of every search's own buffers trim
    // the heap under the scratches, whose pages then fault in again and
    // again; the pool keeps them mapped, and untouched room costs address
    // space only. Small room stays on the heap, where it is cheap to hold
    // many (small systems keep more of them waiting).
    plan.scratch_room = reservation(most_candidates * 1.1 + 4096);
    if (plan.scratch_room >= kPooledScratchFrom)
        plan.scratch_room = std::max(plan.scratch_room, kPooledFrom / sizeof(std::uint32_t));
    return plan;
}

}  // namespace nexel
