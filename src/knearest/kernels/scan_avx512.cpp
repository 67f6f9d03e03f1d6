// The k-nearest search's AVX-512 kernels: the scan of a run of bins, the
// sorted insertion and the selection from a query's box, eight points at a
// time.
// Compiled for AVX-512F through its own target attribute and run only where
// the kernel choice found it. The file is built without floating-point
// contraction, so every product and sum rounds as in the walk's scalar test.
#include <immintrin.h>

#include <cstdint>

#include "knearest/kernels/scan.hpp"

namespace nexel {

[[gnu::target("avx512f,popcnt")]] uint32_t avx512_near_scan(const BinColumns& c, uint64_t begin, uint64_t end,
                                                            const double shift[3], const double query[3],
                                                            double worst, uint32_t* offset, double* d2) {
    constexpr uint64_t kLanes = 8;
    const __m512d sx = _mm512_set1_pd(shift[0]), sy = _mm512_set1_pd(shift[1]), sz = _mm512_set1_pd(shift[2]);
    const __m512d qx = _mm512_set1_pd(query[0]), qy = _mm512_set1_pd(query[1]), qz = _mm512_set1_pd(query[2]);
    const __m512d w = _mm512_set1_pd(worst);
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint32_t kept = 0;
    for (uint64_t p = begin; p < end; p += kLanes) {
        // The last group loads only the lanes that exist: masked lanes never
        // touch memory.
        const __mmask8 valid = end - p >= kLanes ? 0xFF : static_cast<__mmask8>((1u << (end - p)) - 1);
        const __m512d dx = _mm512_sub_pd(_mm512_add_pd(_mm512_maskz_loadu_pd(valid, c.x + p), sx), qx);
        const __m512d dy = _mm512_sub_pd(_mm512_add_pd(_mm512_maskz_loadu_pd(valid, c.y + p), sy), qy);
        const __m512d dz = _mm512_sub_pd(_mm512_add_pd(_mm512_maskz_loadu_pd(valid, c.z + p), sz), qz);
        const __m512d d =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
        const __mmask8 mask = _mm512_mask_cmp_pd_mask(valid, d, w, _CMP_NGT_UQ);
        if (mask == 0) continue;
        _mm512_mask_compressstoreu_pd(d2 + kept, mask, d);
        const __m512i first = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(p - begin)), lane);
        _mm512_mask_compressstoreu_epi32(offset + kept, static_cast<__mmask16>(mask), first);
        kept += static_cast<uint32_t>(__builtin_popcount(mask));
    }
    return kept;
}

}  // namespace nexel

namespace nexel {

// The slots ahead of the candidate (smaller distance, or the same and a
// smaller index) form a prefix of p lanes, p its length: lane q keeps its
// entry below p, takes the candidate at p and its left neighbour's entry
// above. The last slot's entry falls off the end, and the slots from count
// on are emptied.
[[gnu::target("avx512f,popcnt")]] void avx512_sorted_insert(double* d2, uint32_t* index, uint32_t j, double d,
                                                            uint32_t count) {
    const __m512d lo = _mm512_load_pd(d2), hi = _mm512_load_pd(d2 + 8);
    const __m512i idx = _mm512_load_si512(index);
    const __m512d x = _mm512_set1_pd(d);
    const __mmask16 smaller_index = _mm512_cmplt_epu32_mask(idx, _mm512_set1_epi32(static_cast<int>(j)));
    const __mmask8 ahead_lo = _mm512_cmp_pd_mask(lo, x, _CMP_LT_OQ) |
                              (_mm512_cmp_pd_mask(lo, x, _CMP_EQ_OQ) & static_cast<__mmask8>(smaller_index));
    const __mmask8 ahead_hi = _mm512_cmp_pd_mask(hi, x, _CMP_LT_OQ) |
                              (_mm512_cmp_pd_mask(hi, x, _CMP_EQ_OQ) & static_cast<__mmask8>(smaller_index >> 8));
    const unsigned ahead = ahead_lo | (unsigned{ahead_hi} << 8);
    const unsigned at = (ahead + 1) & ~ahead & 0xFFFF;  // the lowest lane not ahead
    // The zero-masking forms with every lane set: the plain ones start from an
    // undefined register, which GCC 12 reports as used uninitialised.
    const __m512d up_lo = _mm512_maskz_permutexvar_pd(0xFF, _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0), lo);
    const __m512d up_hi = _mm512_permutex2var_pd(lo, _mm512_set_epi64(14, 13, 12, 11, 10, 9, 8, 7), hi);
    const __m512d new_lo = _mm512_mask_blend_pd(static_cast<__mmask8>(ahead),
                                                _mm512_mask_blend_pd(static_cast<__mmask8>(at), up_lo, x), lo);
    const __m512d new_hi = _mm512_mask_blend_pd(static_cast<__mmask8>(ahead >> 8),
                                                _mm512_mask_blend_pd(static_cast<__mmask8>(at >> 8), up_hi, x), hi);
    const __m512i up_idx =
        _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_set_epi32(14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0), idx);
    const __m512i new_idx = _mm512_mask_blend_epi32(
        static_cast<__mmask16>(ahead),
        _mm512_mask_blend_epi32(static_cast<__mmask16>(at), up_idx, _mm512_set1_epi32(static_cast<int>(j))), idx);
    const unsigned held = (1u << count) - 1;
    const __m512d empty = _mm512_set1_pd(__builtin_inf());
    _mm512_store_pd(d2, _mm512_mask_blend_pd(static_cast<__mmask8>(held), empty, new_lo));
    _mm512_store_pd(d2 + 8, _mm512_mask_blend_pd(static_cast<__mmask8>(held >> 8), empty, new_hi));
    _mm512_store_si512(index, _mm512_mask_blend_epi32(static_cast<__mmask16>(held), _mm512_set1_epi32(-1), new_idx));
}

}  // namespace nexel

namespace nexel {

namespace {

// Squared distances at or below `limit` among blocks of eight.
[[gnu::target("avx512f,popcnt")]] uint32_t count_within(const double* d2, uint64_t blocks, double limit) {
    const __m512d t = _mm512_set1_pd(limit);
    uint32_t count = 0;
    for (uint64_t b = 0; b < blocks; ++b)
        count += static_cast<uint32_t>(
            __builtin_popcount(_mm512_cmp_pd_mask(_mm512_loadu_pd(d2 + 8 * b), t, _CMP_LE_OQ)));
    return count;
}

}  // namespace

// Every squared distance first (lanes past the box hold +inf), then the
// threshold by counting, the candidates within it compress-stored, and each
// placed at its rank among them: no chain of insertions, each waiting on
// the last.
[[gnu::target("avx512f,popcnt")]] uint32_t avx512_box_select(const BoxColumns& box, const double query[3],
                                                             uint64_t self, uint32_t k, double guess,
                                                             const BoxScratch& scratch, double* best_d2,
                                                             uint32_t* best_index) {
    constexpr uint64_t kLanes = 8;
    const __m512d qx = _mm512_set1_pd(query[0]), qy = _mm512_set1_pd(query[1]), qz = _mm512_set1_pd(query[2]);
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    const uint64_t blocks = (box.count + kLanes - 1) / kLanes;
    double* d = scratch.d2;
    const __m512d first = _mm512_set1_pd(box_first_threshold(guess));
    uint32_t first_kept = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t e = b * kLanes;
        const __mmask8 valid = box.count - e >= kLanes ? 0xFF : static_cast<__mmask8>((1u << (box.count - e)) - 1);
        const __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(valid, box.x + e), qx);
        const __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(valid, box.y + e), qy);
        const __m512d dz = _mm512_sub_pd(_mm512_maskz_loadu_pd(valid, box.z + e), qz);
        const __m512d d2 =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
        _mm512_storeu_pd(d + e, _mm512_mask_blend_pd(valid, inf, d2));
        first_kept +=
            static_cast<uint32_t>(__builtin_popcount(_mm512_mask_cmp_pd_mask(valid, d2, first, _CMP_LE_OQ)));
    }
    // The query itself is at 0, within any threshold.
    d[self] = __builtin_inf();
    --first_kept;
    uint32_t kept = 0;
    const double t =
        box_threshold(guess, k, [&](double limit) { return count_within(d, blocks, limit); }, kept, first_kept);
    if (kept > kBoxMaxKept) return kBoxGaveUp;

    double* kd = scratch.kept_d2;
    uint32_t* kj = scratch.kept_index;
    const __m512d tv = _mm512_set1_pd(t);
    uint32_t held = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const __m512d d2 = _mm512_loadu_pd(d + b * kLanes);
        const __mmask8 in = _mm512_cmp_pd_mask(d2, tv, _CMP_LE_OQ);
        if (in == 0) continue;
        const __m512i j = _mm512_maskz_loadu_epi32(0xFF, box.index + b * kLanes);
        _mm512_storeu_pd(kd + held, _mm512_maskz_compress_pd(in, d2));
        _mm512_storeu_si512(kj + held, _mm512_maskz_compress_epi32(static_cast<__mmask16>(in), j));
        held += static_cast<uint32_t>(__builtin_popcount(in));
    }
    // Padding ranks after every candidate: no squared distance kept is +inf.
    _mm512_storeu_pd(kd + held, inf);
    _mm512_storeu_si512(kj + held, _mm512_set1_epi32(-1));
    const uint32_t kept_blocks = (held + kLanes - 1) / kLanes;
    for (uint32_t a = 0; a < held; ++a) {
        const __m512d da = _mm512_set1_pd(kd[a]);
        const __m512i ja = _mm512_set1_epi32(static_cast<int>(kj[a]));
        uint32_t rank = 0;
        for (uint32_t b = 0; b < kept_blocks; ++b) {
            const __m512d d2 = _mm512_loadu_pd(kd + b * kLanes);
            const __m512i j = _mm512_maskz_loadu_epi32(0xFF, kj + b * kLanes);
            const __mmask8 before = _mm512_cmp_pd_mask(d2, da, _CMP_LT_OQ) |
                                    (_mm512_cmp_pd_mask(d2, da, _CMP_EQ_OQ) &
                                     static_cast<__mmask8>(_mm512_cmplt_epu32_mask(j, ja)));
            rank += static_cast<uint32_t>(__builtin_popcount(before));
        }
        if (rank < k) {
            best_d2[rank] = kd[a];
            best_index[rank] = kj[a];
        }
    }
    return held < k ? held : k;
}

}  // namespace nexel
