// Compiled for AVX through its own target attribute and run only where the
// kernel choice found AVX. The file is built without floating-point
// contraction, so every product and sum rounds as in the walk's scalar test.
#include <immintrin.h>

#include <cstdint>

#include "src/knearest_scan.hpp"

namespace nexel {

namespace {

constexpr uint64_t kLanes = 4;

// Lane masks for maskload: the first `r` lanes of kFirstLanes + 4 - r are on.
alignas(32) constexpr int64_t kFirstLanes[2 * kLanes] = {-1, -1, -1, -1, 0, 0, 0, 0};

struct Query {
    __m256d sx, sy, sz, qx, qy, qz, worst;
};

[[gnu::target("avx"), gnu::always_inline]] inline __m256d dist2(const Query& q, __m256d x, __m256d y,
                                                                 __m256d z) {
    const __m256d dx = _mm256_sub_pd(_mm256_add_pd(x, q.sx), q.qx);
    const __m256d dy = _mm256_sub_pd(_mm256_add_pd(y, q.sy), q.qy);
    const __m256d dz = _mm256_sub_pd(_mm256_add_pd(z, q.sz), q.qz);
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
}

// Writes every lane and advances past the kept ones only: no branch on
// which lanes are kept.
[[gnu::target("avx"), gnu::always_inline]] inline uint32_t keep(__m256d d, int mask, uint32_t first,
                                                                uint32_t kept, uint32_t* offset, double* d2) {
    alignas(32) double lanes[kLanes];
    _mm256_store_pd(lanes, d);
    for (uint32_t l = 0; l < kLanes; ++l) {
        offset[kept] = first + l;
        d2[kept] = lanes[l];
        kept += (mask >> l) & 1;
    }
    return kept;
}

}  // namespace

[[gnu::target("avx")]] uint32_t avx_near_scan(const BinColumns& c, uint64_t begin, uint64_t end,
                                              const double shift[3], const double query[3], double worst,
                                              uint32_t* offset, double* d2) {
    const Query q{_mm256_set1_pd(shift[0]), _mm256_set1_pd(shift[1]), _mm256_set1_pd(shift[2]),
                  _mm256_set1_pd(query[0]), _mm256_set1_pd(query[1]), _mm256_set1_pd(query[2]),
                  _mm256_set1_pd(worst)};
    uint32_t kept = 0;
    uint64_t p = begin;
    for (; p + kLanes <= end; p += kLanes) {
        const __m256d d = dist2(q, _mm256_loadu_pd(c.x + p), _mm256_loadu_pd(c.y + p), _mm256_loadu_pd(c.z + p));
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(d, q.worst, _CMP_NGT_UQ));
        if (mask) kept = keep(d, mask, static_cast<uint32_t>(p - begin), kept, offset, d2);
    }
    if (p < end) {
        const __m256i on = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirstLanes + kLanes - (end - p)));
        const __m256d d = dist2(q, _mm256_maskload_pd(c.x + p, on), _mm256_maskload_pd(c.y + p, on),
                                _mm256_maskload_pd(c.z + p, on));
        const int mask = _mm256_movemask_pd(_mm256_cmp_pd(d, q.worst, _CMP_NGT_UQ)) & ((1 << (end - p)) - 1);
        if (mask) kept = keep(d, mask, static_cast<uint32_t>(p - begin), kept, offset, d2);
    }
    return kept;
}

}  // namespace nexel
