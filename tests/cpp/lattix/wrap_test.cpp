// The wrap of a displacement into the centred cell, in a box and in any
// shape, one at a time and in batches.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lattix/batch.hpp"
#include "lattix/cell.hpp"
#include "lattix/kernel.hpp"

namespace {

using lattix::Cell;
using V3 = std::array<double, 3>;

// Builds a cell from nine row-major values with its origin at zero, and records a test failure
// when creation fails.
Cell make(std::initializer_list<double> rows) {
    double H[9];
    std::copy(rows.begin(), rows.end(), H);
    const double o[3] = {0, 0, 0};
    auto c = Cell::create(H, o);
    EXPECT_TRUE(c.ok());
    return *c;
}

// Squared length; a NaN in any one component makes the sum NaN, which is how NanPropagates detects
// it.
double norm2(const V3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

V3 fractional(const Cell& c, const V3& r) {
    V3 s{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) s[i] += r[k] * c.Hinv[k][i];
    return s;
}

// The shortest image in a box, by trying every nearby whole number of
// periods on each axis.
double box_min_image(double x, double L) {
    double best = x;
    // Trying k0-2 to k0+2 covers the nearest image even when floor lands one period off. For x =
    // 27, L = 10: k0 = 2, the candidates give 7 and -3, and -3 wins.
    const double k0 = std::floor(x / L);
    for (double k = k0 - 2; k <= k0 + 2; ++k)
        if (std::fabs(x - k * L) < std::fabs(best)) best = x - k * L;
    return best;
}

TEST(LattixKernel, BoxWrapTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, want;
    };
    // Half-open [-5, 5): +5 moves to -5, -5 stays; 27 needs the far rule.
    const Case cases[] = {{5, -5},  {-5, -5}, {4.999, 4.999}, {14, 4},     {-16, 4},
                          {27, -3}, {0, 0},   {-14.5, -4.5},  {1e6 + 3, 3}};
    // A cube of side 10, so the case table also holds for each axis of wrap_diff.
    Cell box = make({10, 0, 0, 0, 10, 0, 0, 0, 10});
    for (const auto& tc : cases) {
        EXPECT_EQ(lattix::kernel::wrap_box(tc.x, 10), tc.want) << tc.x;
        // The third argument is 1/L, given here as 0.1 for L = 10.
        EXPECT_EQ(lattix::kernel::wrap_box_inv(tc.x, 10, 0.1), tc.want) << tc.x;
        // The middle component is negated, so +5 and -5 each reach wrap_diff in both signs.
        const double d[3] = {tc.x, -tc.x, tc.x};
        const V3 w = box.wrap_diff(d);
        EXPECT_EQ(w[0], tc.want) << tc.x;
        EXPECT_EQ(w[2], tc.want) << tc.x;
        // The middle component is compared with wrap_box(-x), not -want, because of the half-open
        // range: for x = -5 the negation would give 5, which lies outside [-5, 5).
        EXPECT_EQ(w[1], lattix::kernel::wrap_box(-tc.x, 10)) << tc.x;
    }
    // 27 is more than one period past the range, and the far rule subtracts 30 to give -3.
    EXPECT_EQ(lattix::kernel::wrap_half_far(27, 10), -3);
    EXPECT_TRUE(std::isnan(lattix::kernel::wrap_box(nan, 10)));
    EXPECT_TRUE(std::isnan(lattix::kernel::wrap_box_inv(nan, 10, 0.1)));
}

// The inline rounding must be the C library's round to the last bit,
// signed zeros and huge values included.
TEST(LattixKernel, RoundHalfAwayIsTheLibraryRound) {
    const double inf = std::numeric_limits<double>::infinity();
    // Covers signed zeros, exact halves, the double just below one half, values near where doubles
    // lose their fractional bits, infinities, neighbours of ties and a subnormal.
    std::vector<double> xs = {0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5,
                              0.49999999999999994, -0.49999999999999994, 4503599627370495.5,
                              -4503599627370495.5, 4503599627370497.0, 1e300, -1e300, inf, -inf,
                              std::nextafter(0.5, 1.0), std::nextafter(-2.5, 0.0), 1e-310};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    // Odd draws are arbitrary values; even draws are exact ties of the form n + 0.5.
    for (int i = 0; i < 10000; ++i) xs.push_back(i % 2 ? u(rng) : std::round(u(rng)) + 0.5);
    for (double x : xs) {
        const double got = lattix::kernel::round_half_away(x), want = std::round(x);
        // Bit patterns are compared because EXPECT_EQ treats 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x;
    }
    // NaN is checked with isnan because it never compares equal and its bits need not match.
    EXPECT_TRUE(std::isnan(lattix::kernel::round_half_away(std::nan(""))));
}

TEST(LattixKernel, BoxWrapIsTheMinimumImageInTheHalfOpenRange) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-60, 60);
    for (double L : {1.0, 3.7, 10.0, 25.5}) {
        for (int t = 0; t < 2000; ++t) {
            const double x = u(rng);
            const double w = lattix::kernel::wrap_box(x, L);
            EXPECT_GE(w, -0.5 * L) << x << " " << L;
            EXPECT_LT(w, 0.5 * L) << x << " " << L;
            // The tolerance grows with |x|, since reducing a large x by many periods loses low
            // bits.
            EXPECT_NEAR(std::fabs(w), std::fabs(box_min_image(x, L)), 1e-12 * (1 + std::fabs(x)));
        }
    }
}

TEST(LattixWrapDiff, LowerTriangularExamples) {
    Cell c = make({10, 0, 0, 5, 10, 0, 0, 0, 10});
    // These rows take the lower-triangular path, not the box path.
    ASSERT_TRUE(c.tri);
    ASSERT_FALSE(c.ortho);
    struct Case {
        V3 d, want;
    };
    // Unlike the box's half-open rule, here -5 goes to +5: s_x = -0.5 rounds away to -1, and the
    // row (10, 0, 0) is added.
    const Case cases[] = {
        {{0, 6, 0}, {-5, -4, 0}},    // s_y = 0.6 rounds to 1, s_x = -0.3 stays
        {{2.5, 0, 0}, {2.5, 0, 0}},
        {{5, 0, 0}, {-5, 0, 0}},     // s_x = 0.5 rounds away from zero
        {{-5, 0, 0}, {5, 0, 0}},
        {{0, 0, 16}, {0, 0, -4}},
    };
    for (const auto& tc : cases) {
        const V3 w = c.wrap_diff(tc.d.data());
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(w[k], tc.want[k]) << tc.d[0] << "," << tc.d[1];
    }
}

// Any shape: the wrap is d minus a whole lattice vector, with fractional
// coordinates in [-0.5, 0.5]. Covers the lower-triangular and the general path.
TEST(LattixWrapDiff, ImageOfTheDisplacementInTheCentredCell) {
    const std::initializer_list<double> shapes[] = {
        {10, 0, 0, 5, 10, 0, 0, 0, 10},
        {9, 0, 0, -4, 11, 0, 3, -6, 8},
        {3, 1, 0.5, -1, 4, 0.2, 0.3, -0.7, 5},
        {0, 10, 0, 10, 0, 0, 0, 0, 10},  // left-handed, neither box nor triangular
        {7, 2, 1, 12, 9, -3, 4, 4, 9},
    };
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-40, 40);
    for (const auto& rows : shapes) {
        Cell c = make(rows);
        for (int t = 0; t < 500; ++t) {
            const V3 d{u(rng), u(rng), u(rng)};
            const V3 w = c.wrap_diff(d.data());
            const V3 sw = fractional(c, w);
            const V3 sd = fractional(c, d);
            for (int i = 0; i < 3; ++i) {
                EXPECT_LE(std::fabs(sw[i]), 0.5 + 1e-12);
                // The fractional shift between d and its wrap must be a whole number on every
                // axis, that is, a lattice vector.
                const double shift = sd[i] - sw[i];
                EXPECT_NEAR(shift, std::round(shift), 1e-9);
            }
        }
    }
}

TEST(LattixWrapDiff, NanPropagates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only one component is NaN; the test requires it to reach the result on the box, triangular
    // and general paths.
    const double d[3] = {nan, 1, 1};
    for (auto rows : {std::initializer_list<double>{10, 0, 0, 0, 10, 0, 0, 0, 10},
                      std::initializer_list<double>{10, 0, 0, 5, 10, 0, 0, 0, 10},
                      std::initializer_list<double>{7, 2, 1, 12, 9, -3, 4, 4, 9}}) {
        EXPECT_TRUE(std::isnan(norm2(make(rows).wrap_diff(d))));
    }
}

// Returns 3n coordinates, flat and seeded, so each length and seed gives the same points on every
// run.
std::vector<double> random_points(std::size_t n, double spread, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-spread, spread);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = u(rng);
    return xyz;
}

lattix::batch::Points as_points(const std::vector<double>& xyz) {
    // The view points into xyz's storage, so the vector must outlive the returned Points.
    return {reinterpret_cast<const double(*)[3]>(xyz.data()), xyz.size() / 3};
}

// The batch functions against the single wrap (and, in a box, against the
// brute-force minimum image), on lengths around the staging block of 64.
TEST(LattixBatch, ManyAndPairsMatchTheSingleWrap) {
    const std::initializer_list<double> shapes[] = {
        {10, 0, 0, 0, 12, 0, 0, 0, 9},
        {10, 0, 0, 5, 10, 0, 2, -3, 10},
        {7, 2, 1, 12, 9, -3, 4, 4, 9},
    };
    // A z of 30 lies outside every shape, so the reference point itself needs wrapping.
    const double p[3] = {1.5, -2.25, 30};
    for (const auto& rows : shapes) {
        Cell c = make(rows);
        for (std::size_t n : {1, 2, 3, 4, 5, 7, 9, 63, 64, 65, 129, 300}) {
            // Different seeds keep the ps and qs sets apart.
            const auto qs = random_points(n, 35, unsigned(n));
            const auto ps = random_points(n, 35, unsigned(n + 1000));
            std::vector<double> many(n), pairs(n);
            // An empty optional means the batch call reported no error.
            ASSERT_FALSE(lattix::batch::dist2_many(c, p, as_points(qs), many).has_value());
            ASSERT_FALSE(
                lattix::batch::dist2_pairs(c, as_points(ps), as_points(qs), pairs).has_value());
            for (std::size_t i = 0; i < n; ++i) {
                const double* q = &qs[3 * i];
                const double* pi = &ps[3 * i];
                // Displacements run from p to q, matching the order the batch functions are
                // checked against.
                const double d1[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                const double d2[3] = {q[0] - pi[0], q[1] - pi[1], q[2] - pi[2]};
                const double want1 = norm2(c.wrap_diff(d1));
                const double want2 = norm2(c.wrap_diff(d2));
                EXPECT_NEAR(many[i], want1, 1e-12 * (1 + want1)) << "n=" << n << " i=" << i;
                EXPECT_NEAR(pairs[i], want2, 1e-12 * (1 + want2)) << "n=" << n << " i=" << i;
                // The per-axis brute force is a true minimum image only in a box, with widths[k]
                // as the period.
                if (c.ortho) {
                    double brute = 0;
                    for (int k = 0; k < 3; ++k) {
                        const double x = box_min_image(d1[k], c.widths[k]);
                        brute += x * x;
                    }
                    EXPECT_NEAR(many[i], brute, 1e-10);
                }
            }
        }
    }
}

TEST(LattixBatch, LengthMismatchWritesNothing) {
    Cell c = make({10, 0, 0, 5, 10, 0, 0, 0, 10});
    Cell box = make({10, 0, 0, 0, 10, 0, 0, 0, 10});
    const auto qs = random_points(3, 10, 1);
    const auto ps = random_points(3, 10, 2);
    const double p[3] = {0, 0, 0};
    // Both the triangular and the box cell are tried, so each batch path must check lengths first.
    for (const Cell& cell : {c, box}) {
        // -7 cannot be a squared distance, so any write to out would show.
        std::vector<double> out(2, -7.0);
        EXPECT_EQ(lattix::batch::dist2_many(cell, p, as_points(qs), out),
                  lattix::Error::LengthMismatch);
        EXPECT_EQ(lattix::batch::dist2_pairs(cell, as_points(ps), as_points(qs), out),
                  lattix::Error::LengthMismatch);
        // Two p points against three q points, with out3 sized to q, so only the p length
        // mismatches.
        const auto two_ps = random_points(2, 10, 3);
        std::vector<double> out3(3, -7.0);
        EXPECT_EQ(lattix::batch::dist2_pairs(cell, as_points(two_ps), as_points(qs), out3),
                  lattix::Error::LengthMismatch);
        for (double x : out) EXPECT_EQ(x, -7.0);
        for (double x : out3) EXPECT_EQ(x, -7.0);
    }
}

}  // namespace
