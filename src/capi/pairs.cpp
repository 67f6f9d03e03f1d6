// The cutoff-pair C entries: their arguments read into one search and its
// records written into the caller's columns.
#include <algorithm>
#include <cstdint>

#include "nexel.h"
#include "capi/args.hpp"
#include "capi/guard.hpp"
#include "core/cell.hpp"
#include "core/options.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "runtime/parallel.hpp"

namespace {

// pbc: NULL for the entry without periodicity flags. shifts: Wrapped is the
// fully periodic entry's, which also refuses a cell that is not a periodic
// basis before anything else; Given is the entry with flags.
int32_t pairs_within(const double* xyz, size_t n, const double* cell, const int32_t* pbc, nexel::ShiftsOf shifts,
                     double cutoff, const int32_t* mask, double cell_hint, int half, int32_t* out_i,
                     int32_t* out_j, int32_t* out_S, double* out_dist2, size_t capacity, size_t* out_n) {
    using namespace nexel;
    // Every argument is checked before the search, which can be long.
    if (!out_n) return capi::set_error("null pointer"), 1;
    if (n == 0) return capi::fail(Error::NoPoints), 1;
    if (!xyz || !cell) return capi::set_error("null pointer"), 1;
    const int given = (out_i != nullptr) + (out_j != nullptr) + (out_S != nullptr) + (out_dist2 != nullptr);
    if (given != 0 && given != 4) return capi::set_error("null pointer"), 1;
    // Indices leave as int32.
    if (static_cast<std::uint64_t>(n) >= (std::uint64_t{1} << 31)) return capi::fail(Error::Overflow), 1;

    const CellRecord record = capi::read_cell(cell);
    if (shifts == ShiftsOf::Wrapped) {
        auto prepared = prepare(record);
        if (!prepared) return capi::fail(prepared.error()), 1;
    }

    SearchOptions options;
    const MaskFlags selected = capi::read_mask(mask, n);
    options.mask = selected.view();
    options.cell_hint = cell_hint_of(cell_hint);
    options.half = half != 0;
    options.pbc = capi::read_pbc(pbc);
    options.shifts = shifts;

    const parallel::Inline small(parallel::runs_inline(n));
    if (given == 0) {
        const auto count = count_pairs(xyz, n, record, cutoff, options);
        if (!count) return capi::fail(count.error()), 1;
        *out_n = *count;
        return capi::clear_error(), 0;
    }

    PairListNeed need;
    // The search writes straight into the caller's columns when it can;
    // else they get a copy of the list it returns.
    CallerColumns into{{out_i, out_j, out_S, out_dist2}, capacity};
    auto pairs = pairs_within_columns(xyz, n, record, cutoff, options, &need, &into);
    if (!pairs) {
        if (pairs.error() == Error::PairListTooLarge) return capi::set_error(too_large_message(need)), 1;
        return capi::fail(pairs.error()), 1;
    }
    const PairColumns& list = *pairs;
    const size_t count = into.outcome == CallerColumns::Outcome::Returned ? list.size() : into.count;
    if (into.outcome == CallerColumns::Outcome::TooShort || capacity < count) {
        *out_n = count;
        return capi::set_error("pair buffer is shorter than the pair count"), 1;
    }
    if (into.outcome == CallerColumns::Outcome::Returned) {
        std::copy(list.i.begin(), list.i.end(), out_i);
        std::copy(list.j.begin(), list.j.end(), out_j);
        std::copy(list.S.begin(), list.S.end(), out_S);
        std::copy(list.dist2.begin(), list.dist2.end(), out_dist2);
    }
    *out_n = count;
    capi::clear_error();
    return 0;
}

}  // namespace

extern "C" NX_API int32_t nx_pairs_within(const double* xyz, size_t n, const double* cell,
                                          double cutoff, const int32_t* mask, double cell_hint,
                                          int half, int32_t* out_i, int32_t* out_j, int32_t* out_S,
                                          double* out_dist2, size_t capacity, size_t* out_n) {
    return nexel::capi::guarded([&] {
        return pairs_within(xyz, n, cell, nullptr, nexel::ShiftsOf::Wrapped, cutoff, mask, cell_hint, half, out_i,
                            out_j, out_S, out_dist2, capacity, out_n);
    });
}

extern "C" NX_API int32_t nx_pairs_within_pbc(const double* xyz, size_t n, const double* cell,
                                              const int32_t* pbc, double cutoff, const int32_t* mask,
                                              double cell_hint, int half, int32_t* out_i, int32_t* out_j,
                                              int32_t* out_S, double* out_dist2, size_t capacity,
                                              size_t* out_n) {
    return nexel::capi::guarded([&] {
        return pairs_within(xyz, n, cell, pbc, nexel::ShiftsOf::Given, cutoff, mask, cell_hint, half, out_i, out_j,
                            out_S, out_dist2, capacity, out_n);
    });
}
