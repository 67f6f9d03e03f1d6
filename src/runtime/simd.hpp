// Which vector instruction set the search kernels use, decided once per
// process from the processor, with a test-only hook to force a lower one.
#pragma once

#include <cstdint>

namespace nexel {

// Kernel choices: the scalar kernel of the walk, or a vector kernel.
inline constexpr std::uint8_t kScalarScan = 0;
inline constexpr std::uint8_t kAvxScan = 1;
inline constexpr std::uint8_t kAvx512Scan = 2;

// The kernel choice for this processor: AVX-512F, else AVX, else scalar.
std::uint8_t simd_mode();

// Test-only: while one lives, simd_mode() answers `choice`, so the tests can
// run the whole pair search once per kernel the processor supports. Not
// reachable through any interface of the library.
class ForcedScanKernel {
public:
    explicit ForcedScanKernel(std::uint8_t choice);
    ~ForcedScanKernel();
    ForcedScanKernel(const ForcedScanKernel&) = delete;
    ForcedScanKernel& operator=(const ForcedScanKernel&) = delete;

private:
    int previous_;
};

// The choice simd_mode() makes when nothing is forced.
std::uint8_t detected_simd_mode();

}  // namespace nexel
