// pairs_within: the cutoff pair search on host tensors, as ijS columns.

#include <optional>
#include <span>

#include "gpu_pairs.hpp"
#include "lib_args.hpp"
#include "lib_functions.hpp"
#include "lib_interrupt.hpp"
#include "lib_intake.hpp"
#include "lib_results.hpp"
#include "src/pair_columns.hpp"

namespace nexel::py {
const char pairs_within_doc[] =
    "pairs_within(xyz, cell, cutoff, mask=None, cell_hint=None, half=False)\n--\n\n"
    "Periodic linked-cell cutoff pair search, in the ijS layout of the vesin neighbour list.\n\n"
    "xyz: float64 (n, 3) positions (also (3n,) or (1, n, 3)); cell: float64 (3,) box lengths,\n"
    "(3, 3) lattice rows or (4, 3) rows plus origin. Both are any objects with a __dlpack__()\n"
    "method on the host. mask, if given, has length n (int32 or float64, non-zero selects).\n\n"
    "Each row is one atom-image pair whose squared distance is strictly below cutoff**2. S is\n"
    "the integer shift of the target j in the caller's lattice rows. half=True keeps one of\n"
    "(i, j, S) and (j, i, -S).\n\n"
    "Returns (i, j, S, dist2) as DLPack tensors: i and j int32 (n_pairs,), S int32\n"
    "(n_pairs, 3), dist2 float64 (n_pairs,). This is the cutoff neighbour list; knearest is the\n"
    "k-nearest list. Read-only inputs are accepted; Ctrl-C stops a long search with\n"
    "KeyboardInterrupt.";

// cutoff is converted first, then cell_hint and half, so an argument error is raised before any
// tensor is imported.
PyObject* pairs_within(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "cell", "cutoff", "mask", "cell_hint", "half", nullptr};
        PyObject *xyz, *cell, *cutoff_arg, *mask = nullptr, *hint_arg = nullptr, *half_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOO:pairs_within", const_cast<char**>(names), &xyz,
                                         &cell, &cutoff_arg, &mask, &hint_arg, &half_arg))
            throw PyErrorSet{};
        const double cutoff = to_double(cutoff_arg, "cutoff");
        const std::optional<double> hint = optional_double(hint_arg, "cell_hint");
        // half is false when the argument is omitted.
        const bool half = half_arg ? to_flag(half_arg, "half") : false;

        // CUDA positions leave here before any host import. A mask given as None is passed on as
        // null.
        if (peek_cuda(xyz))
            return pairs_within_cuda(xyz, cell, cutoff, is_none(mask) ? nullptr : mask, hint, half);
        const ParsedCell parsed = parse_cell(take_f64(cell));
        const Positions positions = parse_xyz(take_f64(xyz));
        // parse_xyz accepts a frame axis, so more than one frame is refused here.
        if (positions.frames != 1) raise_value("pairs_within takes one frame; xyz shape is (n, 3)");
        std::vector<uint8_t> selected;
        if (!is_none(mask)) selected = take_mask(mask, positions.n);
        // A hint counts only when it is positive, so 0 or a negative value behaves like no hint.
        const bool hint_given = hint && *hint > 0;

        // The search runs without the GIL under parallel::stoppable, which is given
        // interrupt.check(). A failed result is passed to raise_search_error together with
        // interrupt.
        InterruptCheck interrupt;
        auto found = [&] {
            ReleasedLock unlocked;
            return parallel::stoppable(interrupt.check(), [&] {
                return nexel::pairs_within_columns(
                    positions.xyz.data(), positions.n, parsed.prepared,
                    is_none(mask) ? std::nullopt : std::optional<std::span<const uint8_t>>(selected), cutoff,
                    hint_given ? *hint : 0.0, hint_given, half);
            });
        }();
        if (!found) raise_search_error(found.error(), interrupt);

        // The columns are moved into the exports, which leaves c empty.
        PairColumns& c = *found;
        const auto count = static_cast<int64_t>(c.size());
        using Int32s = HostArray<int32_t, UnclearedAllocator<int32_t>>;
        Ref i = to_host_dlpack(Int32s{std::move(c.i), {count}});
        Ref j = to_host_dlpack(Int32s{std::move(c.j), {count}});
        Ref S = to_host_dlpack(Int32s{std::move(c.S), {count, 3}});
        Ref dist2 = to_host_dlpack(HostArray<double, UnclearedAllocator<double>>{std::move(c.dist2), {count}});
        return check(PyTuple_Pack(4, i.get(), j.get(), S.get(), dist2.get())).release();
    });
}

}  // namespace nexel::py
