// The C entries' argument readers, each C form of an option read into its one
// core form, and the calling thread running the small searches they start.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "nexel.h"
#include "capi/args.hpp"
#include "core/options.hpp"
#include "runtime/parallel.hpp"

namespace {

using nexel::ShiftsOf;

// Each case passes a three-flag array, or a null pointer when given is empty. Any nonzero flag
// reads as periodic, negative or above one included, and a null pointer reads as periodic on all
// three axes.
TEST(CArguments, PbcFlagsAreNonzeroAndNullIsPeriodic) {
    struct Case {
        std::optional<std::array<int32_t, 3>> given;
        std::array<bool, 3> read;
    };
    const Case cases[] = {
        {std::nullopt, {true, true, true}},
        {std::array<int32_t, 3>{0, 0, 0}, {false, false, false}},
        {std::array<int32_t, 3>{1, 0, 1}, {true, false, true}},
        {std::array<int32_t, 3>{0, -1, 7}, {false, true, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nexel::capi::read_pbc(c.given ? c.given->data() : nullptr), c.read);
}

TEST(CArguments, MaskValuesSelectWhenNonzeroAndNullSelectsEveryAtom) {
    // A null pointer gives flags whose view holds no mask, which the name of this test reads as
    // every atom selected, whatever length is passed.
    EXPECT_FALSE(nexel::capi::read_mask(nullptr, 4).view().has_value());
    // The minimum int32 value is here because it is nonzero and must select like any other nonzero
    // value.
    const std::vector<int32_t> values = {0, 1, -1, 0, 2, std::numeric_limits<int32_t>::min()};
    const nexel::MaskFlags flags = nexel::capi::read_mask(values.data(), values.size());
    const nexel::Mask mask = flags.view();
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(mask->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*mask)[i], values[i] != 0) << "value " << values[i];
}

TEST(CArguments, ShiftsAreGivenWhenNonzero) {
    // Zero maps to Wrapped, and every nonzero value, negative included, maps to Given.
    EXPECT_EQ(nexel::capi::read_shifts(0), ShiftsOf::Wrapped);
    EXPECT_EQ(nexel::capi::read_shifts(1), ShiftsOf::Given);
    EXPECT_EQ(nexel::capi::read_shifts(-3), ShiftsOf::Given);
}

TEST(CArguments, OnlyAFinitePositiveHintIsAHint) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero of either sign, negatives, both infinities and NaN must all give no hint, whether
    // passed plain or wrapped in an optional.
    for (double none : {0.0, -0.0, -1.0, -inf, inf, nan}) {
        EXPECT_FALSE(nexel::cell_hint_of(none).has_value()) << none;
        EXPECT_FALSE(nexel::cell_hint_of(std::optional<double>(none)).has_value()) << none;
    }
    EXPECT_FALSE(nexel::cell_hint_of(std::optional<double>()).has_value());
    // Finite positives from tiny to huge must come back unchanged, plain or wrapped, so no range
    // is clamped.
    for (double edge : {1e-300, 0.7, 3.0, 1e300}) {
        EXPECT_EQ(nexel::cell_hint_of(edge), edge);
        EXPECT_EQ(nexel::cell_hint_of(std::optional<double>(edge)), edge);
    }
}

TEST(CArguments, AMaskReadValueByValueEqualsOneReadAsAnArray) {
    // NaN compares unequal to zero, so it selects, while -0.0 compares equal to zero, so it does
    // not; the wanted flags below follow from that.
    const std::vector<double> values = {0.0, -0.0, 1.5, std::nan(""), -2.0, 0.0};
    // nonzero reads the whole array, while where asks the predicate index by index; both must give
    // the same flags.
    const nexel::MaskFlags array = nexel::MaskFlags::nonzero(values.data(), values.size());
    const nexel::MaskFlags one_by_one =
        nexel::MaskFlags::where(values.size(), [&](std::size_t i) { return values[i] != 0; });
    const std::vector<bool> want = {false, false, true, true, true, false};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((*array.view())[i], want[i]) << i;
        EXPECT_EQ((*one_by_one.view())[i], want[i]) << i;
    }
}

// The threads that ran a call's blocks of parallel work, as its stop check
// sees them: the check is polled before each block, on the thread that runs
// it.
struct Threads {
    // The poll can be reached from any thread of the pool, so seen is only touched under this
    // mutex.
    std::mutex mutex;
    std::vector<std::thread::id> seen;
    static bool poll(void* context) {
        auto* self = static_cast<Threads*>(context);
        const std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(std::this_thread::get_id());
        // Returning false never asks the search to stop; the poll only records which thread ran
        // the block.
        return false;
    }
};

// A search of at most kInlineAtoms atoms runs on the thread that called its
// C entry, even in a pool with room for more, as the Python module's do.
TEST(CArguments, SmallSearchesRunOnTheCallingThread) {
    const double cell[12] = {12, 0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0};
    // Exactly kInlineAtoms atoms, the largest search the comment above says still runs inline.
    const std::size_t n = nexel::parallel::kInlineAtoms;
    // The fixed seed gives the same positions on every run.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> in_cell(0.0, 12.0);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = in_cell(rng);
    // Room for k = 4 neighbours of each of n atoms; the two-frame call, with n / 2 atoms in each
    // frame, needs the same n * 4 entries.
    std::vector<int32_t> rows(n * 4);
    std::vector<int32_t> pbc = {1, 0, 1};
    // The pair searches pass null columns and zero capacity, so only this count is written.
    size_t count = 0;
    const struct {
        const char* what;
        std::function<int32_t()> call;
    } searches[] = {
        {"pairs", [&] { return nx_pairs_within(xyz.data(), n, cell, 3.0, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                               nullptr, 0, &count); }},
        {"pairs pbc", [&] { return nx_pairs_within_pbc(xyz.data(), n, cell, pbc.data(), 3.0, nullptr, 0, 1, nullptr,
                                                       nullptr, nullptr, nullptr, 0, &count); }},
        {"k-nearest", [&] { return nx_knearest(xyz.data(), n, cell, 4, nullptr, rows.data(), 0); }},
        {"k-nearest, two frames of half", [&] { return nx_knearest_many(xyz.data(), n / 2, 2, cell, 4, nullptr,
                                                                       rows.data(), nullptr, 0); }},
    };
    for (const auto& search : searches) {
        Threads threads;
        const std::thread::id caller = std::this_thread::get_id();
        // A pool of two threads leaves room to spread the work, so finding only the caller's id
        // shows the search kept it inline.
        const int32_t status = nexel::parallel::with_threads(2, [&] {
            // stoppable installs Threads::poll as the call's stop check, so every block the search
            // runs records the thread it ran on.
            return nexel::parallel::stoppable({&Threads::poll, &threads}, [&] { return search.call(); });
        });
        ASSERT_EQ(status, 0) << search.what << ": " << nx_last_error();
        // With no recorded blocks the loop below would check nothing and pass.
        ASSERT_FALSE(threads.seen.empty()) << search.what;
        for (const std::thread::id& id : threads.seen) EXPECT_EQ(id, caller) << search.what;
    }
}

}  // namespace
