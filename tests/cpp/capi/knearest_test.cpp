// The C k-nearest entry points: their checks in order with outputs left
// alone, and equal rows for equivalent arguments.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nexel.h"

namespace {

// A cube 10 wide, the cell every case uses unless it needs a bad one.
const double kBox[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
// Five points; points 0 at (1, 1, 1) and 1 at (9, 1, 1) are 8 apart directly but 2 apart through
// the periodic boundary in x.
const std::vector<double> kXyz = {1, 1, 1, 9, 1, 1, 5, 5, 5, 5, 6, 5, 2, 8, 3};
constexpr size_t kN = 5;

std::string last() {
    const char* e = nx_last_error();
    return e ? e : "<none>";
}

// Cases that break two checks show which comes first: n before k, k before a null cell, the size
// limits before the cell's shape. Every case passes a 5-point array, so each check must fail
// before coordinates are read.
TEST(KNearestC, FailuresReportTheFirstFailingCheckAndLeaveOutputsAlone) {
    // The filler value 42 shows any entry a failed call writes.
    std::vector<int32_t> out(kN * 2, 42);
    std::vector<double> d2(kN * 2, 42.0);
    const double singular[12] = {1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    const double* xyz = kXyz.data();
    int32_t* o = out.data();
    // 2^40 atoms times 2^30 frames is 2^70, past any 64-bit size_t, and times a k of 2^21 is the
    // 2^61 entries of the case label.
    const size_t big = size_t{1} << 40;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        const char* message;
    };
    const Case cases[] = {
        {"n = 0 before k = 0", [&] { return nx_knearest(xyz, 0, kBox, 0, nullptr, o, 0.0); },
         "no points"},
        {"frames = 0",
         [&] { return nx_knearest_many(xyz, kN, 0, kBox, 2, nullptr, o, d2.data(), 0.0); },
         "no points"},
        {"k = 0 before a null cell", [&] { return nx_knearest(xyz, kN, nullptr, 0, nullptr, o, 0.0); },
         "k must be at least 1"},
        {"null cell", [&] { return nx_knearest(xyz, kN, nullptr, 2, nullptr, o, 0.0); },
         "null pointer"},
        {"null xyz", [&] { return nx_knearest_d2(nullptr, kN, kBox, 2, nullptr, o, d2.data(), 0.0); },
         "null pointer"},
        {"null out", [&] { return nx_knearest(xyz, kN, kBox, 2, nullptr, nullptr, 0.0); },
         "null pointer"},
        {"too many points",
         [&] { return nx_knearest(xyz, size_t{0x2AAAAAAAAAAAAAAB}, kBox, 1, nullptr, o, 0.0); },
         "n * k overflows"},
        {"indices beyond int32",
         [&] { return nx_knearest(xyz, (size_t{1} << 31) + 1, kBox, 1, nullptr, o, 0.0); },
         "n * k overflows"},
        {"n * frames overflows",
         [&] { return nx_knearest_many(xyz, big, size_t{1} << 30, kBox, 1, nullptr, o, nullptr, 0.0); },
         "n * k overflows"},
        {"entries reach 2^61, before a bad cell",
         [&] { return nx_knearest(xyz, big, singular, size_t{1} << 21, nullptr, o, 0.0); },
         "n * k overflows"},
        {"singular cell", [&] { return nx_knearest(xyz, kN, singular, 2, nullptr, o, 0.0); },
         "singular or non-positive cell"},
    };
    // Each case returns 1 with its message, and reading the message twice gives the same text.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(last(), c.message) << c.what;
        // Reading the message again, or the version, leaves it in place.
        EXPECT_STREQ(nx_version(), "0.3.8");
        EXPECT_EQ(last(), c.message) << c.what;
    }
    // All cases shared out and d2, so after every failure they still hold only the filler.
    for (int32_t v : out) EXPECT_EQ(v, 42);
    for (double v : d2) EXPECT_EQ(v, 42.0);

    // A successful call clears the message left by the last failure.
    EXPECT_EQ(nx_knearest(xyz, kN, kBox, 2, nullptr, o, 0.0), 0);
    EXPECT_EQ(nx_last_error(), nullptr);
}

TEST(KNearestC, MeshOverItsLimitFailsWithRowsUntouched) {
    // A box 1000 wide with a hint of 1e-3 asks for about 10^6 mesh cells along each axis.
    const double wide[12] = {1000, 0, 0, 0, 1000, 0, 0, 0, 1000, 0, 0, 0};
    std::vector<int32_t> out(kN * 2, 42);
    std::vector<double> d2(kN * 2, 42.0);
    EXPECT_EQ(nx_knearest_d2(kXyz.data(), kN, wide, 2, nullptr, out.data(), d2.data(), 1e-3), 1);
    EXPECT_EQ(last(), "linked-cell mesh is too fine");
    for (int32_t v : out) EXPECT_EQ(v, 42);
    for (double v : d2) EXPECT_EQ(v, 42.0);
}

// Rows start as 42, so an entry the call leaves unwritten shows in the comparison.
std::vector<int32_t> indices(const int32_t* mask, double hint, size_t k = 3) {
    std::vector<int32_t> out(kN * k, 42);
    EXPECT_EQ(nx_knearest(kXyz.data(), kN, kBox, k, mask, out.data(), hint), 0);
    return out;
}

TEST(KNearestC, EquivalentArgumentsGiveEqualRows) {
    const std::vector<int32_t> plain = indices(nullptr, 0.0);
    // Point 0 reaches point 1 through the periodic image: d2 = 4.
    EXPECT_EQ(plain[0], 1);
    const int32_t ones[kN] = {1, 1, 1, 1, 1};
    // A mask of all ones must equal no mask, and a negative, NaN or positive hint must leave the
    // rows unchanged.
    EXPECT_EQ(indices(ones, 0.0), plain);
    EXPECT_EQ(indices(nullptr, -1.0), plain);
    EXPECT_EQ(indices(nullptr, NAN), plain);
    EXPECT_EQ(indices(nullptr, 2.5), plain);

    // Any nonzero mask value selects; a zero leaves the row empty and the
    // point out of every row.
    const int32_t sevens[kN] = {7, 1, 0, -3, 1};
    const std::vector<int32_t> masked = indices(sevens, 0.0);
    // With k = 3, point 2's row is entries 6 to 8; all must be -1.
    for (size_t p = 6; p < 9; ++p) EXPECT_EQ(masked[p], -1);
    for (int32_t v : masked) EXPECT_NE(v, 2);
    // Dropping point 2 leaves point 0's nearest neighbour as point 1.
    EXPECT_EQ(masked[0], 1);

    // With a NULL distance row nx_knearest_d2 is nx_knearest.
    std::vector<int32_t> out(kN * 3, 42);
    // A null distance pointer skips the distances and leaves the index rows as nx_knearest gives
    // them.
    EXPECT_EQ(nx_knearest_d2(kXyz.data(), kN, kBox, 3, nullptr, out.data(), nullptr, 0.0), 0);
    EXPECT_EQ(out, plain);

    std::vector<double> d2(kN * 3);
    EXPECT_EQ(nx_knearest_d2(kXyz.data(), kN, kBox, 3, nullptr, out.data(), d2.data(), 0.0), 0);
    EXPECT_EQ(out, plain);
    // The periodic distance 2 between points 0 and 1 gives d2 = 4.
    EXPECT_NEAR(d2[0], 4.0, 1e-12);
}

TEST(KNearestC, FramesShareTheCellAndIndexWithinTheirFrame) {
    std::vector<double> two = kXyz;
    // The same five points twice, as two frames of kN atoms each.
    two.insert(two.end(), kXyz.begin(), kXyz.end());
    std::vector<int32_t> out(2 * kN * 4);
    std::vector<double> d2(2 * kN * 4);
    ASSERT_EQ(nx_knearest_many(two.data(), kN, 2, kBox, 4, nullptr, out.data(), d2.data(), 0.0), 0);
    EXPECT_EQ(nx_last_error(), nullptr);
    // Identical frames must give identical rows and distances, and every index must lie in 0 to kN
    // - 1, which shows indices count within their own frame.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kN * 4, out.begin() + kN * 4));
    EXPECT_EQ(0, std::memcmp(d2.data(), d2.data() + kN * 4, kN * 4 * sizeof(double)));
    for (int32_t v : out) {
        EXPECT_GE(v, 0);
        EXPECT_LT(v, static_cast<int32_t>(kN));
    }
}

TEST(KNearestC, ThreadsReadTheirOwnMessages) {
    std::string first, second;
    std::vector<int32_t> out(kN * 2);
    // Thread a fails on k = 0 and thread b on n = 0; each must read only its own message.
    std::thread a([&] {
        nx_knearest(kXyz.data(), kN, kBox, 0, nullptr, out.data(), 0.0);
        first = last();
    });
    std::thread b([&] {
        std::vector<int32_t> mine(kN * 2);
        nx_knearest(kXyz.data(), 0, kBox, 2, nullptr, mine.data(), 0.0);
        second = last();
    });
    a.join();
    b.join();
    EXPECT_EQ(first, "k must be at least 1");
    EXPECT_EQ(second, "no points");
}

}  // namespace
