/*
 * Checks the k-nearest arguments and builds the prepared cell, the mask flags and the hint. It
 * then runs one search that writes its rows into the caller's buffers: a single frame goes through
 * write_one and several through knearest_into_many. Every check and the cell preparation come
 * before any row is written, so a refused call leaves the buffers untouched.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "src/capi.hpp"
#include "src/cell.hpp"
#include "src/knearest.hpp"

namespace {

using nexel::Error;
using nexel::capi::clear_error;
using nexel::capi::fail;
using nexel::capi::set_error;

// Largest point count whose coordinate count 3 * N stays within 2^63 - 1.
constexpr uint64_t kMaxPoints = 0x2AAAAAAAAAAAAAAA;
// The bound on n * frames * k, the number of rows written to out, and to out_d2 when given.
constexpr uint64_t kMaxEntries = uint64_t{1} << 61;

int32_t knearest(const double* xyz, size_t n, size_t frames, const double* cell, size_t k,
                 const int32_t* mask, int32_t* out, double* out_d2, double cell_hint) {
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
    uint64_t points, entries;
    // points = n * frames and entries = points * k, each checked for wraparound. For example, n =
    // 50, frames = 4 and k = 6 give 200 points and 1200 entries.
    if (__builtin_mul_overflow(uint64_t{n}, uint64_t{frames}, &points) ||
        __builtin_mul_overflow(points, uint64_t{k}, &entries) || points > kMaxPoints ||
        entries >= kMaxEntries || n > nexel::kMaxIndexedPoints) {
        fail(Error::Overflow);
        return 1;
    }
    // The twelve cell values are the nine rows of H followed by the origin. prepare refuses a cell
    // lattix cannot build with BadCell.
    nexel::Cell record;
    std::copy(cell, cell + 9, record.H);
    std::copy(cell + 9, cell + 12, record.origin);
    const auto prepared = nexel::prepare(record);
    if (!prepared) {
        fail(prepared.error());
        return 1;
    }

    // Any nonzero mask value counts as selected. selected owns the flags that mask_view points
    // into.
    std::unique_ptr<bool[]> selected;
    std::optional<std::span<const bool>> mask_view;
    if (mask) {
        selected = std::make_unique<bool[]>(n);
        for (size_t i = 0; i < n; ++i) selected[i] = mask[i] != 0;
        mask_view = std::span<const bool>(selected.get(), n);
    }
    std::optional<double> hint;
    // Only a positive hint is passed on; zero, a negative value or NaN means no hint.
    if (cell_hint > 0) hint = cell_hint;

    const std::span<const double> positions(xyz, 3 * points);
    const std::span<int32_t> rows(out, entries);
    std::optional<std::span<double>> d2_rows;
    if (out_d2) d2_rows = std::span<double>(out_d2, entries);
    // The two searches take the hint and the mask in different argument orders.
    const auto err =
        frames == 1
            ? nexel::write_one(positions, *prepared, k, mask_view, hint, rows, d2_rows)
            : nexel::knearest_into_many(positions, n, frames, *prepared, k, hint, mask_view, rows,
                                        d2_rows);
    if (err) {
        fail(*err);
        return 1;
    }
    clear_error();
    return 0;
}

}  // namespace

extern "C" {

// The search writes the caller's rows as it goes, so a search that runs out
// of memory part way may leave some rows written (see nexel.h).
NX_API int32_t nx_knearest_many(const double* xyz, size_t n, size_t frames, const double* cell,
                                size_t k, const int32_t* mask, int32_t* out, double* out_d2,
                                double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, frames, cell, k, mask, out, out_d2, cell_hint); });
}

NX_API int32_t nx_knearest(const double* xyz, size_t n, const double* cell, size_t k,
                           const int32_t* mask, int32_t* out, double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, 1, cell, k, mask, out, nullptr, cell_hint); });
}

NX_API int32_t nx_knearest_d2(const double* xyz, size_t n, const double* cell, size_t k,
                              const int32_t* mask, int32_t* out, double* out_d2,
                              double cell_hint) {
    return nexel::capi::guarded([&] { return knearest(xyz, n, 1, cell, k, mask, out, out_d2, cell_hint); });
}

}
