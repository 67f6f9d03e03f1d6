// The linked-cell mesh must be the stable sort of the atoms by bin, serial
// or on any pool, within its limits and with its buffers recycled.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "grid/mesh.hpp"
#include "core/cell.hpp"
#include "runtime/parallel.hpp"

namespace {

using namespace nexel;

// Builds a cell from the three widths or nine matrix entries the tests pass; a failed prepare is
// recorded against the calling test through the EXPECT.
lattix::Cell make_cell(std::initializer_list<double> rows) {
    auto c = prepare(*normalise_cell(rows.begin(), rows.size()));
    EXPECT_TRUE(c.ok());
    return *c;
}

// Fills 3n coordinates uniformly in [lo, hi) from a fixed seed, so every run sees the same atoms;
// ranges wider than the cell make the mesh fold positions back in.
std::vector<double> random_positions(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> xyz(3 * n);
    for (auto& v : xyz) v = u(rng);
    return xyz;
}

// Bin of every selected atom computed here from its fractional coordinates,
// and the atoms stably sorted by it: what the counting sort must produce.
std::vector<std::uint64_t> expected_order(const std::vector<double>& xyz, const lattix::Cell& cell,
                                          const std::vector<std::uint64_t>& sel, const std::int32_t dims[3]) {
    // Keys each selected atom by its flat bin, with a fastest: b0 + d0·(b1 + d1·b2). With dims
    // 3×3×3, bin (2,1,0) is 2 + 3·(1 + 0) = 5.
    std::vector<std::pair<std::int64_t, std::uint64_t>> keyed;
    for (std::uint64_t i : sel) {
        std::int64_t b[3];
        for (int a = 0; a < 3; ++a) {
            // The fractional coordinate along axis a is the position row times column a of Hinv,
            // so sheared cells are binned along their own lattice vectors.
            double s = xyz[3 * i] * cell.Hinv[0][a] + xyz[3 * i + 1] * cell.Hinv[1][a] +
                       xyz[3 * i + 2] * cell.Hinv[2][a];
            s -= std::floor(s);
            // The clamp keeps the index in range when the folded value times dims rounds up to
            // dims itself.
            b[a] = std::clamp<std::int64_t>(std::int64_t(s * dims[a]), 0, dims[a] - 1);
        }
        keyed.push_back({b[0] + dims[0] * (b[1] + std::int64_t(dims[1]) * b[2]), i});
    }
    // Ties keep selection order, and every selection here is ascending, so atoms within a bin stay
    // in ascending index order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::uint64_t> order;
    for (auto& [bin, i] : keyed) order.push_back(i);
    return order;
}

// starts must be the exclusive prefix sum of counts, nbins + 1 long and ending at the number
// binned. Each atom in bin k's range must map back to k through index_of(bin_of). Strictly rising
// indices within a bin are the check for stability.
void expect_consistent(const Mesh& m, std::size_t binned) {
    ASSERT_EQ(m.starts.size(), m.nbins() + 1);
    EXPECT_EQ(m.starts.front(), 0u);
    EXPECT_EQ(m.starts.back(), binned);
    for (std::size_t k = 0; k < m.nbins(); ++k) {
        EXPECT_EQ(m.starts[k + 1] - m.starts[k], m.counts[k]);
        for (std::uint64_t p = m.starts[k]; p < m.starts[k + 1]; ++p) {
            EXPECT_EQ(m.index_of(m.bin_of[m.order[p]]), static_cast<std::int32_t>(k));
            if (p > m.starts[k]) EXPECT_LT(m.order[p - 1], m.order[p]);
        }
    }
}

// The cases pin the bin limit between 256³ bins, which is accepted, and 257·256·256, which is
// refused. Edges at or above the width, and a NaN edge, give one bin per axis.
TEST(BinMesh, BinsPerAxisAndLimits) {
    struct Case {
        double widths[3];
        double edge;
        bool ok;
        std::int32_t dims[3];
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{10, 10, 10}, 3, true, {3, 3, 3}},
        {{10, 10, 10}, 10, true, {1, 1, 1}},
        {{10, 10, 10}, 25, true, {1, 1, 1}},
        {{10, 10, 10}, nan, true, {1, 1, 1}},
        {{256, 256, 256}, 1, true, {256, 256, 256}},
        {{257, 256, 256}, 1, false, {}},
        {{100, 100, 100}, 1e-4, false, {}},
        {{1e7, 10, 10}, 1, false, {}},
        {{1e6, 1, 1}, 1, true, {1000000, 1, 1}},
        {{1, 1, 1}, 1e-300, false, {}},
    };
    for (const Case& c : cases) {
        auto dims = mesh_dims(c.widths, c.edge);
        ASSERT_EQ(dims.ok(), c.ok) << c.widths[0] << " edge " << c.edge;
        if (c.ok) {
            for (int a = 0; a < 3; ++a) EXPECT_EQ((*dims)[a], c.dims[a]);
        } else {
            EXPECT_EQ(dims.error(), Error::MeshTooFine);
        }
    }
    const lattix::Cell cube = make_cell({100, 100, 100});
    const double origin[3] = {1, 2, 3};
    // Build refuses a too-fine edge with the same MeshTooFine error that mesh_dims gives.
    auto fine = Mesh::build(origin, 1, cube, std::nullopt, 1e-4);
    ASSERT_FALSE(fine.ok());
    EXPECT_EQ(fine.error(), Error::MeshTooFine);
}

// Each coordinate wraps into [0, n) before flattening. In a 3×4×5 mesh, (3, −5, 11) becomes (0, 3,
// 1), which is 0 + 3·(3 + 4·1) = 21.
TEST(BinMesh, CellIndexWrapsEveryCoordinate) {
    EXPECT_EQ(cell_index(0, 0, 0, 3, 4, 5), 0);
    EXPECT_EQ(cell_index(2, 3, 4, 3, 4, 5), 2 + 3 * (3 + 4 * 4));
    EXPECT_EQ(cell_index(-1, 0, 0, 3, 4, 5), 2);
    EXPECT_EQ(cell_index(3, -5, 11, 3, 4, 5), 0 + 3 * (3 + 4 * 1));
    EXPECT_EQ(cell_index(-7, -1, -6, 3, 4, 5), 2 + 3 * (3 + 4 * 4));
}

// Serial below 8192 binned atoms and on the pool from 8192 on: both must give
// the stable counting sort, with or without a selection, in sheared cells.
TEST(BinMesh, OrderIsTheStableSortByBin) {
    // One orthorhombic cell and two sheared ones, so the fractional coordinates need the full
    // inverse matrix.
    const lattix::Cell cells[] = {
        make_cell({10, 12, 9}),
        make_cell({10, 0, 0, 4, 9, 0, -3, 2, 8}),
        make_cell({7, 1, 2, -2, 9, 1, 3, -4, 11}),
    };
    for (const auto& cell : cells) {
        // 8191 and 8192 straddle the serial/pool threshold named above; 100 and 30000 sit well
        // inside each side.
        for (std::size_t n : {100u, 8191u, 8192u, 30000u}) {
            const auto xyz = random_positions(n, -15, 25, static_cast<unsigned>(n));
            std::vector<std::uint64_t> all(n), some;
            std::iota(all.begin(), all.end(), 0);
            // The partial selection drops every third atom, leaving ascending indices with gaps.
            for (std::uint64_t i = 0; i < n; ++i)
                if (i % 3 != 1) some.push_back(i);
            for (const auto* sel : {&all, &some}) {
                const bool whole = sel == &all;
                // nullopt bins every atom; a span bins only the listed indices, while positions
                // stay indexed by atom.
                auto m = Mesh::build(xyz.data(), n, cell,
                                     whole ? std::nullopt
                                           : std::optional<std::span<const std::uint64_t>>(*sel),
                                     1.7);
                ASSERT_TRUE(m.ok());
                expect_consistent(*m, sel->size());
                EXPECT_EQ(m->order, expected_order(xyz, cell, *sel, m->dims)) << "n " << n;
            }
        }
    }
}

// On the pool every thread places the atoms of its own run of bins: any
// number of runs, more runs than bins, and empty runs give the stable sort.
TEST(BinMesh, EveryPoolGivesTheStableSortByBin) {
    const lattix::Cell cell = make_cell({10, 0, 0, 4, 9, 0, -3, 2, 8});
    const std::size_t n = 9000;
    auto xyz = random_positions(n, -15, 25, 17);
    for (std::size_t i = 0; i < n / 2; ++i) xyz[3 * i] = 1.0;  // half the atoms in one slab of bins
    std::vector<std::uint64_t> all(n), some;
    std::iota(all.begin(), all.end(), 0);
    for (std::uint64_t i = 0; i < n; ++i)
        if (i % 4 != 2) some.push_back(i);
    // Edge 20 in this roughly 10-wide cell gives a single bin, so larger pools have runs that hold
    // no bins.
    for (const double edge : {1.7, 4.5, 20.0})  // many bins, a few, one
        for (const auto* sel : {&all, &some})
            for (const int threads : {1, 2, 3, 5, 16}) {
                const auto selection = sel == &all ? std::nullopt
                                                   : std::optional<std::span<const std::uint64_t>>(*sel);
                // with_threads runs the build on a pool of that many threads and returns its
                // result.
                auto m = parallel::with_threads(threads,
                                                [&] { return Mesh::build(xyz.data(), n, cell, selection, edge); });
                ASSERT_TRUE(m.ok());
                expect_consistent(*m, sel->size());
                EXPECT_EQ(m->order, expected_order(xyz, cell, *sel, m->dims))
                    << "edge " << edge << ", " << threads << " threads, " << sel->size() << " atoms";
            }
}

TEST(BinMesh, SerialAndParallelBinningAgree) {
    const lattix::Cell cell = make_cell({10, 0, 0, 4, 9, 0, -3, 2, 8});
    const auto xyz = random_positions(8192, 0, 10, 7);
    std::vector<std::uint64_t> first(8191);
    std::iota(first.begin(), first.end(), 0);
    // The selection of 8191 atoms stays below the threshold and takes the serial path; the full
    // 8192 take the pool.
    auto serial = Mesh::build(xyz.data(), 8192, cell, std::span<const std::uint64_t>(first), 2.0);
    auto par = Mesh::build(xyz.data(), 8192, cell, std::nullopt, 2.0);
    // A one-thread pool must give exactly the default pool's order and starts.
    auto one = parallel::with_threads(1, [&] { return Mesh::build(xyz.data(), 8192, cell, std::nullopt, 2.0); });
    ASSERT_TRUE(serial.ok() && par.ok() && one.ok());
    EXPECT_EQ(par->order, one->order);
    EXPECT_EQ(par->starts, one->starts);
    std::vector<std::uint64_t> without_last;
    // Removing one atom from a stable sort leaves the others in the same relative order, so
    // dropping atom 8191 from the parallel order must give the serial order.
    for (auto i : par->order)
        if (i != 8191) without_last.push_back(i);
    EXPECT_EQ(without_last, serial->order);
}

TEST(BinMesh, SelectionAndFaces) {
    const lattix::Cell cube = make_cell({10, 10, 10});
    std::vector<double> xyz(30, 1.0);
    // Edge 3 on width 10 gives 3 bins per axis, hence the 27 checked below.
    xyz[3 * 5] = 10.0;            // exactly on the upper face: folds to 0
    xyz[3 * 9] = -1e-17;          // tiny negative: folds to 0, not 1
    xyz[3 * 2 + 1] = 9.999999;    // last bin along b
    const std::uint64_t sel[] = {2, 5, 9};
    auto m = Mesh::build(xyz.data(), 10, cube, std::span<const std::uint64_t>(sel), 3.0);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->nbins(), 27u);
    EXPECT_EQ(m->order.size(), 3u);
    EXPECT_EQ(m->starts.back(), 3u);
    expect_consistent(*m, 3);
    // frac and bin_of are indexed by atom index, not by position in the selection.
    EXPECT_EQ(m->frac[5][0], 0.0);
    EXPECT_EQ(m->bin_of[5][0], 0);
    EXPECT_EQ(m->frac[9][0], 0.0);
    EXPECT_EQ(m->bin_of[2][1], 2);
    // Atoms 5 and 9 fold to bin (0,0,0), index 0, and stay in index order. Atom 2 is in bin
    // (0,2,0): 0 + 3·(2 + 0) = 6. So the order is 5, 9, 2.
    EXPECT_EQ((std::vector<std::uint64_t>(m->order.begin(), m->order.end())),
              (std::vector<std::uint64_t>{5, 9, 2}));
}

TEST(BinMesh, NonFinitePositionsGoToBinZero) {
    const lattix::Cell cube = make_cell({10, 10, 10});
    // Only the non-finite coordinate goes to bin 0. Atom 0's finite y of 5 is 5/10·3 = 1.5, which
    // gives bin 1.
    const double xyz[] = {std::nan(""), 5, 5, 5, INFINITY, 5};
    auto m = Mesh::build(xyz, 2, cube, std::nullopt, 3.0);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->bin_of[0][0], 0);
    EXPECT_EQ(m->bin_of[1][1], 0);
    EXPECT_EQ(m->bin_of[0][1], 1);
    expect_consistent(*m, 2);
}

// Buffers go back to the thread's pool on drop and are reused by the next
// build; the pool keeps nothing beyond its cap and never a second set.
TEST(BinMesh, BuffersAreRecycledPerThread) {
    // A fresh thread starts with an empty per-thread pool, whatever earlier tests left on the main
    // thread.
    std::thread([] {
        const lattix::Cell cube = make_cell({10, 10, 10});
        const auto xyz = random_positions(1000, 0, 10, 3);
        EXPECT_FALSE(mesh_pool_holds());
        std::vector<std::uint64_t> fresh_order;
        const double* first_frac;
        {
            auto m = Mesh::build(xyz.data(), 1000, cube, std::nullopt, 2.5);
            ASSERT_TRUE(m.ok());
            fresh_order = m->order;
            first_frac = &m->frac[0][0];
        }
        EXPECT_TRUE(mesh_pool_holds());
        {
            auto m = Mesh::build(xyz.data(), 1000, cube, std::nullopt, 2.5);
            ASSERT_TRUE(m.ok());
            EXPECT_FALSE(mesh_pool_holds());
            // The same frac address shows the second build took the pooled set instead of
            // allocating.
            EXPECT_EQ(&m->frac[0][0], first_frac);
            EXPECT_EQ(m->order, fresh_order);

            // Both further builds run while m holds the pooled set, so each must allocate its own;
            // the failing one must leave m untouched.
            auto fails = Mesh::build(xyz.data(), 1000, cube, std::nullopt, 1e-6);
            EXPECT_FALSE(fails.ok());
            auto other = Mesh::build(xyz.data(), 500, cube, std::nullopt, 2.5);
            ASSERT_TRUE(other.ok());
        }
        // Both meshes were dropped; the slot kept the first set it received.
        EXPECT_TRUE(mesh_pool_holds());

        // One atom past kPoolCap makes this mesh's buffers too large for the pool to keep.
        const std::size_t big = kPoolCap + 1;
        const auto many = random_positions(big, 0, 10, 4);
        {
            // reuse takes the pooled small set first, so the large mesh allocates fresh buffers.
            auto reuse = Mesh::build(xyz.data(), 10, cube, std::nullopt, 2.5);
            auto m = Mesh::build(many.data(), big, cube, std::nullopt, 2.5);
            ASSERT_TRUE(m.ok());
            expect_consistent(*m, big);
        }
        // The small set went back; the large one was freed, not pooled.
        EXPECT_TRUE(mesh_pool_holds());
        auto again = Mesh::build(many.data(), 10, cube, std::nullopt, 2.5);
        // A frac capacity within kPoolCap shows the slot holds the small set, not the freed large
        // one.
        EXPECT_LE(again->frac.capacity(), kPoolCap);
    }).join();
}

}  // namespace
