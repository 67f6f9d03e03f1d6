/*
 * Chooses the scan kernel for this processor, preferring AVX-512F, then AVX, then scalar. A
 * ForcedScanKernel overrides that choice while it lives and restores the earlier choice when
 * destroyed; a null kernel means the scalar path.
 */
#include "src/pairs_kernels.hpp"

#include <atomic>
#include <cstdlib>

#include "src/cpu_features.hpp"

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

ScanKernel scan_kernel(std::uint8_t choice) {
    switch (choice) {
    case kAvx512Scan:
        return avx512_scan;
    case kAvxScan:
        return avx_scan;
    default:
        return nullptr;
    }
}

// Only the AVX-512 choice has a counting kernel; every other choice counts on the scalar path.
CountKernel count_kernel(std::uint8_t choice) { return choice == kAvx512Scan ? avx512_count : nullptr; }

ForcedScanKernel::ForcedScanKernel(std::uint8_t choice) {
    // Forcing a kernel the processor cannot run would fault later, far from
    // the cause.
    if (choice > detected_simd_mode()) std::abort();
    // Keeping the exchanged value lets nested forcings unwind in reverse order.
    previous_ = forced_choice().exchange(choice);
}

ForcedScanKernel::~ForcedScanKernel() { forced_choice().store(previous_); }

}  // namespace nexel
