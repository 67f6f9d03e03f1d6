// The per-process choice of the search kernels' instruction set.

#include "runtime/simd.hpp"

#include <atomic>
#include <cstdlib>

#include "runtime/cpu_features.hpp"

namespace nexel {

namespace {

constexpr int kNotForced = -1;

std::atomic<int>& forced_choice() {
    static std::atomic<int> choice{kNotForced};
    return choice;
}

}  // namespace

std::uint8_t detected_simd_mode() {
    const CpuFeatures& f = cpu_features();
    if (f.avx512f) return kAvx512Scan;
    if (f.avx) return kAvxScan;
    return kScalarScan;
}

std::uint8_t simd_mode() {
    const int forced = forced_choice().load(std::memory_order_relaxed);
    return forced == kNotForced ? detected_simd_mode() : static_cast<std::uint8_t>(forced);
}

ForcedScanKernel::ForcedScanKernel(std::uint8_t choice) {
    // Forcing a kernel the processor cannot run would fault later, far from
    // the cause.
    if (choice > detected_simd_mode()) std::abort();
    previous_ = forced_choice().exchange(choice);
}

ForcedScanKernel::~ForcedScanKernel() { forced_choice().store(previous_); }

}  // namespace nexel
