// The C entries' argument readers: each C form of an option read into its one
// core form.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "capi/args.hpp"
#include "core/options.hpp"

namespace {

using nexel::ShiftsOf;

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
    EXPECT_FALSE(nexel::capi::read_mask(nullptr, 4).view().has_value());
    const std::vector<int32_t> values = {0, 1, -1, 0, 2, std::numeric_limits<int32_t>::min()};
    const nexel::MaskFlags flags = nexel::capi::read_mask(values.data(), values.size());
    const nexel::Mask mask = flags.view();
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(mask->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*mask)[i], values[i] != 0) << "value " << values[i];
}

TEST(CArguments, ShiftsAreGivenWhenNonzero) {
    EXPECT_EQ(nexel::capi::read_shifts(0), ShiftsOf::Wrapped);
    EXPECT_EQ(nexel::capi::read_shifts(1), ShiftsOf::Given);
    EXPECT_EQ(nexel::capi::read_shifts(-3), ShiftsOf::Given);
}

TEST(CArguments, OnlyAFinitePositiveHintIsAHint) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double none : {0.0, -0.0, -1.0, -inf, inf, nan}) {
        EXPECT_FALSE(nexel::cell_hint_of(none).has_value()) << none;
        EXPECT_FALSE(nexel::cell_hint_of(std::optional<double>(none)).has_value()) << none;
    }
    EXPECT_FALSE(nexel::cell_hint_of(std::optional<double>()).has_value());
    for (double edge : {1e-300, 0.7, 3.0, 1e300}) {
        EXPECT_EQ(nexel::cell_hint_of(edge), edge);
        EXPECT_EQ(nexel::cell_hint_of(std::optional<double>(edge)), edge);
    }
}

TEST(CArguments, AMaskReadValueByValueEqualsOneReadAsAnArray) {
    const std::vector<double> values = {0.0, -0.0, 1.5, std::nan(""), -2.0, 0.0};
    const nexel::MaskFlags array = nexel::MaskFlags::nonzero(values.data(), values.size());
    const nexel::MaskFlags one_by_one =
        nexel::MaskFlags::where(values.size(), [&](std::size_t i) { return values[i] != 0; });
    const std::vector<bool> want = {false, false, true, true, true, false};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((*array.view())[i], want[i]) << i;
        EXPECT_EQ((*one_by_one.view())[i], want[i]) << i;
    }
}

}  // namespace
