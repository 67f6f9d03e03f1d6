// Which vector instruction sets this process runs, read from the processor
// once, for the kernels of lattix and of the searches built on it.
#pragma once

#include <cstdint>

namespace lattix::simd {

// Vector instruction sets this process may use: the processor has them and
// the operating system saves their registers across context switches.
struct CpuFeatures {
    bool avx = false;
    // AVX-512F together with POPCNT, which the search's kernel uses to count
    // lanes.
    bool avx512f = false;
};

// Detected on the first call, then fixed for the life of the process.
const CpuFeatures& cpu_features();

// Kernel levels, lowest first: the scalar bodies, the AVX bodies, the
// AVX-512 bodies (the searches' only; lattix's kernels stop at AVX).
inline constexpr std::uint8_t kScalar = 0;
inline constexpr std::uint8_t kAvx = 1;
inline constexpr std::uint8_t kAvx512 = 2;

// The highest level cpu_features() allows.
std::uint8_t detected_level();

// The level the kernels run at: detected_level(), or while a ForcedLevel
// lives, the level it set.
std::uint8_t level();

// AVX instructions and the operating system's saving of the 256-bit
// registers are both present, and no ForcedLevel holds the kernels below
// them: lattix's AVX bodies may run.
bool avx_usable();

// Test-only: while one lives, level() answers `choice`, so the tests can run
// each behaviour once per kernel body the processor supports. Forcings nest;
// each restores the level it found. Not reachable through any C interface.
class ForcedLevel {
public:
    // Aborts for a level above detected_level(): its kernels would fault
    // later, far from the cause.
    explicit ForcedLevel(std::uint8_t choice);
    ~ForcedLevel();
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;

private:
    int previous_;
};

}  // namespace lattix::simd
