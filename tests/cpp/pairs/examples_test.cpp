// Small worked pair searches, on every scan kernel, whose records are known
// by hand, and the checks a search makes in order.

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <limits>
#include <set>
#include <vector>

#include "grid/mesh.hpp"
#include "core/cell.hpp"
#include "pairs/search.hpp"
#include "support/pair_records.hpp"
#include "support/scan_kernels.hpp"
#include "pairs/walk.hpp"

namespace {

using namespace nexel;

// Every case runs once per scan kernel.
class PairsExamples : public kernels::KernelSuite {};
SCAN_KERNELS(PairsExamples);

lattix::Cell cube(double side) {
    const double lengths[3] = {side, side, side};
    auto c = prepare(*normalise_cell(lengths, 3));
    EXPECT_TRUE(c.ok());
    return *c;
}

struct Want {
    std::uint64_t i, j;
    double dist2;
    std::int32_t S[3];
};

void expect_records(const std::vector<Pair>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].i, want[k].i) << "record " << k;
        EXPECT_EQ(got[k].j, want[k].j) << "record " << k;
        EXPECT_NEAR(got[k].dist2, want[k].dist2, 1e-12) << "record " << k;
        for (int a = 0; a < 3; ++a) EXPECT_EQ(got[k].S[a], want[k].S[a]) << "record " << k << " axis " << a;
    }
}

std::vector<Pair> search(const std::vector<double>& xyz, const lattix::Cell& cell, double cutoff, bool half,
                         const std::vector<bool>& selected = {}) {
    auto r = pair_records::search(xyz.data(), xyz.size() / 3, cell, cutoff, pair_records::Options(half, selected));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Pair>{};
}

TEST_P(PairsExamples, TwoAtomsAcrossAFace) {
    const std::vector<double> xyz = {1, 0, 0, 9, 0, 0};
    expect_records(search(xyz, cube(10), 3, false), {{1, 0, 4, {1, 0, 0}}, {0, 1, 4, {-1, 0, 0}}});
    expect_records(search(xyz, cube(10), 3, true), {{0, 1, 4, {-1, 0, 0}}});
    // Given outside the cell, an atom pairs as its wrapped image.
    const std::vector<double> outside = {11, 0, 0, -1, 0, 0};
    expect_records(search(outside, cube(10), 3, false), {{1, 0, 4, {1, 0, 0}}, {0, 1, 4, {-1, 0, 0}}});
}

TEST_P(PairsExamples, OneAtomWithItsOwnImages) {
    const std::vector<double> xyz = {0.5, 0.5, 0.5};
    expect_records(search(xyz, cube(2), 2.5, false), {{0, 0, 4, {1, 0, 0}},
                                                     {0, 0, 4, {-1, 0, 0}},
                                                     {0, 0, 4, {0, 1, 0}},
                                                     {0, 0, 4, {0, -1, 0}},
                                                     {0, 0, 4, {0, 0, 1}},
                                                     {0, 0, 4, {0, 0, -1}}});
    expect_records(search(xyz, cube(2), 2.5, true),
                   {{0, 0, 4, {-1, 0, 0}}, {0, 0, 4, {0, -1, 0}}, {0, 0, 4, {0, 0, -1}}});
}

TEST_P(PairsExamples, CutoffIsStrict) {
    const std::vector<double> xyz = {2, 2, 2, 5, 2, 2};
    EXPECT_TRUE(search(xyz, cube(10), 3, false).empty());
    EXPECT_EQ(search(xyz, cube(10), std::nextafter(3.0, 4.0), false).size(), 2u);
}

TEST_P(PairsExamples, SameBinPairsInScanOrder) {
    std::vector<double> xyz(30, 20.0);
    const double near[3][3] = {{5, 5, 5}, {5.1, 5, 5}, {5, 5.2, 5}};
    const int atoms[3] = {4, 7, 9};
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) xyz[3 * atoms[k] + a] = near[k][a];
    std::vector<bool> mask(10, false);
    for (int a : atoms) mask[a] = true;
    const auto got = search(xyz, cube(30), 3, true, mask);
    ASSERT_EQ(got.size(), 3u);
    const std::uint64_t want[3][2] = {{4, 7}, {4, 9}, {7, 9}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].i, want[k][0]);
        EXPECT_EQ(got[k].j, want[k][1]);
    }
}

TEST_P(PairsExamples, ReachFollowsBinWidths) {
    struct Case {
        std::int32_t dims;
        std::int64_t cap;
        double cutoff;
        std::int32_t reach;
    };
    const Case cases[] = {
        {3, 3, 3, 1},      // bins of 10/3 > 3
        {4, 4, 2.5, 2},    // bins of exactly 2.5: the shrunk bound lets one more layer in
        {20, 20, 3, 7},    // a 0.5 hint: g(6) = 3 is shrunk below 3, g(7) = 3.5
        {20, 3, 3, 3},     // the cap wins
    };
    const double widths[3] = {10, 10, 10};
    for (const Case& c : cases) {
        const std::int32_t dims[3] = {c.dims, c.dims, c.dims};
        const auto r = uniform_reach(dims, widths, c.cap, c.cutoff * c.cutoff);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(r[a], c.reach) << c.dims << " bins, cutoff " << c.cutoff;
    }
    // Each axis by its own bin width: a thin axis gets more layers.
    const std::int32_t dims[3] = {1, 5, 10};
    const double flat[3] = {1, 10, 10};
    EXPECT_EQ(uniform_reach(dims, flat, 5, 2.5 * 2.5), (std::array<std::int32_t, 3>{3, 2, 3}));
    EXPECT_EQ(uniform_reach(dims, flat, 2, 2.5 * 2.5), (std::array<std::int32_t, 3>{2, 2, 2}));
}

TEST_P(PairsExamples, ImageLimit) {
    auto images = periodic_images(cube(1), 100);
    ASSERT_TRUE(images.ok());
    EXPECT_EQ((*images)[0], 100);
    EXPECT_TRUE(periodic_images(cube(1), 127).ok());  // 255^3 <= 2^24
    for (double cutoff : {128.0, 200.0, 1e12}) {
        auto r = periodic_images(cube(1), cutoff);
        ASSERT_FALSE(r.ok()) << cutoff;
        EXPECT_EQ(r.error(), Error::TooManyImages);
    }
    const std::vector<double> xyz = {0.5, 0.5, 0.5};
    auto r = pair_records::search(xyz.data(), 1, cube(1), 200, pair_records::Options(false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::TooManyImages);
    // A mask that selects nothing returns at once, before the limit.
    auto empty = pair_records::search(xyz.data(), 1, cube(1), 200, pair_records::Options(false, {false}));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_P(PairsExamples, ValidationOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> xyz = {1, 1, 1, 2, 2, 2};
    struct Case {
        std::size_t n;
        double cutoff;
        bool short_mask;
        double hint;
        Error want;
    };
    const Case cases[] = {
        {2, 0, false, 0, Error::BadCutoff},   {2, -1, false, 0, Error::BadCutoff},
        {2, nan, false, 0, Error::BadCutoff}, {2, inf, false, 0, Error::BadCutoff},
        {0, nan, true, 0, Error::BadCutoff},  {0, 3, true, 0, Error::NoPoints},
        // The mask's length is checked before the count the columns can
        // index, which is checked before any position is read.
        {std::size_t{1} << 31, 3, true, 0, Error::MaskLength},
        {std::size_t{1} << 31, 3, false, 0, Error::Overflow},
        {2, 3, true, 0, Error::MaskLength},
    };
    for (const Case& c : cases) {
        const pair_records::Options options(false, c.short_mask ? std::vector<bool>{true} : std::vector<bool>{},
                                            c.hint);
        auto r = pair_records::search(xyz.data(), c.n, cube(100), c.cutoff, options);
        ASSERT_FALSE(r.ok()) << message(c.want);
        EXPECT_EQ(r.error(), c.want);
    }
    // A positive subnormal cutoff is valid; the mesh it would ask for is
    // coarsened, with or without a hint.
    auto tiny = pair_records::search(xyz.data(), 2, cube(10), 5e-324, pair_records::Options(false));
    ASSERT_TRUE(tiny.ok());
    EXPECT_TRUE(tiny->empty());
    auto hinted = pair_records::search(xyz.data(), 2, cube(10), 5e-324, pair_records::Options(false, {}, 1.0));
    ASSERT_TRUE(hinted.ok());
    EXPECT_TRUE(hinted->empty());
}

// An absurd size estimate (a cutoff far beyond a tiny cell, counted over
// many atoms) only limits a reservation; the search still returns.
TEST_P(PairsExamples, HugeEstimateDoesNotEndTheSearch) {
    const std::size_t n = 100000;
    std::vector<double> xyz(3 * n, 0.25);
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    std::vector<bool> mask(n, false);
    mask[0] = true;
    const double cutoff = 19.5;
    std::size_t lattice_points = 0;
    for (int a = -20; a <= 20; ++a)
        for (int b = -20; b <= 20; ++b)
            for (int c = -20; c <= 20; ++c)
                if ((a || b || c) && a * a + b * b + c * c < cutoff * cutoff) ++lattice_points;
    EXPECT_GT(reservation(1e300), 0u);
    EXPECT_EQ(reservation(1e300), kMaxReservation);
    EXPECT_EQ(reservation(std::nan("")), 0u);
    for (bool half : {false, true}) {
        const auto got = search(xyz, cube(1), cutoff, half, mask);
        EXPECT_EQ(got.size(), half ? lattice_points / 2 : lattice_points);
        for (const Pair& p : got) {
            ASSERT_EQ(p.i, 0u);
            ASSERT_EQ(p.j, 0u);
            const double s2 = double(p.S[0]) * p.S[0] + double(p.S[1]) * p.S[1] + double(p.S[2]) * p.S[2];
            ASSERT_EQ(p.dist2, s2);
        }
    }
}

// Atoms on the points of a unit grid sit exactly on bin faces. Each has 80
// neighbours with |v|^2 <= 6 within 2.6, whatever cell of the same lattice
// holds them and whatever the bin size.
TEST(PairsExamples, GridPointsOnBinFaces) {
    std::vector<double> xyz;
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 10; ++y)
            for (int z = 0; z < 10; ++z) xyz.insert(xyz.end(), {double(x), double(y), double(z)});
    const double origin[3] = {0, 0, 0};
    const double cells[2][9] = {{10, 0, 0, 0, 10, 0, 0, 0, 10}, {10, 0, 0, 20, 10, 0, -10, 30, 10}};
    for (const auto& h : cells) {
        const lattix::Cell cell = *lattix::Cell::create(h, origin);
        for (double hint : {0.0, 2.5, 1.0, 0.7}) {
            auto r = pair_records::search(xyz.data(), 1000, cell, 2.6, pair_records::Options(false, {}, hint));
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r->size(), 80000u) << "hint " << hint << " cell b_x " << h[3];
            std::set<std::array<std::int64_t, 5>> seen;
            for (const Pair& p : *r) {
                const double k = std::round(p.dist2);
                ASSERT_NEAR(p.dist2, k, 1e-9);
                ASSERT_TRUE(k >= 1 && k <= 6);
                ASSERT_TRUE(seen.insert({std::int64_t(p.i), std::int64_t(p.j), p.S[0], p.S[1], p.S[2]}).second);
            }
        }
    }
}

TEST(PairsWalk, ChunksFollowAtomCounts) {
    struct Case {
        std::vector<std::uint64_t> starts;
        int threads;
        std::vector<std::pair<std::size_t, std::size_t>> chunks;
    };
    const Case cases[] = {
        {{0, 10, 10, 10, 20}, 2, {{0, 1}, {1, 4}}},
        {{0, 5, 10, 15, 20}, 2, {{0, 2}, {2, 4}}},
        {{0, 5, 10, 15, 20}, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {{0, 20, 20, 20, 20}, 3, {{0, 1}, {1, 2}, {2, 4}}},
        {{0, 5, 10, 15, 20}, 1, {{0, 4}}},
        {{0, 0, 0}, 2, {{0, 2}}},
        {{0, 7}, 2, {{0, 1}}},
        {{0, 1, 2}, 8, {{0, 1}, {1, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_chunks(c.starts, c.threads), c.chunks);
}

TEST(PairsWalk, PartnersKeepOneOfEachOppositeOffset) {
    const lattix::Cell cell = cube(2);
    const double xyz[3] = {0.5, 0.5, 0.5};
    auto mesh = Mesh::build(xyz, 1, cell, std::nullopt, 2.0);
    ASSERT_TRUE(mesh.ok());
    // One bin of width 2, reach 2: the home bin itself in every shift of the
    // half space whose gap (2 per axis with |S| = 2, none with |S| <= 1)
    // stays below 2.5, i.e. at most one component of size 2; z outermost.
    const auto table = build_partners(*mesh, cell, {2, 2, 2}, 2.5 * 2.5);
    std::set<std::array<std::int32_t, 3>> seen;
    for (const Partner& p : table.partners) {
        const std::array<std::int32_t, 3> S = {p.S[0], p.S[1], p.S[2]};
        EXPECT_TRUE(seen.insert(S).second);
        const std::array<std::int32_t, 3> opposite = {-S[0], -S[1], -S[2]};
        EXPECT_FALSE(seen.count(opposite));
        EXPECT_LE((std::abs(S[0]) == 2) + (std::abs(S[1]) == 2) + (std::abs(S[2]) == 2), 1);
        EXPECT_EQ(p.begin, 0u);
        EXPECT_EQ(p.end, 1u);
    }
    EXPECT_EQ(table.offsets, (std::vector<std::uint64_t>{0, 40}));
    EXPECT_EQ(seen.size(), 40u);
    const std::int32_t first[3] = {1, -1, -2};
    EXPECT_TRUE(std::equal(first, first + 3, table.partners.front().S));
    for (const Partner& p : table.partners) EXPECT_EQ(table.shift_of(p)[0], 2.0 * p.S[0]);
}

}  // namespace
