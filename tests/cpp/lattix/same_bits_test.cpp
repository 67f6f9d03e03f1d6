// The same points give the same squared distance, bit for bit, whichever
// entry point and batch size computes it, and whichever kernel body runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lattix.h"
#include "lattix/simd.hpp"

namespace {

// One kernel body the suite runs under: scalar true holds the whole library at the scalar level
// for the test, false leaves the detected level in place and needs AVX.
struct Body {
    const char* name;
    bool scalar;
};

// Two parameters; each name becomes the suffix of the test name through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
const Body kBodies[] = {{"scalar", true}, {"avx", false}};

// Every batch size from 1 to 17 is tried, so each entry point sees many counts, including ones
// that leave a tail.
constexpr std::size_t kMaxBatch = 17;

class LattixSameBits : public testing::TestWithParam<Body> {
protected:
    // The scalar body forces its level here and keeps it until the fixture is destroyed; the other
    // body is skipped on a processor without AVX rather than silently testing scalar twice.
    void SetUp() override {
        if (GetParam().scalar)
            forced_.emplace(lattix::simd::kScalar);
        else if (!lattix::simd::avx_usable())
            GTEST_SKIP() << "no AVX here";
    }

private:
    // Empty unless the scalar body was chosen; destroying the fixture ends the forcing and gives
    // back the level that was found.
    std::optional<lattix::simd::ForcedLevel> forced_;
};

std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Compares the exact representation, so -0.0 against 0.0 or two NaNs count as different, unlike ==
// on doubles.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Boxes read by the box path, a box given with negative rows, and cells of
// the lower-triangular and the general path.
const lx_cell kCells[] = {
    {{10, 0, 0, 0, 7.5, 0, 0, 0, 13}, {0, 0, 0}},
    {{-9.25, 0, 0, 0, 11, 0, 0, 0, -6.5}, {1, 2, 3}},
    {{10, 0, 0, 4, 10, 0, -2, 3, 10}, {0, 0, 0}},
    {{7, 2, 1, 3, 9, -3, 4, 4, 9}, {1, 2, 3}},
};

TEST_P(LattixSameBits, EveryDistanceFunctionAndBatchSize) {
    for (const lx_cell& cell : kCells) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            // The point lies in [-5, 15) and the others in [-25, 35), so differences span several
            // periods of every cell.
            const auto p = uniform(3, -5, 15, 100 + seed);
            const auto qs = uniform(3 * kMaxBatch, -25, 35, 200 + seed);
            // The reference: one point at a time.
            std::vector<double> one(kMaxBatch);
            for (std::size_t i = 0; i < kMaxBatch; ++i)
                ASSERT_EQ(lx_dist2(&cell, p.data(), &qs[3 * i], &one[i]), 0);
            // ps repeats p once per point so the pairs entry meets the same pair as the reference;
            // dx, dy and dz hold the differences for the diffs entry.
            std::vector<double> ps, dx, dy, dz;
            for (std::size_t i = 0; i < kMaxBatch; ++i) {
                ps.insert(ps.end(), p.begin(), p.end());
                dx.push_back(qs[3 * i] - p[0]);
                dy.push_back(qs[3 * i + 1] - p[1]);
                dz.push_back(qs[3 * i + 2] - p[2]);
            }
            // Only cells with all six off-diagonal entries zero are boxes, here the first two; the
            // diffs entry takes positive lengths, hence fabs for the cell with negative rows.
            const bool box = cell.H[1] == 0 && cell.H[2] == 0 && cell.H[3] == 0 &&
                             cell.H[5] == 0 && cell.H[6] == 0 && cell.H[7] == 0;
            for (std::size_t n = 1; n <= kMaxBatch; ++n) {
                std::vector<double> many(n), pairs(n), diffs(n);
                ASSERT_EQ(lx_dist2_many(&cell, p.data(), qs.data(), n, many.data()), 0);
                ASSERT_EQ(lx_dist2_pairs(&cell, ps.data(), qs.data(), n, pairs.data()), 0);
                if (box)
                    ASSERT_EQ(lx_dist2_ortho_diffs(dx.data(), dy.data(), dz.data(), diffs.data(),
                                                   n, std::fabs(cell.H[0]), std::fabs(cell.H[4]),
                                                   std::fabs(cell.H[8])),
                              0);
                for (std::size_t i = 0; i < n; ++i) {
                    // The cell's index comes from its pointer minus the start of kCells.
                    const std::string at = "cell " + std::to_string(&cell - kCells) + " seed " +
                                           std::to_string(seed) + " n " + std::to_string(n) +
                                           " i " + std::to_string(i);
                    EXPECT_EQ(bits(many[i]), bits(one[i])) << "lx_dist2_many " << at;
                    EXPECT_EQ(bits(pairs[i]), bits(one[i])) << "lx_dist2_pairs " << at;
                    if (box)
                        EXPECT_EQ(bits(diffs[i]), bits(one[i])) << "lx_dist2_ortho_diffs " << at;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, LattixSameBits, testing::ValuesIn(kBodies),
                         [](const testing::TestParamInfo<Body>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
