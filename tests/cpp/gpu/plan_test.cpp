// Host-side pieces of the GPU search: the stencil, the launch shape and the
// preparation of a host cell.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "gpu/cell_plan.hpp"
#include "gpu/error.hpp"
#include "gpu/knearest.hpp"
#include "gpu/launch_shape.hpp"

namespace {

using nexel::gpu::chooseLaunchShape;
using nexel::gpu::shellsSharedMemory;

TEST(GpuStencil, ShellsCoverEachOffsetOnceInOrder) {
    std::vector<int> sdx, sdy, sdz, reach_off;
    nexel::gpu::buildStencil(6, sdx, sdy, sdz, reach_off);
    EXPECT_EQ(reach_off, (std::vector<int>{0, 0, 27, 125, 343, 729, 1331, 2197}));
    const int sizes[] = {27, 98, 218, 386, 602, 866};
    for (int r = 1; r <= 6; ++r) EXPECT_EQ(reach_off[r + 1] - reach_off[r], sizes[r - 1]);
    std::vector<int> seen(13 * 13 * 13, 0);
    for (int r = 1; r <= 6; ++r)
        for (int e = reach_off[r]; e < reach_off[r + 1]; ++e) {
            const int cheb = std::max({std::abs(sdx[e]), std::abs(sdy[e]), std::abs(sdz[e])});
            EXPECT_EQ(cheb, r == 1 ? std::min(cheb, 1) : r);
            ++seen[((sdx[e] + 6) * 13 + sdy[e] + 6) * 13 + sdz[e] + 6];
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 13 * 13 * 13);
    EXPECT_EQ(sdx[0], -1);
    EXPECT_EQ(sdz[1], 0) << "dz runs innermost";
}

TEST(GpuLaunchShape, DefaultsFollowTheThreadLimitAndSharedMemory) {
    struct Case {
        int max_threads, k, block, tpp;
    };
    const Case cases[] = {
        {0, 15, 256, 8},    {0, 16, 128, 8},    {1024, 1, 256, 8},  {512, 16, 128, 8},
        {300, 15, 256, 8},  {300, 16, 128, 8},  {200, 16, 128, 8},  {100, 16, 64, 8},
        {40, 4, 128, 4},    {31, 15, 256, 8},
    };
    for (const Case& c : cases) {
        const auto shape = chooseLaunchShape(c.max_threads, c.k, nullptr, nullptr);
        EXPECT_EQ(shape.block, c.block) << c.max_threads << " " << c.k;
        EXPECT_EQ(shape.tpp, c.tpp) << c.max_threads << " " << c.k;
        if (c.max_threads >= 64) EXPECT_LE(shellsSharedMemory(shape.block, shape.tpp, c.k), 49152u);
    }
    EXPECT_EQ(shellsSharedMemory(256, 8, 15), 47232u);
    EXPECT_EQ(shellsSharedMemory(256, 8, 16), 50304u);
}

TEST(GpuLaunchShape, EnvironmentOverridesOnlyWhenTheyFit) {
    struct Case {
        const char* tpp;
        const char* block;
        int want_block, want_tpp;
    };
    // k = 16 with M = 1024 gives (128, 8) by default.
    const Case cases[] = {
        {"16", nullptr, 128, 16}, {"3", nullptr, 128, 8},   {"0", nullptr, 128, 8},
        {"33", nullptr, 128, 8},  {"x", nullptr, 128, 8},   {nullptr, "96", 96, 8},
        {nullptr, "100", 128, 8}, {nullptr, "2048", 128, 8}, {nullptr, "512", 128, 8},
        {"32", "64", 64, 32},     {nullptr, "16", 128, 8},
    };
    for (const Case& c : cases) {
        const auto shape = chooseLaunchShape(1024, 16, c.tpp, c.block);
        EXPECT_EQ(shape.block, c.want_block) << (c.tpp ? c.tpp : "-") << " " << (c.block ? c.block : "-");
        EXPECT_EQ(shape.tpp, c.want_tpp) << (c.tpp ? c.tpp : "-") << " " << (c.block ? c.block : "-");
    }
}

nexel::CellRecord cell_of(std::initializer_list<double> rows, std::array<double, 3> origin = {0, 0, 0}) {
    nexel::CellRecord c{};
    std::copy(rows.begin(), rows.end(), c.H);
    std::copy(origin.begin(), origin.end(), c.origin);
    return c;
}

std::string plan_error(const nexel::CellRecord& cell, double hint) {
    try {
        nexel::gpu::plan_host_cell(cell, hint, 1000);
        return "none";
    } catch (const nexel::gpu::Error& e) {
        return e.what();
    }
}

TEST(GpuHostCell, GridAndReachOfABox) {
    const auto plan = nexel::gpu::plan_host_cell(cell_of({30, 0, 0, 0, 30, 0, 0, 0, 30}), 3.0, 1000);
    EXPECT_EQ(plan.grid.nx, 10);
    EXPECT_EQ(plan.grid.n_cells, 1000);
    EXPECT_EQ(plan.grid.max_reach, 6);
    EXPECT_DOUBLE_EQ(plan.grid.cell_min, 3.0);
    // A hint larger than the cell gives one grid cell along each axis.
    const auto coarse = nexel::gpu::plan_host_cell(cell_of({10, 0, 0, 0, 12, 0, 0, 0, 14}), 50.0, 1000);
    EXPECT_EQ(coarse.grid.n_cells, 1);
    EXPECT_DOUBLE_EQ(coarse.grid.cell_min, 10.0);
}

TEST(GpuHostCell, UnusableCellsAndGrids) {
    EXPECT_EQ(plan_error(cell_of({1, 0, 0, 2, 0, 0, 0, 0, 1}), 0), "bad cell");
    EXPECT_EQ(plan_error(cell_of({1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1e-5}), 0), "bad cell");
    EXPECT_EQ(plan_error(cell_of({10, 0, 0, 0, 10, 0, 0, 0, INFINITY}), 0), "bad cell");
    EXPECT_EQ(plan_error(cell_of({100, 0, 0, 0, 100, 0, 0, 0, 100}), 1.0), "too many cells");
    EXPECT_EQ(plan_error(cell_of({10, 0, 0, 0, 10, 0, 0, 0, 10}), 1e-300), "too many cells");
    EXPECT_EQ(plan_error(cell_of({64, 0, 0, 0, 64, 0, 0, 0, 64}), 1.0), "none") << "262144 cells";
    EXPECT_EQ(plan_error(cell_of({-10, 0, 0, 0, 10, 0, 0, 0, 10}), 0), "none") << "left-handed";
}

TEST(GpuHostCell, ShearedCellIsFoldedIntoAReducedBasisOfTheSameLattice) {
    const auto cell = cell_of({10, 0, 0, 9, 10, 0, 0, 0, 10}, {1, 2, 3});
    const auto plan = nexel::gpu::plan_host_cell(cell, 0, 1000);
    // b - a = (-1, 10, 0) replaces b; a and c stay.
    EXPECT_NEAR(plan.H[3], -1, 1e-12);
    EXPECT_NEAR(plan.H[4], 10, 1e-12);
    EXPECT_EQ(plan.origin[2], 3);
    // Hinv inverts the rows the kernels fold with.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int m = 0; m < 3; ++m) sum += plan.H[3 * r + m] * plan.Hinv[3 * m + c];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12);
        }
}

TEST(GpuHostCell, MinimumImageSpanOfKnownLattices) {
    double span[3];
    const double cube[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    nexel::gpu::minimum_image_span(cube, span);
    for (double s : span) EXPECT_NEAR(s, 0.5, 1e-12);
    // Hexagonal rows a = (1, 0, 0), b = (1/2, sqrt(3)/2, 0): the Voronoi
    // hexagon reaches fractional 2/3 along a and b.
    const double hex[9] = {1, 0, 0, 0.5, std::sqrt(3.0) / 2, 0, 0, 0, 1};
    nexel::gpu::minimum_image_span(hex, span);
    EXPECT_NEAR(span[0], 2.0 / 3, 1e-9);
    EXPECT_NEAR(span[1], 2.0 / 3, 1e-9);
    EXPECT_NEAR(span[2], 0.5, 1e-9);
}

TEST(GpuError, EmptyMessageHasADefault) {
    EXPECT_STREQ(nexel::gpu::Error("").what(), "nexel: knearest failed");
    EXPECT_EQ(nexel::gpu::Error("x").code(), 1);
}

}  // namespace

// Without a hint the grid follows the point density as the host search's
// bins do, so the same points written in another length unit get the same
// grid; a fixed edge gave a 30 Angstrom box ten cells a side and the same
// box in nanometres one.
TEST(GpuHostCell, GridWithoutAHintFollowsThePointDensity) {
    const auto angstrom = nexel::gpu::plan_host_cell(cell_of({30, 0, 0, 0, 30, 0, 0, 0, 30}), 0, 27);
    const auto nanometre = nexel::gpu::plan_host_cell(cell_of({3, 0, 0, 0, 3, 0, 0, 0, 3}), 0, 27);
    EXPECT_EQ(angstrom.grid.n_cells, nanometre.grid.n_cells);
    EXPECT_LE(angstrom.grid.n_cells, 27);
    // A dense frame stays within the grid's limit instead of failing.
    const auto dense = nexel::gpu::plan_host_cell(cell_of({200, 0, 0, 0, 200, 0, 0, 0, 200}), 0, 4'000'000);
    EXPECT_LE(dense.grid.n_cells, 262144);
    EXPECT_GT(dense.grid.n_cells, 1000);
}

// The device search reads a hint as the host search does (cell_hint_of): a
// value that is not finite and positive plans the grid of no hint at all.
TEST(GpuHostCell, AHintThatIsNotFiniteAndPositiveIsNoHint) {
    const auto cell = cell_of({30, 0, 0, 0, 24, 0, 0, 0, 18});
    const auto none = nexel::gpu::plan_host_cell(cell, std::nullopt, 1000);
    for (double hint : {0.0, -2.0, -HUGE_VAL, HUGE_VAL, std::nan("")}) {
        const auto plan = nexel::gpu::plan_host_cell(cell, hint, 1000);
        EXPECT_EQ((std::array<int, 4>{plan.grid.nx, plan.grid.ny, plan.grid.nz, plan.grid.max_reach}),
                  (std::array<int, 4>{none.grid.nx, none.grid.ny, none.grid.nz, none.grid.max_reach}))
            << "hint " << hint;
        EXPECT_EQ(plan.grid.cell_min, none.grid.cell_min) << "hint " << hint;
    }
    // A usable hint is taken: an edge of 6 gives 5 x 4 x 3 cells.
    const auto hinted = nexel::gpu::plan_host_cell(cell, 6.0, 1000);
    EXPECT_EQ((std::array<int, 3>{hinted.grid.nx, hinted.grid.ny, hinted.grid.nz}), (std::array<int, 3>{5, 4, 3}));
    EXPECT_NE(hinted.grid.n_cells, none.grid.n_cells);
}
