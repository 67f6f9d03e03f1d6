// A query's set of best candidates keeps exactly the k best distinct points
// by (distance, index), in its heap and its sorted forms alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "knearest/kheap.hpp"
#include "knearest/ksorted.hpp"

namespace {

using nexel::KHeap;

// One query's sorted output: indices and squared distances.
struct Row {
    std::vector<int32_t> index;
    std::vector<double> d2;
};

// Prefills -1 and NaN so that slots past the set's size show as untouched. KSorted needs k passed
// in, while KHeap supplies its own capacity.
template <class Set>
Row written(const Set& h, uint64_t k) {
    Row r{std::vector<int32_t>(k, -1), std::vector<double>(k, NAN)};
    h.write_sorted(r.index.data(), r.d2.data());
    return r;
}

Row written(const KHeap& h) { return written(h, h.capacity()); }

// With one slot, the ties at 3.0 leave the smallest index, 4, and 5.0 never enters.
TEST(KHeap, SingleSlotKeepsTheBestAndTheSmallerIndexOnTies) {
    KHeap h(1);
    h.push(8, 3.0);
    h.push(9, 3.0);
    h.push(4, 3.0);
    h.push(6, 5.0);
    const Row r = written(h);
    EXPECT_EQ(r.index[0], 4);
    EXPECT_EQ(r.d2[0], 3.0);
}

// Three offers of point 5 occupy one slot holding the smallest distance, 1.0, and the second slot
// stays unfilled.
TEST(KHeap, RepeatedPointKeepsItsSmallestDistance) {
    KHeap h(3);
    h.push(5, 4.0);
    h.push(5, 1.0);
    h.push(5, 9.0);
    EXPECT_EQ(h.size(), 1u);
    const Row r = written(h);
    EXPECT_EQ(r.index[0], 5);
    EXPECT_EQ(r.d2[0], 1.0);
    EXPECT_EQ(r.index[1], -1);
}

// A full set ranks by (d2, index). 9 at 2.0 ranks after the worst (7 at 2.0) and is refused, 5 at
// 2.0 ranks before it and replaces it, and 1.9 then displaces 5, making 1.9 the new worst.
TEST(KHeap, FullSetIsChangedOnlyByCandidatesRankingBeforeTheWorst) {
    KHeap h(3);
    h.push(1, 0.5);
    h.push(2, 1.0);
    h.push(7, 2.0);
    ASSERT_TRUE(h.full());
    EXPECT_EQ(h.worst_d2(), 2.0);
    h.push(9, 2.0);  // same distance, larger index: rejected
    EXPECT_EQ(written(h).index[2], 7);
    h.push(5, 2.0);  // same distance, smaller index: replaces 7
    EXPECT_EQ(written(h).index[2], 5);
    h.push(100, 1.9);
    const Row r = written(h);
    EXPECT_EQ(r.index, (std::vector<int32_t>{1, 2, 100}));
    EXPECT_EQ(r.d2, (std::vector<double>{0.5, 1.0, 1.9}));
    EXPECT_EQ(h.worst_d2(), 1.9);
}

// Improving point 4 from 5.0 to 0.5 leaves 3 at 1.0 as the worst, and 4 now comes first.
TEST(KHeap, ImprovingTheWorstEntryMovesTheWorst) {
    KHeap h(2);
    h.push(3, 1.0);
    h.push(4, 5.0);
    h.push(4, 0.5);
    EXPECT_EQ(h.worst_d2(), 1.0);
    EXPECT_EQ(written(h).index, (std::vector<int32_t>{4, 3}));
}

// Only size() entries are written, whether or not a distance row is given, and an empty set writes
// nothing.
TEST(KHeap, PartlyFilledRowEndsInUntouchedSlots) {
    KHeap h(4);
    h.push(11, 2.5);
    h.push(10, 0.25);
    const Row r = written(h);
    EXPECT_EQ(r.index, (std::vector<int32_t>{10, 11, -1, -1}));
    EXPECT_EQ(r.d2[0], 0.25);
    EXPECT_EQ(r.d2[1], 2.5);
    EXPECT_TRUE(std::isnan(r.d2[2]) && std::isnan(r.d2[3]));

    // Without a distance row only the indices are written.
    std::vector<int32_t> idx(4, -7);
    h.write_sorted(idx.data(), nullptr);
    EXPECT_EQ(idx, (std::vector<int32_t>{10, 11, -7, -7}));

    KHeap empty(2);
    std::vector<int32_t> none(2, -1);
    empty.write_sorted(none.data(), nullptr);
    EXPECT_EQ(none, (std::vector<int32_t>{-1, -1}));
}

// The index 2^32 + 5 is written as 5. 0xFFFFFFFF becomes the int32 -1, the same value an unfilled
// slot holds.
TEST(KHeap, IndicesKeepTheirLow32Bits) {
    KHeap h(2);
    h.push((uint64_t{1} << 32) + 5, 1.0);
    h.push(0xFFFFFFFFu, 2.0);
    EXPECT_EQ(written(h).index, (std::vector<int32_t>{5, -1}));
}

// Capacities up to 16 use inline storage and 17 does not; the boundary tests below cross it.
TEST(KHeap, InlineAndHeapStorageBySize) {
    EXPECT_TRUE(KHeap(16).is_inline());
    EXPECT_FALSE(KHeap(17).is_inline());
}

// Oracle: the smallest distance per point, sorted by (d2, index), first k.
Row oracle(const std::vector<std::pair<uint64_t, double>>& pushes, uint64_t k) {
    // Keeps each point's smallest distance, then sorts (d2, index) pairs ascending and takes the
    // first k. Slots past the distinct points stay -1 and NaN.
    std::map<uint64_t, double> best;
    for (auto [j, d2] : pushes) {
        auto it = best.find(j);
        if (it == best.end() || d2 < it->second) best[j] = d2;
    }
    std::vector<std::pair<double, uint64_t>> all;
    for (auto [j, d2] : best) all.push_back({d2, j});
    std::sort(all.begin(), all.end());
    Row r{std::vector<int32_t>(k, -1), std::vector<double>(k, NAN)};
    for (uint64_t i = 0; i < std::min<uint64_t>(k, all.size()); ++i) {
        r.index[i] = static_cast<int32_t>(all[i].second);
        r.d2[i] = all[i].first;
    }
    return r;
}

TEST(KHeap, RandomOffersWithRepeatsAndTiesMatchTheOracle) {
    std::mt19937_64 rng(42);
    // The k values straddle the 16/17 storage boundary.
    for (uint64_t k : {1, 2, 5, 15, 16, 17, 20, 21, 40}) {
        for (int trial = 0; trial < 60; ++trial) {
            std::uniform_int_distribution<uint64_t> point(0, 3 * k + 2);
            // Few distinct distances, so ties are common.
            std::uniform_int_distribution<int> dist(0, 12);
            std::vector<std::pair<uint64_t, double>> pushes;
            // From 1 to 8k + 10 offers, so some sets stay partly filled and others see many
            // displacements.
            const int n = 1 + static_cast<int>(rng() % (8 * k + 10));
            for (int p = 0; p < n; ++p) pushes.push_back({point(rng), 0.5 * dist(rng)});
            KHeap h(k);
            for (auto [j, d2] : pushes) h.push(j, d2);
            const Row want = oracle(pushes, k);
            const Row got = written(h);
            ASSERT_EQ(got.index, want.index) << "k " << k << " trial " << trial;
            for (uint64_t i = 0; i < k; ++i) {
                // Unfilled slots must hold NaN, which EXPECT_EQ could never match, so they are
                // checked with isnan instead.
                if (want.index[i] < 0) EXPECT_TRUE(std::isnan(got.d2[i]));
                else EXPECT_EQ(got.d2[i], want.d2[i]);
            }
        }
    }
}

// Distances from a continuous range hardly ever tie, so the 16 best agree whichever storage is
// used. std::equal compares the 16-slot row against the first 16 of the 17-slot row.
TEST(KHeap, SixteenAndSeventeenSlotsAgreeOnTheSameOffers) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> d(0, 10);
    KHeap small(16), large(17);
    for (int p = 0; p < 500; ++p) {
        const uint64_t j = rng() % 64;
        const double d2 = d(rng);
        small.push(j, d2);
        large.push(j, d2);
    }
    const Row a = written(small), b = written(large);
    EXPECT_TRUE(std::equal(a.index.begin(), a.index.end(), b.index.begin()));
    EXPECT_TRUE(std::equal(a.d2.begin(), a.d2.end(), b.d2.begin()));
}

// The sorted set stands in for KHeap whenever no distance is NaN: the same
// offers, repeats, ties and all, must leave the same row, also when every
// point comes once through push_new.
TEST(KSorted, SameRowsAsKHeapForOffersWithoutNaN) {
    // Every fourth trial turns the top level into infinity, so infinite distances are compared
    // too, but NaN is never offered.
    std::mt19937_64 rng(7);
    for (uint64_t k = 1; k <= nexel::KSorted::kMax; ++k) {
        for (int trial = 0; trial < 80; ++trial) {
            std::uniform_int_distribution<uint64_t> point(0, 3 * k + 2);
            std::uniform_int_distribution<int> dist(0, 12);
            const int n = 1 + static_cast<int>(rng() % (8 * k + 10));
            KHeap heap(k), heap_once(k);
            nexel::KSorted sorted(k), sorted_once(k);
            std::vector<bool> offered(3 * k + 3, false);
            for (int p = 0; p < n; ++p) {
                const uint64_t j = point(rng);
                const int level = dist(rng);
                const double d2 = trial % 4 == 0 && level == 12 ? INFINITY : 0.5 * level;
                heap.push(j, d2);
                sorted.push(j, d2);
                // Only a point's first offer reaches heap_once and sorted_once, giving push_new
                // its precondition.
                if (offered[j]) continue;
                offered[j] = true;
                heap_once.push(j, d2);
                sorted_once.push_new(j, d2);
            }
            // KSorted is written with an explicit k, since the helper for KHeap reads its
            // capacity.
            const Row want = written(heap), got = written(sorted, k);
            ASSERT_EQ(got.index, want.index) << "k " << k << " trial " << trial;
            ASSERT_EQ(sorted.full(), heap.full());
            if (heap.size() > 0) ASSERT_EQ(sorted.worst_d2(), heap.worst_d2());
            // Distances are compared only over filled slots, because the unfilled ones hold NaN on
            // both sides.
            for (uint64_t i = 0; i < heap.size(); ++i) EXPECT_EQ(got.d2[i], want.d2[i]);
            const Row want_once = written(heap_once), got_once = written(sorted_once, k);
            ASSERT_EQ(got_once.index, want_once.index) << "k " << k << " trial " << trial;
            for (uint64_t i = 0; i < heap_once.size(); ++i) EXPECT_EQ(got_once.d2[i], want_once.d2[i]);
        }
    }
}

}  // namespace
