// The thread pool's loops visit every item once on any pool, inline scopes
// stay on the caller, and a stop check ends only its own call.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/result.hpp"

#include "runtime/parallel.hpp"

namespace {

using namespace nexel;

// with_threads returns whatever its function returns, so the count is read from inside a pool of 1
// and of 2 threads; outside any with_threads call the test asks only for at least one thread.
TEST(ParallelRunner, ThreadCountFollowsThePoolTheCallerIsIn) {
    EXPECT_EQ(parallel::with_threads(1, [] { return parallel::thread_count(); }), 1);
    EXPECT_EQ(parallel::with_threads(2, [] { return parallel::thread_count(); }), 2);
    EXPECT_GE(parallel::thread_count(), 1);
}

TEST(ParallelRunner, LoopsVisitEveryItemOnceOnAnyPool) {
    for (int threads : {1, 2}) {
        parallel::with_threads(threads, [&] {
            // The range starts at 3, so slots 0 to 2 must stay at zero, which shows for_range
            // honours its lower bound; the counters are atomic because on the 2-thread pool the
            // body may run on two threads at once.
            std::vector<std::atomic<int>> hits(10007);
            parallel::for_range(3, hits.size(), [&](std::size_t i) { hits[i]++; });
            for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), i >= 3 ? 1 : 0);

            std::vector<int> a(5000), b(5000, 0);
            std::iota(a.begin(), a.end(), 0);
            // b starts at zero, so any pair the zip skipped shows as 0 rather than 2*i+1.
            parallel::for_zip([](const int& x, int& y) { y = 2 * x + 1; }, std::span<const int>(a),
                              std::span<int>(b));
            for (int i = 0; i < 5000; ++i) EXPECT_EQ(b[i], 2 * i + 1);

            std::vector<int> items(777);
            std::iota(items.begin(), items.end(), 100);
            // The squares are computed in long; checking them index by index shows the results
            // come back in the order of the input, not the order they were computed in.
            auto squares =
                parallel::map_collect(std::span<const int>(items), [](int v) { return long(v) * v; });
            ASSERT_EQ(squares.size(), items.size());
            for (std::size_t k = 0; k < items.size(); ++k) EXPECT_EQ(squares[k], long(items[k]) * items[k]);

            std::vector<std::size_t> seen(300, 0);
            // Each slot is set to its index plus one, so a slot that was never visited keeps 0 and
            // fails the check, even slot 0.
            parallel::for_each_enumerated(std::span<std::size_t>(seen),
                                          [](std::size_t k, std::size_t& slot) { slot = k + 1; });
            for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], k + 1);

            int left = 0, right = 0;
            // The sum is 3 only when both functions ran; either one alone gives 1 or 2.
            parallel::join([&] { left = 1; }, [&] { right = 2; });
            EXPECT_EQ(left + right, 3);
        });
    }
    // This call is outside with_threads, on the default pool; the empty range [5, 5) must never
    // call the body.
    parallel::for_range(5, 5, [](std::size_t) { FAIL() << "empty range ran its body"; });
}

// Four plain threads call for_range at the same time, and each sums its vector right after its own
// call returns, so the totals are right only if the call waits for every item. For t = 0 the total
// is 19999 * 20000 / 2 = 199990000; for t = 3 it is four times that.
TEST(ParallelRunner, CallersOutsideThePoolBlockUntilTheWorkIsDone) {
    std::vector<long> totals(4, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            std::vector<long> v(20000, 0);
            parallel::for_range(0, v.size(), [&](std::size_t i) { v[i] = long(i) * (t + 1); });
            totals[t] = std::accumulate(v.begin(), v.end(), 0L);
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(totals[t], 19999L * 20000 / 2 * (t + 1));
}

// Tiny work: under an Inline scope every step runs on the calling thread, in
// order and whole, and the code inside sees a pool of one thread; the scope
// ends with the caller's old state.
TEST(ParallelRunner, InlineStepsRunWholeOnTheCaller) {
    parallel::with_threads(2, [] {
        const auto caller = std::this_thread::get_id();
        EXPECT_EQ(parallel::thread_count(), 2);
        {
            const parallel::Inline small;
            EXPECT_TRUE(parallel::inline_here());
            EXPECT_EQ(parallel::thread_count(), 1);
            std::vector<std::pair<std::size_t, std::size_t>> blocks;
            bool elsewhere = false;
            // Under Inline the whole range [3, 100003) must arrive as one block, on the caller.
            parallel::for_blocks(3, 100'003, [&](std::size_t b, std::size_t e) {
                blocks.emplace_back(b, e);
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
            });
            EXPECT_EQ(blocks, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 100'003}}));
            std::vector<int> order;
            const std::vector<int> items{5, 6, 7};
            parallel::for_each_enumerated(std::span<const int>(items), [&](std::size_t k, int v) {
                order.push_back(v);
                // k + 5 == v holds only when each index is paired with its own element of {5, 6,
                // 7}.
                elsewhere = elsewhere || std::this_thread::get_id() != caller || k + 5 != std::size_t(v);
            });
            EXPECT_EQ(order, items);
            const auto squares = parallel::map_collect(std::span<const int>(items), [&](int v) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                return v * v;
            });
            EXPECT_EQ(squares, (std::vector<int>{25, 36, 49}));
            parallel::join([&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; },
                           [&] { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
            // A nested with_threads(2) still reports one thread and runs on the caller while the
            // Inline scope is open.
            EXPECT_EQ(parallel::with_threads(2, [&] {
                          elsewhere = elsewhere || std::this_thread::get_id() != caller;
                          return parallel::thread_count();
                      }),
                      1);
            EXPECT_FALSE(elsewhere);
            {
                // Inline(false) opened inside an active scope must leave it on, and closing it
                // must not turn it off either.
                const parallel::Inline not_asked(false);
                EXPECT_TRUE(parallel::inline_here()) << "an inner scope never undoes an outer one";
            }
            EXPECT_TRUE(parallel::inline_here());
        }
        EXPECT_FALSE(parallel::inline_here());
        EXPECT_EQ(parallel::thread_count(), 2);
        // Inline(false) with no outer scope must not turn inline mode on.
        const parallel::Inline not_asked(false);
        EXPECT_FALSE(parallel::inline_here());
    });
}

// A stop check that says stop from its `after`-th poll on, on any thread.
struct CountingStop {
    // Atomic because the check may be polled from several pool threads at once.
    std::atomic<long> polls{0};
    long after;

    explicit CountingStop(long after) : after(after) {}
    parallel::StopCheck check() {
        // The lambda captures nothing, so it can stand as a plain function taking the object
        // through the void pointer; this is passed as that pointer. With after = 3, polls 1 and 2
        // return false and poll 3 returns true.
        return {[](void* self) {
                    auto* c = static_cast<CountingStop*>(self);
                    return ++c->polls >= c->after;
                },
                this};
    }
};

TEST(ParallelStop, ACheckThatNeverAsksChangesNothing) {
    for (int threads : {1, 2}) {
        // The limit is 2^62 - 1, which no poll count in this test comes near.
        CountingStop never(-1 + (1L << 62));
        std::vector<std::atomic<int>> hits(20000);
        const std::optional<Error> got = parallel::with_threads(threads, [&] {
            return parallel::stoppable(never.check(), [&] {
                parallel::for_range(0, hits.size(), [&](std::size_t i) { hits[i]++; });
                return std::optional<Error>();
            });
        });
        EXPECT_FALSE(got);
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        // At least two polls show the check was consulted during the work and not only as the call
        // began.
        EXPECT_GE(never.polls.load(), 2) << "the blocks of the step are polled";
    }
}

TEST(ParallelStop, AStoppedCallSkipsTheRestAndReturnsInterrupted) {
    for (int threads : {1, 2}) {
        CountingStop soon(3);
        std::atomic<long> done{0};
        bool after_the_step = false;
        const auto got = parallel::with_threads(threads, [&] {
            // stoppable returns the body's own result type, here Result<int, Error>, and carries
            // Interrupted in place of the 7.
            return parallel::stoppable(soon.check(), [&]() -> lattix::Result<int, Error> {
                parallel::for_blocks(0, 1'000'000, [&](std::size_t b, std::size_t e) { done += long(e - b); });
                after_the_step = true;
                return 7;
            });
        });
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), Error::Interrupted);
        EXPECT_STREQ(message(got.error()), "interrupted");
        // Fewer than a million items done shows some blocks of the step were skipped;
        // after_the_step staying false shows the body did not go on past the interrupted step.
        EXPECT_LT(done.load(), 1'000'000);
        EXPECT_FALSE(after_the_step);
    }
}

TEST(ParallelStop, InlineStepsAreStoppedToo) {
    CountingStop soon(3);
    // Under Inline each step is a single block, so blocks counts the steps that ran.
    long blocks = 0;
    const parallel::Inline small;
    const auto got = parallel::stoppable(soon.check(), [&] {
        for (int step = 0; step < 10; ++step)
            parallel::for_blocks(0, 1000, [&](std::size_t, std::size_t) { ++blocks; });
        return std::optional<Error>();
    });
    EXPECT_EQ(got, Error::Interrupted);
    EXPECT_EQ(blocks, 1) << "the call is polled as it begins, and each step before it runs: the third poll stops "
                            "the second step";
}

TEST(ParallelStop, NestedStepsAndSerialStretchesArePolled) {
    // A step started inside a block, on whatever thread runs it, belongs to
    // the same call.
    CountingStop nested(40);
    // Four outer items each start a million-item for_range; the polls from those nested steps
    // count toward the same check, so its 40th poll is reached.
    const auto inner = parallel::stoppable(nested.check(), [&] {
        parallel::for_each_enumerated(std::span<const int>(std::vector<int>(4).data(), 4), [&](std::size_t, int) {
            parallel::for_range(0, 1'000'000, [](std::size_t) {});
        });
        return std::optional<Error>();
    });
    EXPECT_EQ(inner, Error::Interrupted);

    CountingStop serial(5);
    long loops = 0;
    const auto by_hand = parallel::stoppable(serial.check(), [&] {
        // Poll 1 happens as the call begins; hand polls 2, 3 and 4 each pass and are followed by
        // ++loops; the fifth poll stops the call before loops can reach 4.
        for (int i = 0; i < 100; ++i, ++loops) parallel::poll();
        return std::optional<Error>();
    });
    EXPECT_EQ(by_hand, Error::Interrupted);
    EXPECT_EQ(loops, 3);  // the call itself is polled once, as it begins
}

TEST(ParallelStop, OnlyTheCallItWasGivenFor) {
    CountingStop at_once(1);
    // A limit of 1 stops the call at the poll made as it begins, even though the body does
    // nothing.
    EXPECT_EQ(parallel::stoppable(at_once.check(), [] { return std::optional<Error>(); }), Error::Interrupted);
    // Outside any stoppable call, nothing polls and nothing stops.
    const long polls = at_once.polls.load();
    std::atomic<long> ran{0};
    parallel::for_range(0, 10000, [&](std::size_t) { ran++; });
    parallel::poll();
    EXPECT_EQ(ran.load(), 10000);
    EXPECT_EQ(at_once.polls.load(), polls);
    // Calls on other threads at the same time have their own checks.
    std::vector<std::thread> callers;
    std::vector<std::optional<Error>> results(4);
    std::vector<std::unique_ptr<CountingStop>> checks;
    // Odd threads get a limit of 2 and so must be interrupted; even threads get 2^62 and must
    // finish, which shows one thread's check never reaches another thread's call.
    for (int t = 0; t < 4; ++t) checks.push_back(std::make_unique<CountingStop>(t % 2 ? 2 : 1L << 62));
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            results[t] = parallel::stoppable(checks[t]->check(), [] {
                parallel::for_range(0, 200'000, [](std::size_t) {});
                return std::optional<Error>();
            });
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], t % 2 ? std::optional(Error::Interrupted) : std::nullopt);
}

}  // namespace
