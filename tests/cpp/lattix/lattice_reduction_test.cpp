// Minkowski and Selling reductions give short bases of the same lattice and
// exact closest images, in any unit of length.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>

#include "lattix/cell.hpp"
#include "lattix/minkowski.hpp"
#include "lattix/selling.hpp"

namespace {

using lattix::Cell;
using Mat = std::array<std::array<double, 3>, 3>;

Cell make(std::initializer_list<double> rows, std::array<double, 3> origin = {0, 0, 0}) {
    double H[9];
    std::copy(rows.begin(), rows.end(), H);
    auto c = Cell::create(H, origin.data());
    EXPECT_TRUE(c.ok());
    return *c;
}

Cell make(const Mat& m) {
    return make({m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1],
                 m[2][2]});
}

void expect_rows(const Cell& c, std::initializer_list<double> want, double tol = 1e-12) {
    int i = 0;
    for (double w : want) {
        EXPECT_NEAR(c.H[i / 3][i % 3], w, tol) << "entry " << i;
        ++i;
    }
}

double norm2(const double v[3]) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

double det(const Cell& c) {
    const auto& h = c.H;
    return h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
           h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
           h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
}

// A lattice with a reasonably shaped basis B and the same lattice given by
// U * B for a random unimodular U, so the given rows can be strongly skewed
// while B stays a short basis for the oracle's search.
struct SkewedLattice {
    Mat nice;
    Mat given;
};

SkewedLattice random_skewed(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> len(4.0, 12.0), tilt(-0.3, 0.3);
    std::uniform_int_distribution<int> pick(0, 2), mult(-3, 3);
    Mat b{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) b[i][k] = (i == k ? len(rng) : tilt(rng) * 10);
    Mat g = b;
    for (int step = 0; step < 6; ++step) {
        const int i = pick(rng), j = (i + 1 + pick(rng) % 2) % 3;
        const int m = mult(rng);
        for (int k = 0; k < 3; ++k) g[i][k] += m * g[j][k];
    }
    return {b, g};
}

// Brute force: the shortest d - L over L = i a + j b + k c, |i|,|j|,|k| <= R,
// after wrapping d into the short basis (which keeps R small).
double shortest_image2(const Mat& basis, const double d[3], int R) {
    const Cell c = make(basis);
    double s[3];
    for (int j = 0; j < 3; ++j) s[j] = d[0] * c.Hinv[0][j] + d[1] * c.Hinv[1][j] + d[2] * c.Hinv[2][j];
    double best = std::numeric_limits<double>::infinity();
    for (int i = -R; i <= R; ++i)
        for (int j = -R; j <= R; ++j)
            for (int k = -R; k <= R; ++k) {
                const double m[3] = {i - std::floor(s[0]), j - std::floor(s[1]), k - std::floor(s[2])};
                double r[3];
                for (int x = 0; x < 3; ++x)
                    r[x] = d[x] + m[0] * basis[0][x] + m[1] * basis[1][x] + m[2] * basis[2][x];
                best = std::min(best, norm2(r));
            }
    return best;
}

// True when x is a whole-number combination of the rows of c.
bool is_lattice_vector(const Cell& c, const double x[3]) {
    for (int j = 0; j < 3; ++j) {
        const double s = x[0] * c.Hinv[0][j] + x[1] * c.Hinv[1][j] + x[2] * c.Hinv[2][j];
        if (std::fabs(s - std::round(s)) > 1e-8) return false;
    }
    return true;
}

TEST(Minkowski, ConditionTest) {
    const double e[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_TRUE(lattix::is_minkowski_reduced(e[0], e[1], e[2]));
    const double diag[3] = {1, 1, 1};
    EXPECT_FALSE(lattix::is_minkowski_reduced(e[0], e[1], diag));
    // Unsorted lengths fail even when the lattice is fine.
    const double a2[3] = {2, 0, 0};
    EXPECT_FALSE(lattix::is_minkowski_reduced(a2, e[1], e[2]));
}

TEST(Minkowski, WorkedExamples) {
    struct Case {
        std::initializer_list<double> in, out;
    };
    const Case cases[] = {
        {{1, 0, 0, 5, 1, 0, 0, 3, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        // A right-handed input may come back left-handed.
        {{1, 0, 0, 1, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 1, 0}},
        {{10, 0, 0, 7, 10, 0, 3, 4, 10}, {10, 0, 0, -3, 10, 0, 3, 4, 10}},
    };
    for (const Case& c : cases) {
        const auto r = lattix::minkowski_reduce(make(c.in, {1, 2, 3}));
        ASSERT_TRUE(r.ok());
        expect_rows(*r, c.out);
        EXPECT_EQ(r->origin[0], 1);
        EXPECT_EQ(r->origin[2], 3);
    }
}

TEST(Minkowski, ReducedCellComesBackBitForBit) {
    const Cell in = make({10, 0.5, 0, -3, 10, 0, 3, 4, 10}, {0.25, -7, 1e-3});
    const auto r = lattix::minkowski_reduce(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::memcmp(&in, &*r, sizeof(Cell)), 0);
}

TEST(Minkowski, RandomSkewedCellsGiveShortSortedBasesOfTheSameLattice) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const SkewedLattice L = random_skewed(rng);
        const Cell given = make(L.given);
        const auto r = lattix::minkowski_reduce(given);
        ASSERT_TRUE(r.ok());
        const Cell& m = *r;
        EXPECT_TRUE(lattix::is_minkowski_reduced(m.H[0], m.H[1], m.H[2]));
        EXPECT_LE(norm2(m.H[0]), norm2(m.H[1]) + 1e-9);
        EXPECT_LE(norm2(m.H[1]), norm2(m.H[2]) + 1e-9);
        // Same lattice: every new row is in the old lattice and the volumes agree.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_lattice_vector(given, m.H[i]));
        EXPECT_NEAR(std::fabs(det(m)), std::fabs(det(given)), 1e-8 * std::fabs(det(given)));
        // The first row is a shortest nonzero lattice vector.
        double shortest = std::numeric_limits<double>::infinity();
        for (int i = -2; i <= 2; ++i)
            for (int j = -2; j <= 2; ++j)
                for (int k = -2; k <= 2; ++k) {
                    if (i == 0 && j == 0 && k == 0) continue;
                    double v[3];
                    for (int x = 0; x < 3; ++x) v[x] = i * L.nice[0][x] + j * L.nice[1][x] + k * L.nice[2][x];
                    shortest = std::min(shortest, norm2(v));
                }
        EXPECT_NEAR(norm2(m.H[0]), shortest, 1e-9 * shortest) << "trial " << trial;
    }
}

// The unit of length plays no part: a cell of 1e-7 needs reducing as its
// copy of 1 does, and comes back as the scaled copy of that reduction. The
// sliver of a few angstrom written in metres is reduced too, not taken as
// reduced because all its squared lengths are tiny.
TEST(Minkowski, ReductionDoesNotDependOnTheUnit) {
    const std::initializer_list<double> cells[] = {
        {1, 0, 0, 0, 1, 0, 3, 0, 1e4},
        {5, 0, 0, 4.9, 1e-3, 0, 1, 2, 7},
        {10, 0, 0, 7, 10, 0, 3, 4, 10},
    };
    for (const auto& rows : cells) {
        const Cell given = make(rows);
        ASSERT_FALSE(lattix::is_minkowski_reduced(given.H[0], given.H[1], given.H[2]));
        const auto big = lattix::minkowski_reduce(given);
        ASSERT_TRUE(big.ok());
        for (double s : {1e-7, 1e-10}) {
            std::vector<double> scaled(rows);
            for (double& x : scaled) x *= s;
            const Cell small = make({scaled[0], scaled[1], scaled[2], scaled[3], scaled[4],
                                     scaled[5], scaled[6], scaled[7], scaled[8]});
            EXPECT_FALSE(lattix::is_minkowski_reduced(small.H[0], small.H[1], small.H[2])) << s;
            const auto r = lattix::minkowski_reduce(small);
            ASSERT_TRUE(r.ok()) << s;
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(r->H[i][k], big->H[i][k] * s, 1e-9 * s) << s;
        }
    }
}

TEST(Selling, OrthorhombicCellGoesStraightToFinish) {
    const double H[3][3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    const lattix::SellingBasis b = lattix::basis_for(H);
    const double want[4][3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}, {-10, -10, -10}};
    for (int k = 0; k < 4; ++k)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(b.superbase[k][x], want[k][x]);
    EXPECT_TRUE(b.has_inverse);
    // All four triples have |det| 1000; the first one is kept.
    EXPECT_EQ(b.triple[0], 1);
    EXPECT_EQ(b.triple[1], 2);
    EXPECT_EQ(b.triple[2], 3);
    for (int i = 0; i < 16; ++i)
        for (int x = 0; x < 3; ++x) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                if (i & (1 << k)) sum += want[k][x];
            EXPECT_EQ(b.table[i][x], sum);
        }
    const double d[3] = {12, -7, 3};
    const auto r = lattix::closest_displacement(b, d);
    EXPECT_NEAR(r[0], 2, 1e-12);
    EXPECT_NEAR(r[1], 3, 1e-12);
    EXPECT_NEAR(r[2], 3, 1e-12);
}

TEST(Selling, ClosestDisplacementMatchesExhaustiveSearchOnSkewedCells) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> far(-60, 60);
    for (int trial = 0; trial < 150; ++trial) {
        const SkewedLattice L = random_skewed(rng);
        const Cell given = make(L.given);
        const lattix::SellingBasis b = lattix::basis_for(given.H);
        ASSERT_TRUE(b.has_inverse);
        for (int q = 0; q < 8; ++q) {
            const double d[3] = {far(rng), far(rng), far(rng)};
            const auto r = lattix::closest_displacement(b, d);
            const double got = norm2(r.data());
            const double want = shortest_image2(L.nice, d, 2);
            EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, want)) << "trial " << trial;
            const double moved[3] = {d[0] - r[0], d[1] - r[1], d[2] - r[2]};
            EXPECT_TRUE(is_lattice_vector(given, moved));
        }
    }
}

TEST(Selling, ReducedSuperbaseIsObtuse) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 100; ++trial) {
        const Cell given = make(random_skewed(rng).given);
        const lattix::SellingBasis b = lattix::basis_for(given.H);
        double scale = 0;
        for (int k = 0; k < 3; ++k) scale += norm2(given.H[k]);
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                const double p = b.superbase[i][0] * b.superbase[j][0] +
                                 b.superbase[i][1] * b.superbase[j][1] +
                                 b.superbase[i][2] * b.superbase[j][2];
                EXPECT_LE(p, 1e-10 * std::max(1.0, scale));
            }
    }
}

TEST(Selling, WithoutUsableTripleTheSearchIsBruteForce) {
    // Every triple of this superbase spans a volume of about 1e-13 of the
    // product of its lengths: all four vectors lie nearly in the z = 0 plane.
    const double s0[3] = {1, 0, 0}, s1[3] = {0, 1, 0}, s2[3] = {-0.5, -0.5, 1e-13};
    const double s3[3] = {-0.5, -0.5, -1e-13};
    const lattix::SellingBasis b = lattix::finish(s0, s1, s2, s3);
    EXPECT_FALSE(b.has_inverse);
    EXPECT_EQ(b.triple[0], 0);
    EXPECT_EQ(b.triple[2], 2);
    for (const auto& row : b.inv)
        for (double v : row) EXPECT_EQ(v, 0.0);
    // (3.4, -2.6) is (-0.1, -0.1) away from s2 + 4 s0 - 2 s1 in the plane
    // (and from the mirror image through it, which is as short).
    const double d[3] = {3.4, -2.6, 0};
    const auto r = lattix::closest_displacement(b, d);
    EXPECT_NEAR(r[0], -0.1, 1e-12);
    EXPECT_NEAR(r[1], -0.1, 1e-12);
    EXPECT_LE(std::fabs(r[2]), 2e-13);
}

// Whether a triple is usable does not depend on the unit: a superbase of
// 1e-7 has |det| 1e-21 and an inverse all the same.
TEST(Selling, TinySuperbaseHasItsInverse) {
    const double s0[3] = {1e-7, 0, 0}, s1[3] = {0, 1e-7, 0}, s2[3] = {0, 0, 1e-7};
    const double s3[3] = {-1e-7, -1e-7, -1e-7};
    const lattix::SellingBasis b = lattix::finish(s0, s1, s2, s3);
    EXPECT_TRUE(b.has_inverse);
    const double d[3] = {3.4e-7, -2.6e-7, 1.22e-6};
    const auto r = lattix::closest_displacement(b, d);
    EXPECT_NEAR(r[0], 0.4e-7, 1e-20);
    EXPECT_NEAR(r[1], 0.4e-7, 1e-20);
    EXPECT_NEAR(r[2], 0.2e-7, 1e-20);
}

TEST(Selling, CacheReplacesSlotsRoundRobin) {
    lattix::BasisCache cache;
    double H[6][3][3] = {};
    for (int c = 0; c < 6; ++c)
        for (int i = 0; i < 3; ++i) H[c][i][i] = 10 + c;
    const lattix::SellingBasis any = lattix::basis_for(H[0]);
    for (int c = 0; c < 4; ++c) cache.insert(H[c], any);
    EXPECT_EQ(cache.next(), 0);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(cache.slot_of(H[c]), c);
    cache.insert(H[4], any);
    EXPECT_EQ(cache.slot_of(H[4]), 0);
    EXPECT_EQ(cache.find(H[0]), nullptr);
    cache.insert(H[5], any);
    EXPECT_EQ(cache.slot_of(H[5]), 1);
    EXPECT_EQ(cache.find(H[1]), nullptr);
    EXPECT_NE(cache.find(H[2]), nullptr);

    // Keys compare as numbers: -0.0 finds 0.0, a NaN never matches.
    double negzero[3][3];
    std::memcpy(negzero, H[2], sizeof negzero);
    negzero[0][1] = -0.0;
    EXPECT_EQ(cache.slot_of(negzero), 2);
    double nan[3][3];
    std::memcpy(nan, H[3], sizeof nan);
    nan[1][0] = std::nan("");
    cache.insert(nan, any);
    EXPECT_EQ(cache.find(nan), nullptr);
}

TEST(Selling, CachedBasisEqualsAFreshBuild) {
    std::mt19937_64 rng(5);
    const Cell given = make(random_skewed(rng).given);
    const lattix::SellingBasis first = lattix::basis_for(given.H);
    const lattix::SellingBasis again = lattix::basis_for(given.H);
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
}

}  // namespace
