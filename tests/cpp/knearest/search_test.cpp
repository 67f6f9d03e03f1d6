// The k-nearest search against a brute-force oracle on every cell shape,
// mask and hint, with its checks in order and rows untouched on failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lattix/cell.hpp"
#include "knearest/search.hpp"
#include "runtime/parallel.hpp"

namespace {

using nexel::WalkMode;
using Rows9 = std::array<double, 9>;

lattix::Cell make_cell(const Rows9& rows, std::array<double, 3> origin = {0, 0, 0}) {
    auto c = lattix::Cell::create(rows.data(), origin.data());
    EXPECT_TRUE(c.ok());
    return *c;
}

struct Result {
    std::vector<int32_t> index;
    std::vector<double> d2;
};

struct Search {
    std::vector<double> xyz;
    uint64_t n = 0;
    uint64_t frames = 1;
    lattix::Cell cell;
    uint64_t k = 1;
    std::vector<int> mask;  // empty: all points
    std::optional<double> hint;

    bool selected(uint64_t i) const { return mask.empty() || mask[i] != 0; }

    Result run() const {
        Result r{std::vector<int32_t>(n * frames * k, 7), std::vector<double>(n * frames * k, 7)};
        std::unique_ptr<bool[]> flags;
        std::optional<std::span<const bool>> m;
        if (!mask.empty()) {
            flags = std::make_unique<bool[]>(n);
            for (uint64_t i = 0; i < n; ++i) flags[i] = mask[i] != 0;
            m = std::span<const bool>(flags.get(), n);
        }
        const auto err = nexel::knearest_into_many(xyz, n, frames, cell, k, m, hint, r.index,
                                                   std::span<double>(r.d2));
        EXPECT_FALSE(err.has_value()) << nexel::message(*err);
        return r;
    }
};

// Squared minimum-image distance by scanning every image shift that could
// be the nearest: rounding the fractional coordinates leaves a residual of at
// most half the summed row lengths, which bounds the range per axis.
double min_image2(const lattix::Cell& c, const double* ri, const double* rj) {
    const double d[3] = {rj[0] - ri[0], rj[1] - ri[1], rj[2] - ri[2]};
    double rho = 0;
    for (int a = 0; a < 3; ++a) rho += std::sqrt(c.H[a][0] * c.H[a][0] + c.H[a][1] * c.H[a][1] + c.H[a][2] * c.H[a][2]);
    rho *= 0.5;
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const double f = d[0] * c.Hinv[0][a] + d[1] * c.Hinv[1][a] + d[2] * c.Hinv[2][a];
        lo[a] = static_cast<int>(std::floor(f - rho / c.widths[a])) - 1;
        hi[a] = static_cast<int>(std::ceil(f + rho / c.widths[a])) + 1;
    }
    double best = INFINITY;
    for (int i = lo[0]; i <= hi[0]; ++i)
        for (int j = lo[1]; j <= hi[1]; ++j)
            for (int k = lo[2]; k <= hi[2]; ++k) {
                double len2 = 0;
                for (int x = 0; x < 3; ++x) {
                    const double v = d[x] - (i * c.H[0][x] + j * c.H[1][x] + k * c.H[2][x]);
                    len2 += v * v;
                }
                best = std::min(best, len2);
            }
    return best;
}

// Compares every row with the brute-force answer: distances within rounding,
// indices exact except between candidates whose distances tie within
// rounding (there any of them may come first, but each listed index must sit
// at its own true distance).
void expect_oracle_rows(const Search& s, const Result& got, const std::string& label) {
    double scale = 1;
    for (int a = 0; a < 3; ++a) scale = std::max(scale, std::fabs(s.cell.widths[a]));
    const double tol = 1e-9 * scale * scale;
    for (uint64_t f = 0; f < s.frames; ++f) {
        const double* frame = s.xyz.data() + 3 * f * s.n;
        for (uint64_t i = 0; i < s.n; ++i) {
            const uint64_t row = (f * s.n + i) * s.k;
            std::vector<std::pair<double, int32_t>> want;
            std::vector<double> table(s.n, NAN);
            if (s.selected(i)) {
                for (uint64_t j = 0; j < s.n; ++j) {
                    if (j == i || !s.selected(j)) continue;
                    table[j] = min_image2(s.cell, frame + 3 * i, frame + 3 * j);
                    want.push_back({table[j], static_cast<int32_t>(j)});
                }
            }
            std::sort(want.begin(), want.end());
            std::set<int32_t> seen;
            for (uint64_t p = 0; p < s.k; ++p) {
                const int32_t gi = got.index[row + p];
                const double gd = got.d2[row + p];
                SCOPED_TRACE(label + " frame " + std::to_string(f) + " point " + std::to_string(i) +
                             " slot " + std::to_string(p));
                if (p >= want.size()) {
                    ASSERT_EQ(gi, -1);
                    ASSERT_TRUE(std::isnan(gd));
                    continue;
                }
                ASSERT_GE(gi, 0);
                ASSERT_LT(static_cast<uint64_t>(gi), s.n);
                ASSERT_TRUE(seen.insert(gi).second) << "index listed twice";
                ASSERT_NEAR(gd, want[p].first, tol);
                ASSERT_NEAR(table[gi], gd, tol);
                const bool tie_before = p > 0 && want[p].first - want[p - 1].first < 2 * tol;
                const bool tie_after = p + 1 < want.size() && want[p + 1].first - want[p].first < 2 * tol;
                if (!tie_before && !tie_after) ASSERT_EQ(gi, want[p].second);
            }
        }
    }
}

// Points spread over several periods of the cell, so folding matters.
std::vector<double> random_points(const lattix::Cell& c, uint64_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> f(-1.0, 2.0);
    std::vector<double> xyz(3 * count);
    for (uint64_t p = 0; p < count; ++p) {
        const double s[3] = {f(rng), f(rng), f(rng)};
        for (int x = 0; x < 3; ++x)
            xyz[3 * p + x] = c.origin[x] + s[0] * c.H[0][x] + s[1] * c.H[1][x] + s[2] * c.H[2][x];
    }
    return xyz;
}

struct Shape {
    const char* name;
    Rows9 rows;
    std::array<double, 3> origin;
    uint64_t n;
    uint64_t k;
};

const Shape kShapes[] = {
    {"box", {10, 0, 0, 0, 12, 0, 0, 0, 9}, {1, -2, 3}, 120, 8},
    {"left-handed box", {-10, 0, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0}, 100, 6},
    {"lower triangular", {10, 0, 0, 3, 11, 0, -2, 4, 9}, {0, 0, 0}, 110, 10},
    {"left-handed lower triangular", {10, 0, 0, 2, 10, 0, 1, 1, -10}, {0, 0, 0}, 90, 7},
    {"general", {8, 1, 0.5, -1, 9, 2, 0.3, -2, 10}, {0.5, 0.5, 0.5}, 100, 9},
    {"left-handed general", {0, 10, 0, 10, 0, 0, 0, 0, 10}, {0, 0, 0}, 80, 5},
    {"sheared", {10, 0, 0, 9, 10, 0, 0, 0, 10}, {0, 0, 0}, 100, 12},
    {"sheared other basis", {10, 0, 0, -1, 10, 0, 0, 0, 10}, {0, 0, 0}, 100, 12},
    {"sheared skewed basis", {10, 0, 0, 19, 10, 0, 29, 10, 10}, {0, 0, 0}, 100, 12},
    {"sheared general", {10, 0, 0, 9, 10, 0, 37, 41, 10}, {0, 0, 0}, 90, 12},
    {"tiny box, images among neighbours", {2, 0, 0, 0, 2.5, 0, 0, 0, 3}, {0, 0, 0}, 12, 14},
    {"flat general", {20, 0, 0, 3, 20, 0, 1, 2, 0.7}, {0, 0, 0}, 60, 16},
    {"needle", {0.9, 0, 0, 0, 1.1, 0, 0.3, 0.2, 30}, {0, 0, 0}, 40, 20},
};

TEST(KNearest, RowsMatchTheBruteForceOracleOnEveryCellShape) {
    std::mt19937_64 rng(2024);
    for (const Shape& sh : kShapes) {
        Search s;
        s.cell = make_cell(sh.rows, sh.origin);
        s.n = sh.n;
        s.k = sh.k;
        s.xyz = random_points(s.cell, s.n, rng);
        expect_oracle_rows(s, s.run(), sh.name);
    }
}

// Cells many bins wide, where most queries find their rows among the bins
// next to their own and the rest go on past them: the sparse and dense
// corners of random points, and k from one to the largest the sorted set
// serves.
TEST(KNearest, RowsMatchTheOracleInCellsManyBinsWide) {
    std::mt19937_64 rng(4242);
    const Rows9 shapes[] = {{26, 0, 0, 0, 24, 0, 0, 0, 25}, {25, 0, 0, 8, 24, 0, -6, 5, 26}};
    for (const Rows9& rows : shapes) {
        for (uint64_t k : {1u, 16u}) {
            Search s;
            s.cell = make_cell(rows);
            s.n = 600;
            s.frames = 1;
            s.k = k;
            for (uint64_t f = 0; f < s.frames; ++f) {
                const auto pts = random_points(s.cell, s.n, rng);
                s.xyz.insert(s.xyz.end(), pts.begin(), pts.end());
            }
            expect_oracle_rows(s, s.run(), "k " + std::to_string(k) + " cell x " + std::to_string(rows[0]));
        }
    }
}

TEST(KNearest, MasksFramesAndShortRowsMatchTheOracle) {
    std::mt19937_64 rng(77);
    for (const Shape& sh : {kShapes[0], kShapes[4], kShapes[6]}) {
        Search s;
        s.cell = make_cell(sh.rows, sh.origin);
        s.n = 50;
        s.frames = 3;
        s.k = 6;
        for (uint64_t f = 0; f < s.frames; ++f) {
            const auto pts = random_points(s.cell, s.n, rng);
            s.xyz.insert(s.xyz.end(), pts.begin(), pts.end());
        }
        s.mask.assign(s.n, 1);
        for (uint64_t i = 0; i < s.n; i += 3) s.mask[i] = 0;
        s.mask[4] = 7;  // any nonzero value selects
        expect_oracle_rows(s, s.run(), std::string(sh.name) + " masked");

        // k above the number of other selected points: rows end in -1 / NaN.
        s.mask.assign(s.n, 0);
        for (uint64_t i : {1, 8, 20, 33, 41}) s.mask[i] = 1;
        s.k = 9;
        expect_oracle_rows(s, s.run(), std::string(sh.name) + " sparse mask");
    }
}

TEST(KNearest, BinEdgeHintsDoNotChangeRows) {
    std::mt19937_64 rng(5);
    Search s;
    s.cell = make_cell({12, 0, 0, 4, 11, 0, 1, -3, 13});
    s.n = 150;
    s.k = 10;
    s.xyz = random_points(s.cell, s.n, rng);
    const Result base = s.run();
    expect_oracle_rows(s, base, "no hint");
    for (double h : std::initializer_list<double>{0.0, -1.0, INFINITY, NAN, 1.0, 2.2, 7.5, 50.0}) {
        s.hint = h;
        const Result r = s.run();
        EXPECT_EQ(r.index, base.index) << "hint " << h;
        for (std::size_t p = 0; p < r.d2.size(); ++p) ASSERT_NEAR(r.d2[p], base.d2[p], 1e-9);
    }
}

// Non-periodic k nearest of points gathered far from every face of a large
// cell, where no image can come nearer: a plain brute force, in any unit.
void expect_direct_rows(const Search& s, const Result& got, const std::string& label) {
    // Folding moves a coordinate by a few ulps of its magnitude.
    double magnitude = 0;
    for (double x : s.xyz) magnitude = std::max(magnitude, std::fabs(x));
    const double moved = 8 * magnitude * 2.220446049250313e-16;
    for (uint64_t i = 0; i < s.n; ++i) {
        std::vector<std::pair<double, int32_t>> want;
        for (uint64_t j = 0; j < s.n; ++j) {
            if (j == i) continue;
            double d2 = 0;
            for (int x = 0; x < 3; ++x) {
                const double d = s.xyz[3 * j + x] - s.xyz[3 * i + x];
                d2 += d * d;
            }
            want.push_back({d2, static_cast<int32_t>(j)});
        }
        std::sort(want.begin(), want.end());
        for (uint64_t p = 0; p < s.k; ++p) {
            SCOPED_TRACE(label + " point " + std::to_string(i) + " slot " + std::to_string(p));
            const double tol = 1e-7 * want[p].first + 4 * moved * std::sqrt(want[p].first) + 4 * moved * moved;
            ASSERT_NEAR(got.d2[i * s.k + p], want[p].first, tol);
            const bool tie = (p > 0 && want[p].first - want[p - 1].first <= 2 * tol) ||
                             (p + 1 < want.size() && want[p + 1].first - want[p].first <= 2 * tol);
            if (!tie) ASSERT_EQ(got.index[i * s.k + p], want[p].second);
        }
    }
}

// Points uniform in a ball-sized cube of side `spread` around the middle of
// the cell.
std::vector<double> gathered(const lattix::Cell& c, uint64_t count, double spread, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> f(-0.5, 0.5);
    std::vector<double> xyz(3 * count);
    for (uint64_t p = 0; p < count; ++p)
        for (int x = 0; x < 3; ++x)
            xyz[3 * p + x] = c.origin[x] + 0.5 * (c.H[0][x] + c.H[1][x] + c.H[2][x]) + spread * f(rng);
    return xyz;
}

// Without a hint the bin edge follows the density of the points, so no cell
// size or length unit makes the mesh too fine: filled cubes of any side, a
// molecule in a vacuum box, cells in metres.
TEST(KNearest, DefaultBinEdgeFollowsThePointsNotTheUnit) {
    std::mt19937_64 rng(15);
    for (double side : {771.0, 5000.0}) {
        Search s;
        s.cell = make_cell({side, 0, 0, 0, side, 0, 0, 0, side});
        s.n = 150;
        s.k = 6;
        s.xyz = random_points(s.cell, s.n, rng);
        expect_oracle_rows(s, s.run(), "filled cube of side " + std::to_string(side));
    }
    Search filled;
    filled.cell = make_cell({900, 0, 0, 300, 900, 0, -200, 100, 900});
    filled.n = 200;
    filled.k = 5;
    filled.xyz = random_points(filled.cell, filled.n, rng);
    expect_oracle_rows(filled, filled.run(), "filled sheared cell of side 900");

    struct Vacuum {
        const char* name;
        Rows9 rows;
        double spread;
    };
    const Vacuum cases[] = {
        {"molecule in a 1e4 A box", {1e4, 0, 0, 0, 1e4, 0, 0, 0, 1e4}, 20},
        {"molecule in a sheared 1e4 A cell", {1e4, 0, 0, 4e3, 1e4, 0, 1e3, -3e3, 1e4}, 20},
        {"molecule in a 1e12 box", {1e12, 0, 0, 0, 1e12, 0, 0, 0, 1e12}, 20},
        {"molecule in metres, 2e-6 m box", {2e-6, 0, 0, 0, 2e-6, 0, 0, 0, 2e-6}, 2e-9},
        {"molecule in metres, sheared", {2e-6, 0, 0, 5e-7, 2e-6, 0, 0, 3e-7, 2.5e-6}, 2e-9},
    };
    for (const Vacuum& v : cases) {
        Search s;
        s.cell = make_cell(v.rows);
        s.n = 120;
        s.k = 7;
        s.xyz = gathered(s.cell, s.n, v.spread, rng);
        expect_direct_rows(s, s.run(), v.name);
    }

    // A filled cell in nanometres and the same one in millimetres list the
    // same neighbours.
    Search nm;
    nm.cell = make_cell({3, 0, 0, 0.5, 3, 0, 0, 0, 3});
    nm.n = 400;
    nm.k = 8;
    nm.xyz = random_points(nm.cell, nm.n, rng);
    const Result in_nm = nm.run();
    expect_oracle_rows(nm, in_nm, "nanometres");
    Search mm = nm;
    mm.cell = make_cell({3e-6, 0, 0, 0.5e-6, 3e-6, 0, 0, 0, 3e-6});
    for (double& x : mm.xyz) x *= 1e-6;
    const Result in_m = mm.run();
    for (std::size_t p = 0; p < in_nm.index.size(); ++p) {
        const double tol = 1e-9 * in_nm.d2[p];
        ASSERT_NEAR(in_m.d2[p] * 1e12, in_nm.d2[p], tol) << "slot " << p;
        const bool tie = (p % nm.k > 0 && in_nm.d2[p] - in_nm.d2[p - 1] <= 2 * tol) ||
                         (p % nm.k + 1 < nm.k && in_nm.d2[p + 1] - in_nm.d2[p] <= 2 * tol);
        if (!tie) ASSERT_EQ(in_m.index[p], in_nm.index[p]) << "slot " << p;
    }
}

TEST(KNearest, WorkedExamples) {
    // Through the periodic image, not across the box.
    Search two;
    two.cell = make_cell({10, 0, 0, 0, 10, 0, 0, 0, 10});
    two.n = 2;
    two.xyz = {1, 1, 1, 9, 1, 1};
    Result r = two.run();
    EXPECT_EQ(r.index, (std::vector<int32_t>{1, 0}));
    EXPECT_NEAR(r.d2[0], 4, 1e-12);
    EXPECT_NEAR(r.d2[1], 4, 1e-12);

    // Four corners of a square around the query tie: ascending index; the
    // duplicate of the query comes first at distance 0.
    Search square;
    square.cell = make_cell({20, 0, 0, 0, 20, 0, 0, 0, 20});
    square.n = 6;
    square.k = 5;
    square.xyz = {5, 5, 5, 6, 6, 5, 4, 6, 5, 6, 4, 5, 4, 4, 5, 5, 5, 5};
    r = square.run();
    EXPECT_EQ(std::vector<int32_t>(r.index.begin(), r.index.begin() + 5),
              (std::vector<int32_t>{5, 1, 2, 3, 4}));
    EXPECT_EQ(r.d2[0], 0.0);
    for (int p = 1; p < 5; ++p) EXPECT_EQ(r.d2[p], 2.0);

    // The query's own images (1 away) are nearer than the other point; it
    // never lists itself.
    Search self;
    self.cell = make_cell({1, 0, 0, 0, 10, 0, 0, 0, 10});
    self.n = 2;
    self.k = 2;
    self.xyz = {0.5, 1, 1, 0.5, 6, 6};
    r = self.run();
    EXPECT_EQ(r.index, (std::vector<int32_t>{1, -1, 0, -1}));
    EXPECT_NEAR(r.d2[0], 50, 1e-12);
    EXPECT_TRUE(std::isnan(r.d2[1]));

    // A point with a NaN coordinate is nobody's neighbour, and its own row
    // is empty.
    Search odd;
    odd.cell = make_cell({10, 0, 0, 0, 10, 0, 0, 0, 10});
    odd.n = 4;
    odd.k = 3;
    odd.xyz = {1, 1, 1, NAN, 2, 2, 3, 3, 3, 8, 8, 8};
    r = odd.run();
    for (int p = 3; p < 6; ++p) {
        EXPECT_EQ(r.index[p], -1);
        EXPECT_TRUE(std::isnan(r.d2[p]));
    }
    for (int p : {0, 1, 6, 7, 9, 10}) EXPECT_NE(r.index[p], 1);
    for (int p : {2, 8, 11}) EXPECT_EQ(r.index[p], -1);

    // Nor does a NaN point displace a true neighbour of a full set: point 0
    // keeps point 1.
    Search late_nan;
    late_nan.cell = make_cell({30, 0, 0, 0, 30, 0, 0, 0, 30});
    late_nan.n = 3;
    late_nan.k = 1;
    late_nan.xyz = {1.5, 1.5, 1.5, 2, 1.5, 1.5, NAN, 1, 1};
    r = late_nan.run();
    EXPECT_EQ(r.index[0], 1);
    EXPECT_EQ(r.d2[0], 0.25);

    // One point, or a mask that selects one: every row empty.
    Search one = self;
    one.mask = {0, 1};
    r = one.run();
    EXPECT_EQ(r.index, (std::vector<int32_t>{-1, -1, -1, -1}));
}

Result rows_in(const lattix::Cell& cell, const std::vector<double>& xyz, uint64_t k) {
    Search s;
    s.cell = cell;
    s.xyz = xyz;
    s.n = xyz.size() / 3;
    s.k = k;
    return s.run();
}

std::vector<double> rotated(const std::vector<double>& v, const double R[3][3]) {
    std::vector<double> out(v.size());
    for (std::size_t p = 0; p < v.size(); p += 3)
        for (int x = 0; x < 3; ++x) out[p + x] = v[p] * R[0][x] + v[p + 1] * R[1][x] + v[p + 2] * R[2][x];
    return out;
}

TEST(KNearest, WalkModesAgreeOnOneLatticeInThreeForms) {
    // A rotation about a skew axis.
    const double c1 = std::cos(0.7), s1 = std::sin(0.7), c2 = std::cos(-1.1), s2 = std::sin(-1.1);
    const double Rz[3][3] = {{c1, s1, 0}, {-s1, c1, 0}, {0, 0, 1}};
    const double Rx[3][3] = {{1, 0, 0}, {0, c2, s2}, {0, -s2, c2}};
    double R[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int m = 0; m < 3; ++m) R[i][j] += Rz[i][m] * Rx[m][j];
    auto rotate_rows = [&](const Rows9& rows) {
        const std::vector<double> v(rows.begin(), rows.end());
        const auto r = rotated(v, R);
        Rows9 out;
        std::copy(r.begin(), r.end(), out.begin());
        return out;
    };

    std::mt19937_64 rng(99);
    struct Form {
        Rows9 rows;
        bool rotate;
        WalkMode mode;
    };
    // A box lattice as a box, as a lower-triangular basis and rotated; a
    // triclinic lattice as a lower-triangular basis and rotated.
    const std::vector<std::vector<Form>> lattices = {
        {{{10, 0, 0, 0, 11, 0, 0, 0, 12}, false, WalkMode::Box},
         {{10, 0, 0, 10, 11, 0, -10, 22, 12}, false, WalkMode::Box},
         {{10, 0, 0, 0, 11, 0, 0, 0, 12}, true, WalkMode::General}},
        {{{10, 0, 0, 3, 11, 0, -2, 4, 12}, false, WalkMode::LowerTriangular},
         {{10, 0, 0, 13, 11, 0, 1, 15, 12}, false, WalkMode::LowerTriangular},
         {{10, 0, 0, 3, 11, 0, -2, 4, 12}, true, WalkMode::General}},
    };
    for (const auto& forms : lattices) {
        const lattix::Cell first = make_cell(forms[0].rows);
        const auto xyz = random_points(first, 200, rng);
        std::optional<Result> reference;
        for (const Form& f : forms) {
            const lattix::Cell cell = make_cell(f.rotate ? rotate_rows(f.rows) : f.rows);
            EXPECT_EQ(nexel::walk_mode(nexel::search_cell(cell)), f.mode);
            const Result r = rows_in(cell, f.rotate ? rotated(xyz, R) : xyz, 12);
            if (!reference) {
                reference = r;
                continue;
            }
            EXPECT_EQ(r.index, reference->index);
            for (std::size_t p = 0; p < r.d2.size(); ++p) ASSERT_NEAR(r.d2[p], reference->d2[p], 1e-9);
        }
    }
}

// Rows (5, 0, 0), (4.9, 3e-4, 0), (4.7, 0.3, 0.4) are triangular but a
// sliver whose short vector b - a tilt reduction cannot find; the same
// lattice has the well-shaped basis below. Searched as the sliver, bins
// shrank to its width and the walk grew with the cube of its thinness;
// now both forms give the oracle's rows.
TEST(KNearest, TriangularSliverIsSearchedInAThickerBasis) {
    std::mt19937_64 rng(31);
    Search thick;
    thick.cell = make_cell({-0.1, 3e-4, 0, 0, 0.015, 0, 0, -0.0009, 0.4});
    thick.n = 40;
    thick.k = 6;
    thick.xyz = random_points(thick.cell, thick.n, rng);
    Search sliver = thick;
    sliver.cell = make_cell({5, 0, 0, 4.9, 3e-4, 0, 4.7, 0.3, 0.4});
    ASSERT_TRUE(sliver.cell.tri);
    expect_oracle_rows(thick, sliver.run(), "sliver");
    expect_oracle_rows(thick, thick.run(), "thick basis");
}

TEST(KNearest, OneThreadAndTheDefaultPoolGiveIdenticalRows) {
    std::mt19937_64 rng(8);
    for (const Rows9& rows : {Rows9{30, 0, 0, 0, 30, 0, 0, 0, 30}, Rows9{30, 0, 0, 12, 28, 0, 5, -9, 31},
                              Rows9{25, 3, 1, -4, 29, 6, 2, -7, 33}}) {
        Search s;
        s.cell = make_cell(rows);
        s.n = 10000;  // above the parallel binning threshold too
        s.k = 12;
        s.xyz = random_points(s.cell, s.n, rng);
        const Result many = s.run();
        const Result one = nexel::parallel::with_threads(1, [&] { return s.run(); });
        EXPECT_EQ(one.index, many.index);
        EXPECT_EQ(0, std::memcmp(one.d2.data(), many.d2.data(), one.d2.size() * sizeof(double)));
    }
}

TEST(KNearest, ChecksComeInOrderAndFailuresLeaveRowsAlone) {
    const lattix::Cell cell = make_cell({10, 0, 0, 0, 10, 0, 0, 0, 10});
    const std::vector<double> xyz = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    std::vector<int32_t> out(6, 5);
    std::vector<double> d2(6, 5.0);
    std::vector<double> short_d2(5, 5.0);
    using E = nexel::Error;
    auto one = [&](std::span<const double> pos, uint64_t k, std::span<int32_t> o,
                   std::optional<std::span<double>> od2, std::optional<std::span<const bool>> m = {}) {
        return nexel::write_one(pos, cell, k, m, std::nullopt, o, od2);
    };
    EXPECT_EQ(one(xyz, 3, out, d2), E::OutLength);
    EXPECT_EQ(out[0], 5);  // nothing written before the lengths are known good
    EXPECT_EQ(one(xyz, 2, out, std::span<double>(short_d2)), E::OutLength);
    EXPECT_EQ(one(std::span<const double>(xyz).first(8), 2, out, d2), E::OutLength);
    const bool two_flags[2] = {true, true};
    EXPECT_EQ(one(xyz, 2, out, d2, std::span<const bool>(two_flags)), E::MaskLength);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(d2[5], 5.0);
    std::vector<int32_t> none;
    EXPECT_EQ(one(xyz, 0, none, std::nullopt), E::KTooSmall);
    EXPECT_EQ(one({}, 2, none, std::nullopt), E::NoPoints);

    // A mesh over its limit is returned with the rows as they were.
    std::fill(out.begin(), out.end(), 5);
    const lattix::Cell wide = make_cell({1000, 0, 0, 0, 1000, 0, 0, 0, 1000});
    EXPECT_EQ(nexel::write_one(xyz, wide, 2, std::nullopt, 1e-3, out, std::nullopt), E::MeshTooFine);
    EXPECT_EQ(out, std::vector<int32_t>(6, 5));

    // Indices leave as int32: a frame beyond 2^31 points is refused before
    // anything is read.
    const std::span<const double> too_many(xyz.data(), 3 * ((uint64_t{1} << 31) + 1));
    EXPECT_EQ(nexel::write_one(too_many, cell, 1, std::nullopt, std::nullopt, out, std::nullopt),
              E::Overflow);

    auto many = [&](uint64_t n, uint64_t frames, uint64_t k, std::span<int32_t> o) {
        return nexel::knearest_into_many(xyz, n, frames, cell, k, std::nullopt, std::nullopt, o,
                                         std::nullopt);
    };
    EXPECT_EQ(many(3, 0, 2, out), E::NoPoints);
    EXPECT_EQ(many(uint64_t{1} << 40, uint64_t{1} << 30, 2, out), E::Overflow);
    EXPECT_EQ(many(2, 1, 2, out), E::OutLength);
    EXPECT_EQ(many(1, 3, uint64_t{1} << 63, out), E::Overflow);
    EXPECT_EQ(many(3, 1, 3, out), E::OutLength);
    EXPECT_FALSE(many(3, 1, 2, out).has_value());
}

}  // namespace
