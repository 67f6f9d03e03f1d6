// Every C entry point from several threads at once, on different inputs per
// thread, each outcome (status, the thread's own message, the bytes written)
// checked against the same call made alone. A message that leaked from one
// thread's slot to another, or a result disturbed by a concurrent search,
// shows as a difference.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "entry_point_calls.hpp"

namespace {

using nexel::testing::Call;
using nexel::testing::entry_point_calls;
using nexel::testing::Outcome;

constexpr unsigned kThreads = 6;
constexpr int kRounds = 3;

TEST(Concurrency, EveryEntryPointUnderLoadMatchesItsSingleThreadedRun) {
    std::vector<std::vector<Call>> calls;
    std::vector<std::vector<Outcome>> alone;
    for (unsigned t = 0; t < kThreads; ++t) {
        calls.push_back(entry_point_calls(t + 1));
        alone.emplace_back();
        for (const auto& c : calls[t]) alone[t].push_back(c.run());
    }
    // Both kinds of outcome are among the calls, or the slots prove nothing.
    bool failures = false, successes = false;
    for (const auto& o : alone[0]) (o.status ? failures : successes) = true;
    ASSERT_TRUE(failures && successes);

    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> mismatches(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(kThreads)) std::this_thread::yield();
            const size_t count = calls[t].size();
            for (int round = 0; round < kRounds; ++round)
                // Each thread starts at a different call, so that neighbours
                // run different entry points at the same moment.
                for (size_t step = 0; step < count; ++step) {
                    const size_t k = (step + t * 5 + round) % count;
                    if (!(calls[t][k].run() == alone[t][k])) mismatches[t].push_back(calls[t][k].name);
                }
        });
    }
    for (auto& th : threads) th.join();
    for (unsigned t = 0; t < kThreads; ++t)
        EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << " first differs in " << mismatches[t].front();
}

TEST(Concurrency, CallsDifferBetweenThreadsSoTheComparisonCanFail) {
    const auto a = entry_point_calls(1);
    const auto b = entry_point_calls(2);
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0;
    for (size_t k = 0; k < a.size(); ++k) differing += !(a[k].run() == b[k].run());
    EXPECT_GT(differing, a.size() / 2);
}

}  // namespace
