/*
 * Serves the nx_pairs_within entry. It checks the arguments and prepares the cell from its twelve
 * values: nine rows then the origin. It copies the mask to bytes, runs one pair search, then
 * copies each pair into the caller's four columns, with three shift values per pair in out_S.
 */
#include <cstdint>
#include <vector>

#include "nexel.h"
#include "src/capi.hpp"
#include "src/cell.hpp"
#include "src/pairs.hpp"

extern "C" NX_API int32_t nx_pairs_within(const double* xyz, size_t n, const double* cell,
                                          double cutoff, const int32_t* mask, double cell_hint,
                                          int half, int32_t* out_i, int32_t* out_j, int32_t* out_S,
                                          double* out_dist2, size_t capacity, size_t* out_n) {
    using namespace nexel;
    if (!out_n) return capi::set_error("null pointer"), 1;
    if (n == 0) return capi::fail(Error::NoPoints), 1;
    if (!xyz || !cell) return capi::set_error("null pointer"), 1;
    // Indices leave as int32.
    if (static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 31)) return capi::fail(Error::Overflow), 1;

    Cell record;
    for (int k = 0; k < 9; ++k) record.H[k] = cell[k];
    for (int k = 0; k < 3; ++k) record.origin[k] = cell[9 + k];
    auto prepared = prepare(record);
    if (!prepared) return capi::fail(prepared.error()), 1;

    std::vector<std::uint8_t> selected;
    if (mask) {
        selected.resize(n);
        for (size_t i = 0; i < n; ++i) selected[i] = mask[i] != 0 ? 1 : 0;
    }
    auto pairs = pairs_within(xyz, n, *prepared,
                              mask ? std::optional<std::span<const std::uint8_t>>(selected) : std::nullopt,
                              cutoff, cell_hint, cell_hint > 0, half != 0);
    // The search runs before the column pointers are checked.
    if (!pairs) return capi::fail(pairs.error()), 1;

    const std::vector<Pair>& list = *pairs;
    *out_n = list.size();
    // With all four columns null only the count is returned; a partial set is refused only after
    // the search.
    const int given = (out_i != nullptr) + (out_j != nullptr) + (out_S != nullptr) + (out_dist2 != nullptr);
    if (given == 0) return capi::clear_error(), 0;
    if (given != 4) return capi::set_error("null pointer"), 1;
    // out_n already holds the needed count, so the caller can grow its columns and call again.
    if (capacity < list.size()) return capi::set_error("pair buffer is shorter than the pair count"), 1;
    for (size_t k = 0; k < list.size(); ++k) {
        out_i[k] = static_cast<int32_t>(list[k].i);
        out_j[k] = static_cast<int32_t>(list[k].j);
        // out_S takes three values per pair, so it must hold 3 * capacity entries.
        for (int a = 0; a < 3; ++a) out_S[3 * k + a] = list[k].S[a];
        out_dist2[k] = list[k].dist2;
    }
    capi::clear_error();
    return 0;
}
