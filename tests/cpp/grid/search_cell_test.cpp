// Reading a cell record in its three forms, refusing bad cells, and folding
// positions into the cell.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cell.hpp"

namespace {

// Builds a searchable cell in the order the library needs: normalise_cell reads the flat record
// into H and origin, and prepare then derives the fields that fold and bin_coord use.
lattix::Cell prepared(std::initializer_list<double> values) {
    auto c = nexel::normalise_cell(values.begin(), values.size());
    EXPECT_TRUE(c.has_value());
    auto p = nexel::prepare(*c);
    EXPECT_TRUE(p.ok());
    return *p;
}

// A record's length picks its form: 3 values are a box diagonal, 9 are the three rows with a zero
// origin, and 12 are the rows followed by the origin.
TEST(SearchCell, NormalisesTheThreeForms) {
    auto box = nexel::normalise_cell((const double[]){10, 20, 30}, 3);
    ASSERT_TRUE(box);
    const double want_box[9] = {10, 0, 0, 0, 20, 0, 0, 0, 30};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(box->H[i], want_box[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(box->origin[i], 0.0);

    const double twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto rows = nexel::normalise_cell(twelve, 9);
    auto full = nexel::normalise_cell(twelve, 12);
    ASSERT_TRUE(rows && full);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rows->H[i], twelve[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows->origin[i], 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(full->origin[i], twelve[9 + i]);

    // Any other length gives no cell; 0, 1, 6, 10 and 13 each fall between or beyond the three
    // accepted lengths.
    for (std::size_t n : {0, 1, 6, 10, 13}) EXPECT_FALSE(nexel::normalise_cell(twelve, n));

    // A box sets both the ortho and tri flags, and its widths are its diagonal entries.
    lattix::Cell c = prepared({10, 20, 30});
    EXPECT_TRUE(c.ortho && c.tri);
    EXPECT_EQ(c.widths[0], 10.0);
    EXPECT_EQ(c.widths[2], 30.0);
}

// The three rows have a tiny determinant (1e-13), two identical rows, and a zero row; each is
// refused at prepare with BadCell and the same message.
TEST(SearchCell, RejectsBadCells) {
    const double cells[][9] = {
        {1, 0, 0, 0, 1, 0, 1, 1, 1e-13},
        {1, 0, 0, 1, 0, 0, 0, 0, 1},
        {1, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto& h : cells) {
        auto p = nexel::prepare(*nexel::normalise_cell(h, 9));
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), nexel::Error::BadCell);
        EXPECT_STREQ(nexel::message(p.error()), "singular or non-positive cell");
    }
}

// Worked folds. With a cube of side 10 and origin 5, x = 4 gives (4 - 5) / 10 = -0.1, which wraps
// to s = 0.9 and p = 5 + 9 = 14. In the left-handed case 3 / -10 = -0.3 wraps to 0.7, so p = 0.7 *
// -10 = -7. In the sheared case 15 / 10 = 1.5 gives s_b = 0.5, then -2.5 = 10 s_a + 5 * 1.5 gives
// s_a = -1, which wraps to 0.
TEST(SearchCell, FoldingExamples) {
    struct Case {
        std::initializer_list<double> cell;
        double r[3];
        double s[3];
        double p[3];
    };
    const Case cases[] = {
        {{10, 0, 0, 0, 10, 0, 0, 0, 10, 5, 5, 5}, {4, 4, 4}, {0.9, 0.9, 0.9}, {14, 14, 14}},
        {{-10, 0, 0, 0, 10, 0, 0, 0, 10}, {3, 0, 0}, {0.7, 0, 0}, {-7, 0, 0}},
        // Sheared: the general product path.
        {{10, 0, 0, 5, 10, 0, 0, 0, 10}, {-2.5, 15, 1}, {0, 0.5, 0.1}, {2.5, 5, 1}},
        // Far outside the cell.
        {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {1e6 + 2, -1e6 - 2, 3}, {0.2, 0.8, 0.3}, {2, 8, 3}},
    };
    for (const auto& tc : cases) {
        lattix::Cell c = prepared(tc.cell);
        auto f = nexel::fold(c, tc.r);
        // Besides matching the case, every folded s must lie in [0, 1).
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(f.s[k], tc.s[k], 1e-9);
            EXPECT_NEAR(f.p[k], tc.p[k], 1e-9);
            EXPECT_GE(f.s[k], 0.0);
            EXPECT_LT(f.s[k], 1.0);
        }
    }
}

// -1e-17 + 1 rounds to 1.0 in double, so the expected 0 shows that the fold keeps s below 1 for
// tiny negatives. NaN passes through the fold, bin_coord sends it to bin 0, and an infinite
// coordinate folds to NaN.
TEST(SearchCell, TinyNegativeFoldsToZeroAndNaNStaysNaN) {
    lattix::Cell c = prepared({1, 1, 1});
    const double r[3] = {-1e-17, 0.5, std::numeric_limits<double>::quiet_NaN()};
    auto f = nexel::fold(c, r);
    EXPECT_EQ(f.s[0], 0.0);
    EXPECT_EQ(f.s[1], 0.5);
    EXPECT_TRUE(std::isnan(f.s[2]));
    EXPECT_EQ(nexel::bin_coord(f.s[2], 7), 0);

    const double inf[3] = {std::numeric_limits<double>::infinity(), 0, 0};
    EXPECT_TRUE(std::isnan(nexel::fold(c, inf).s[0]));
}

// Bins are floor(s * m) clamped to [0, m - 1], and NaN goes to 0. For example, 0.99999999999999994
// * 10 rounds to 10.0, so only the clamp gives 9.
TEST(SearchCell, BinCoordinates) {
    struct Case {
        double s;
        int32_t m, want;
    };
    const Case cases[] = {
        {0.0, 1, 0},       {0.999, 1, 0},   {0.5, 10, 5},      {0.99999999999999994, 10, 9},
        {1.0, 10, 9},      {-0.3, 10, 0},   {NAN, 10, 0},      {1e300, 10, 9},
        {-1e300, 10, 0},   {0.25, 4, 1},    {0.2499999, 4, 0},
    };
    for (const auto& tc : cases) EXPECT_EQ(nexel::bin_coord(tc.s, tc.m), tc.want) << tc.s;
}

}  // namespace
