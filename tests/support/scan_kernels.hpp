// Runs a behaviour suite once per pair scan kernel, with the kernel's name in
// the test name: declare the suite's fixture as a KernelSuite and instantiate
// it with SCAN_KERNELS. A kernel this processor cannot run is skipped, and
// says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pairs/kernels.hpp"

namespace kernels {

inline std::string name(std::uint8_t choice) {
    switch (choice) {
    case nexel::kAvx512Scan:
        return "avx512";
    case nexel::kAvxScan:
        return "avx";
    default:
        return "scalar";
    }
}

inline std::string test_name(const testing::TestParamInfo<std::uint8_t>& info) { return name(info.param); }

inline const auto all = testing::Values(nexel::kScalarScan, nexel::kAvxScan, nexel::kAvx512Scan);

class KernelSuite : public testing::TestWithParam<std::uint8_t> {
protected:
    void SetUp() override {
        if (GetParam() > nexel::detected_simd_mode())
            GTEST_SKIP() << "this processor cannot run the " << name(GetParam()) << " kernel";
        forced_.emplace(GetParam());
    }
    void TearDown() override { forced_.reset(); }

private:
    std::optional<nexel::ForcedScanKernel> forced_;
};

}  // namespace kernels

#define SCAN_KERNELS(suite) INSTANTIATE_TEST_SUITE_P(Kernel, suite, kernels::all, kernels::test_name)
