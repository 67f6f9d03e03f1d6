// A few atoms in a large cell: the search must cost what the atoms cost, so
// the mesh stays small and nothing is built for the empty bins; and the
// records are still every pair.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "grid/bin_edge.hpp"
#include "grid/mesh.hpp"
#include "core/cell.hpp"
#include "pairs/search.hpp"
#include "pairs/walk.hpp"
#include "support/pair_oracle.hpp"
#include "support/pair_records.hpp"

namespace {

using namespace nexel;

lattix::Cell cube(double side) {
    CellRecord record{};
    record.H[0] = record.H[4] = record.H[8] = side;
    return *prepare(record);
}

// A small cluster near a corner of the cell: its atoms at liquid spacing.
std::vector<double> cluster(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    const double side = 2.2 * std::cbrt(static_cast<double>(n));
    std::vector<double> xyz(3 * n);
    for (double& v : xyz) v = 3 + side * u(rng);
    return xyz;
}

// The mesh the library picks for two atoms holds a few bins per atom, not
// thousands, however large the cell and small the cutoff.
TEST(SparseMesh, TwoAtomsGetAFewBins) {
    for (const double side : {20.0, 200.0, 2e4}) {
        for (const double cutoff : {0.5, 1.0, 3.0}) {
            const lattix::Cell cell = cube(side);
            auto dims = mesh_dims(cell.widths, pair_bin_edge(cell, cutoff, std::nullopt, 2));
            ASSERT_TRUE(dims.ok());
            EXPECT_LE(bin_count(*dims), 64u) << side << " " << cutoff;
        }
    }
}

// Empty home bins have no partners: the table follows the occupied bins.
TEST(SparseMesh, EmptyBinsHaveNoPartners) {
    std::mt19937_64 rng(4);
    const std::vector<double> xyz = cluster(30, rng);
    const lattix::Cell cell = cube(60);
    auto mesh = Mesh::build(xyz.data(), 30, cell, std::nullopt, 2.0);
    ASSERT_TRUE(mesh.ok());
    const PartnerTable table = build_partners(*mesh, cell, {1, 1, 1}, 4.0);
    std::size_t occupied = 0;
    for (std::size_t k = 0; k < mesh->nbins(); ++k) {
        const bool empty = mesh->counts[k] == 0;
        occupied += !empty;
        if (empty) EXPECT_EQ(table.offsets[k + 1], table.offsets[k]) << "bin " << k;
    }
    EXPECT_LE(table.partners.size(), occupied * 13);
}

// Every pair, in cells from snug to vast and cutoffs below and above the
// atoms' spacing, against the brute force.
TEST(SparseMesh, RecordsEqualTheBruteForce) {
    std::mt19937_64 rng(8);
    for (const std::size_t n : {2u, 100u, 400u}) {
        const std::vector<double> xyz = cluster(n, rng);
        for (const double side : {30.0, 80.0, 200.0}) {
            for (const double cutoff : {1.0, 3.0, 5.0}) {
                for (const bool half : {false, true}) {
                    const lattix::Cell cell = cube(side);
                    auto got = pair_records::search(xyz.data(), n, cell, cutoff, pair_records::Options(half));
                    ASSERT_TRUE(got.ok());
                    oracle::expect_matches(*got, xyz, cell, {}, cutoff, half,
                                           "n " + std::to_string(n) + " side " + std::to_string(side));
                }
            }
        }
    }
}

}  // namespace
