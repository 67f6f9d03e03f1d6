// What one cutoff pair search will do, settled before it walks: the basis it
// bins in, the mesh of the selected atoms, the partner table of its bins, the
// kernels of its walk and how many records its list may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "grid/bin_order.hpp"
#include "grid/mesh.hpp"
#include "pairs/basis.hpp"
#include "pairs/kernels.hpp"
#include "pairs/list_size.hpp"
#include "pairs/walk.hpp"

namespace nexel {

// What a search's records go into, as far as its plan needs to know: the
// bytes a record takes (0: none is kept, so no size limit applies) and the
// atom count from which its indices can no longer name every atom.
struct RecordForm {
    std::uint64_t bytes_each;
    std::uint64_t atom_limit;
};

// Everything a search settles before its walk, and the buffers the walk
// reads.
struct PairPlan {
    // The cell binned, and its rows in the caller's (the shifts go back to
    // the caller's rows after the walk when it is reduced).
    PairBasis basis;
    bool half;
    double cutoff2;
    // Records the list is expected to hold, with a margin; for reservations
    // only.
    double expected;
    // The byte limit of the list and the records that fit in it; both 0 for a
    // form that keeps no record.
    std::uint64_t bytes_each;
    std::uint64_t limit;
    std::uint64_t most_held;

    Mesh mesh;
    Coords coords;
    PartnerTable partners;
    // The extents of the bins' atoms, made only when far_partners.
    BinBoxes boxes;
    bool far_partners;

    // The walk's kernels and settings (see Walk).
    ScanKernel kernel;
    CountKernel counter;
    double records_per_atom;
    bool streams;

    // The walk over this plan; it points into the plan, which must stay where
    // it is while the walk is used.
    Walk walk() const;
    // Whether the walk runs on the calling thread only: one thread in the
    // pool, or too few binned atoms to share.
    bool walks_serially() const;
    // The refusal of a list of at least `records` records past the limit.
    Error refused(PairListNeed* need, std::uint64_t records) const;
    // Drops what only the walk reads, once its records are made, so that a
    // rewrite of their shifts takes that room instead of adding to it.
    void drop_walk_buffers();
};

// The plan of a search of n atoms in `caller`, a fully periodic cell, whose
// records take `form`; nullopt when the options select no atom (the list is
// empty). The cutoff, the count and the options have been checked. Errors:
// Overflow from form.atom_limit atoms on, TooManyImages, PairListTooLarge
// when the cell, cutoff and atoms alone show the list past the limit (need,
// when given, says how much it would at least take), and those of the mesh
// and its reach.
lattix::Result<std::optional<PairPlan>, Error> plan_pairs(const double* positions, std::size_t n,
                                                          const lattix::Cell& caller, const SearchOptions& options,
                                                          double cutoff, RecordForm form, PairListNeed* need);

}  // namespace nexel
