// pairs_within: the cutoff pair search on host tensors, as ijS columns.

#include <optional>
#include <span>

#include "cuda/pairs.hpp"
#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "binding/interrupt.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"
#include "pairs/columns.hpp"
#include "runtime/parallel.hpp"

namespace nexel::py {
// Python reads this as the function's docstring, and the text before "--" serves as its call
// signature.
const char pairs_within_doc[] =
    "pairs_within(xyz, cell, cutoff, mask=None, cell_hint=None, half=False, pbc=None, shifts=\"wrapped\")\n--\n\n"
    "Linked-cell cutoff pair search, in the ijS layout of the vesin neighbour list.\n\n"
    "xyz: float64 (n, 3) positions (also (3n,) or (1, n, 3)); cell: float64 (3,) box lengths,\n"
    "(3, 3) lattice rows or (4, 3) rows plus origin. Both are any objects with a __dlpack__()\n"
    "method on the host. mask, if given, has length n (int32 or float64, non-zero selects).\n\n"
    "pbc: None (periodic along all three rows), one bool for all rows, or three bools, one per\n"
    "lattice row. Along a non-periodic row there are no images (that component of S is 0),\n"
    "positions are not wrapped and atoms may lie anywhere; the row itself is not used and may\n"
    "be zero (a molecule may pass an all-zero cell; zero rows are completed as ASE does, by unit\n"
    "vectors normal to the given rows).\n\n"
    "Each row is one atom-image pair whose squared distance is strictly below cutoff**2. S is\n"
    "the integer shift of the target j in the caller's lattice rows. shifts=\"given\": S refers\n"
    "to the positions as given, dist2 = |xyz[j] - xyz[i] + S @ cell|**2, the convention of ASE's\n"
    "neighbor_list and vesin. shifts=\"wrapped\" (the default): S refers to the positions folded\n"
    "into the cell along the periodic rows. half=True keeps one of (i, j, S) and (j, i, -S).\n\n"
    "Returns (i, j, S, dist2) as DLPack tensors: i and j int32 (n_pairs,), S int32\n"
    "(n_pairs, 3), dist2 float64 (n_pairs,). This is the cutoff neighbour list; knearest is the\n"
    "k-nearest list. Read-only inputs are accepted; Ctrl-C stops a long search with\n"
    "KeyboardInterrupt.\n\n"
    "A CUDA xyz runs on its device with the same options (mask: int32 on that device) and\n"
    "returns CUDA tensors: the host's records, in the order of the host's scalar kernel (its\n"
    "vector kernels may order the records within a block of bins differently).";

// Parses cutoff and the search options for both devices. A CUDA xyz is dispatched before the cell
// or positions are read on the host.
PyObject* pairs_within(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "cell", "cutoff", "mask", "cell_hint", "half", "pbc", "shifts",
                                      nullptr};
        PyObject *xyz, *cell, *cutoff_arg, *mask = nullptr, *hint_arg = nullptr, *half_arg = nullptr;
        PyObject *pbc_arg = nullptr, *shifts_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOO:pairs_within", const_cast<char**>(names), &xyz,
                                         &cell, &cutoff_arg, &mask, &hint_arg, &half_arg, &pbc_arg, &shifts_arg))
            throw PyErrorSet{};
        // cutoff and the options are converted before the device check, so both paths reject the
        // same bad arguments.
        const double cutoff = to_double(cutoff_arg, "cutoff");
        SearchOptions options;
        options.cell_hint = to_cell_hint(hint_arg);
        options.half = half_arg ? to_flag(half_arg, "half") : false;
        options.pbc = to_pbc(pbc_arg);
        options.shifts = to_shifts(shifts_arg);

        // The CUDA path receives the raw cell object, and a mask of None as nullptr.
        if (peek_cuda(xyz)) return pairs_within_cuda(xyz, cell, cutoff, is_none(mask) ? nullptr : mask, options);
        // A cell that is not a periodic basis is refused here only when every
        // row is periodic; otherwise the search completes it.
        const CellRecord record = parse_cell_record(take_f64(cell), options.pbc);
        const Positions positions = parse_xyz(take_f64(xyz));
        // Shapes (n, 3), (3n,) and (1, n, 3) all give one frame; a stack of several frames is
        // refused.
        if (positions.frames != 1) raise_value("pairs_within takes one frame; xyz shape is (n, 3)");
        // options.mask holds only a view of selected, which stays alive through the search.
        const MaskFlags selected = is_none(mask) ? MaskFlags{} : take_mask(mask, positions.n);
        options.mask = selected.view();

        InterruptCheck interrupt;
        auto found = [&] {
            ReleasedLock unlocked;
            // Whether the search runs inline is decided from the point count alone.
            const parallel::Inline small(parallel::runs_inline(positions.n));
            return parallel::stoppable(interrupt.check(), [&] {
                return nexel::pairs_within_columns(positions.xyz(), positions.n, record, cutoff, options);
            });
        }();
        // Passing interrupt lets a stop caused by Ctrl-C surface as KeyboardInterrupt.
        if (!found) raise_search_error(found.error(), interrupt);

        PairColumns& c = *found;
        // All four columns share one row count taken from the search result.
        const auto count = static_cast<int64_t>(c.size());
        using Int32s = HostArray<int32_t, UnclearedAllocator<int32_t>>;
        // Each column is moved into its HostArray, leaving c's vectors moved-from.
        Ref i = to_host_dlpack(Int32s{std::move(c.i), {count}});
        Ref j = to_host_dlpack(Int32s{std::move(c.j), {count}});
        // S is flat with 3 * count values, exported with shape {count, 3}.
        Ref S = to_host_dlpack(Int32s{std::move(c.S), {count, 3}});
        Ref dist2 = to_host_dlpack(HostArray<double, UnclearedAllocator<double>>{std::move(c.dist2), {count}});
        // The tuple order is fixed at i, j, S, dist2. PyTuple_Pack takes its own references, and
        // the Refs drop theirs afterwards.
        return check(PyTuple_Pack(4, i.get(), j.get(), S.get(), dist2.get())).release();
    });
}

}  // namespace nexel::py
