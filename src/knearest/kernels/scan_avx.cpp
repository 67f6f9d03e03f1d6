// The k-nearest search's AVX kernels: the scan of a run of bins and the
// selection from a query's box, four points at a time.
// Compiled for AVX through its own target attribute and run only where the
// kernel choice found AVX. The file is built without floating-point
// contraction, so every product and sum rounds as in the walk's scalar test.
#include <immintrin.h>

#include <cstdint>

#include "knearest/kernels/scan.hpp"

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

namespace nexel {

namespace {

// The walk's test for points already moved by their shift.
[[gnu::target("avx"), gnu::always_inline]] inline __m256d moved_dist2(const Query& q, __m256d x, __m256d y,
                                                                       __m256d z) {
    const __m256d dx = _mm256_sub_pd(x, q.qx);
    const __m256d dy = _mm256_sub_pd(y, q.qy);
    const __m256d dz = _mm256_sub_pd(z, q.qz);
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
}

[[gnu::target("avx,popcnt")]] uint32_t count_within_avx(const double* d2, uint64_t blocks, double limit) {
    const __m256d t = _mm256_set1_pd(limit);
    uint32_t count = 0;
    for (uint64_t b = 0; b < blocks; ++b)
        count += static_cast<uint32_t>(
            __builtin_popcount(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(d2 + kLanes * b), t, _CMP_LE_OQ))));
    return count;
}

}  // namespace

// As the AVX-512 selection, four points at a time; the kept candidates are
// appended without a branch and ranked with their indices as doubles (exact
// below 2^53).
[[gnu::target("avx,popcnt")]] uint32_t avx_box_select(const BoxColumns& box, const double query[3], uint64_t self,
                                                      uint32_t k, double guess, const BoxScratch& scratch,
                                                      double* best_d2, uint32_t* best_index) {
    const Query q{_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_set1_pd(query[0]),
                  _mm256_set1_pd(query[1]), _mm256_set1_pd(query[2]), _mm256_setzero_pd()};
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    const uint64_t blocks = (box.count + kLanes - 1) / kLanes;
    double* d = scratch.d2;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t e = b * kLanes;
        const uint64_t left = box.count - e;
        if (left >= kLanes) {
            const __m256d d2 =
                moved_dist2(q, _mm256_loadu_pd(box.x + e), _mm256_loadu_pd(box.y + e), _mm256_loadu_pd(box.z + e));
            _mm256_storeu_pd(d + e, d2);
            continue;
        }
        const __m256i on = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirstLanes + kLanes - left));
        const __m256d d2 = moved_dist2(q, _mm256_maskload_pd(box.x + e, on), _mm256_maskload_pd(box.y + e, on),
                                 _mm256_maskload_pd(box.z + e, on));
        _mm256_storeu_pd(d + e, _mm256_blendv_pd(inf, d2, _mm256_castsi256_pd(on)));
    }
    d[self] = __builtin_inf();
    uint32_t kept = 0;
    const double t = box_threshold(guess, k, [&](double limit) { return count_within_avx(d, blocks, limit); }, kept);
    if (kept > kBoxMaxKept) return kBoxGaveUp;

    // kept_d2 holds the distances, d2 (no longer needed past here) the
    // indices as doubles.
    double* kd = scratch.kept_d2;
    double* kj = scratch.d2;
    uint32_t* ki = scratch.kept_index;
    uint32_t held = 0;
    for (uint64_t e = 0; e < box.count; ++e) {
        const double de = d[e];
        kd[held] = de;
        ki[held] = box.index[e];
        held += de <= t;
    }
    for (uint32_t a = 0; a < held; ++a) kj[a] = static_cast<double>(ki[a]);
    for (uint32_t a = held; a < held + kLanes; ++a) {
        kd[a] = __builtin_inf();
        kj[a] = 0;
    }
    const uint32_t kept_blocks = (held + kLanes - 1) / kLanes;
    for (uint32_t a = 0; a < held; ++a) {
        const __m256d da = _mm256_set1_pd(kd[a]);
        const __m256d ja = _mm256_set1_pd(kj[a]);
        uint32_t rank = 0;
        for (uint32_t b = 0; b < kept_blocks; ++b) {
            const __m256d d2 = _mm256_loadu_pd(kd + b * kLanes);
            const __m256d j = _mm256_loadu_pd(kj + b * kLanes);
            const __m256d before = _mm256_or_pd(
                _mm256_cmp_pd(d2, da, _CMP_LT_OQ),
                _mm256_and_pd(_mm256_cmp_pd(d2, da, _CMP_EQ_OQ), _mm256_cmp_pd(j, ja, _CMP_LT_OQ)));
            rank += static_cast<uint32_t>(__builtin_popcount(_mm256_movemask_pd(before)));
        }
        if (rank < k) {
            best_d2[rank] = kd[a];
            best_index[rank] = ki[a];
        }
    }
    return held < k ? held : k;
}

}  // namespace nexel
