// Whether the AVX bodies of the geometry kernels may run in this process.

#include <cpuid.h>

#include <atomic>
#include <cstdint>

#include "lattix/simd.hpp"

namespace lattix::simd {

namespace {

constexpr unsigned kOsxsave = 1u << 27;
constexpr unsigned kAvx = 1u << 28;
constexpr std::uint64_t kSseAndAvxState = 0x6;  // XCR0 bits for XMM and YMM

bool detect_avx() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if ((ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
    // The processor may have AVX while the operating system does not save
    // the upper halves of the registers on a context switch.
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const std::uint64_t xcr0 = (std::uint64_t(hi) << 32) | lo;
    return (xcr0 & kSseAndAvxState) == kSseAndAvxState;
}

std::atomic<int>& scalar_forcings() {
    static std::atomic<int> count{0};
    return count;
}

}  // namespace

bool avx_usable() {
    static const bool usable = detect_avx();
    return usable && scalar_forcings().load(std::memory_order_relaxed) == 0;
}

ForcedScalar::ForcedScalar() { scalar_forcings().fetch_add(1); }

ForcedScalar::~ForcedScalar() { scalar_forcings().fetch_sub(1); }

}  // namespace lattix::simd
