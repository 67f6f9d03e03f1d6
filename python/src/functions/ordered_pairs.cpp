// ordered_pairs: the cutoff pair search on host tensors, its records in the
// order of a neighbour list's answer and in their final types, for the
// Python neighbor_list.

#include <cstring>
#include <string>

#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "binding/interrupt.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"
#include "pairs/columns.hpp"
#include "pairs/record_order.hpp"
#include "runtime/parallel.hpp"

namespace nexel::py {
namespace {

// The only letters quantities may hold. The tuple follows the caller's letter order, not this one.
constexpr const char* kLetters = "ijSdD";

using Indices = UnclearedVector<int64_t>;
using Reals = UnclearedVector<double>;

}  // namespace

// Python reads this as the function's docstring, and the text before "--" serves as its call
// signature.
const char ordered_pairs_doc[] =
    "ordered_pairs(xyz, cell, cutoff, quantities, half=False, pbc=None, self_interaction=False)\n--\n\n"
    "The pairs strictly within cutoff with S relative to the positions as given (as\n"
    "pairs_within(..., shifts=\"given\")), ordered by i, then j, then S. A half list keeps i < j,\n"
    "or for an atom and its own image the S whose first non-zero component is positive.\n"
    "self_interaction adds (a, a, 0) at distance 0 for every atom with finite coordinates.\n"
    "cutoff 0 searches nothing.\n\n"
    "Returns one DLPack tensor per letter of quantities (distinct letters of i, j, S, d, D):\n"
    "i, j int64 (n_pairs,); S int64 (n_pairs, 3); d float64 (n_pairs,), the distance;\n"
    "D float64 (n_pairs, 3), xyz[j] - xyz[i] + S @ cell. Ctrl-C stops a long search with\n"
    "KeyboardInterrupt.";

// Validates quantities, searches with given shifts, and orders the records by i, j, S. It then
// writes only the asked-for columns and returns them in the caller's letter order.
PyObject* ordered_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "cell", "cutoff", "quantities", "half", "pbc", "self_interaction",
                                      nullptr};
        PyObject *xyz, *cell, *cutoff_arg, *half_arg = nullptr, *pbc_arg = nullptr, *self_arg = nullptr;
        const char* letters;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOs|OOO:ordered_pairs", const_cast<char**>(names), &xyz,
                                         &cell, &cutoff_arg, &letters, &half_arg, &pbc_arg, &self_arg))
            throw PyErrorSet{};
        const std::string quantities(letters);
        bool seen[128] = {};
        for (char letter : quantities) {
            // std::strchr also matches the terminating '\0', so that letter is tested on its own.
            // Short-circuiting means seen is indexed only by one of the five accepted letters.
            if (std::strchr(kLetters, letter) == nullptr || letter == '\0' || seen[static_cast<unsigned char>(letter)])
                raise_value("quantities must be distinct letters from i, j, S, d, D");
            seen[static_cast<unsigned char>(letter)] = true;
        }
        // The loop accepts an empty string, so it is refused here: "ijd" passes, while "ii" and ""
        // raise.
        if (quantities.empty()) raise_value("quantities must be distinct letters from i, j, S, d, D");
        const double cutoff = to_double(cutoff_arg, "cutoff");
        SearchOptions options;
        options.half = half_arg ? to_flag(half_arg, "half") : false;
        options.pbc = to_pbc(pbc_arg);
        // Always the given shifts: the written D is xyz[j] - xyz[i] + S @ cell on the unwrapped
        // positions.
        options.shifts = ShiftsOf::Given;
        RecordOrder::Options order_options;
        // arrange must apply the same half rule as the search, so the two flags are kept equal.
        order_options.half = options.half;
        order_options.self = self_arg ? to_flag(self_arg, "self_interaction") : false;
        // The search's distances are ordered with the records only when d is
        // asked for: 8 bytes a record that the list would otherwise hold
        // while its columns are written.
        order_options.distances = quantities.find('d') != std::string::npos;

        const CellRecord record = parse_cell_record(take_f64(cell), options.pbc);
        const Positions positions = parse_xyz(take_f64(xyz));
        if (positions.frames != 1) raise_value("ordered_pairs takes one frame; xyz shape is (n, 3)");
        const double* points = positions.xyz();
        const std::size_t n = positions.n;
        // The rows S counts, zero along open axes (where S is 0).
        double H[9];
        // Rows along open axes are zeroed, so S @ H adds nothing there. With pbc = (T, T, F), H's
        // third row is zero.
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) H[3 * k + c] = options.pbc[k] ? record.H[3 * k + c] : 0.0;

        InterruptCheck interrupt;
        auto ordered = [&] {
            ReleasedLock unlocked;
            const parallel::Inline small(parallel::runs_inline(n));
            return parallel::stoppable(interrupt.check(), [&]() -> lattix::Result<RecordOrder, Error> {
                PairColumns found;
                // With no points or a zero cutoff the search is skipped and found stays empty.
                // arrange still runs, so self_interaction still yields one (a, a, 0) record per
                // qualifying atom.
                if (n > 0 && cutoff != 0.0) {
                    auto searched = nexel::pairs_within_columns(points, n, record, cutoff, options);
                    // A search failure leaves the stoppable lambda as its error; arrange is not
                    // reached.
                    if (!searched) return searched.error();
                    found = std::move(*searched);
                }
                return RecordOrder::arrange(found, n, points, order_options);
            });
        }();
        if (!ordered) raise_search_error(ordered.error(), interrupt);

        // m counts the ordered records, self pairs included.
        const std::size_t m = ordered->size();
        const auto count = static_cast<int64_t>(m);
        auto wants = [&](char letter) { return quantities.find(letter) != std::string::npos; };
        Indices i, j, S;
        Reals d, D;
        OrderedColumns<int64_t> out;
        // Only the columns asked for are sized and handed to out.
        if (wants('i')) i.resize(m), out.i = i.data();
        if (wants('j')) j.resize(m), out.j = j.data();
        if (wants('S')) S.resize(3 * m), out.S = S.data();
        if (wants('d')) d.resize(m), out.distance = d.data();
        if (wants('D')) D.resize(3 * m), out.D = D.data();
        auto written = [&] {
            ReleasedLock unlocked;
            return parallel::stoppable(interrupt.check(), [&]() -> lattix::Result<bool, Error> {
                // Writing and clearing happen in one lock-free step; ordered is cleared as soon as
                // its columns are written.
                ordered->write(out, points, H);
                ordered->clear();
                return true;
            });
        }();
        if (!written) raise_search_error(written.error(), interrupt);

        // Tuple slot k matches quantities[k], so "dj" returns (d, j).
        Ref columns = check(PyTuple_New(static_cast<Py_ssize_t>(quantities.size())));
        for (std::size_t k = 0; k < quantities.size(); ++k) {
            Ref column;
            switch (quantities[k]) {
            case 'i': column = to_host_dlpack(HostArray<int64_t, UnclearedAllocator<int64_t>>{std::move(i), {count}}); break;
            case 'j': column = to_host_dlpack(HostArray<int64_t, UnclearedAllocator<int64_t>>{std::move(j), {count}}); break;
            case 'S': column = to_host_dlpack(HostArray<int64_t, UnclearedAllocator<int64_t>>{std::move(S), {count, 3}}); break;
            case 'd': column = to_host_dlpack(HostArray<double, UnclearedAllocator<double>>{std::move(d), {count}}); break;
            // Validation left five letters, so the default case is 'D'.
            default: column = to_host_dlpack(HostArray<double, UnclearedAllocator<double>>{std::move(D), {count, 3}}); break;
            }
            // PyTuple_SetItem steals the reference even when it fails, hence release before the
            // call.
            if (PyTuple_SetItem(columns.get(), static_cast<Py_ssize_t>(k), column.release()) < 0) throw PyErrorSet{};
        }
        return columns.release();
    });
}

}  // namespace nexel::py
