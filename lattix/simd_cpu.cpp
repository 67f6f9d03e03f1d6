// Reads the vector instruction sets of the processor once and holds the
// level the kernels run at.
#include "lattix/simd_cpu.hpp"

#include <cpuid.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace lattix::simd {

namespace {

constexpr unsigned kPopcnt = 1u << 23;        // CPUID.1:ECX
constexpr unsigned kOsxsave = 1u << 27;       // CPUID.1:ECX
constexpr unsigned kAvxBit = 1u << 28;        // CPUID.1:ECX
constexpr unsigned kAvx512fBit = 1u << 16;    // CPUID.(7,0):EBX
constexpr std::uint64_t kYmmState = 0x6;      // XCR0: XMM and upper YMM halves
constexpr std::uint64_t kZmmState = 0xe6;     // XCR0: also opmasks and all ZMM

std::uint64_t enabled_register_state() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

// The processor may have an instruction set while the operating system does
// not save the wider registers on a context switch: both must say yes.
CpuFeatures detect() {
    CpuFeatures f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // Without OSXSAVE, XGETBV itself is not available.
    if ((ecx & kOsxsave) == 0) return f;
    const std::uint64_t state = enabled_register_state();
    f.avx = (ecx & kAvxBit) != 0 && (state & kYmmState) == kYmmState;
    const bool popcnt = (ecx & kPopcnt) != 0;
    if (f.avx && popcnt && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        f.avx512f = (ebx & kAvx512fBit) != 0 && (state & kZmmState) == kZmmState;
    return f;
}

constexpr int kNotForced = -1;

std::atomic<int>& forced_level() {
    static std::atomic<int> level{kNotForced};
    return level;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

std::uint8_t detected_level() {
    const CpuFeatures& f = cpu_features();
    if (f.avx512f) return kAvx512;
    if (f.avx) return kAvx;
    return kScalar;
}

std::uint8_t level() {
    const int forced = forced_level().load(std::memory_order_relaxed);
    return forced == kNotForced ? detected_level() : static_cast<std::uint8_t>(forced);
}

bool avx_usable() { return level() >= kAvx; }

ForcedLevel::ForcedLevel(std::uint8_t choice) {
    if (choice > detected_level()) std::abort();
    previous_ = forced_level().exchange(choice);
}

ForcedLevel::~ForcedLevel() { forced_level().store(previous_); }

}  // namespace lattix::simd
