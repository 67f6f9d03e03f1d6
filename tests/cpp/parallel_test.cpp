/*
 * Checks the parallel runner: with_threads runs a callable on a pool of the given size and returns
 * its result, and every loop helper must reach each item exactly once whether the pool has one
 * thread or two. A last test calls for_range from plain threads outside any pool and expects each
 * call to return only after its work is done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "src/parallel.hpp"

namespace {

using namespace nexel;

TEST(ParallelRunner, ThreadCountFollowsThePoolTheCallerIsIn) {
    EXPECT_EQ(parallel::with_threads(1, [] { return parallel::thread_count(); }), 1);
    EXPECT_EQ(parallel::with_threads(2, [] { return parallel::thread_count(); }), 2);
    // Outside with_threads only a lower bound holds, since the default pool size is not fixed by
    // the test.
    EXPECT_GE(parallel::thread_count(), 1);
}

TEST(ParallelRunner, LoopsVisitEveryItemOnceOnAnyPool) {
    for (int threads : {1, 2}) {
        parallel::with_threads(threads, [&] {
            // Atomics let workers increment counters at once without a data race, and starting at
            // 3 checks that indices 0 to 2 stay untouched.
            std::vector<std::atomic<int>> hits(10007);
            parallel::for_range(3, hits.size(), [&](std::size_t i) { hits[i]++; });
            for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), i >= 3 ? 1 : 0);

            std::vector<int> a(5000), b(5000, 0);
            std::iota(a.begin(), a.end(), 0);
            parallel::for_zip([](const int& x, int& y) { y = 2 * x + 1; }, std::span<const int>(a),
                              std::span<int>(b));
            for (int i = 0; i < 5000; ++i) EXPECT_EQ(b[i], 2 * i + 1);

            std::vector<int> items(777);
            std::iota(items.begin(), items.end(), 100);
            auto squares =
                parallel::map_collect(std::span<const int>(items), [](int v) { return long(v) * v; });
            ASSERT_EQ(squares.size(), items.size());
            for (std::size_t k = 0; k < items.size(); ++k) EXPECT_EQ(squares[k], long(items[k]) * items[k]);

            std::vector<std::size_t> seen(300, 0);
            parallel::for_each_enumerated(std::span<std::size_t>(seen),
                                          [](std::size_t k, std::size_t& slot) { slot = k + 1; });
            for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], k + 1);

            int left = 0, right = 0;
            parallel::join([&] { left = 1; }, [&] { right = 2; });
            EXPECT_EQ(left + right, 3);
        });
    }
    // An empty range must never call its body; FAIL inside turns any call into a failure.
    parallel::for_range(5, 5, [](std::size_t) { FAIL() << "empty range ran its body"; });
}

TEST(ParallelRunner, CallersOutsideThePoolBlockUntilTheWorkIsDone) {
    std::vector<long> totals(4, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            std::vector<long> v(20000, 0);
            // If for_range returned early, accumulate would read unwritten zeros.
            parallel::for_range(0, v.size(), [&](std::size_t i) { v[i] = long(i) * (t + 1); });
            totals[t] = std::accumulate(v.begin(), v.end(), 0L);
        });
    }
    for (auto& c : callers) c.join();
    // 0 + 1 + … + 19999 = 19999 · 20000 / 2 = 199990000, scaled by the thread's factor t + 1.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(totals[t], 19999L * 20000 / 2 * (t + 1));
}

}  // namespace
