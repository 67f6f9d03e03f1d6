// How each destination of a pair search's records walks the plan: counting
// first and writing every record once in place, or gathering the records as
// the walk goes, and the room each reserves for that.
#include "pairs/sinks.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "pairs/count.hpp"

namespace nexel {

namespace {

void clear_scratch(Scratch& scratch) {
    scratch.keep(0);
    scratch.block_shifts.clear();
    scratch.block_ends.clear();
}

// Where the records of every bin start, counted first so that the list can be
// made at its size and written once in place, by every thread; the count also
// tells a list too large.
lattix::Result<std::vector<std::uint64_t>, Error> counted_starts(const PairPlan& plan, const Walk& walk,
                                                                 PairListNeed* need) {
    std::uint64_t counted = 0;
    auto starts = walk.record_starts(plan.most_held, counted);
    if (!starts) return plan.refused(need, counted);
    return std::move(*starts);
}

// Columns made at the counted size, every record written in its place.
PairColumns filled_in_place(const Walk& walk, std::span<const std::uint64_t> starts) {
    PairColumns output;
    output.resize(static_cast<std::size_t>(starts.back()));
    walk.fill_in_place(output, 0, starts);
    return output;
}

// For a list gathered as the walk goes: the refusal of one past the limit,
// which a counting walk that stores nothing tells, run only when the
// candidates of the mesh could pass the limit.
std::optional<Error> refusal_past_limit(const PairPlan& plan, const Walk& walk, PairListNeed* need) {
    if (most_records(plan.mesh, plan.partners, plan.half) <= plan.most_held) return std::nullopt;
    const std::uint64_t counted = count_records(walk, plan.most_held);
    if (counted <= plan.most_held) return std::nullopt;
    return plan.refused(need, counted);
}

// Reserved once at the estimate, so that a list of the expected size never
// grows by copying. Untouched room costs address space only, and is given
// back at the end; a quarter of the memory the list may take caps it, so
// that an estimate far above the truth (atoms that meet nobody) cannot
// exhaust the address space by itself.
void reserve_list(const PairPlan& plan, PairColumns& output) {
    output.reserve(static_cast<std::size_t>(std::min(saturating_add(saturating_count(plan.expected), 16),
                                                     std::max<std::uint64_t>(kMaxReservation, plan.most_held / 4))));
}

// The scratch emptied, with room for the candidates of a walk on one thread.
void reserve_scratch(const PairPlan& plan, const Walk& walk, Scratch& scratch, bool serial) {
    clear_scratch(scratch);
    if (walk.kernel && !walk.streams && serial) {
        const std::uint64_t m = saturating_count(plan.expected);
        scratch.reserve_more(
            reservation(plan.half ? static_cast<double>(m) + 16 : (static_cast<double>(m) + 17) / 2));
    } else if (walk.streams && serial) {
        // A streaming walk holds fewer than kStreamCandidates and a bin's
        // worth: room for that, made once, leaves no outgrown buffers behind
        // on the heap. A small list asks for its own size only.
        const double candidates = plan.half ? plan.expected : plan.expected / 2;
        scratch.reserve_more(reservation(std::min(candidates, 2.0 * kStreamCandidates)));
    }
}

// The list gathered as the walk goes, on the pool when it is worth it.
PairColumns collected(const PairPlan& plan, const Walk& walk) {
    PairColumns output;
    reserve_list(plan, output);
    Scratch scratch;
    reserve_scratch(plan, walk, scratch, plan.walks_serially());
    return walk.collect(std::move(output), std::move(scratch));
}

}  // namespace

lattix::Result<std::uint64_t, Error> CountRecords::take(PairPlan&, const Walk& walk, PairListNeed*) const {
    return count_records(walk, std::numeric_limits<std::uint64_t>::max());
}

lattix::Result<PairColumns, Error> CollectColumns::take(PairPlan& plan, const Walk& walk,
                                                        PairListNeed* need) const {
    // A list walked on one thread streams into its final place in one scan,
    // its unused reservation costing address space only; walked in parallel,
    // it is counted first (a second, cheaper scan) so that every piece can be
    // written straight into its place.
    if (walk.streams && !plan.walks_serially()) {
        auto starts = counted_starts(plan, walk, need);
        if (!starts) return starts.error();
        return filled_in_place(walk, *starts);
    }
    if (auto refusal = refusal_past_limit(plan, walk, need)) return *refusal;
    return collected(plan, walk);
}

lattix::Result<PairColumns, Error> PlaceInCallerColumns::take(PairPlan& plan, const Walk& walk,
                                                              PairListNeed* need) const {
    // Blocks too large for the vector kernels write their records as the
    // walk finds them: such a list is collected.
    if (!walk.streams) return CollectColumns{}.take(plan, walk, need);
    // Counted first whatever the pool, so that the records go straight into
    // their place, or nowhere when they are too many for it.
    auto starts = counted_starts(plan, walk, need);
    if (!starts) return starts.error();
    // Shifts of a reduced basis are rewritten after the walk, in columns of
    // the search's own.
    if (plan.basis.reduced) return filled_in_place(walk, *starts);
    into.count = starts->back();
    if (into.count > into.capacity) {
        into.outcome = CallerColumns::Outcome::TooShort;
        return PairColumns{};
    }
    walk.fill_in_place(into.slots, 0, *starts);
    into.outcome = CallerColumns::Outcome::Placed;
    return PairColumns{};
}

lattix::Result<PairColumns, Error> HoldInWorkspace::take(PairPlan& plan, const Walk& walk,
                                                         PairListNeed* need) const {
    if (auto refusal = refusal_past_limit(plan, walk, need)) return *refusal;
    Scratch& scratch = workspace.scratch;
    if (workspace.may_hold && walk.streams && !plan.basis.reduced) {
        // Every block goes to the vector kernel, so the candidates are the
        // whole list: they wait in the scratch, at 20 bytes each, for the
        // caller to write them where they belong.
        clear_scratch(scratch);
        // The kernels only copy the atom indices of the order into the
        // candidates (they compare positions), so the indices raised here
        // come out raised.
        if (workspace.first_atom != 0)
            for (std::uint64_t& a : plan.mesh.order) a += static_cast<std::uint64_t>(workspace.first_atom);
        PairColumns none;
        walk.make_room(none, scratch, 0, plan.mesh.nbins(), false);
        walk.fill_only(none, scratch, 0, plan.mesh.nbins(), false);
        workspace.held = true;
        return none;
    }
    // Serial whatever the pool: the caller runs one search a thread. The list
    // takes the room of earlier searches, and the scratch stays with the
    // workspace, emptied.
    PairColumns output = std::move(workspace.list);
    output.resize(0);
    reserve_list(plan, output);
    reserve_scratch(plan, walk, scratch, true);
    walk.gather_into(output, scratch, plan.mesh.nbins());
    clear_scratch(scratch);
    return output;
}

void write_held(Scratch& held, bool half, PairColumnSlots out, std::size_t at, std::int32_t raise) {
    if (raise != 0) {
        // Raising both atoms of a candidate alike keeps the orientation of
        // its half record (which of them is smaller); the sums wrap to the
        // indices of a list.
        const auto by = static_cast<std::uint32_t>(raise);
        for (std::uint32_t& a : held.sources) a += by;
        for (std::uint64_t& b : held.targets) b = static_cast<std::uint32_t>(b + by);
    }
    if (half) write_half(out, at, held);
    else write_full(out, at, held);
    clear_scratch(held);
}

}  // namespace nexel
