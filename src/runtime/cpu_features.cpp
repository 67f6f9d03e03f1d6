// Detection of the vector instruction sets the processor and the operating
// system both support.

#include "runtime/cpu_features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace nexel {

namespace {

constexpr unsigned kPopcnt = 1u << 23;        // CPUID.1:ECX
constexpr unsigned kOsxsave = 1u << 27;       // CPUID.1:ECX
constexpr unsigned kAvx = 1u << 28;           // CPUID.1:ECX
constexpr unsigned kAvx512f = 1u << 16;       // CPUID.(7,0):EBX
constexpr std::uint64_t kYmmState = 0x6;      // XCR0: XMM and upper YMM halves
constexpr std::uint64_t kZmmState = 0xe6;     // XCR0: also opmasks and all ZMM

std::uint64_t enabled_register_state() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

CpuFeatures detect() {
    CpuFeatures f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // Without OSXSAVE, XGETBV itself is not available.
    if ((ecx & kOsxsave) == 0) return f;
    const std::uint64_t state = enabled_register_state();
    f.avx = (ecx & kAvx) != 0 && (state & kYmmState) == kYmmState;
    const bool popcnt = (ecx & kPopcnt) != 0;
    if (f.avx && popcnt && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        f.avx512f = (ebx & kAvx512f) != 0 && (state & kZmmState) == kZmmState;
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace nexel
