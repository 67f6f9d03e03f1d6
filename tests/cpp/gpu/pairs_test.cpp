// The device pair search's image plan against the host's: one stencil of
// bin offsets must hold, for every home bin and in the same order, the
// partners of the host's table, so that walking it gives the host's records
// in the host's order. No device is needed.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/pairs.hpp"
#include "grid/bin_edge.hpp"
#include "grid/mesh.hpp"
#include "pairs/basis.hpp"
#include "pairs/walk.hpp"

namespace {

// H gives the cell's three vectors as nine numbers, row by row.
struct PlanCase {
    const char* name;
    double H[9];
    double cutoff;
    double hint;  // 0: none
};

// The cases vary shape and bin size: a tiny cell with cutoff 4.5 needs several periodic images per
// axis, and the flat cell is only 1.5 thick along its third vector.
const PlanCase kCases[] = {
    {"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10}, 3.0, 0},
    {"cube, fine bins", {10, 0, 0, 0, 10, 0, 0, 0, 10}, 3.0, 0.9},
    {"long box", {40, 0, 0, 0, 6, 0, 0, 0, 9}, 2.5, 1.1},
    {"triclinic", {9, 0, 0, 2.5, 8, 0, 1.5, -2, 10}, 3.2, 0},
    {"triclinic, fine bins", {9, 0, 0, 2.5, 8, 0, 1.5, -2, 10}, 3.2, 1.3},
    {"strongly sheared", {8, 0, 0, 31, 8, 0, -17, 23, 8}, 3.2, 0},
    {"tiny cell, many images", {2.1, 0, 0, 0.4, 1.9, 0, 0.3, 0.2, 2.3}, 4.5, 0},
    {"flat cell", {12, 0, 0, 0, 12, 0, 3, 4, 1.5}, 4.0, 0},
};

// The host's partner table for a mesh with one point at each bin centre,
// so that bin k is entry k and a partner names its target bin.
TEST(GpuPairStencil, HoldsEveryHomeBinsHostPartnersInOrder) {
    for (const PlanCase& c : kCases) {
        const double origin[3] = {0, 0, 0};
        auto caller = lattix::Cell::create(c.H, origin);
        ASSERT_TRUE(static_cast<bool>(caller)) << c.name;
        // From here on everything uses basis.cell, the possibly reduced cell, so the stencil and
        // the host table are planned on the same vectors.
        const nexel::PairBasis basis = nexel::pair_basis(*caller);
        const lattix::Cell& cell = basis.cell;
        if (std::string(c.name) == "strongly sheared") EXPECT_TRUE(basis.reduced) << "the case meant to reduce";
        const double edge = nexel::pair_bin_edge(cell, c.cutoff, c.hint > 0 ? std::optional<double>(c.hint) : std::nullopt, 500);
        const nexel::gpu::PairStencil plan = nexel::gpu::pair_stencil(cell, edge, c.cutoff);
        const auto& d = plan.dims;
        // The product is taken in size_t so large grids do not overflow int.
        const std::size_t nbins = static_cast<std::size_t>(d[0]) * d[1] * d[2];

        std::vector<double> centres;
        for (int z = 0; z < d[2]; ++z)
            for (int y = 0; y < d[1]; ++y)
                for (int x = 0; x < d[0]; ++x) {
                    // Points are placed at bin centres with x innermost, matching the bin
                    // numbering; for d = (3, 3, 3), bin (1, 0, 0) gets fractional (0.5, 1/6, 1/6).
                    const double s[3] = {(x + 0.5) / d[0], (y + 0.5) / d[1], (z + 0.5) / d[2]};
                    for (int k = 0; k < 3; ++k)
                        centres.push_back(s[0] * cell.H[0][k] + s[1] * cell.H[1][k] + s[2] * cell.H[2][k]);
                }
        auto mesh = nexel::Mesh::build(centres.data(), nbins, cell, std::nullopt, edge);
        ASSERT_TRUE(static_cast<bool>(mesh)) << c.name;
        ASSERT_EQ(mesh->dims[0], d[0]);
        ASSERT_EQ(mesh->dims[1], d[1]);
        ASSERT_EQ(mesh->dims[2], d[2]);
        // Each bin must hold exactly one point, so a partner's begin index equals its target bin;
        // b runs to nbins to include the closing entry.
        for (std::size_t b = 0; b <= nbins; ++b) ASSERT_EQ(mesh->starts[b], b) << c.name;
        auto images = nexel::periodic_images(cell, c.cutoff);
        ASSERT_TRUE(static_cast<bool>(images));
        // The host's reach, as its search finds it.
        double smallest = mesh->widths[0] / d[0];
        for (int a = 1; a < 3; ++a) smallest = std::min(smallest, mesh->widths[a] / d[a]);
        // The cap is at least ceil(cutoff / smallest bin width) and at least 1, then raised to
        // each axis's image count times its bins; a 10 cube with 3 bins and cutoff 3 gives ceil(3
        // / 3.33) = 1.
        std::int64_t cap = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(c.cutoff / smallest)), 1);
        for (int a = 0; a < 3; ++a) cap = std::max<std::int64_t>(cap, std::int64_t{(*images)[a]} * d[a]);
        const auto reach = nexel::uniform_reach(mesh->dims, mesh->widths, cap, c.cutoff * c.cutoff);
        const nexel::PartnerTable table = nexel::build_partners(*mesh, cell, reach, c.cutoff * c.cutoff);

        std::size_t host_partners = 0;
        for (std::size_t home = 0; home < nbins; ++home) {
            // Bin index to coordinates: with d = (4, 3, 2), home 17 is x = 1, y = 4 % 3 = 1, z =
            // 17 / 12 = 1.
            const int h[3] = {static_cast<int>(home % d[0]), static_cast<int>(home / d[0] % d[1]),
                              static_cast<int>(home / (static_cast<std::size_t>(d[0]) * d[1]))};
            std::size_t at = 0;  // the stencil entry the next host partner must match at or after
            for (std::uint64_t e = table.offsets[home]; e < table.offsets[home + 1]; ++e) {
                const nexel::Partner& p = table.partners[e];
                const std::size_t target = p.begin;
                const int t[3] = {static_cast<int>(target % d[0]), static_cast<int>(target / d[0] % d[1]),
                                  static_cast<int>(target / (static_cast<std::size_t>(d[0]) * d[1]))};
                int offset[3];
                // The offset adds the image shift S in whole grids: with d0 = 4, home x 3 and
                // target x 0 at S = 1, the offset is 0 + 4 - 3 = 1.
                for (int a = 0; a < 3; ++a) offset[a] = t[a] + p.S[a] * d[a] - h[a];
                // A forward scan from at checks that the host's partners form an ordered
                // subsequence of the stencil triples.
                while (at < plan.stencil.size() / 3 &&
                       !(plan.stencil[3 * at] == offset[0] && plan.stencil[3 * at + 1] == offset[1] &&
                         plan.stencil[3 * at + 2] == offset[2]))
                    ++at;
                ASSERT_LT(at, plan.stencil.size() / 3)
                    << c.name << ": home " << home << " partner " << offset[0] << " " << offset[1] << " "
                    << offset[2] << " missing from the stencil or out of order";
                // Stepping past the match means a partner repeated in the host table must also
                // appear twice in the stencil.
                ++at;
                ++host_partners;
            }
        }
        // This guards against a case whose table is empty and so checks nothing.
        EXPECT_GT(host_partners, 0u) << c.name;
    }
}

TEST(GpuPairStencil, RefusesWhatTheHostRefuses) {
    const double H[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const double origin[3] = {0, 0, 0};
    auto cell = lattix::Cell::create(H, origin);
    ASSERT_TRUE(static_cast<bool>(cell));
    try {
        // A cutoff of 1e9 over 10-wide bins needs about 1e8 cells of reach, which pair_stencil
        // must reject with the host's message.
        nexel::gpu::pair_stencil(*cell, 10, 1e9);
        FAIL() << "a cutoff of 1e8 cells was planned";
    } catch (const nexel::gpu::Error& e) {
        EXPECT_STREQ(e.what(), "periodic image count exceeds 2^24");
    }
}

}  // namespace
