// Runs the cutoff pair search the way the library's callers do (SearchOptions
// into PairColumns) and reads its columns back as records, so that tests can
// compare lists record by record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"

namespace pair_records {

using nexel::Pair;

// The cell record (rows a, b, c, then the origin) of a prepared cell: the
// search prepares it again, to the same cell.
inline nexel::CellRecord record_of(const lattix::Cell& cell) {
    nexel::CellRecord record{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) record.H[3 * r + k] = cell.H[r][k];
    std::copy(cell.origin, cell.origin + 3, record.origin);
    return record;
}

// SearchOptions of every periodic axis and wrapped shifts, with the flags
// their mask views: `selected` holds one flag per atom (empty: no mask, every
// atom takes part); `hint` is the bin edge asked for (0: none).
class Options {
public:
    explicit Options(bool half, const std::vector<bool>& selected = {}, double hint = 0) {
        if (!selected.empty()) {
            flags_ = std::make_unique<bool[]>(selected.size());
            std::copy(selected.begin(), selected.end(), flags_.get());
            options_.mask = std::span<const bool>(flags_.get(), selected.size());
        }
        if (hint != 0) options_.cell_hint = hint;
        options_.half = half;
    }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    operator const nexel::SearchOptions&() const { return options_; }

private:
    std::unique_ptr<bool[]> flags_;
    nexel::SearchOptions options_;
};

// Columns read back as records, in their order; i and j hold non-negative
// indices below 2^31.
inline std::vector<Pair> records_of(const nexel::PairColumns& columns) {
    std::vector<Pair> out;
    out.reserve(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k)
        out.emplace_back(static_cast<std::uint32_t>(columns.i[k]), static_cast<std::uint32_t>(columns.j[k]),
                         columns.dist2[k], columns.S[3 * k], columns.S[3 * k + 1], columns.S[3 * k + 2]);
    return out;
}

// Record k of columns already sized past it set to p.
inline void put_record(nexel::PairColumns& columns, std::size_t k, const Pair& p) {
    columns.i[k] = nexel::PairColumns::low_bits(p.i);
    columns.j[k] = nexel::PairColumns::low_bits(p.j);
    std::copy(p.S, p.S + 3, columns.S.begin() + static_cast<std::ptrdiff_t>(3 * k));
    columns.dist2[k] = p.dist2;
}

// The search in a fully periodic cell, into its columns.
inline lattix::Result<nexel::PairColumns, nexel::Error> columns(const double* xyz, std::size_t n,
                                                                const lattix::Cell& cell, double cutoff,
                                                                const nexel::SearchOptions& options,
                                                                nexel::PairListNeed* need = nullptr) {
    return nexel::pairs_within_columns(xyz, n, record_of(cell), cutoff, options, need);
}

// The search in a fully periodic cell, its records as values.
inline lattix::Result<std::vector<Pair>, nexel::Error> search(const double* xyz, std::size_t n,
                                                              const lattix::Cell& cell, double cutoff,
                                                              const nexel::SearchOptions& options,
                                                              nexel::PairListNeed* need = nullptr) {
    auto found = columns(xyz, n, cell, cutoff, options, need);
    if (!found) return found.error();
    return records_of(*found);
}

// The length of that list, counted without storing it.
inline lattix::Result<std::uint64_t, nexel::Error> count(const double* xyz, std::size_t n, const lattix::Cell& cell,
                                                         double cutoff, const nexel::SearchOptions& options) {
    return nexel::count_pairs(xyz, n, record_of(cell), cutoff, options);
}

}  // namespace pair_records
