// The shells of bin offsets the walks widen through: each offset visited
// once, in the order the searches rely on.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <vector>

#include "grid/layer.hpp"

namespace {

using Offset = std::array<int32_t, 3>;

std::vector<Offset> layer(Offset prev, Offset cur) {
    std::vector<Offset> seen;
    nexel::for_new_layer(prev, cur, [&](int32_t a, int32_t b, int32_t c) { seen.push_back({a, b, c}); });
    return seen;
}

TEST(ForNewLayer, FirstLayerIsTheWholeBoxCOutermostAInnermost) {
    const auto seen = layer({-1, -1, -1}, {1, 1, 1});
    ASSERT_EQ(seen.size(), 27u);
    EXPECT_EQ(seen.front(), (Offset{-1, -1, -1}));
    EXPECT_EQ(seen[1], (Offset{0, -1, -1}));
    EXPECT_EQ(seen[3], (Offset{-1, 0, -1}));
    EXPECT_EQ(seen[9], (Offset{-1, -1, 0}));
    EXPECT_EQ(seen.back(), (Offset{1, 1, 1}));
}

TEST(ForNewLayer, GrowingLayersTileTheBoxOnce) {
    // Radii grow per axis, as the walk grows them.
    const std::vector<Offset> radii = {{1, 1, 1}, {2, 1, 1}, {3, 2, 1}, {3, 2, 2}, {4, 3, 2}};
    std::set<Offset> all;
    Offset prev = {-1, -1, -1};
    for (const Offset& cur : radii) {
        const auto seen = layer(prev, cur);
        for (const Offset& o : seen) {
            EXPECT_TRUE(std::abs(o[0]) <= cur[0] && std::abs(o[1]) <= cur[1] && std::abs(o[2]) <= cur[2]);
            EXPECT_FALSE(std::abs(o[0]) <= prev[0] && std::abs(o[1]) <= prev[1] && std::abs(o[2]) <= prev[2]);
            EXPECT_TRUE(all.insert(o).second) << "offset visited twice";
        }
        // Within one layer the order is c, then b, then a, ascending.
        for (std::size_t p = 1; p < seen.size(); ++p) {
            const Offset& x = seen[p - 1];
            const Offset& y = seen[p];
            EXPECT_TRUE(Offset({x[2], x[1], x[0]}) < Offset({y[2], y[1], y[0]}));
        }
        prev = cur;
    }
    EXPECT_EQ(all.size(), 9u * 7u * 5u);
}

}  // namespace
