// The batch C entries: every system's arguments read into one batch search.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nexel.h"
#include "batch/batch.hpp"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "core/cell.hpp"

namespace {

using nexel::BatchFailure;
using nexel::BatchSystem;
using nexel::Error;
using nexel::capi::clear_error;
using nexel::capi::fail;
using nexel::capi::set_error;

// Largest atom count whose coordinate count 3 * N stays within 2^63 - 1.
constexpr std::uint64_t kMaxCoordinates = 0x2AAAAAAAAAAAAAAA;

// Turns a batch failure into the thread's message and status 1. A pair list too large to build
// gets the message made from the size it needed. Any other error is prefixed with the index of the
// failing system, as in "system 2: " followed by the error's text.
int32_t report(const BatchFailure& f) {
    if (f.error == Error::PairListTooLarge) return set_error(nexel::too_large_message(f.need)), 1;
    std::string text = "system " + std::to_string(f.system) + ": " + nexel::message(f.error);
    return set_error(text), 1;
}

// The systems of a batch call, their counts checked; or a failure
// already reported.
bool read_systems(const double* xyz, const size_t* counts, size_t systems, const double* cells,
                  const int32_t* periodic, const double* cutoffs, size_t n_cutoffs, std::vector<BatchSystem>& out) {
    // With no systems nothing is read and out stays empty, so counts, cells and xyz may all be
    // null.
    if (systems == 0) return true;
    // cells holds twelve values per system, read from cells + 12 * s, and counts one per system.
    // Both are required once there is at least one system.
    if (!counts || !cells) return set_error("null pointer"), false;
    // cutoffs may be null, as the k-nearest caller passes it. When given, it holds either one
    // shared value or one per system. For example, three systems with n_cutoffs 2 are refused.
    if (cutoffs && n_cutoffs != 1 && n_cutoffs != systems)
        return set_error("cutoffs must hold one value or one per system"), false;
    // The total atom count is summed in 64 bits over every system before any system is built. A
    // failure here therefore leaves out untouched.
    std::uint64_t atoms = 0;
    for (size_t s = 0; s < systems; ++s) {
        // Each addition is checked for wraparound. The running sum must also keep 3 * atoms
        // representable and stay below kMaxBatchAtoms.
        if (__builtin_add_overflow(atoms, std::uint64_t{counts[s]}, &atoms) || atoms > kMaxCoordinates ||
            atoms >= nexel::kMaxBatchAtoms)
            return fail(Error::Overflow), false;
    }
    // xyz is needed only when some system has atoms, so a batch of empty systems may pass null.
    if (atoms > 0 && !xyz) return set_error("null pointer"), false;
    out.resize(systems);
    std::uint64_t first = 0;
    // first is the index of the system's first atom in the shared xyz array. For example, counts
    // {4, 0, 2} give system 0 xyz, system 1 null positions and system 2 xyz + 18.
    for (size_t s = 0; s < systems; ++s) {
        // The cell is checked by the system's own search, with its periodicity.
        out[s].cell = nexel::capi::read_cell(cells + 12 * s);
        // periodic holds three flags per system; when null, read_pbc gets null for every system.
        out[s].pbc = nexel::capi::read_pbc(periodic ? periodic + 3 * s : nullptr);
        out[s].positions = counts[s] ? xyz + 3 * first : nullptr;
        out[s].n = counts[s];
        // With one cutoff every system takes index 0; with no cutoffs each system gets 0.
        out[s].cutoff = cutoffs ? cutoffs[n_cutoffs == 1 ? 0 : s] : 0;
        first += counts[s];
    }
    return true;
}

// Works in one of two modes. With all four columns null it only counts pairs. Otherwise it gathers
// every system's pairs into the columns, with out_n set to the pair count.
int32_t pairs_batch(const double* xyz, const size_t* counts, size_t systems, const double* cells,
                    const int32_t* periodic, const double* cutoffs, size_t n_cutoffs, int half, int32_t* out_i,
                    int32_t* out_j, int32_t* out_S, double* out_dist2, size_t capacity, size_t* out_offsets,
                    size_t* out_n) {
    // Unlike the k-nearest batch, a cutoff is required here, so cutoffs may not be null.
    if (!out_n || !cutoffs) return set_error("null pointer"), 1;
    const int given = (out_i != nullptr) + (out_j != nullptr) + (out_S != nullptr) + (out_dist2 != nullptr);
    // The columns are taken all together or not at all; a partial set is refused before any
    // search.
    if (given != 0 && given != 4) return set_error("null pointer"), 1;
    std::vector<BatchSystem> list;
    if (!read_systems(xyz, counts, systems, cells, periodic, cutoffs, n_cutoffs, list)) return 1;

    // In counting mode out_offsets, when given, gets systems + 1 running sums. For example, counts
    // {3, 0, 5} give offsets {0, 3, 3, 8} and out_n 8.
    if (given == 0) {
        auto counted = nexel::count_pairs_batch(list, half != 0);
        if (!counted) return report(counted.error());
        std::uint64_t total = 0;
        for (std::uint64_t c : *counted) total += c;
        if (out_offsets) {
            out_offsets[0] = 0;
            for (size_t s = 0; s < systems; ++s) out_offsets[s + 1] = out_offsets[s] + (*counted)[s];
        }
        *out_n = total;
        return clear_error(), 0;
    }

    // Gathering mode runs the full search and keeps every system's records together with its
    // offsets.
    auto batch = nexel::pairs_within_batch(list, half != 0);
    if (!batch) return report(batch.error());
    const nexel::PairColumns& records = batch->records;
    const size_t count = records.size();
    // Offsets are written before the capacity check, so a caller whose buffer is too short still
    // receives them.
    if (out_offsets) std::copy(batch->offsets.begin(), batch->offsets.end(), out_offsets);
    // When the buffer is too short, out_n reports the needed count so the caller can grow its
    // columns and call again. The columns are left unwritten.
    if (capacity < count) {
        *out_n = count;
        return set_error("pair buffer is shorter than the pair count"), 1;
    }
    std::copy(records.i.begin(), records.i.end(), out_i);
    std::copy(records.j.begin(), records.j.end(), out_j);
    std::copy(records.S.begin(), records.S.end(), out_S);
    std::copy(records.dist2.begin(), records.dist2.end(), out_dist2);
    *out_n = count;
    return clear_error(), 0;
}

// k rows are written per atom across all systems, one system after another.
int32_t knearest_batch(const double* xyz, const size_t* counts, size_t systems, const double* cells,
                       const int32_t* periodic, size_t k, int32_t* out, double* out_d2) {
    // k is checked before the systems are read, so k == 0 reports KTooSmall even when other
    // arguments are bad.
    if (k == 0) return fail(Error::KTooSmall), 1;
    std::vector<BatchSystem> list;
    if (!read_systems(xyz, counts, systems, cells, periodic, nullptr, 0, list)) return 1;
    std::uint64_t atoms = 0;
    for (const BatchSystem& s : list) atoms += s.n;
    // slots = atoms * k is the row count out must hold; it is checked for wraparound and kept
    // below 2^61. For example, 1000 atoms with k = 12 give 12000 slots.
    std::uint64_t slots;
    if (__builtin_mul_overflow(atoms, std::uint64_t{k}, &slots) || slots >= (std::uint64_t{1} << 61))
        return fail(Error::Overflow), 1;
    // out is needed only when there are slots. out_d2 is optional and becomes an empty span when
    // null.
    if (slots > 0 && !out) return set_error("null pointer"), 1;
    auto done = nexel::knearest_batch(list, k, std::span<int32_t>(out, slots),
                                      out_d2 ? std::span<double>(out_d2, slots) : std::span<double>());
    if (!done) return report(done.error());
    return clear_error(), 0;
}

}  // namespace

extern "C" {

// The body runs inside guarded, so any exception becomes status 1 with a message instead of
// crossing into C.
NX_API int32_t nx_pairs_within_batch(const double* xyz, const size_t* counts, size_t systems, const double* cells,
                                     const int32_t* periodic, const double* cutoffs, size_t n_cutoffs, int half,
                                     int32_t* out_i, int32_t* out_j, int32_t* out_S, double* out_dist2,
                                     size_t capacity, size_t* out_offsets, size_t* out_n) {
    return nexel::capi::guarded([&] {
        return pairs_batch(xyz, counts, systems, cells, periodic, cutoffs, n_cutoffs, half, out_i, out_j, out_S,
                           out_dist2, capacity, out_offsets, out_n);
    });
}

// Passes every argument unchanged to knearest_batch inside the exception guard.
NX_API int32_t nx_knearest_batch(const double* xyz, const size_t* counts, size_t systems, const double* cells,
                                 const int32_t* periodic, size_t k, int32_t* out, double* out_d2) {
    return nexel::capi::guarded(
        [&] { return knearest_batch(xyz, counts, systems, cells, periodic, k, out, out_d2); });
}

}
