// The choice of the k-nearest vector kernels and the scalar box selection
// they stand in for.

#include "knearest/kernels/scan.hpp"

#include <algorithm>
#include <limits>

#include "runtime/simd.hpp"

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

uint32_t scalar_box_select(const BoxColumns& box, const double query[3], uint64_t self, uint32_t k, double guess,
                           const BoxScratch& scratch, double* best_d2, uint32_t* best_index) {
    double* d = scratch.d2;
    for (uint64_t e = 0; e < box.count; ++e) {
        const double dx = box.x[e] - query[0];
        const double dy = box.y[e] - query[1];
        const double dz = box.z[e] - query[2];
        d[e] = (dx * dx + dy * dy) + dz * dz;
    }
    d[self] = std::numeric_limits<double>::infinity();
    uint32_t kept = 0;
    const double t = box_threshold(guess, k, [&](double limit) {
        uint32_t c = 0;
        for (uint64_t e = 0; e < box.count; ++e) c += d[e] <= limit;
        return c;
    }, kept);
    if (kept > kBoxMaxKept) return kBoxGaveUp;
    // The kept candidates sorted by (squared distance, index) as they come.
    double* kd = scratch.kept_d2;
    uint32_t* kj = scratch.kept_index;
    uint32_t held = 0;
    for (uint64_t e = 0; e < box.count; ++e) {
        if (!(d[e] <= t)) continue;
        const double de = d[e];
        const uint32_t je = box.index[e];
        uint32_t at = held++;
        while (at > 0 && (kd[at - 1] > de || (kd[at - 1] == de && kj[at - 1] > je))) {
            kd[at] = kd[at - 1];
            kj[at] = kj[at - 1];
            --at;
        }
        kd[at] = de;
        kj[at] = je;
    }
    const uint32_t best = std::min(held, k);
    std::copy_n(kd, best, best_d2);
    std::copy_n(kj, best, best_index);
    return best;
}

BoxSelectKernel box_select_kernel() {
    switch (simd_mode()) {
    case kAvx512Scan:
        return avx512_box_select;
    case kAvxScan:
        return avx_box_select;
    default:
        return scalar_box_select;
    }
}

}  // namespace nexel
