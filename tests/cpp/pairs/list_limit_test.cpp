// The size limit of a pair list: a list is refused exactly when its records
// would take more bytes than the limit, whichever way the search finds that
// out (a bound from the cell alone, or a count that stores nothing).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "lattix/cell.hpp"
#include "core/records.hpp"
#include "pairs/columns.hpp"
#include "pairs/search.hpp"
#include "pairs/search_room.hpp"
#include "support/pair_records.hpp"

namespace {

using nexel::Error;

struct System {
    const char* label;
    lattix::Cell cell;
    std::vector<double> xyz;
    double cutoff;
};

System make(const char* label, const double (&h)[3][3], std::size_t n, double cutoff, unsigned seed) {
    const double origin[3] = {0, 0, 0};
    System s{label, *lattix::Cell::create(h, origin), std::vector<double>(3 * n), cutoff};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double f[3] = {u(rng), u(rng), u(rng)};
        for (int k = 0; k < 3; ++k) s.xyz[3 * i + k] = f[0] * h[0][k] + f[1] * h[1][k] + f[2] * h[2][k];
    }
    return s;
}

std::vector<System> systems() {
    const double cube[3][3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    const double small[3][3] = {{4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
    const double skew[3][3] = {{5, 0, 0}, {2, 4, 0}, {-1, 1.5, 4.5}};
    return {
        // Cutoffs below the cell: only a count can tell the size.
        make("cube, short cutoff", cube, 500, 3.0, 1),
        // Cutoffs several cell diagonals long: the bound from the cell alone
        // is close to the size.
        make("small cube, long cutoff", small, 12, 30.0, 2),
        make("skewed cell, long cutoff", skew, 10, 35.0, 3),
        // In between: the bound is weak.
        make("skewed cell, middle cutoff", skew, 30, 12.0, 4),
    };
}

template <class Search>
void check_limit(const System& s, bool half, std::uint64_t bytes_each, Search search) {
    SCOPED_TRACE(std::string(s.label) + (half ? ", half" : ", full"));
    const auto counted =
        pair_records::count(s.xyz.data(), s.xyz.size() / 3, s.cell, s.cutoff, pair_records::Options(half));
    ASSERT_TRUE(counted);
    const std::uint64_t records = *counted;
    ASSERT_GT(records, 0u);
    nexel::PairListNeed need;
    {
        nexel::ForcedPairListLimit limit(records * bytes_each);
        const auto held = search(s, half, &need);
        ASSERT_TRUE(held) << "a list that just fits is refused";
        EXPECT_EQ(held->size(), records);
    }
    {
        const std::uint64_t limit_bytes = records * bytes_each - 1;
        nexel::ForcedPairListLimit limit(limit_bytes);
        const auto refused = search(s, half, &need);
        ASSERT_FALSE(refused) << "a list one byte over the limit is built";
        EXPECT_EQ(refused.error(), Error::PairListTooLarge);
        EXPECT_GT(need.records, limit_bytes / bytes_each);
        EXPECT_LE(need.records, records) << "the need it gives is more than the list";
        EXPECT_EQ(need.bytes, need.records * bytes_each);
        EXPECT_EQ(need.limit, limit_bytes);
    }
}

TEST(PairListLimit, RefusesExactlyWhatDoesNotFit) {
    for (const System& s : systems())
        for (bool half : {false, true}) {
            check_limit(s, half, 28, [](const System& s, bool half, nexel::PairListNeed* need) {
                return pair_records::columns(s.xyz.data(), s.xyz.size() / 3, s.cell, s.cutoff,
                                             pair_records::Options(half), need);
            });
            // The walk of a thread's workspace, on the calling thread only,
            // meets the limit as the search that returns its list does.
            check_limit(s, half, 28, [](const System& s, bool half, nexel::PairListNeed* need) {
                nexel::PairSearchRoom workspace;
                return nexel::pairs_within_columns_serial(s.xyz.data(), s.xyz.size() / 3,
                                                          pair_records::record_of(s.cell), s.cutoff,
                                                          pair_records::Options(half), need, workspace);
            });
        }
}

// Counting stores no record, so no limit applies to it; and its errors are
// the search's.
TEST(PairListLimit, CountingIsNotLimited) {
    const System s = systems()[0];
    const pair_records::Options full_list(false);
    const auto full = pair_records::columns(s.xyz.data(), 500, s.cell, s.cutoff, full_list);
    ASSERT_TRUE(full);
    nexel::ForcedPairListLimit limit(1);
    const auto counted = pair_records::count(s.xyz.data(), 500, s.cell, s.cutoff, full_list);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, full->size());
    std::vector<bool> mask(500, false);
    for (std::size_t k = 0; k < 500; k += 3) mask[k] = true;
    const pair_records::Options masked_half(true, mask);
    const auto masked = pair_records::columns(s.xyz.data(), 500, s.cell, s.cutoff, masked_half);
    EXPECT_FALSE(masked) << "the limit of 1 byte applies to lists";
    {
        nexel::ForcedPairListLimit none(UINT64_MAX);
        const auto list = pair_records::columns(s.xyz.data(), 500, s.cell, s.cutoff, masked_half);
        ASSERT_TRUE(list);
        EXPECT_EQ(*pair_records::count(s.xyz.data(), 500, s.cell, s.cutoff, masked_half), list->size());
    }
    const double nan = std::nan("");
    EXPECT_EQ(pair_records::count(s.xyz.data(), 500, s.cell, nan, full_list).error(), Error::BadCutoff);
    EXPECT_EQ(pair_records::count(s.xyz.data(), 0, s.cell, 1.0, full_list).error(), Error::NoPoints);
}

// Atoms with a coordinate that is not finite meet nobody, so they do not
// count toward the size a list is known to need: with two finite atoms left
// of a hundred, a cutoff of ten cells gives a list that fits.
TEST(PairListLimit, AtomsThatAreNotFiniteNeedNoRoom) {
    const double cube[3][3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    System s = make("cube", cube, 100, 100.0, 5);
    for (std::size_t k = 6; k < s.xyz.size(); ++k)
        s.xyz[k] = k % 5 == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
    for (bool half : {false, true}) {
        const pair_records::Options options(half);
        const auto two = pair_records::count(s.xyz.data(), 2, s.cell, s.cutoff, options);
        ASSERT_TRUE(two);
        nexel::ForcedPairListLimit limit(2 * *two * nexel::kRecordBytes);
        const auto list = pair_records::columns(s.xyz.data(), 100, s.cell, s.cutoff, options);
        ASSERT_TRUE(list) << "refused: " << nexel::message(list.error());
        EXPECT_EQ(list->size(), *two);
    }
}

TEST(PairListLimit, MessageGivesTheSizes) {
    const nexel::PairListNeed need{123456789012, 3456789012336, 17179869184};
    EXPECT_EQ(nexel::too_large_message(need),
              "pair list too large: it needs at least 123456789012 records (3456789012336 bytes), above the "
              "limit of 17179869184 bytes");
}

// A limit read once for many searches holds on its own thread only, for as
// long as its scope, and a forced limit still comes first.
TEST(PairListLimit, ALimitReadOnceServesItsThreadOnly) {
    const std::uint64_t system = nexel::pair_list_byte_limit();
    {
        const nexel::PairListLimitRead read(12345);
        EXPECT_EQ(nexel::pair_list_byte_limit(), 12345u);
        std::uint64_t elsewhere = 0;
        std::thread([&] { elsewhere = nexel::pair_list_byte_limit(); }).join();
        EXPECT_EQ(elsewhere, system);
        {
            const nexel::ForcedPairListLimit forced(777);
            EXPECT_EQ(nexel::pair_list_byte_limit(), 777u);
        }
        {
            const nexel::PairListLimitRead inner(99);
            EXPECT_EQ(nexel::pair_list_byte_limit(), 99u);
        }
        EXPECT_EQ(nexel::pair_list_byte_limit(), 12345u);
    }
    EXPECT_EQ(nexel::pair_list_byte_limit(), system);
}

}  // namespace
