// The bin edge a search chooses: the finest mesh within its budgets, and a
// hint kept to the range the public header states.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "grid/bin_edge.hpp"
#include "grid/mesh.hpp"
#include "core/cell.hpp"

namespace {

using namespace nexel;

lattix::Cell make_cell(std::initializer_list<double> rows) {
    auto c = prepare(*normalise_cell(rows.begin(), rows.size()));
    EXPECT_TRUE(c.ok());
    return *c;
}

double visits(const lattix::Cell& cell, double cutoff, double edge) {
    auto dims = mesh_dims(cell.widths, edge);
    EXPECT_TRUE(dims.ok());
    double total = static_cast<double>(bin_count(*dims));
    for (int a = 0; a < 3; ++a) total *= 2 * std::max(1.0, std::ceil(cutoff * (*dims)[a] / cell.widths[a])) + 1;
    return total;
}

std::uint64_t bins(const lattix::Cell& cell, double edge) {
    auto dims = mesh_dims(cell.widths, edge);
    EXPECT_TRUE(dims.ok()) << "edge " << edge;
    return dims.ok() ? bin_count(*dims) : 0;
}

TEST(BinEdge, BinBudgetFollowsTheAtomsUpToTheMeshLimit) {
    EXPECT_EQ(bin_budget(0), kFreeBins);
    EXPECT_EQ(bin_budget(kFreeBins / kBinsPerAtom), kFreeBins);
    EXPECT_EQ(bin_budget(20), 160u);
    EXPECT_EQ(bin_budget(1000), 8000u);
    EXPECT_EQ(bin_budget(std::size_t{1} << 40), kMaxBins);
    EXPECT_EQ(bin_budget(SIZE_MAX), kMaxBins);
}

// The finest edge that fits, not a coarser one: a slightly finer edge breaks
// the budget. Subnormal and huge edges are handled.
TEST(BinEdge, CoarsenedEdgeIsTheFinestThatFits) {
    const double widths[3] = {300, 300, 300};
    auto any = [](const std::array<std::int32_t, 3>&) { return true; };
    for (double edge : {1.0, 1e-3, 5e-324}) {
        const double e = coarsened_edge(widths, edge, 4096, any);
        auto dims = mesh_dims(widths, e);
        ASSERT_TRUE(dims.ok()) << edge;
        EXPECT_LE(bin_count(*dims), 4096u) << edge;
        auto finer = mesh_dims(widths, e * (1 - 1e-6));
        EXPECT_TRUE(!finer.ok() || bin_count(*finer) > 4096u) << edge;
    }
    EXPECT_EQ(coarsened_edge(widths, 50, 4096, any), 50);
    EXPECT_EQ(coarsened_edge(widths, 1e300, 4096, any), 1e300);
    // A predicate nothing satisfies leaves one bin per axis.
    EXPECT_EQ(coarsened_edge(widths, 1, 4096, [](const std::array<std::int32_t, 3>&) { return false; }), 300);
}

// A search of a couple of atoms gets a couple of bins per atom, not a floor
// of many: every bin is set up, walked and polled, which for a few atoms is
// most of the search.
TEST(BinEdge, AFewAtomsGetAFewBins) {
    const auto box = make_cell({20, 20, 20});
    for (std::size_t atoms : {1u, 2u}) {
        EXPECT_LE(bins(box, pair_bin_edge(box, 3.0, std::nullopt, atoms)), kBinsPerAtom * atoms) << atoms;
        EXPECT_LE(bins(box, pair_bin_edge(box, 0.5, std::nullopt, atoms)), kBinsPerAtom * atoms) << atoms;
    }
}

// The mesh chosen is the finest that fits, whatever the box: checked
// against every edge at which a mesh changes (w / m along each axis, and just
// above it). Only the mesh counts, not the exact edge returned; in a box with
// equal widths the search stops once the two meshes it brackets are next to
// each other, asking the predicate a handful of times instead of twenty.
TEST(BinEdge, CoarsenedEdgeGivesTheFinestMeshThatFits) {
    const std::array<std::array<double, 3>, 5> boxes{{{20, 20, 20}, {300, 300, 300}, {13.7, 21.3, 9.1},
                                                      {20, 20, 40}, {1e-3, 7, 7}}};
    for (const auto& box : boxes) {
        const double* widths = box.data();
        for (std::uint64_t budget : {1u, 7u, 64u, 500u, 4096u}) {
            for (double edge : {0.5, 3.0, 1e-3}) {
                std::uint64_t asked = 0;
                auto fits = [&](const std::array<std::int32_t, 3>&) {
                    ++asked;
                    return true;
                };
                const double e = coarsened_edge(widths, edge, budget, fits);
                const auto got = mesh_dims(widths, e);
                ASSERT_TRUE(got.ok());
                auto ok = [&](double x) {
                    auto d = mesh_dims(widths, x);
                    return d.ok() && bin_count(*d) <= budget;
                };
                // The oracle: the smallest candidate edge from `edge` on whose mesh fits.
                double finest = std::max({widths[0], widths[1], widths[2], edge});
                if (ok(edge)) finest = edge;
                for (int a = 0; a < 3; ++a)
                    for (std::int64_t m = 1; m <= 20000; ++m) {
                        const double w = widths[a] / static_cast<double>(m);
                        for (double x : {w, std::nextafter(w, INFINITY)})
                            if (x >= edge && x < finest && ok(x)) finest = x;
                    }
                const auto want = mesh_dims(widths, finest);
                ASSERT_TRUE(want.ok());
                EXPECT_EQ(*got, *want) << box[0] << " " << box[1] << " " << box[2] << " budget " << budget
                                       << " edge " << edge;
                if (box[0] == box[1] && box[1] == box[2] && edge >= 0.5)
                    EXPECT_LE(asked, 6u) << box[0] << " budget " << budget << " edge " << edge;
            }
        }
    }
}

// The rule stated in nexel.h: a pair hint is raised to a quarter of the
// cutoff and coarsened until bins times the bins each searches stay within
// max(32768, 64 n, the default mesh's), and the mesh within the bin budget.
TEST(BinEdge, PairHintsAreClampedToTheStatedRange) {
    const lattix::Cell box = make_cell({10, 10, 10});
    const double plain = pair_bin_edge(box, 3.0, std::nullopt, 20);
    EXPECT_EQ(plain, 3.0);
    for (double hint : {1e-300, 1e-3, 0.2, 0.3, 0.75}) {
        const double e = pair_bin_edge(box, 3.0, hint, 20);
        EXPECT_GE(e, 0.75) << hint;
        EXPECT_LE(visits(box, 3.0, e), std::max(kFreeVisits, visits(box, 3.0, plain))) << hint;
        EXPECT_LE(bins(box, e), bin_budget(20)) << hint;
    }
    // Within the budgets the hint is taken as it is.
    EXPECT_EQ(pair_bin_edge(box, 3.0, 2.0, 20), 2.0);
    // A huge hint is one bin per axis.
    EXPECT_EQ(bins(box, pair_bin_edge(box, 3.0, 1e300, 20)), 1u);
    // Many atoms afford a finer mesh from the same hint.
    const lattix::Cell big = make_cell({60, 60, 60});
    const double few = pair_bin_edge(big, 3.0, 0.75, 100);
    const double many = pair_bin_edge(big, 3.0, 0.75, 20000);
    EXPECT_LT(many, few);
    EXPECT_LE(visits(big, 3.0, many), kVisitsPerAtom * 20000);
    // Without a hint a sparse mesh is coarsened, never refused.
    const lattix::Cell vast = make_cell({300, 300, 300});
    EXPECT_LE(bins(vast, pair_bin_edge(vast, 1.0, std::nullopt, 20)), bin_budget(20));
    EXPECT_LE(bins(vast, pair_bin_edge(vast, 5e-324, std::nullopt, 20)), bin_budget(20));
}

// About kPointsPerBin points a bin, whatever the unit; a hint is the caller's.
TEST(BinEdge, KNearestDefaultFollowsThePointDensity) {
    for (double unit : {1.0, 1e-4, 1e5}) {
        const lattix::Cell box = make_cell({40 * unit, 40 * unit, 40 * unit});
        const double e = knearest_bin_edge(box, std::nullopt, 6400);
        const double per_bin = 6400.0 / static_cast<double>(bins(box, e));
        EXPECT_GE(per_bin, 1.0) << unit;
        EXPECT_LE(per_bin, 4 * kPointsPerBin) << unit;
        EXPECT_EQ(knearest_bin_edge(box, 2.5 * unit, 6400), 2.5 * unit);
    }
    const lattix::Cell huge = make_cell({1e12, 1e12, 1e12});
    EXPECT_LE(bins(huge, knearest_bin_edge(huge, std::nullopt, 50)), bin_budget(50));
}

}  // namespace
