// What the device pair tests share: the four columns of a list and a pair
// workspace that lives for one test.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "emu_support.hpp"

namespace gpu_test {

struct Columns {
    std::vector<int> i, j, S;
    std::vector<double> d2;
};

struct PairSpace {
    void* ws = nx_gpu_pairs_workspace_new();
    PairSpace() { EXPECT_NE(ws, nullptr) << lastError(); }
    PairSpace(const PairSpace&) = delete;
    PairSpace& operator=(const PairSpace&) = delete;
    ~PairSpace() { nx_gpu_pairs_workspace_free(ws); }
};

}  // namespace gpu_test
