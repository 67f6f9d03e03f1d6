// The C entry points under exhausted memory: an allocation that fails inside
// a search must come back as status 1 and a message, never as an exception
// crossing into C (which ends the process). This executable replaces the
// global operator new so that the tests can make any one allocation fail,
// and it keeps the heap in use so that a count can be seen to store nothing.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "nexel.h"
#include "runtime/buffer_pool.hpp"

namespace {

std::atomic<long long> allocations{0};
std::atomic<long long> fail_number{-1};                // the allocation that fails, -1: none
std::atomic<std::size_t> fail_from{SIZE_MAX};         // every allocation of this size and more fails
std::atomic<long long> heap_now{0}, heap_peak{0};

void* counted_alloc(std::size_t size) {
    const long long number = allocations.fetch_add(1);
    if (number == fail_number.load() || size >= fail_from.load()) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const long long now = heap_now += static_cast<long long>(malloc_usable_size(p));
    long long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    heap_now -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

const double kCube[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};

std::vector<double> atoms(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 10);
    std::vector<double> xyz(3 * n);
    for (auto& v : xyz) v = u(rng);
    return xyz;
}

struct Buffers {
    explicit Buffers(std::size_t capacity) : i(capacity, -7), j(capacity, -7), S(3 * capacity, -7), d2(capacity, -7) {}
    std::vector<int32_t> i, j, S;
    std::vector<double> d2;
    bool untouched() const {
        for (auto v : i) if (v != -7) return false;
        for (auto v : j) if (v != -7) return false;
        for (auto v : S) if (v != -7) return false;
        for (auto v : d2) if (v != -7.0) return false;
        return true;
    }
};

std::string last() { return nx_last_error() ? nx_last_error() : "<none>"; }

// Runs call with allocation number `number` (counted from now) made to fail;
// returns whether the search got that far.
template <class Call>
bool failing(long long number, Call call) {
    fail_number = allocations.load() + number;
    call();
    const bool reached = allocations.load() > fail_number.load();
    fail_number = -1;
    return reached;
}

// Every allocation of a pair search in turn is made to fail: each time the
// call returns 1 with "out of memory", the buffers and the count untouched.
TEST(OutOfMemory, EveryAllocationOfAPairSearch) {
    const auto xyz = atoms(600, 1);
    size_t needed = 0;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 600, kCube, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                              &needed),
              0);
    for (bool count_only : {true, false}) {
        for (long long number = 0;; ++number) {
            Buffers b(needed);
            size_t out_n = 999999;
            int32_t status = -1;
            const bool reached = failing(number, [&] {
                status = count_only ? nx_pairs_within(xyz.data(), 600, kCube, 2.0, nullptr, 0, 0, nullptr, nullptr,
                                                      nullptr, nullptr, 0, &out_n)
                                    : nx_pairs_within(xyz.data(), 600, kCube, 2.0, nullptr, 0, 0, b.i.data(),
                                                      b.j.data(), b.S.data(), b.d2.data(), needed, &out_n);
            });
            if (!reached) {
                EXPECT_EQ(status, 0) << last();
                EXPECT_EQ(out_n, needed);
                EXPECT_GT(number, 0) << "the search allocates nothing";
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(number) + (count_only ? ", count only" : ", filled"));
            EXPECT_EQ(status, 1);
            EXPECT_EQ(last(), "out of memory");
            EXPECT_TRUE(b.untouched());
            EXPECT_EQ(out_n, 999999u);
        }
    }
}

// A search whose own list cannot be had, on every thread of the pool: the
// form with periodicity per axis rewrites S in a list of its own.
TEST(OutOfMemory, LargeAllocationsFail) {
    const auto xyz = atoms(20000, 2);
    const int32_t slab[3] = {1, 1, 0};
    Buffers b(64);
    size_t out_n = 999999;
    fail_from = std::size_t{1} << 20;
    // Large lists are mapped by the library's own pool: it must fail too.
    const nexel::ForcedPoolFailure no_pages(std::size_t{1} << 20);
    const int32_t status = nx_pairs_within_pbc(xyz.data(), 20000, kCube, slab, 2.0, nullptr, 0, 0, b.i.data(),
                                               b.j.data(), b.S.data(), b.d2.data(), 64, &out_n);
    fail_from = SIZE_MAX;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last(), "out of memory");
    EXPECT_TRUE(b.untouched());
    EXPECT_EQ(out_n, 999999u);
}

// The fully periodic search counts before it writes into the caller's
// columns, and holds no list of its own: a buffer too short is told so
// (with the count) even when no large buffer can be had.
TEST(OutOfMemory, ShortBufferIsToldWithoutALargeAllocation) {
    const auto xyz = atoms(20000, 2);
    size_t needed = 0;
    ASSERT_EQ(nx_pairs_within(xyz.data(), 20000, kCube, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                              &needed),
              0);
    Buffers b(64);
    size_t out_n = 999999;
    fail_from = std::size_t{1} << 20;
    const nexel::ForcedPoolFailure no_pages(std::size_t{1} << 20);
    const int32_t status = nx_pairs_within(xyz.data(), 20000, kCube, 2.0, nullptr, 0, 0, b.i.data(), b.j.data(),
                                           b.S.data(), b.d2.data(), 64, &out_n);
    fail_from = SIZE_MAX;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last(), "pair buffer is shorter than the pair count");
    EXPECT_TRUE(b.untouched());
    EXPECT_EQ(out_n, needed);
}

// The thread pool sets up each calling thread on its first parallel loop,
// with allocations of its own; one failing there never returns (the pool
// waits for a setup that was abandoned). Those are not the search's
// allocations, so a search runs once before they are counted, as the pair
// tests do.
void warm_thread_pool(const std::vector<double>& xyz, std::size_t n) {
    std::vector<int32_t> out(n * 4);
    ASSERT_EQ(nx_knearest(xyz.data(), n, kCube, 4, nullptr, out.data(), 0), 0);
}

// The k-nearest entry points take the same firewall.
TEST(OutOfMemory, KNearest) {
    const auto xyz = atoms(500, 3);
    std::vector<int32_t> out(500 * 4);
    std::vector<double> d2(500 * 4);
    warm_thread_pool(xyz, 250);
    for (long long number = 0;; ++number) {
        int32_t status = -1;
        const bool reached = failing(number, [&] {
            status = nx_knearest_many(xyz.data(), 250, 2, kCube, 4, nullptr, out.data(), d2.data(), 0);
        });
        if (!reached) {
            EXPECT_EQ(status, 0) << last();
            EXPECT_GT(number, 0) << "the search allocates nothing";
            break;
        }
        EXPECT_EQ(status, 1) << "allocation " << number;
        EXPECT_EQ(last(), "out of memory") << "allocation " << number;
    }
}

// A one-frame k-nearest search takes its memory before it writes a row:
// whichever allocation fails, the rows are as they were. The search used to
// empty the rows before it took the buffers of its walk, and, with a mask,
// the rows of the points left out before it took its boxes. Beyond 16
// candidates the set of a query lives outside the walk, and it used to be
// allocated, and sorted through a fresh permutation, query by query while
// earlier rows were already written.
TEST(OutOfMemory, KNearestRowsUntouched) {
    const auto xyz = atoms(300, 5);
    const int32_t periodic[3] = {1, 1, 1}, slab[3] = {1, 1, 0};
    std::vector<int32_t> some(300);
    for (std::size_t i = 0; i < some.size(); ++i) some[i] = i % 3 != 1;
    warm_thread_pool(xyz, 300);
    for (const std::size_t k : {std::size_t{4}, std::size_t{17}, std::size_t{40}})
    for (const bool with_d2 : {true, false})
    for (const int32_t* pbc : {static_cast<const int32_t*>(nullptr), periodic, slab})
    for (const int32_t* mask : {static_cast<const int32_t*>(nullptr), static_cast<const int32_t*>(some.data())}) {
        for (long long number = 0;; ++number) {
            std::vector<int32_t> out(300 * k, -7);
            std::vector<double> d2(300 * k, -7);
            double* out_d2 = with_d2 ? d2.data() : nullptr;
            int32_t status = -1;
            const bool reached = failing(number, [&] {
                status = pbc ? nx_knearest_pbc(xyz.data(), 300, 1, kCube, pbc, k, mask, out.data(), out_d2, 0)
                             : nx_knearest_d2(xyz.data(), 300, kCube, k, mask, out.data(), out_d2, 0);
            });
            if (!reached) {
                EXPECT_EQ(status, 0) << last();
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(number) + ", k " + std::to_string(k) +
                         (with_d2 ? "" : ", no distances") + (pbc ? (pbc[2] ? ", periodic" : ", slab") : "") +
                         (mask ? ", masked" : ""));
            EXPECT_EQ(status, 1);
            EXPECT_EQ(last(), "out of memory");
            bool untouched = true;
            for (auto v : out) untouched = untouched && v == -7;
            for (auto v : d2) untouched = untouched && v == -7.0;
            EXPECT_TRUE(untouched);
        }
    }
}

// The pair search with periodicity per axis, every allocation in turn.
TEST(OutOfMemory, EveryAllocationOfAPairSearchWithPeriodicity) {
    const auto xyz = atoms(400, 6);
    const int32_t slab[3] = {1, 1, 0};
    size_t needed = 0;
    ASSERT_EQ(nx_pairs_within_pbc(xyz.data(), 400, kCube, slab, 2.0, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                  nullptr, 0, &needed),
              0);
    for (long long number = 0;; ++number) {
        Buffers b(needed);
        size_t out_n = 999999;
        int32_t status = -1;
        const bool reached = failing(number, [&] {
            status = nx_pairs_within_pbc(xyz.data(), 400, kCube, slab, 2.0, nullptr, 0, 0, b.i.data(), b.j.data(),
                                         b.S.data(), b.d2.data(), needed, &out_n);
        });
        if (!reached) {
            EXPECT_EQ(status, 0) << last();
            EXPECT_EQ(out_n, needed);
            break;
        }
        SCOPED_TRACE("allocation " + std::to_string(number));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(last(), "out of memory");
        EXPECT_TRUE(b.untouched());
        EXPECT_EQ(out_n, 999999u);
    }
}

// With no memory at all, not even a message can be copied: the call still
// returns 1, and the slot holds a fixed text that needs none.
TEST(OutOfMemory, NoMemoryEvenForTheMessage) {
    size_t out_n = 999999;
    int32_t out[4] = {-7, -7, -7, -7};
    fail_from = 0;
    const int32_t pairs = nx_pairs_within(nullptr, 0, kCube, 1.0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                          &out_n);
    const std::string after_pairs = last();
    const int32_t knearest = nx_knearest(nullptr, 4, kCube, 0, nullptr, out, 0);
    const std::string after_knearest = last();
    fail_from = SIZE_MAX;
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(after_pairs, "out of memory");
    EXPECT_EQ(knearest, 1);
    EXPECT_EQ(after_knearest, "out of memory");
    EXPECT_EQ(out_n, 999999u);
    for (int32_t v : out) EXPECT_EQ(v, -7);
    EXPECT_EQ(nx_knearest(nullptr, 4, kCube, 0, nullptr, out, 0), 1);
    EXPECT_EQ(last(), "k must be at least 1") << "messages are copied again once there is memory";
}

// Counting keeps no record: the heap it uses grows with the atoms, and stays
// far below the list (here some 10^7 records, 300 MB as columns).
TEST(OutOfMemory, CountingStoresNoRecord) {
    const auto xyz = atoms(3000, 4);
    for (double hint : {0.0, 1.5}) {
        const long long before = heap_now.load();
        heap_peak = before;
        size_t count = 0;
        ASSERT_EQ(nx_pairs_within(xyz.data(), 3000, kCube, 7.0, nullptr, hint, 0, nullptr, nullptr, nullptr, nullptr,
                                  0, &count),
                  0);
        const long long used = heap_peak.load() - before;
        EXPECT_GT(count, 5'000'000u);
        EXPECT_LT(used, 24 << 20) << "hint " << hint << ": " << used << " bytes to count " << count << " records";
    }
}

}  // namespace
