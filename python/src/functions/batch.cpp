// pairs_within_batch and knearest_batch: many independent systems in one
// call, their atoms concatenated, on host tensors.

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "binding/interrupt.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"
#include "batch/batch.hpp"

namespace nexel::py {

const char pairs_within_batch_doc[] =
    "pairs_within_batch(xyz, counts, cells, cutoff, half=False, pbc=None)\n--\n\n"
    "Cutoff pairs of many independent systems in one call.\n\n"
    "xyz: float64 (N, 3), the atoms of all systems concatenated in system order; counts: the\n"
    "atoms of each system (a sequence of ints, zero allowed); cells: float64 (n_systems, 3) box\n"
    "lengths, (n_systems, 3, 3) lattice rows or (n_systems, 4, 3) rows plus origin; cutoff: one\n"
    "float for all systems, or float64 (n_systems,); pbc: None (all periodic), three bools for\n"
    "every system, or three bools per system (rows of a non-periodic axis may be zero).\n\n"
    "Returns (i, j, S, dist2, offsets): the records of every system, each as pairs_within gives\n"
    "it with shifts=\"given\" (S refers to the positions as given), one system after the\n"
    "other; i and j count atoms in the concatenated order (atom a of system s is counts[0]\n"
    "+ ... + counts[s-1] + a); offsets int64 (n_systems + 1,) says where\n"
    "each system's records begin. The systems are searched in parallel.";

const char knearest_batch_doc[] =
    "knearest_batch(xyz, counts, cells, k, pbc=None)\n--\n\n"
    "The k nearest neighbours of every atom within its own system, for many independent\n"
    "systems in one call (xyz, counts, cells and pbc as in pairs_within_batch).\n\n"
    "Returns (indices int32 (N, k), dist2 float64 (N, k)), rows in the concatenated atom order,\n"
    "indices in the concatenated numbering, unused slots -1 and NaN.";

namespace {

// Each system's pointer points into positions' elements, so the systems are usable only while this
// Batch's positions still live.
struct Batch {
    Positions positions;
    std::vector<BatchSystem> systems;
};

// Accepts any iterable and reads each item as a uint64 named "counts"; an empty iterable gives
// zero systems. PyIter_Next returns null both at the end and on error, so the PyErr_Occurred check
// after the loop is what tells the two apart.
std::vector<uint64_t> read_counts(PyObject* counts) {
    Ref iter(PyObject_GetIter(counts));
    if (!iter) throw PyErrorSet{};
    std::vector<uint64_t> out;
    while (PyObject* item = PyIter_Next(iter.get())) {
        Ref owned(item);
        out.push_back(to_u64(item, "counts"));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return out;
}

// The systems' cell records (3, 9 or 12 values a system); each is checked by
// its own search, with its periodicity.
std::vector<CellRecord> read_cells(const HostF64& host, std::size_t systems) {
    const auto& s = host.shape;
    std::size_t per = 0;
    // Values per system: (n, 3) gives 3, (n, 3, 3) gives 9 and (n, 4, 3) gives 12. The per == 0
    // test comes first, so s[0] is read only for a shape that matched; system k's values start at
    // per * k, e.g. with shape (2, 4, 3) system 1 starts at element 12.
    if (s.size() == 2 && s[1] == 3) per = 3;
    else if (s.size() == 3 && s[2] == 3 && (s[1] == 3 || s[1] == 4)) per = static_cast<std::size_t>(3 * s[1]);
    if (per == 0 || static_cast<std::size_t>(s[0]) != systems)
        raise_value("cells must be float64 shape (n_systems, 3), (n_systems, 3, 3) or (n_systems, 4, 3)");
    std::vector<CellRecord> cells(systems);
    for (std::size_t k = 0; k < systems; ++k) cells[k] = *normalise_cell(host.data() + per * k, per);
    return cells;
}

std::vector<double> read_cutoffs(PyObject* cutoff, std::size_t systems) {
    // A Python float or int, or a 0-dimensional tensor, is repeated for every system, e.g.
    // cutoff=2.5 with three systems gives {2.5, 2.5, 2.5}. Anything else must be 1-D with one
    // value per system.
    if (PyFloat_Check(cutoff) || PyLong_Check(cutoff)) return std::vector<double>(systems, to_double(cutoff, "cutoff"));
    HostF64 host = take_f64(cutoff);
    if (host.shape.size() == 0) return std::vector<double>(systems, host.data()[0]);
    if (host.shape.size() != 1 || static_cast<std::size_t>(host.shape[0]) != systems)
        raise_value("cutoff must be a float or float64 (n_systems,)");
    return std::vector<double>(host.data(), host.data() + host.size());
}

// pbc: None (all periodic), one flag or three flags for every system, or a
// sequence of three flags per system.
std::vector<std::array<bool, 3>> read_pbc(PyObject* pbc, std::size_t systems) {
    // None and a single bool are read by to_pbc once and repeated for every system.
    if (is_none(pbc) || PyBool_Check(pbc)) return std::vector<std::array<bool, 3>>(systems, to_pbc(pbc));
    // A str is rejected before the sequence test because strings are themselves sequences.
    if (PyUnicode_Check(pbc) || !PySequence_Check(pbc))
        raise(PyExc_TypeError, "argument 'pbc': expected None, three bools, or three bools per system");
    const Py_ssize_t size = PySequence_Size(pbc);
    if (size < 0) throw PyErrorSet{};
    // The first item is fetched only when there is one; an empty sequence leaves head null and
    // falls through to the count check.
    Ref head(size > 0 ? PySequence_GetItem(pbc, 0) : nullptr);
    if (size > 0 && !head) throw PyErrorSet{};
    // Three flags, not three rows of flags: the same for every system.
    if (size == 3 && !PySequence_Check(head.get())) return std::vector<std::array<bool, 3>>(systems, to_pbc(pbc));
    // Reached with rows of flags, e.g. three systems given ((1,1,1),(1,1,0),(0,0,0)), whose first
    // item is a sequence; the row count must then equal the system count.
    if (static_cast<std::size_t>(size) != systems)
        raise_value("argument 'pbc': expected three flags, or one row of three per system");
    std::vector<std::array<bool, 3>> out(systems);
    for (std::size_t s = 0; s < systems; ++s) {
        Ref row(PySequence_GetItem(pbc, static_cast<Py_ssize_t>(s)));
        if (!row) throw PyErrorSet{};
        out[s] = to_pbc(row.get());
    }
    return out;
}

// Checks run in this order: counts and their sum, the device of xyz, positions, then cells, pbc
// and cutoffs, each sized by the number of counts.
Batch read_batch(PyObject* xyz, PyObject* counts_arg, PyObject* cells_arg, PyObject* cutoff_arg, PyObject* pbc_arg) {
    Batch b;
    const std::vector<uint64_t> counts = read_counts(counts_arg);
    uint64_t atoms = 0;
    for (uint64_t c : counts)
        if (__builtin_add_overflow(atoms, c, &atoms) || atoms >= kMaxBatchAtoms) raise_value("too many atoms in all");
    if (peek_cuda(xyz)) raise_value("batches are searched on the host; move xyz to the CPU");
    // With no atoms at all, xyz is never read, and the default positions have n = 0, which passes
    // the check below.
    if (atoms > 0) {
        b.positions = parse_xyz(take_f64(xyz));
        if (b.positions.frames != 1) raise_value("xyz holds one frame of all systems: shape (N, 3)");
    }
    if (b.positions.n != atoms) raise_value("xyz must hold sum(counts) atoms");
    const std::vector<CellRecord> cells = read_cells(take_f64(cells_arg), counts.size());
    const std::vector<std::array<bool, 3>> pbc = read_pbc(pbc_arg, counts.size());
    // A null cutoff_arg, as knearest_batch passes, gives each system a cutoff of 0.0.
    const std::vector<double> cutoffs =
        cutoff_arg ? read_cutoffs(cutoff_arg, counts.size()) : std::vector<double>(counts.size(), 0.0);
    b.systems.resize(counts.size());
    uint64_t first = 0;
    // first is the running atom offset, so each system points three doubles per atom into the
    // concatenated buffer. For counts {2, 0, 3}, system 0 starts at element 0, system 1 gets
    // nullptr, and system 2 starts at element 6.
    for (std::size_t s = 0; s < counts.size(); ++s) {
        b.systems[s] = BatchSystem{counts[s] ? b.positions.xyz() + 3 * first : nullptr, counts[s], cells[s],
                                   pbc[s], cutoffs[s]};
        first += counts[s];
    }
    return b;
}

[[noreturn]] void raise_batch_error(const BatchFailure& f, InterruptCheck& interrupt) {
    // The interrupt check gets the first chance to raise, before the failure's own error is
    // mapped.
    interrupt.raise_pending();
    if (f.error == Error::Interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PyErrorSet{};
    }
    // A pair list that is too large becomes MemoryError with the size it needed. Any other error
    // becomes RuntimeError naming the failing system's index.
    if (f.error == Error::PairListTooLarge) raise(PyExc_MemoryError, too_large_message(f.need));
    raise(PyExc_RuntimeError, "system " + std::to_string(f.system) + ": " + message(f.error));
}

}  // namespace

PyObject* pairs_within_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "counts", "cells", "cutoff", "half", "pbc", nullptr};
        PyObject *xyz, *counts, *cells, *cutoff, *half_arg = nullptr, *pbc = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:pairs_within_batch", const_cast<char**>(names), &xyz,
                                         &counts, &cells, &cutoff, &half_arg, &pbc))
            throw PyErrorSet{};
        // half defaults to false when it is not passed.
        const bool half = half_arg ? to_flag(half_arg, "half") : false;
        const Batch batch = read_batch(xyz, counts, cells, cutoff, pbc);

        InterruptCheck interrupt;
        auto found = [&] {
            // unlocked lives only inside this lambda, so it ends before found is examined and any
            // Python objects are built.
            ReleasedLock unlocked;
            return parallel::stoppable(interrupt.check(), [&]() -> lattix::Result<BatchPairs, BatchFailure> {
                auto r = pairs_within_batch(batch.systems, half);
                return r;
            });
        }();
        if (!found) raise_batch_error(found.error(), interrupt);

        PairColumns& c = found->records;
        const auto count = static_cast<int64_t>(c.size());
        // Offsets are copied into int64 for export. Their count, n_systems + 1 as the docstring
        // gives it, is the extent of the last result.
        std::vector<int64_t> offsets(found->offsets.begin(), found->offsets.end());
        const auto systems = static_cast<int64_t>(offsets.size());
        using Int32s = HostArray<int32_t, UnclearedAllocator<int32_t>>;
        // Each column's vector moves into its result without a copy, and each Ref owns one result
        // until the tuple is packed.
        Ref i = to_host_dlpack(Int32s{std::move(c.i), {count}});
        Ref j = to_host_dlpack(Int32s{std::move(c.j), {count}});
        Ref S = to_host_dlpack(Int32s{std::move(c.S), {count, 3}});
        Ref dist2 = to_host_dlpack(HostArray<double, UnclearedAllocator<double>>{std::move(c.dist2), {count}});
        Ref starts = to_host_dlpack(HostArray<int64_t>{std::move(offsets), {systems}});
        // PyTuple_Pack takes its own references, and the Refs drop theirs when they go out of
        // scope.
        return check(PyTuple_Pack(5, i.get(), j.get(), S.get(), dist2.get(), starts.get())).release();
    });
}

PyObject* knearest_batch(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "counts", "cells", "k", "pbc", nullptr};
        PyObject *xyz, *counts, *cells, *k_arg, *pbc = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:knearest_batch", const_cast<char**>(names), &xyz,
                                         &counts, &cells, &k_arg, &pbc))
            throw PyErrorSet{};
        const uint64_t k = to_u64(k_arg, "k");
        // k = 0 is rejected before any array argument is read.
        if (k == 0) raise_value(message(Error::KTooSmall));
        const Batch batch = read_batch(xyz, counts, cells, nullptr, pbc);
        const uint64_t atoms = batch.positions.n;
        uint64_t slots;
        // The output has atoms * k slots, which must not overflow and may be at most 2^40 entries.
        // For example, 1000 atoms with k = 16 gives 16000 slots.
        if (__builtin_mul_overflow(atoms, k, &slots) || slots > (uint64_t{1} << 40))
            raise(PyExc_MemoryError, "knearest_batch output of N * k entries is too large");
        const std::vector<int64_t> shape{static_cast<int64_t>(atoms), static_cast<int64_t>(k)};
        // Slots start as -1 and NaN, so those the search does not fill read as unused, as the
        // docstring says.
        HostArray<int32_t> indices{std::vector<int32_t>(slots, -1), shape};
        HostArray<double> dist2{std::vector<double>(slots, std::numeric_limits<double>::quiet_NaN()), shape};

        InterruptCheck interrupt;
        auto done = [&] {
            ReleasedLock unlocked;
            return parallel::stoppable(interrupt.check(), [&]() -> lattix::Result<std::size_t, BatchFailure> {
                // The search writes straight into the two buffers, which are wrapped as results
                // only after it succeeds.
                return knearest_batch(batch.systems, k, indices.data, dist2.data);
            });
        }();
        if (!done) raise_batch_error(done.error(), interrupt);
        Ref i = to_host_dlpack(std::move(indices));
        Ref d = to_host_dlpack(std::move(dist2));
        return check(PyTuple_Pack(2, i.get(), d.get())).release();
    });
}

}  // namespace nexel::py
