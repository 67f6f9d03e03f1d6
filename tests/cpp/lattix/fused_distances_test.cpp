// The one-pass box distance kernel must give the bits of the staged one.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "lattix/batch.hpp"
#include "lattix/simd.hpp"

namespace {

// The one-pass box kernel must give, bit for bit, what staging the
// differences in blocks of 64 and wrapping them with dist2_ortho_diffs gives.
std::vector<double> staged(const double L[3], const double p[3], const std::vector<double>& xyz) {
    const std::size_t n = xyz.size() / 3;
    std::vector<double> out(n);
    for (std::size_t start = 0; start < n; start += 64) {
        const std::size_t m = std::min<std::size_t>(64, n - start);
        std::vector<double> dx(m), dy(m), dz(m);
        for (std::size_t i = 0; i < m; ++i) {
            dx[i] = xyz[3 * (start + i)] - p[0];
            dy[i] = xyz[3 * (start + i) + 1] - p[1];
            dz[i] = xyz[3 * (start + i) + 2] - p[2];
        }
        lattix::simd::dist2_ortho_diffs(dx, dy, dz, L, std::span<double>(out).subspan(start, m));
    }
    return out;
}

TEST(LattixFusedDistances, OnePassEqualsStagedBitForBit) {
    if (!lattix::simd::avx_usable()) GTEST_SKIP() << "no AVX on this processor";
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const double L[3] = {10, 7.5, 12.25};
    const double p[3] = {1.5, -2.25, 30};
    for (std::size_t n : {4u, 5u, 6u, 7u, 8u, 63u, 64u, 65u, 131u, 1001u}) {
        std::vector<double> xyz(3 * n);
        for (std::size_t i = 0; i < 3 * n; ++i) {
            const double Lk = L[i % 3];
            const int kind = static_cast<int>(i % 5);
            // Ordinary points, points many periods away, and differences of
            // exactly half a period, where the rounding rules meet.
            xyz[i] = kind == 3 ? p[i % 3] + 0.5 * Lk : (kind == 4 ? u(rng) * 1e4 : u(rng) * 3 * Lk);
        }
        std::vector<double> one(n);
        const auto points = std::span<const double[3]>(reinterpret_cast<const double(*)[3]>(xyz.data()), n);
        lattix::simd::ortho_from_point_avx(L, p, points, one);
        const auto want = staged(L, p, xyz);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(one[i]), std::bit_cast<std::uint64_t>(want[i]))
                << "n " << n << " point " << i << ": " << one[i] << " vs " << want[i];
        std::vector<double> through_batch(n);
        lattix::batch::dist2_many_ortho(L, p, points, through_batch);
        EXPECT_EQ(through_batch, one);
    }
}

}  // namespace
