// The cutoff pair searches the boundaries call, their record forms and the
// limit on a list's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "grid/reach.hpp"

namespace nexel {

// One record of a pair list: atom j seen from atom i in the image shifted by
// S lattice rows; dist2 = |p_j + S.H - p_i|^2 of the wrapped positions.
struct Pair {
    std::uint64_t i;
    std::uint64_t j;
    double dist2;
    std::int32_t S[3];

    // Left unset, so that sizing a large list before filling it in parallel
    // does not first clear it on one thread.
    Pair() noexcept {}
    Pair(std::uint64_t i, std::uint64_t j, double dist2, std::int32_t Sa, std::int32_t Sb,
         std::int32_t Sc) noexcept
        : i(i), j(j), dist2(dist2), S{Sa, Sb, Sc} {}
};

// The size a refused pair list would at least need: records and bytes, and
// the byte limit it passes.
struct PairListNeed {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
};

// Every atom image strictly within `cutoff` of each selected atom, as a full
// list (both directions) or a half list (one record per pair). mask: n bytes,
// 1 selects an atom; cell_hint: bin edge, used when hint_given and it is
// finite and positive.
// A list whose records would take more than pair_list_byte_limit() bytes is
// refused with PairListTooLarge (need, when given, says how much it would at
// least take) before it is built: at once when a bound from the cell, the
// cutoff and the atom count already passes the limit, else after a counting
// walk that stores nothing, which runs only when the candidates of the mesh
// could pass it.
lattix::Result<std::vector<Pair>, Error> pairs_within(const double* positions, std::size_t n,
                                                      const lattix::Cell& cell,
                                                      std::optional<std::span<const std::uint8_t>> mask,
                                                      double cutoff, double cell_hint, bool hint_given,
                                                      bool half, PairListNeed* need = nullptr);

// The search with its options, in a cell record (rows a, b, c, origin)
// that is periodic along the rows options.pbc selects. Rows of non-periodic
// axes are not used by the search and may be zero; for S of wrapped
// positions they are completed as ASE does (zero rows become unit vectors
// normal to the given rows, an all-zero cell the identity). S follows
// options.shifts; with ShiftsOf::Wrapped and every axis periodic the records
// are exactly those of the form above. Errors: those above, and BadCell
// when the periodic rows are singular (or, for wrapped shifts, the
// completed cell is).
lattix::Result<std::vector<Pair>, Error> pairs_within(const double* positions, std::size_t n, const Cell& cell,
                                                      double cutoff, const SearchOptions& options,
                                                      PairListNeed* need = nullptr);

// The length of the list pairs_within would return, found without storing
// any record: its memory grows with the atoms, not the pairs. No size limit
// applies; the errors are those of pairs_within.
lattix::Result<std::uint64_t, Error> count_pairs(const double* positions, std::size_t n,
                                                 const lattix::Cell& cell,
                                                 std::optional<std::span<const std::uint8_t>> mask,
                                                 double cutoff, double cell_hint, bool hint_given,
                                                 bool half);

// count_pairs of the search with options.
lattix::Result<std::uint64_t, Error> count_pairs(const double* positions, std::size_t n, const Cell& cell,
                                                 double cutoff, const SearchOptions& options);

// The most bytes the records of one pair list may take: the machine's memory,
// or the process's address-space or data-segment limit when lower.
std::uint64_t pair_list_byte_limit();

// For a call that runs many searches (a batch): while one lives, the searches
// this thread makes take the limit it was given, read once by the caller,
// instead of asking the system (two system calls) each time.
class PairListLimitRead {
public:
    explicit PairListLimitRead(std::uint64_t bytes);
    ~PairListLimitRead();
    PairListLimitRead(const PairListLimitRead&) = delete;
    PairListLimitRead& operator=(const PairListLimitRead&) = delete;

private:
    std::uint64_t previous_;
};

// The message for a refused list, with the sizes of need.
std::string too_large_message(const PairListNeed& need);

// Test-only: while one lives, pair_list_byte_limit() answers `bytes`, so that
// the tests can reach the limit with small searches. Not reachable through
// any interface of the library.
class ForcedPairListLimit {
public:
    explicit ForcedPairListLimit(std::uint64_t bytes);
    ~ForcedPairListLimit();
    ForcedPairListLimit(const ForcedPairListLimit&) = delete;
    ForcedPairListLimit& operator=(const ForcedPairListLimit&) = delete;

private:
    std::uint64_t previous_;
};

// Upper bound of any reservation made from a size estimate, in records or
// candidates. Estimates only size buffers; beyond this the lists grow as
// they fill, so an absurd estimate (a cutoff far beyond a tiny cell) cannot
// end the process by itself.
inline constexpr std::uint64_t kMaxReservation = std::uint64_t{1} << 24;

// An estimated count as a reservation: negative or NaN gives 0, large values
// saturate, and the result never exceeds kMaxReservation.
std::size_t reservation(double estimate);

}  // namespace nexel
