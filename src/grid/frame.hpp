// The frame a search runs in: the cell it bins and walks, and where the
// shifts it reports must be rewritten to. One rule for the host, batch,
// persistent and device searches.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "lattix/cell.hpp"
#include "lattix/result.hpp"

namespace nexel {

struct SearchFrame {
    // The cell the search bins in: the caller's own when every row is
    // periodic, else one around the positions whose open rows no image within
    // the reach crosses.
    lattix::Cell cell;
    // With open rows and shifts of wrapped positions: the caller's cell,
    // completed, whose fold along the periodic rows the shifts refer to.
    std::optional<lattix::Cell> wrap_in;
    // Whether the shifts found in `cell` are the caller's as they stand; when
    // not, they are rewritten after the search for the positions asked for.
    bool final_shifts = true;
};

// The frame for a search of periodicity `pbc` reaching `reach` (0 for a
// nearest-neighbour search). `positions()` gives the positions as a span of
// 3n doubles; it is called only when some row is open, so that a device
// search copies them back only then. Errors: BadCell for a singular periodic
// part or, with wrapped shifts, a singular completed cell.
template <class Positions>
lattix::Result<SearchFrame, Error> search_frame(const CellRecord& record, const std::array<bool, 3>& pbc, ShiftsOf shifts,
                                                double reach, Positions&& positions) {
    const bool periodic = pbc[0] && pbc[1] && pbc[2];
    auto cell = periodic ? prepare(record) : periodic_search_cell(record, pbc, positions(), reach);
    if (!cell) return cell.error();
    SearchFrame frame{*cell, std::nullopt, periodic && shifts == ShiftsOf::Wrapped};
    if (!periodic && shifts == ShiftsOf::Wrapped) {
        auto completed = prepare(complete_cell(record, pbc));
        if (!completed) return completed.error();
        frame.wrap_in = *completed;
    }
    return frame;
}

}  // namespace nexel
