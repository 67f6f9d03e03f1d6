// The pair scan and count kernels of each instruction-set choice.

#include "pairs/kernels.hpp"

namespace nexel {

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

CountKernel count_kernel(std::uint8_t choice) { return choice == kAvx512Scan ? avx512_count : nullptr; }

}  // namespace nexel
