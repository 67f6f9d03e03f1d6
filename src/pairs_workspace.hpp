#pragma once

#include "lattix/result.hpp"
#include "src/cell.hpp"
#include "src/error.hpp"
#include "src/pair_columns.hpp"
#include "src/pairs.hpp"
#include "src/pairs_walk.hpp"
#include "src/search_options.hpp"

namespace nexel {

// Buffers one thread keeps from one pair search to the next, so that a run
// of small searches (the systems of a batch) writes to memory it already
// holds instead of having every search allocate, fault in and free its own.
struct PairWorkspace {
    // Room for the next list: the search takes it as its output, and the
    // caller may put a list it is done with back here.
    PairColumns list;
    // The candidates of the walk; empty between searches.
    Scratch scratch;

};

// pairs_within_columns with options, walked on the calling thread only, its
// list made in workspace.list's room and its walk's candidates in
// workspace.scratch: the same records in the same order. The returned list
// keeps its whole reservation (nothing is given back to the system), so that
// the caller can reuse it.
lattix::Result<PairColumns, Error> pairs_within_columns_serial(const double* positions, std::size_t n,
                                                               const Cell& cell, double cutoff,
                                                               const SearchOptions& options, PairListNeed* need,
                                                               PairWorkspace& workspace);

}  // namespace nexel
