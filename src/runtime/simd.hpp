// Which vector instruction set the search kernels use, decided once per
// process from the processor, with a test-only hook to force a lower one.
#pragma once

#include <cstdint>

#include "lattix/simd_cpu.hpp"

namespace nexel {

// Kernel choices: the scalar kernel of the walk, or a vector kernel. They are
// lattix's levels, so that one forcing holds every kernel at one level.
inline constexpr std::uint8_t kScalarScan = lattix::simd::kScalar;
inline constexpr std::uint8_t kAvxScan = lattix::simd::kAvx;
inline constexpr std::uint8_t kAvx512Scan = lattix::simd::kAvx512;

// The kernel choice for this processor: AVX-512F, else AVX, else scalar.
inline std::uint8_t simd_mode() { return lattix::simd::level(); }

// The choice simd_mode() makes when nothing is forced.
inline std::uint8_t detected_simd_mode() { return lattix::simd::detected_level(); }

// Test-only: while one lives, simd_mode() answers its choice (and lattix's
// kernels run at that level too), so the tests can run the whole pair search
// once per kernel the processor supports. Not reachable through any
// interface of the library.
using ForcedScanKernel = lattix::simd::ForcedLevel;

}  // namespace nexel
