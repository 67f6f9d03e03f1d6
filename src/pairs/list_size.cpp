// The size limit of pair lists: where it comes from (the machine, the
// process's limits, a caller's read or a test's), and how a refusal reads.
#include "pairs/list_size.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include "core/records.hpp"

namespace nexel {

namespace {

std::atomic<std::uint64_t> forced_limit{0};

// The limit a PairListLimitRead gave this thread, 0 for none.
std::uint64_t& limit_read_here() {
    thread_local std::uint64_t bytes = 0;
    return bytes;
}

}  // namespace

std::size_t reservation(double estimate) {
    return static_cast<std::size_t>(std::min(saturating_count(estimate), kMaxReservation));
}

std::uint64_t pair_list_byte_limit() {
    if (const std::uint64_t forced = forced_limit.load()) return forced;
    if (const std::uint64_t read = limit_read_here()) return read;
    // The machine's memory is asked once (a system call that costs as much
    // as a small search's set-up); the process's limits may change.
    static const std::uint64_t physical = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page > 0 ? saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page))
                                     : std::numeric_limits<std::uint64_t>::max();
    }();
    std::uint64_t limit = physical;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = std::min<std::uint64_t>(limit, r.rlim_cur);
    }
    return limit;
}

Error refuse_list(PairListNeed* need, std::uint64_t records, std::uint64_t bytes_each, std::uint64_t limit) {
    if (need) *need = PairListNeed{records, saturating_mul(records, bytes_each), limit};
    return Error::PairListTooLarge;
}

std::string too_large_message(const PairListNeed& need) {
    return "pair list too large: it needs at least " + std::to_string(need.records) + " records (" +
           std::to_string(need.bytes) + " bytes), above the limit of " + std::to_string(need.limit) +
           " bytes";
}

PairListLimitRead::PairListLimitRead(std::uint64_t bytes) : previous_(std::exchange(limit_read_here(), bytes)) {}
PairListLimitRead::~PairListLimitRead() { limit_read_here() = previous_; }

ForcedPairListLimit::ForcedPairListLimit(std::uint64_t bytes) : previous_(forced_limit.exchange(bytes)) {}
ForcedPairListLimit::~ForcedPairListLimit() { forced_limit.store(previous_); }

}  // namespace nexel
