// How large a pair list may grow: the byte limit its records must stay
// under, the refusal that says how much a list would need, and the cap on
// any room reserved from an estimate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace nexel {

// The size a refused pair list would at least need: records and bytes, and
// the byte limit it passes.
struct PairListNeed {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t limit = 0;
};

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

// The refusal of a list of at least `records` records of `bytes_each` bytes
// past `limit`: PairListTooLarge, with need (when given) set to those sizes.
Error refuse_list(PairListNeed* need, std::uint64_t records, std::uint64_t bytes_each, std::uint64_t limit);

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
