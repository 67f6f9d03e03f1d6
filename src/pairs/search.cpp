// The entry points of the cutoff pair search: the checks each makes first,
// the frame the search runs in, its plan walked into the sink the caller's
// form asks for, and the shifts rewritten into the caller's rows.
#include "pairs/search.hpp"

#include <cmath>
#include <span>
#include <type_traits>

#include "grid/frame.hpp"
#include "pairs/basis.hpp"
#include "pairs/columns.hpp"
#include "pairs/frame_shifts.hpp"
#include "pairs/plan.hpp"
#include "pairs/sinks.hpp"
#include "pairs/search_room.hpp"

namespace nexel {

namespace {

// The frame of a search, once the checks every entry point makes first pass.
lattix::Result<SearchFrame, Error> checked_frame(const double* positions, std::size_t n, const CellRecord& record,
                                                 double cutoff, const SearchOptions& options) {
    if (!std::isfinite(cutoff) || !(cutoff > 0)) return Error::BadCutoff;
    if (n == 0) return Error::NoPoints;
    if (auto invalid = validate(options, n)) return *invalid;
    return search_frame(record, options.pbc, options.shifts, cutoff,
                        [&] { return std::span<const double>(positions, 3 * n); });
}

// The records of the search in `cell` (a frame's), planned and walked into
// sink; returned columns carry shifts of cell's rows.
template <class Sink>
lattix::Result<typename Sink::Records, Error> search(const Sink& sink, const double* positions, std::size_t n,
                                                     const lattix::Cell& cell, double cutoff,
                                                     const SearchOptions& options, PairListNeed* need) {
    using Records = typename Sink::Records;
    auto planned = plan_pairs(positions, n, cell, options, cutoff, Sink::kForm, need);
    if (!planned) return planned.error();
    if (!*planned) return Records{};
    PairPlan& plan = **planned;
    auto records = sink.take(plan, plan.walk(), need);
    if constexpr (std::is_same_v<Records, PairColumns>) {
        if (!records) return records;
        if (plan.basis.reduced) {
            // The walk is done: the rewrite's per-atom rows take its room.
            plan.drop_walk_buffers();
            if (auto err = to_caller_shifts(*records, plan.basis, cell, plan.mesh, positions, options.half))
                return *err;
        }
        if (!Sink::kKeepsRoom) release_unused(*records);
    }
    return records;
}

// The shifts of columns found in frame.cell rewritten into those the options
// ask for. Candidates a workspace holds for the search are written out first
// when their shifts change.
std::optional<Error> to_asked_shifts(PairColumns& records, const SearchFrame& frame, const double* positions,
                                     std::size_t n, const SearchOptions& options, PairSearchRoom* holder) {
    if (frame.final_shifts) return std::nullopt;
    const bool held = holder && holder->held;
    if (!held && records.size() == 0) return std::nullopt;
    const auto rows = frame_row_offsets(frame, positions, n, options.pbc);
    if (!rows) return std::nullopt;
    if (held) {
        records.resize(static_cast<std::size_t>(held_records(holder->scratch, options.half)));
        write_held(holder->scratch, options.half, slots_of(records), 0, -holder->first_atom);
        holder->held = false;
    }
    return add_row_offsets(records, *rows);
}

}  // namespace

lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n, const CellRecord& cell,
                                                        double cutoff, const SearchOptions& options,
                                                        PairListNeed* need, CallerColumns* into) {
    auto frame = checked_frame(positions, n, cell, cutoff, options);
    if (!frame) return frame.error();
    // Records in the caller's columns must be final: only a search whose S
    // needs no rewrite after it may write there.
    auto records = into && frame->final_shifts
                       ? search(PlaceInCallerColumns{*into}, positions, n, frame->cell, cutoff, options, need)
                       : search(CollectColumns{}, positions, n, frame->cell, cutoff, options, need);
    if (!records) return records;
    if (auto err = to_asked_shifts(*records, *frame, positions, n, options, nullptr)) return *err;
    return records;
}

lattix::Result<std::uint64_t, Error> count_pairs(const double* positions, std::size_t n, const CellRecord& cell,
                                                 double cutoff, const SearchOptions& options) {
    auto frame = checked_frame(positions, n, cell, cutoff, options);
    if (!frame) return frame.error();
    return search(CountRecords{}, positions, n, frame->cell, cutoff, options, nullptr);
}

lattix::Result<PairColumns, Error> pairs_within_columns_serial(const double* positions, std::size_t n,
                                                               const CellRecord& cell, double cutoff,
                                                               const SearchOptions& options, PairListNeed* need,
                                                               PairSearchRoom& workspace) {
    workspace.held = false;
    auto frame = checked_frame(positions, n, cell, cutoff, options);
    if (!frame) return frame.error();
    auto records = search(HoldInWorkspace{workspace}, positions, n, frame->cell, cutoff, options, need);
    if (!records) return records;
    if (auto err = to_asked_shifts(*records, *frame, positions, n, options, &workspace)) return *err;
    return records;
}

}  // namespace nexel
