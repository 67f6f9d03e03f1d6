// knearest: the k-nearest search, on the host here or on a CUDA device.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <unistd.h>

#include "cuda/knearest.hpp"
#include "binding/args.hpp"
#include "binding/functions.hpp"
#include "binding/interrupt.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"
#include "knearest/search.hpp"
#include "runtime/parallel.hpp"

namespace nexel::py {
namespace {

// An index and a squared distance.
constexpr uint64_t kOutputBytesPerEntry = sizeof(int32_t) + sizeof(double);

// Bytes of memory free for the taking now, or 0 when the system cannot tell.
uint64_t free_memory() {
    // Available physical pages times page size: 262144 pages of 4096 bytes give 1 GiB.
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on error, so a nonpositive value becomes 0. output_entries reads 0 as
    // "unknown" and then skips the memory test.
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

// Entries of each output (n * k * n_frames). A k beyond the points is legal
// (rows padded with -1 and NaN), but outputs larger than the memory free now
// are refused before anything is allocated: trying would only exhaust the
// machine, or fail after a long wait.
uint64_t output_entries(uint64_t n, uint64_t k, uint64_t frames) {
    uint64_t count, bytes;
    // Checked products, so an overflowing count raises ValueError instead of wrapping. For n =
    // 1000, k = 16 and frames = 10, count is 160000.
    if (__builtin_mul_overflow(n, k, &count) || __builtin_mul_overflow(count, frames, &count))
        raise_value("n * k * n_frames overflows");
    // Twelve bytes an entry: 160000 entries need 1,920,000 bytes. An overflow here is reported as
    // "over 2^64" in a MemoryError, not as a ValueError.
    const bool overflows = __builtin_mul_overflow(count, kOutputBytesPerEntry, &bytes);
    const uint64_t memory = free_memory();
    // A memory of 0 switches the comparison off, so only an overflowing byte count is refused
    // then.
    if (overflows || (memory && bytes > memory))
        raise(PyExc_MemoryError, "knearest output of n * k * n_frames = " + std::to_string(count) +
                                     " entries (" + (overflows ? "over 2^64" : std::to_string(bytes)) +
                                     " bytes) exceeds the free memory (" + std::to_string(memory) + " bytes)");
    return count;
}

// Host path: parse the cell against pbc, then the positions, then the mask. Check the output size,
// allocate padded outputs, and run the search with the interpreter lock released.
PyObject* knearest_host(PyObject* xyz, PyObject* cell, uint64_t k, PyObject* mask, std::optional<double> hint,
                        const std::array<bool, 3>& pbc) {
    SearchOptions options;
    options.pbc = pbc;
    options.cell_hint = hint;
    const CellRecord record = parse_cell_record(take_f64(cell), options.pbc);
    const Positions positions = parse_xyz(take_f64(xyz));
    const uint64_t n = positions.n, frames = positions.frames;
    // options.mask holds only a view of selected, which lives in this scope until the search is
    // done.
    const MaskFlags selected = is_none(mask) ? MaskFlags{} : take_mask(mask, n);
    options.mask = selected.view();
    // Checked before the two output vectors exist, so a refused size allocates nothing.
    const uint64_t count = output_entries(n, k, frames);

    // The rows keep the rank of xyz: one frame given with its frame axis
    // still has one, so a loop over frames stays a loop over frames.
    std::vector<int64_t> shape = positions.framed ? std::vector<int64_t>{int64_t(frames), int64_t(n), int64_t(k)}
                                                  : std::vector<int64_t>{int64_t(n), int64_t(k)};
    // Slots the search leaves unwritten already hold the documented padding, -1 and NaN.
    HostArray<int32_t> indices{std::vector<int32_t>(count, -1), shape};
    HostArray<double> dist2{std::vector<double>(count, std::numeric_limits<double>::quiet_NaN()), shape};

    // Created while the interpreter lock is still held, then polled by the parallel walk through
    // interrupt.check().
    InterruptCheck interrupt;
    const std::optional<Error> failed = [&] {
        ReleasedLock unlocked;
        // Whether the walk runs inline is decided from the total point count over all frames, n *
        // frames.
        const parallel::Inline small(parallel::runs_inline(n * frames));
        const std::span<const double> xyz_span = positions.values.values();
        const std::span<int32_t> out(indices.data);
        const std::optional<std::span<double>> out_d2(std::span<double>(dist2.data));
        return parallel::stoppable(interrupt.check(), [&] {
            return knearest_into_many(xyz_span, n, frames, record, k, options, out, out_d2);
        });
    }();
    // Passing interrupt lets a stop caused by Ctrl-C surface as KeyboardInterrupt rather than as a
    // search error.
    if (failed) raise_search_error(*failed, interrupt);

    Ref i = to_host_dlpack(std::move(indices));
    Ref d = to_host_dlpack(std::move(dist2));
    // PyTuple_Pack takes its own references to both tensors; i and d drop theirs when they go out
    // of scope.
    return check(PyTuple_Pack(2, i.get(), d.get())).release();
}

}  // namespace

const char knearest_doc[] =
    "knearest(xyz, cell, k, mask=None, cell_hint=None, pbc=None)\n--\n\n"
    "Linked-cell k-nearest search under the minimum-image convention.\n\n"
    "xyz and cell are any objects with a __dlpack__() method, on any device, read-only ones\n"
    "included. xyz: float64 (n, 3), (n_frames, n, 3) or (3n,); cell: float64 (3,) box\n"
    "lengths, (3, 3) lattice rows or (4, 3) rows plus origin, shared by all frames. mask, if given, has length n\n"
    "(non-zero selects a point). pbc: None (periodic along all three rows), one bool, or three\n"
    "bools, one per lattice row; along a non-periodic row distances are plain differences and\n"
    "the row itself is not used (it may be zero; an all-zero cell suits a molecule).\n\n"
    "Returns (indices, dist2) as DLPack tensors: int32 indices with -1 in unused slots and\n"
    "float64 squared distances with NaN in unused slots, best first, shaped (n, k), or\n"
    "(n_frames, n, k) for three-dimensional xyz (also for one frame: the rank of xyz is kept).\n"
    "k may exceed the number of points; an output larger than the free memory raises\n"
    "MemoryError at once.\n\n"
    "Host tensors run the parallel CPU walk with the interpreter lock released; Ctrl-C stops it\n"
    "with KeyboardInterrupt. A CUDA xyz is passed by device pointer into the nx_gpu_* functions\n"
    "and the results stay on its device; a CUDA cell is inverted on the device, the host reading\n"
    "only the four launch integers.";

// Validates k, cell_hint and pbc for both devices, then dispatches on where xyz lives.
PyObject* knearest(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"xyz", "cell", "k", "mask", "cell_hint", "pbc", nullptr};
        PyObject *xyz, *cell, *k_arg, *mask = nullptr, *hint_arg = nullptr, *pbc_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOO:knearest", const_cast<char**>(names), &xyz, &cell,
                                         &k_arg, &mask, &hint_arg, &pbc_arg))
            throw PyErrorSet{};
        const uint64_t k = to_u64(k_arg, "k");
        const std::optional<double> hint = to_cell_hint(hint_arg);
        const std::array<bool, 3> pbc = to_pbc(pbc_arg);
        // k is checked after hint and pbc are parsed, so a bad hint or pbc is reported first. k =
        // 0 is refused on both devices.
        if (k == 0) raise_value("k must be at least 1");
        // The CUDA path receives the raw cell object, and a mask of None as nullptr.
        if (peek_cuda(xyz)) return knearest_cuda(xyz, cell, k, is_none(mask) ? nullptr : mask, hint, pbc);
        return knearest_host(xyz, cell, k, mask, hint, pbc);
    });
}

}  // namespace nexel::py
