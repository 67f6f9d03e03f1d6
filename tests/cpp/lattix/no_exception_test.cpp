// No C++ exception leaves through the geometry library's C functions: what
// would throw inside becomes status 1 with a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lattix.h"

namespace {

std::string text(const char* p) { return p ? p : "<none>"; }

// A count no buffer can have: the working list cannot even be asked for.
// Before the boundary caught it, std::length_error ended the process.
TEST(LattixNoException, ImpossiblePairCountIsAStatus) {
    const int32_t pairs[4] = {3, 1, 1, 2};
    int32_t out[4] = {-7, -7, -7, -7};
    size_t m = 99;
    for (const size_t n : {size_t{1} << 62, SIZE_MAX}) {
        EXPECT_EQ(lx_reduce_pairs(pairs, n, out, &m), 1) << n;
        EXPECT_EQ(text(lx_last_error()), "out of memory") << n;
        EXPECT_EQ(m, 99u);
        for (int32_t x : out) EXPECT_EQ(x, -7);
    }
    // The failure leaves nothing behind: the next call works and clears it.
    ASSERT_EQ(lx_reduce_pairs(pairs, 2, out, &m), 0);
    EXPECT_EQ(m, 2u);
    EXPECT_EQ(lx_last_error(), nullptr);
}

}  // namespace
