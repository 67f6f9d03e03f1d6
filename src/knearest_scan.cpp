#include "src/knearest_scan.hpp"

#include "src/pairs_kernels.hpp"

namespace nexel {

// Both follow the pair search's kernel choice, so that forcing a choice in
// the tests runs both searches on the same instruction set.
NearScanKernel near_scan_kernel() {
    switch (simd_mode()) {
    case kAvx512Scan:
        return avx512_near_scan;
    case kAvxScan:
        return avx_near_scan;
    default:
        return nullptr;
    }
}

KSorted::VectorInsert sorted_insert_kernel() { return simd_mode() == kAvx512Scan ? avx512_sorted_insert : nullptr; }

}  // namespace nexel
