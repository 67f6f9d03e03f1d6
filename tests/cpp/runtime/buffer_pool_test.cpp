// The pool of large buffers keeps freed pages for the next search, but never
// more bytes than its bound, from any number of threads; and a pair list's
// columns go back to it when the list is dropped.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lattix/cell.hpp"
#include "runtime/buffer_pool.hpp"
#include "pairs/columns.hpp"
#include "support/pair_records.hpp"

namespace {

using nexel::ForcedPoolBound;
using nexel::pool_give;
using nexel::pool_held_bytes;
using nexel::pool_take;

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(BufferPool, NeverHoldsMoreThanItsBound) {
    nexel::pool_release();
    const ForcedPoolBound bound(8 * MiB);
    // Sizes that fill the pool, pass its bound, and one that never fits.
    const std::size_t sizes[] = {1 * MiB, 3 * MiB, 2 * MiB + 123, 5 * MiB, 7 * MiB, 8 * MiB, 9 * MiB, 1 * MiB};
    std::vector<std::pair<void*, std::size_t>> out;
    for (const std::size_t s : sizes) {
        void* p = pool_take(s);
        std::memset(p, 0x5a, s);
        out.emplace_back(p, s);
    }
    for (const auto& [p, s] : out) {
        pool_give(p, s);
        EXPECT_LE(pool_held_bytes(), 8 * MiB) << "after giving back " << s << " bytes";
    }
    EXPECT_GT(pool_held_bytes(), 0u);
    nexel::pool_release();
    EXPECT_EQ(pool_held_bytes(), 0u);
}

TEST(BufferPool, ForcingASmallerBoundTrimsWhatItHolds) {
    nexel::pool_release();
    const ForcedPoolBound wide(64 * MiB);
    for (int k = 0; k < 6; ++k) pool_give(pool_take(4 * MiB), 4 * MiB);
    std::vector<void*> held;
    for (int k = 0; k < 6; ++k) held.push_back(pool_take(4 * MiB));
    for (void* p : held) pool_give(p, 4 * MiB);
    EXPECT_EQ(pool_held_bytes(), 24 * MiB);
    {
        const ForcedPoolBound narrow(10 * MiB);
        EXPECT_LE(pool_held_bytes(), 10 * MiB);
    }
    nexel::pool_release();
}

// A kept buffer serves the next request that fits, cut or grown to its size,
// and every byte of what is handed out can be written.
TEST(BufferPool, ReusesKeptBuffersAtTheAskedSize) {
    nexel::pool_release();
    const ForcedPoolBound bound(64 * MiB);
    void* big = pool_take(6 * MiB);
    pool_give(big, 6 * MiB);
    void* smaller = pool_take(2 * MiB);
    EXPECT_EQ(smaller, big);
    std::memset(smaller, 1, 2 * MiB);
    pool_give(smaller, 2 * MiB);
    EXPECT_EQ(pool_held_bytes(), 2 * MiB);
    void* larger = pool_take(10 * MiB);
    std::memset(larger, 2, 10 * MiB);
    EXPECT_EQ(pool_held_bytes(), 0u);
    pool_give(larger, 10 * MiB);
    EXPECT_EQ(pool_held_bytes(), 10 * MiB);
    nexel::pool_release();
}

// Large buffers start on a huge-page boundary (their pages may then be huge),
// and every byte of them can be written, when fresh and when reused.
TEST(BufferPool, LargeBuffersAreWholeAndAligned) {
    nexel::pool_release();
    const ForcedPoolBound bound(128 * MiB);
    for (const std::size_t s : {40 * MiB + 5, 33 * MiB, 48 * MiB}) {
        auto* p = static_cast<unsigned char*>(pool_take(s));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 * MiB), 0u) << s;
        std::memset(p, 7, s);
        EXPECT_EQ(p[s - 1], 7);
        nexel::pool_release_tail(p, s / 2, s);
        std::memset(p + s / 2, 9, s - s / 2);
        EXPECT_EQ(p[s - 1], 9);
        pool_give(p, s);
        EXPECT_LE(pool_held_bytes(), 128 * MiB);
    }
    nexel::pool_release();
}

TEST(BufferPool, ManyThreadsStayUnderTheBoundAndNeverShareABuffer) {
    nexel::pool_release();
    constexpr std::size_t kBound = 16 * MiB;
    const ForcedPoolBound bound(kBound);
    std::vector<std::thread> threads;
    std::vector<int> faults(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &faults] {
            std::mt19937 rng(t);
            std::uniform_int_distribution<std::size_t> size(1 * MiB, 6 * MiB);
            for (int round = 0; round < 40; ++round) {
                const std::size_t s = size(rng);
                auto* p = static_cast<unsigned char*>(pool_take(s));
                std::memset(p, t + 1, s);
                for (std::size_t k = 0; k < s; k += 4096) faults[t] += p[k] != t + 1;
                pool_give(p, s);
                faults[t] += pool_held_bytes() > kBound;
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_LE(pool_held_bytes(), kBound);
    nexel::pool_release();
}

// A child forked while another thread works the pool can use the pool: it
// never inherits the lock held by a thread that does not exist in it.
TEST(BufferPool, ForkedChildrenCanUseThePool) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            std::vector<void*> held;
            for (int k = 0; k < 8; ++k) held.push_back(pool_take(1 * MiB));
            for (void* p : held) pool_give(p, 1 * MiB);
        }
    });
    int stuck = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a child stuck on the lock ends here
            pool_give(pool_take(2 * MiB), 2 * MiB);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        stuck += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    busy.join();
    EXPECT_EQ(stuck, 0);
    nexel::pool_release();
}

// A pair list's columns are pool buffers: dropping the list hands them back,
// within the bound, and the next search of the same size takes them again.
TEST(BufferPool, PairColumnsGoBackWhenDropped) {
    nexel::pool_release();
    const ForcedPoolBound bound(64 * MiB);
    std::mt19937_64 rng(3);
    const std::size_t n = 20000;
    const double L = std::cbrt(n / 0.1);
    std::uniform_real_distribution<double> u(0, L);
    std::vector<double> xyz(3 * n);
    for (double& v : xyz) v = u(rng);
    const double h[9] = {L, 0, 0, 0, L, 0, 0, 0, L}, origin[3] = {0, 0, 0};
    const auto cell = *lattix::Cell::create(h, origin);
    std::size_t records = 0;
    {
        auto list = pair_records::columns(xyz.data(), n, cell, 5.0, pair_records::Options(false));
        ASSERT_TRUE(list);
        records = list->size();
        ASSERT_GE(records * sizeof(double), nexel::kPooledFrom);
    }
    const std::size_t kept = pool_held_bytes();
    EXPECT_GE(kept, records * (5 * sizeof(std::int32_t) + sizeof(double)));
    EXPECT_LE(kept, 64 * MiB);
    {
        auto again = pair_records::columns(xyz.data(), n, cell, 5.0, pair_records::Options(false));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->size(), records);
        EXPECT_LT(pool_held_bytes(), kept);
    }
    nexel::pool_release();
}

}  // namespace
