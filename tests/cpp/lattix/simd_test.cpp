// Every body of the geometry library's vector kernels, and their dispatch,
// gives the minimum image and the same bits as the others.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/kernel.hpp"
#include "lattix/simd.hpp"

namespace {

namespace simd = lattix::simd;

using Dist2Fn = void (*)(std::span<const double>, std::span<const double>,
                         std::span<const double>, const double*, std::span<double>);
using WrapFn = void (*)(const double*, std::span<const double[3]>, std::span<double[3]>);
using ShiftedFn = void (*)(const double*, std::span<const double[3]>, const double*,
                           std::span<double>);

// Every body that the machine can run, plus the dispatching entry, so each
// behaviour is checked once per kernel.
struct Kernels {
    // Shown as the suffix of each parameterized test's name.
    const char* name;
    Dist2Fn dist2;
    WrapFn wrap;
    ShiftedFn shifted;
    // SetUp skips the row when this is true and the processor cannot run AVX.
    bool needs_avx;
};

// The scalar and AVX bodies are called directly; the dispatching entries run whatever level the
// library picks on this machine.
const Kernels kKernels[] = {
    {"scalar", simd::dist2_ortho_diffs_scalar, simd::wrap_many_ortho_scalar,
     simd::shifted_scalar, false},
    {"avx", simd::ortho_avx, simd::wrap_avx, simd::shifted_avx, true},
    {"dispatch", simd::dist2_ortho_diffs, simd::wrap_many_ortho, simd::shifted_many, false},
};

// Every count from 1 to 9 leaves a different remainder after whole vectors, and 300 is a long run.
const std::size_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 300};

std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Displacements a few periods long whose wrapped value stays clear of the
// half-period ends, where the bodies may legitimately disagree.
std::vector<double> away_from_ends(std::size_t n, const double L[3], unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> frac(-0.49, 0.49);
    std::uniform_int_distribution<int> periods(-6, 6);
    std::vector<double> v(3 * n);
    // Each value is (k + f) L with k in [-6, 6] and f in [-0.49, 0.49], so its minimum image lies
    // within 0.49 L of zero; e.g. L 10, k 3, f 0.2 gives 32, which wraps to 2.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (periods(rng) + frac(rng)) * L[i % 3];
    return v;
}

// Tries the five multiples of L around floor(x / L) and keeps the smallest |x - kL|; strict <
// keeps the first of two equal candidates. For x 12, L 10: k0 is 1, k 1 gives 2.
double min_image(double x, double L) {
    double best = x;
    const double k0 = std::floor(x / L);
    for (double k = k0 - 2; k <= k0 + 2; ++k)
        if (std::fabs(x - k * L) < std::fabs(best)) best = x - k * L;
    return best;
}

// The flat vector is read as points of three; the count is size / 3.
std::span<const double[3]> triples(const std::vector<double>& v) {
    return {reinterpret_cast<const double(*)[3]>(v.data()), v.size() / 3};
}
std::span<double[3]> triples(std::vector<double>& v) {
    return {reinterpret_cast<double(*)[3]>(v.data()), v.size() / 3};
}

class LattixSimd : public testing::TestWithParam<Kernels> {
protected:
    void SetUp() override {
        if (GetParam().needs_avx && !simd::avx_usable()) GTEST_SKIP() << "no AVX here";
    }
};

TEST_P(LattixSimd, Dist2OrthoDiffsWorkedExample) {
    // 12 wraps to 2, -27 to 3: 4 + 0 + 9. Five copies reach the vector body
    // and the tail.
    const std::vector<double> dx(5, 12.0), dy(5, 0.0), dz(5, -27.0);
    const double L[3] = {10, 10, 10};
    std::vector<double> out(5);
    GetParam().dist2(dx, dy, dz, L, out);
    for (double x : out) EXPECT_EQ(x, 13.0);
}

TEST_P(LattixSimd, Dist2OrthoDiffsIsTheMinimumImage) {
    // Unequal lengths make a mix-up between axes show.
    const double L[3] = {10, 7.5, 13};
    for (std::size_t n : kLengths) {
        // Values reach 4.5 periods of the longest side, so several multiples must be removed.
        const auto dx = uniform(n, -45, 45, 1), dy = uniform(n, -45, 45, 2),
                   dz = uniform(n, -45, 45, 3);
        std::vector<double> out(n);
        GetParam().dist2(dx, dy, dz, L, out);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = min_image(dx[i], L[0]), y = min_image(dy[i], L[1]),
                         z = min_image(dz[i], L[2]);
            // At an exact half period both images have the same square, so min_image's choice of
            // end cannot matter here.
            EXPECT_NEAR(out[i], x * x + y * y + z * z, 1e-11) << "n=" << n << " i=" << i;
        }
    }
}

// Out of place and with input and output the same storage, both calls must write the same values.
TEST_P(LattixSimd, WrapIsTheBoxWrapInPlaceOrNot) {
    const double L[3] = {10, 7.5, 13};
    for (std::size_t n : kLengths) {
        const auto diffs = uniform(3 * n, -45, 45, unsigned(n));
        std::vector<double> out(3 * n);
        GetParam().wrap(L, triples(diffs), triples(out));
        auto inplace = diffs;
        GetParam().wrap(L, triples(inplace), triples(inplace));
        for (std::size_t i = 0; i < 3 * n; ++i) {
            const double Lk = L[i % 3];
            // The wrapped value lies in the half-open range [-L/2, L/2).
            EXPECT_GE(out[i], -0.5 * Lk);
            EXPECT_LT(out[i], 0.5 * Lk);
            EXPECT_NEAR(out[i], min_image(diffs[i], Lk), 1e-12) << "n=" << n << " i=" << i;
            EXPECT_EQ(inplace[i], out[i]);
        }
    }
}

// Nine points in and ten out: 14 wraps to 4 for the first 27 values, and the tenth point must keep
// its -1.
TEST_P(LattixSimd, WrapStopsAtTheShorterSpan) {
    const double L[3] = {10, 10, 10};
    const std::vector<double> diffs(3 * 9, 14.0);
    std::vector<double> out(3 * 10, -1.0);
    GetParam().wrap(L, triples(diffs), triples(out));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i < 27 ? 4.0 : -1.0) << i;
}

// Distance from p to q plus shift, with no wrapping: (1, 0, 0) shifted by (10, 0, 0) is 11 away,
// so 121.
TEST_P(LattixSimd, ShiftedDistances) {
    const double p[3] = {0, 0, 0}, shift[3] = {10, 0, 0};
    const std::vector<double> one(3 * 6, 0.0);
    auto qs = one;
    for (std::size_t i = 0; i < 6; ++i) qs[3 * i] = 1;
    std::vector<double> out(6);
    GetParam().shifted(p, triples(qs), shift, out);
    for (double x : out) EXPECT_EQ(x, 121.0);

    const double p2[3] = {3.25, -1.5, 8}, s2[3] = {-20, 40, 7.5};
    for (std::size_t n : kLengths) {
        const auto pts = uniform(3 * n, -30, 30, unsigned(n));
        std::vector<double> d2(n);
        GetParam().shifted(p2, triples(pts), s2, d2);
        for (std::size_t i = 0; i < n; ++i) {
            double want = 0;
            for (int k = 0; k < 3; ++k) {
                const double x = pts[3 * i + k] + s2[k] - p2[k];
                want += x * x;
            }
            // Relative tolerance, since the squares range up to a few thousand.
            EXPECT_NEAR(d2[i], want, 1e-12 * want) << "n=" << n << " i=" << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, LattixSimd, testing::ValuesIn(kKernels),
                         [](const testing::TestParamInfo<Kernels>& info) {
                             return std::string(info.param.name);
                         });

// Compares the two bodies directly, so it runs only where AVX can.
class LattixSimdAgreement : public testing::Test {
protected:
    void SetUp() override {
        if (!simd::avx_usable()) GTEST_SKIP() << "no AVX here";
    }
};

// Both bodies round halves to even and sum as (x^2 + y^2) + z^2: the same bits.
TEST_F(LattixSimdAgreement, Dist2BitForBit) {
    const double L[3] = {10, 7.5, 13};
    for (std::size_t n : kLengths) {
        const auto dx = uniform(n, -45, 45, 4), dy = uniform(n, -45, 45, 5),
                   dz = uniform(n, -45, 45, 6);
        std::vector<double> a(n), s(n);
        simd::ortho_avx(dx, dy, dz, L, a);
        simd::dist2_ortho_diffs_scalar(dx, dy, dz, L, s);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a[i], s[i]) << "n=" << n << " i=" << i;
    }
}

TEST_F(LattixSimdAgreement, WrapBitForBitAwayFromTheEnds) {
    const double L[3] = {10, 7.5, 13.3};
    for (std::size_t n : kLengths) {
        // At exact halves the bodies may wrap to opposite ends, so the inputs keep clear of them.
        const auto diffs = away_from_ends(n, L, unsigned(n));
        std::vector<double> a(3 * n), s(3 * n);
        simd::wrap_avx(L, triples(diffs), triples(a));
        simd::wrap_many_ortho_scalar(L, triples(diffs), triples(s));
        for (std::size_t i = 0; i < 3 * n; ++i) EXPECT_EQ(a[i], s[i]) << "n=" << n << " i=" << i;
    }
}

TEST_F(LattixSimdAgreement, ShiftedBitForBit) {
    const double p[3] = {3.25, -1.5, 8}, shift[3] = {-20, 40, 7.5};
    for (std::size_t n : kLengths) {
        const auto pts = uniform(3 * n, -30, 30, unsigned(n) + 50);
        std::vector<double> a(n), s(n);
        simd::shifted_avx(p, triples(pts), shift, a);
        simd::shifted_scalar(p, triples(pts), shift, s);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(a[i], s[i]) << "n=" << n << " i=" << i;
    }
}

// Seven elements go through the vector body and its tail; one at a time they
// never reach the vector body.
TEST(LattixSimdDispatch, SevenAtOnceEqualOneAtATime) {
    const double L[3] = {10, 7.5, 13};
    const auto dx = uniform(7, -45, 45, 7), dy = uniform(7, -45, 45, 8),
               dz = uniform(7, -45, 45, 9);
    std::vector<double> together(7);
    simd::dist2_ortho_diffs(dx, dy, dz, L, together);
    for (std::size_t i = 0; i < 7; ++i) {
        double alone;
        // Each span has length one, built from a pointer and a count.
        simd::dist2_ortho_diffs({&dx[i], 1}, {&dy[i], 1}, {&dz[i], 1}, L, {&alone, 1});
        EXPECT_EQ(together[i], alone);
    }
}

// The instruction sets the operating system lists for this processor: it
// lists a set only when it saves the set's registers too.
std::optional<std::set<std::string>> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test; only the first line starting with flags is read,
        // split on whitespace after its colon.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        return flags;
    }
    // No such file or no flags line, for example off Linux.
    return std::nullopt;
}

TEST(LattixSimdLevel, DetectionAgreesWithTheOperatingSystem) {
    const auto flags = cpuinfo_flags();
    if (!flags) GTEST_SKIP() << "no /proc/cpuinfo flags here";
    const simd::CpuFeatures& f = simd::cpu_features();
    EXPECT_EQ(f.avx, flags->count("avx") == 1);
    // AVX-512 counts as present only when popcnt is listed too.
    EXPECT_EQ(f.avx512f, flags->count("avx512f") == 1 && flags->count("popcnt") == 1);
    // The expected level is the highest one the detected features allow.
    const std::uint8_t want = f.avx512f ? simd::kAvx512 : f.avx ? simd::kAvx : simd::kScalar;
    EXPECT_EQ(simd::detected_level(), want);
    EXPECT_EQ(simd::level(), want);
    EXPECT_EQ(simd::avx_usable(), f.avx);
}

// One hook holds every kernel at one level; forcings nest and each gives
// back the level it found.
TEST(LattixSimdLevel, ForcingLowersTheLevelUntilItEnds) {
    // Kept to check that the level returns to it once every forcing has ended.
    const std::uint8_t detected = simd::detected_level();
    {
        const simd::ForcedLevel scalar(simd::kScalar);
        EXPECT_EQ(simd::level(), simd::kScalar);
        EXPECT_FALSE(simd::avx_usable());
        // The inner forcing only asks for AVX where the processor has it, and within its scope the
        // level is AVX even though the outer one forced scalar.
        if (detected >= simd::kAvx) {
            const simd::ForcedLevel avx(simd::kAvx);
            EXPECT_EQ(simd::level(), simd::kAvx);
            EXPECT_TRUE(simd::avx_usable());
        }
        // Ending the inner forcing gives back the scalar level the outer one set.
        EXPECT_EQ(simd::level(), simd::kScalar);
        EXPECT_FALSE(simd::avx_usable());
    }
    // With no forcing left, the detected level applies again.
    EXPECT_EQ(simd::level(), detected);
    EXPECT_EQ(simd::avx_usable(), detected >= simd::kAvx);
}

}  // namespace
