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

// The size a refused pair list would at least need: records and bytes, and
// the byte limit it passes.
struct PairListNeed {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
};

// The length of the list pairs_within_columns would return, found without
// storing any record: its memory grows with the atoms, not the pairs. No
// size limit applies; the errors are those of pairs_within_columns, but for
// Overflow, which a count gives from 2^32 atoms on.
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
