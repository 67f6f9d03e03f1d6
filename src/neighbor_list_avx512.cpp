// Compiled for AVX-512F through its own target attribute, run only where
// simd_mode() found AVX-512F. The file is built without floating-point
// contraction, so that products and sums round one by one exactly as in
// the list's scalar pass.
#include <immintrin.h>

#include <cstdint>

#include "src/neighbor_list_kernels.hpp"

#define NEXEL_AVX512 gnu::target("avx512f,avx2")

namespace nexel {

namespace {

constexpr std::size_t kLanes = 8;
constexpr unsigned kWordBits = 64;

// Appends count (at most kLanes) decisions to the bit words, a word stored
// as soon as it is full.
struct BitWriter {
    std::uint64_t* bits;
    std::uint64_t word = 0;
    std::size_t at = 0;

    void push(std::uint64_t decided, unsigned count) {
        const unsigned offset = static_cast<unsigned>(at % kWordBits);
        word |= decided << offset;
        if (offset + count >= kWordBits) {
            bits[at / kWordBits] = word;
            word = offset == 0 ? 0 : decided >> (kWordBits - offset);
        }
        at += count;
    }
    void finish() {
        if (at % kWordBits != 0) bits[at / kWordBits] = word;
    }
};

}  // namespace

[[NEXEL_AVX512]] std::size_t avx512_decide_coded(const CodedCandidates& c, std::size_t first, std::size_t last,
                                                 double cutoff2, std::uint64_t* bits) {
    BitWriter out{bits};
    std::size_t kept = 0;
    const __m512d limit = _mm512_set1_pd(cutoff2);
    const double* x = c.xyz;
    for (std::size_t a = first; a < last; ++a) {
        const auto qa = static_cast<std::size_t>(c.rank[a]);
        const double ra[3] = {x[3 * qa], x[3 * qa + 1], x[3 * qa + 2]};
        const __m512d rx = _mm512_set1_pd(ra[0]), ry = _mm512_set1_pd(ra[1]), rz = _mm512_set1_pd(ra[2]);
        std::size_t r = c.start[a];
        const std::size_t end = c.start[a + 1];
        for (; r + kLanes <= end; r += kLanes) {
            const __m256i jv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.j + r));
            const __m256i jb = _mm256_add_epi32(_mm256_add_epi32(jv, jv), jv);
            const __m256i cv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.code + r)));
            const __m256i cb = _mm256_add_epi32(_mm256_add_epi32(cv, cv), cv);
            __m512d dx = _mm512_sub_pd(_mm512_i32gather_pd(jb, x, 8), rx);
            __m512d dy = _mm512_sub_pd(_mm512_i32gather_pd(jb, x + 1, 8), ry);
            __m512d dz = _mm512_sub_pd(_mm512_i32gather_pd(jb, x + 2, 8), rz);
            dx = _mm512_add_pd(dx, _mm512_i32gather_pd(cb, c.T, 8));
            dy = _mm512_add_pd(dy, _mm512_i32gather_pd(cb, c.T + 1, 8));
            dz = _mm512_add_pd(dz, _mm512_i32gather_pd(cb, c.T + 2, 8));
            const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)),
                                             _mm512_mul_pd(dz, dz));
            const __mmask8 in = _mm512_cmp_pd_mask(d2, limit, _CMP_LT_OQ);
            kept += static_cast<std::size_t>(__builtin_popcount(in));
            out.push(in, kLanes);
        }
        for (; r < end; ++r) {
            const double* rb = x + 3 * static_cast<std::size_t>(c.j[r]);
            const double* t = c.T + 3 * static_cast<std::size_t>(c.code[r]);
            double D[3];
            for (int k = 0; k < 3; ++k) D[k] = (rb[k] - ra[k]) + t[k];
            const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
            const std::uint64_t in = d2 < cutoff2 ? 1 : 0;
            kept += in;
            out.push(in, 1);
        }
    }
    out.finish();
    return kept;
}

}  // namespace nexel
