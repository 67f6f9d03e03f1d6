// The buffers one thread keeps between pair searches, so that a run of small
// searches reuses memory instead of faulting in its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lattix/result.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/walk.hpp"
#include "core/options.hpp"

namespace nexel {

// Buffers one thread keeps from one pair search to the next, so that a run
// of small searches (the systems of a batch) writes to memory it already
// holds instead of having every search allocate, fault in and free its own.
struct PairSearchRoom {
    // Room for the next list: the search takes it as its output, and the
    // caller may put a list it is done with back here.
    PairColumns list;
    // The candidates of the walk; empty between searches, unless held.
    Scratch scratch;
    // Set by the caller: a search that can leaves its records unwritten, as
    // the walk's candidates in scratch (held is then true), for the caller
    // to write once where they belong (write_held) instead of copying a
    // list made for them. A search whose records need a rewrite after the
    // walk (a reduced basis, folded positions) or that has direct records
    // returns its list as usual.
    bool may_hold = false;
    bool held = false;
    // Where the atom indices of held records count from (the atoms before
    // the system in a concatenation): the walk makes them so, which spares
    // a pass over the candidates. Returned lists count from 0.
    std::int32_t first_atom = 0;
};

// The columns of a list as room to write records into.
inline PairColumnSlots slots_of(PairColumns& c) { return {c.i.data(), c.j.data(), c.S.data(), c.dist2.data()}; }

// Records the held candidates of a search stand for.
inline std::uint64_t held_records(const Scratch& held, bool half) {
    return held.candidates() * (half ? 1 : 2);
}

// The records of held candidates written at `at` of out, in the order the
// search would have listed them, every atom index raised by `raise` (which
// may be negative); held is emptied.
void write_held(Scratch& held, bool half, PairColumnSlots out, std::size_t at, std::int32_t raise);

// pairs_within_columns with options, walked on the calling thread only, its
// list made in workspace.list's room and its walk's candidates in
// workspace.scratch: the same records in the same order (or held, when
// workspace.may_hold allows, as workspace.held then says; the returned list
// is then empty). The returned list keeps its whole reservation (nothing is
// given back to the system), so that the caller can reuse it.
lattix::Result<PairColumns, Error> pairs_within_columns_serial(const double* positions, std::size_t n,
                                                               const CellRecord& cell, double cutoff,
                                                               const SearchOptions& options, PairListNeed* need,
                                                               PairSearchRoom& workspace);

}  // namespace nexel
