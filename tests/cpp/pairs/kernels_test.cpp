// Every pair scan and count kernel accepts exactly the scalar kernel's pairs,
// with the same bits, in its own grouping order.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "grid/mesh.hpp"
#include "core/cell.hpp"
#include "pairs/columns.hpp"
#include "pairs/kernels.hpp"
#include "pairs/walk.hpp"
#include "support/scan_kernels.hpp"

namespace {

using namespace nexel;

// Source atom, target atom, bits of dist2: equal tuples mean bit-identical
// squared distances.
using Candidate = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// Positions are written straight into Coords, so they may be NaN or sit on
// exact integer distances; the mesh only supplies an order that maps
// position k to atom k.
struct Bench {
    Mesh mesh;
    Coords coords;
};

Bench bench_of(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z) {
    const std::size_t n = x.size();
    const double lengths[3] = {100, 100, 100};
    const lattix::Cell cell = *prepare(*normalise_cell(lengths, 3));
    std::vector<double> inside(3 * n, 1.0);
    auto mesh = Mesh::build(inside.data(), n, cell, std::nullopt, 100);
    EXPECT_TRUE(mesh.ok());
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(mesh->order[k], k);
    return Bench{std::move(*mesh), Coords{{x.begin(), x.end()}, {y.begin(), y.end()}, {z.begin(), z.end()}}};
}

// The candidates of one block in the order the kernel appends them. The
// scalar kernel writes a full list directly; its even records are the
// candidates.
std::vector<Candidate> scan(const Bench& b, std::uint8_t choice, const Block& block, double cutoff2) {
    const Walk walk{cutoff2, &b.mesh, &b.coords, nullptr, scan_kernel(choice), false, 1.0};
    PairColumns direct;
    Scratch scratch;
    walk.scan_block(direct, scratch, block);
    std::vector<Candidate> out;
    if (choice == kScalarScan) {
        EXPECT_EQ(scratch.candidates(), 0u);
        for (std::size_t k = 0; k < direct.size(); k += 2)
            out.emplace_back(static_cast<std::uint32_t>(direct.i[k]), static_cast<std::uint32_t>(direct.j[k]),
                             std::bit_cast<std::uint64_t>(direct.dist2[k]));
    } else {
        EXPECT_EQ(direct.size(), 0u);
        for (std::size_t k = 0; k < scratch.candidates(); ++k)
            out.emplace_back(scratch.sources[k], scratch.targets[k],
                             std::bit_cast<std::uint64_t>(scratch.dist2[k]));
        // A block that produced candidates records its shift once.
        EXPECT_EQ(scratch.block_ends.size(), out.empty() ? 0u : 1u);
    }
    return out;
}

std::vector<std::uint8_t> vector_kernels() {
    std::vector<std::uint8_t> out;
    for (std::uint8_t c = kAvxScan; c <= detected_simd_mode(); ++c) out.push_back(c);
    return out;
}

struct Case {
    const char* what;
    Block block;
};

// 24 positions: the first 16 on small integers, so that many pairs sit at
// squared distance exactly 25 (the cutoff squared), the rest anywhere, with a
// NaN coordinate on one source (3) and one target (10).
Bench mixed_positions() {
    std::mt19937_64 rng(31);
    std::uniform_int_distribution<int> grid(0, 5);
    std::uniform_real_distribution<double> anywhere(0, 6);
    std::vector<double> x, y, z;
    for (int k = 0; k < 24; ++k) {
        const bool on_grid = k < 16;
        x.push_back(on_grid ? grid(rng) : anywhere(rng));
        y.push_back(on_grid ? grid(rng) : anywhere(rng));
        z.push_back(on_grid ? grid(rng) : anywhere(rng));
    }
    y[3] = std::numeric_limits<double>::quiet_NaN();
    z[10] = std::numeric_limits<double>::quiet_NaN();
    return bench_of(x, y, z);
}

const Case kCases[] = {
    // 5 by 9 reaches every path: AVX two pairs and a single source, AVX-512
    // a quartet and a single, each with full groups and a leftover target.
    {"5x9 shifted", {0, 5, 7, 16, {0.5, -1, 2}, {1, 0, -1}, false}},
    {"5x9 shifted by a whole lattice row onto its own atoms", {0, 5, 0, 9, {0, 0, 0}, {0, 1, 0}, false}},
    {"5x9 unshifted over its own atoms", {0, 5, 2, 11, {0, 0, 0}, {0, 0, 0}, false}},
    {"13x21 shifted", {3, 16, 2, 23, {-1, 0.25, 0}, {-1, 0, 0}, false}},
    {"same bin of 1 atom", {7, 8, 7, 8, {0, 0, 0}, {0, 0, 0}, true}},
    {"same bin of 2 atoms", {4, 6, 4, 6, {0, 0, 0}, {0, 0, 0}, true}},
    {"same bin of 24 atoms", {0, 24, 0, 24, {0, 0, 0}, {0, 0, 0}, true}},
    {"same bin of 19 atoms", {2, 21, 2, 21, {0, 0, 0}, {0, 0, 0}, true}},
};

// Same multiset with bit-identical dist2 from every kernel; same-bin blocks
// even in the same order. Nothing at exactly the cutoff, nothing from NaN.
TEST(PairsKernels, AgreeWithTheScalarKernelOnEveryPath) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs on this processor";
    const Bench b = mixed_positions();
    const double cutoff2 = 25;
    int ties = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto scalar = scan(b, kScalarScan, c.block, cutoff2);
        for (const auto& [a, t, bits] : scalar) {
            EXPECT_LT(std::bit_cast<double>(bits), cutoff2);
            EXPECT_TRUE(a != 3 && a != 10 && t != 3 && t != 10) << "NaN position paired: " << a << " " << t;
        }
        for (std::uint64_t p = c.block.s0; p < c.block.s1; ++p)
            for (std::uint64_t q = c.block.same_bin ? p + 1 : c.block.t0; q < c.block.t1; ++q) {
                const double dx = b.coords.x[q] - (b.coords.x[p] - c.block.shift[0]);
                const double dy = b.coords.y[q] - (b.coords.y[p] - c.block.shift[1]);
                const double dz = b.coords.z[q] - (b.coords.z[p] - c.block.shift[2]);
                ties += (dx * dx + dy * dy) + dz * dz == cutoff2;
            }
        for (std::uint8_t choice : vector_kernels()) {
            SCOPED_TRACE(kernels::name(choice));
            auto got = scan(b, choice, c.block, cutoff2);
            if (c.block.same_bin) EXPECT_EQ(got, scalar);
            auto want = scalar;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
        if (c.block.s1 - c.block.s0 > 2) EXPECT_FALSE(scalar.empty());
    }
    EXPECT_GT(ties, 10) << "the fixture must put pairs on the cutoff";
}

// The positions an atom meets itself at: rejected unshifted, a pair with its
// own image when the block's shift is a whole lattice row.
TEST(PairsKernels, AnAtomMeetsOnlyItsOwnImages) {
    const Bench b = mixed_positions();
    for (std::uint8_t choice : {kScalarScan, kAvxScan, kAvx512Scan}) {
        if (choice > detected_simd_mode()) continue;
        SCOPED_TRACE(kernels::name(choice));
        int self_unshifted = 0, self_shifted = 0;
        for (const auto& [a, t, bits] : scan(b, choice, kCases[2].block, 25)) self_unshifted += a == t;
        for (const auto& [a, t, bits] : scan(b, choice, kCases[1].block, 25)) self_shifted += a == t;
        EXPECT_EQ(self_unshifted, 0);
        EXPECT_EQ(self_shifted, 4);  // atoms 0 .. 4 but the NaN one
    }
}

// Every pair accepted: the candidates come in the kernel's grouping order,
// `group` sources at a time against runs of `lanes` targets, the sources
// that do not fill a group one by one.
std::vector<Candidate> grouping_order(const Block& b, std::uint64_t group, std::uint64_t lanes) {
    std::vector<Candidate> out;
    auto add = [&](std::uint64_t p, std::uint64_t q) { out.emplace_back(p, q, 0); };
    const std::uint64_t grouped_end = b.t0 + (b.t1 - b.t0) / lanes * lanes;
    std::uint64_t p = b.s0;
    for (; p + group <= b.s1; p += group) {
        for (std::uint64_t q0 = b.t0; q0 < grouped_end; q0 += lanes)
            for (std::uint64_t k = 0; k < group; ++k)
                for (std::uint64_t l = 0; l < lanes; ++l) add(p + k, q0 + l);
        for (std::uint64_t q = grouped_end; q < b.t1; ++q)
            for (std::uint64_t k = 0; k < group; ++k) add(p + k, q);
    }
    for (; p < b.s1; ++p)
        for (std::uint64_t q = b.t0; q < b.t1; ++q) add(p, q);
    return out;
}

TEST(PairsKernels, AppendInTheirGroupingOrder) {
    std::vector<double> x, y, z;
    for (int k = 0; k < 40; ++k) {
        x.push_back(0.1 * k);
        y.push_back(0.05 * (k % 7));
        z.push_back(-0.02 * k);
    }
    const Bench b = bench_of(x, y, z);
    const Block blocks[] = {{0, 5, 7, 16, {0.5, -1, 2}, {1, 0, -1}, false},
                            {10, 23, 20, 40, {0, 0, 1}, {0, 0, 1}, false}};
    const std::uint64_t shape[3][2] = {{1, 1}, {2, 4}, {4, 8}};  // sources per group, lanes
    for (std::uint8_t choice : {kScalarScan, kAvxScan, kAvx512Scan}) {
        if (choice > detected_simd_mode()) continue;
        SCOPED_TRACE(kernels::name(choice));
        for (const Block& block : blocks) {
            std::vector<Candidate> got;
            for (const auto& [a, t, bits] : scan(b, choice, block, 1e6)) got.emplace_back(a, t, 0);
            EXPECT_EQ(got, grouping_order(block, shape[choice][0], shape[choice][1]));
        }
    }
}

// Blocks of every shape a kernel splits differently (sources 1 to 9, so
// every count of sources left over after the groups; targets 1 to 18, so
// every count left over after the groups of lanes), about half the pairs
// within the cutoff, shifted or not, over their own positions or apart: the
// kernel appends exactly the pairs a plain test accepts, with the same bits,
// in its grouping order, and its counting kernel counts them.
TEST(PairsKernels, AppendTheAcceptedPairsInTheirGroupingOrderForEveryShape) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> anywhere(0, 3);
    std::vector<double> x, y, z;
    for (int k = 0; k < 40; ++k) {
        x.push_back(anywhere(rng));
        y.push_back(anywhere(rng));
        z.push_back(anywhere(rng));
    }
    const Bench b = bench_of(x, y, z);
    const double cutoff2 = 2.5;
    const std::uint64_t shape[3][2] = {{1, 1}, {2, 4}, {4, 8}};  // sources per group, lanes
    struct Placement {
        const char* what;
        std::uint64_t t0;  // targets start here; sources start at 10
        double shift[3];
        std::int32_t S[3];
    };
    const Placement placements[] = {{"apart, shifted", 21, {0.5, -0.25, 0}, {1, 0, 0}},
                                    {"apart, unshifted", 21, {0, 0, 0}, {0, 0, 0}},
                                    {"over its own positions, unshifted", 8, {0, 0, 0}, {0, 0, 0}},
                                    {"over its own positions, a whole row away", 8, {0, 0, 0}, {0, 0, 1}}};
    int accepted = 0, tested = 0;
    for (std::uint8_t choice : {kScalarScan, kAvxScan, kAvx512Scan}) {
        if (choice > detected_simd_mode()) continue;
        SCOPED_TRACE(kernels::name(choice));
        for (const Placement& at : placements) {
            SCOPED_TRACE(at.what);
            for (std::uint64_t sources = 1; sources <= 9; ++sources)
                for (std::uint64_t targets = 1; targets <= 18; ++targets) {
                    const Block block{10, 10 + sources, at.t0, at.t0 + targets,
                                      {at.shift[0], at.shift[1], at.shift[2]}, {at.S[0], at.S[1], at.S[2]}, false};
                    const bool unshifted = at.S[0] == 0 && at.S[1] == 0 && at.S[2] == 0;
                    std::vector<Candidate> want;
                    for (const auto& [p, q, unused] : grouping_order(block, shape[choice][0], shape[choice][1])) {
                        const double dx = b.coords.x[q] - (b.coords.x[p] - block.shift[0]);
                        const double dy = b.coords.y[q] - (b.coords.y[p] - block.shift[1]);
                        const double dz = b.coords.z[q] - (b.coords.z[p] - block.shift[2]);
                        const double d2 = (dx * dx + dy * dy) + dz * dz;
                        ++tested;
                        if (d2 < cutoff2 && !(unshifted && p == q))
                            want.emplace_back(p, q, std::bit_cast<std::uint64_t>(d2));
                    }
                    accepted += static_cast<int>(want.size());
                    EXPECT_EQ(scan(b, choice, block, cutoff2), want)
                        << sources << " sources, " << targets << " targets";
                    if (const CountKernel count = count_kernel(choice))
                        EXPECT_EQ(count(b.coords, block, cutoff2), want.size())
                            << sources << " sources, " << targets << " targets";
                }
        }
    }
    EXPECT_GT(accepted, tested / 4) << "the fixture must accept many pairs";
    EXPECT_LT(accepted, 3 * tested / 4) << "the fixture must reject many pairs";
}

// The counting kernel counts exactly what its scan kernel appends, on every
// path: ties at the cutoff, NaN positions, an atom over its own positions
// and its own image, bins of every length.
TEST(PairsKernels, CountingKernelCountsWhatTheScanAppends) {
    for (std::uint8_t choice : vector_kernels()) {
        const CountKernel count = count_kernel(choice);
        if (!count) continue;
        SCOPED_TRACE(kernels::name(choice));
        const Bench b = mixed_positions();
        for (const Case& c : kCases)
            for (const double cutoff2 : {25.0, 4.0, 1e6})
                EXPECT_EQ(count(b.coords, c.block, cutoff2), scan(b, choice, c.block, cutoff2).size())
                    << c.what << ", cutoff2 " << cutoff2;
    }
    EXPECT_EQ(count_kernel(kScalarScan), nullptr);
}

TEST(PairsKernels, ChoiceFollowsTheProcessorUnlessForced) {
    const std::uint8_t detected = detected_simd_mode();
    EXPECT_EQ(simd_mode(), detected);
    EXPECT_EQ(scan_kernel(kScalarScan), nullptr);
    EXPECT_EQ(scan_kernel(kAvxScan), &avx_scan);
    EXPECT_EQ(scan_kernel(kAvx512Scan), &avx512_scan);
    {
        ForcedScanKernel scalar(kScalarScan);
        EXPECT_EQ(simd_mode(), kScalarScan);
    }
    EXPECT_EQ(simd_mode(), detected);
}

}  // namespace
