// The k-nearest C entries: their arguments read into one search and its
// rows written into the caller's buffers.
#include <cstdint>
#include <optional>
#include <span>

#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "core/cell.hpp"
#include "core/options.hpp"
#include "knearest/search.hpp"
#include "runtime/parallel.hpp"

namespace {

using nexel::Error;
using nexel::capi::clear_error;
using nexel::capi::fail;
using nexel::capi::set_error;

// Largest point count whose coordinate count 3 * N stays within 2^63 - 1.
constexpr uint64_t kMaxPoints = 0x2AAAAAAAAAAAAAAA;
// The bound on n * frames * k, the number of int32 rows, and of doubles when out_d2 is given.
constexpr uint64_t kMaxEntries = uint64_t{1} << 61;

// pbc: three flags, NULL for a periodic cell.
int32_t knearest(const double* xyz, size_t n, size_t frames, const double* cell, const int32_t* pbc, size_t k,
                 const int32_t* mask, int32_t* out, double* out_d2, double cell_hint) {
    // Empty input is checked first, so n == 0 with a null xyz reports NoPoints rather than a null
    // pointer.
    if (n == 0 || frames == 0) {
        fail(Error::NoPoints);
        return 1;
    }
    if (k == 0) {
        fail(Error::KTooSmall);
        return 1;
    }
    if (xyz == nullptr || cell == nullptr || out == nullptr) {
        set_error("null pointer");
        return 1;
    }
    // points = n * frames and entries = points * k, each checked for wraparound. For example, n =
    // 100, frames = 5 and k = 8 give 500 points and 4000 entries, which is the length out and
    // out_d2 must have.
    uint64_t points, entries;
    if (__builtin_mul_overflow(uint64_t{n}, uint64_t{frames}, &points) ||
        __builtin_mul_overflow(points, uint64_t{k}, &entries) || points > kMaxPoints ||
        entries >= kMaxEntries || n > nexel::kMaxIndexedPoints) {
        fail(Error::Overflow);
        return 1;
    }
    const nexel::CellRecord record = nexel::capi::read_cell(cell);
    nexel::SearchOptions options;
    // options.mask is a view into selected, so selected must live until the search returns, as it
    // does here.
    const nexel::MaskFlags selected = nexel::capi::read_mask(mask, n);
    options.mask = selected.view();
    // The raw hint goes through cell_hint_of before it reaches the options.
    options.cell_hint = nexel::cell_hint_of(cell_hint);
    options.pbc = nexel::capi::read_pbc(pbc);

    // Frames lie back to back in xyz, with three doubles per point, giving 3 * n * frames values
    // in all.
    const std::span<const double> positions(xyz, 3 * points);
    const std::span<int32_t> rows(out, entries);
    std::optional<std::span<double>> d2_rows;
    if (out_d2) d2_rows = std::span<double>(out_d2, entries);
    // small is built from runs_inline(points) and lives until the function returns, so it covers
    // the whole search.
    const nexel::parallel::Inline small(nexel::parallel::runs_inline(points));
    // d2_rows stays empty when out_d2 is null, and then only indices are written.
    const auto err = nexel::knearest_into_many(positions, n, frames, record, k, options, rows, d2_rows);
    if (err) {
        fail(*err);
        return 1;
    }
    clear_error();
    return 0;
}

}  // namespace

extern "C" {

// The entries differ only in what they pass. nx_knearest_many passes no periodicity flags.
// nx_knearest and nx_knearest_d2 pass one frame. Only nx_knearest_pbc forwards the caller's flags.
NX_API int32_t nx_knearest_many(const double* xyz, size_t n, size_t frames, const double* cell,
                                size_t k, const int32_t* mask, int32_t* out, double* out_d2,
                                double cell_hint) {
    return nexel::capi::guarded(
        [&] { return knearest(xyz, n, frames, cell, nullptr, k, mask, out, out_d2, cell_hint); });
}

NX_API int32_t nx_knearest(const double* xyz, size_t n, const double* cell, size_t k,
                           const int32_t* mask, int32_t* out, double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, 1, cell, nullptr, k, mask, out, nullptr, cell_hint); });
}

NX_API int32_t nx_knearest_d2(const double* xyz, size_t n, const double* cell, size_t k,
                              const int32_t* mask, int32_t* out, double* out_d2,
                              double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, 1, cell, nullptr, k, mask, out, out_d2, cell_hint); });
}

NX_API int32_t nx_knearest_pbc(const double* xyz, size_t n, size_t frames, const double* cell,
                               const int32_t* pbc, size_t k, const int32_t* mask, int32_t* out,
                               double* out_d2, double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, frames, cell, pbc, k, mask, out, out_d2, cell_hint); });
}

}
