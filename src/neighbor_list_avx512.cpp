// Compiled for AVX-512F through its own target attribute, run only where
// simd_mode() found AVX-512F. The file is built without floating-point
// contraction, so that products and sums round one by one exactly as in
// the list's scalar pass.
#include <immintrin.h>

#include <cstdint>

#include "src/neighbor_list_kernels.hpp"

// Applied to every function in this file; avx2 is listed too because the 256-bit integer steps
// (adds, widening from 16 bits, 32-bit gathers) are AVX2 instructions.
#define NEXEL_AVX512 gnu::target("avx512f,avx2")

namespace nexel {

namespace {

// Eight doubles fill one 512-bit vector, so one batch of candidates yields an 8-bit mask.
constexpr std::size_t kLanes = 8;
// Decisions are packed as a bit stream in which the decision for candidate k sits at bit k % 64 of
// word k / 64.
constexpr unsigned kWordBits = 64;

// The plain forms of these intrinsics start from an undefined vector,
// which GCC 12 reports as maybe uninitialised; all lanes masked in instead.
constexpr __mmask8 kAllLanes = 0xFF;

// Scale 8 is the byte size of a double, so the indices count doubles: callers pass 3*j and offset
// base by 1 or 2 to reach x, y or z of atom j.
[[NEXEL_AVX512]] inline __m512d gather(__m256i index, const double* base) {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAllLanes, index, base, 8);
}
[[NEXEL_AVX512]] inline __m512i widen(__m256i v) { return _mm512_maskz_cvtepi32_epi64(kAllLanes, v); }
[[NEXEL_AVX512]] inline __m512d root(__m512d v) { return _mm512_maskz_sqrt_pd(kAllLanes, v); }

// Appends count (at most kLanes) decisions to the bit words, a word stored
// as soon as it is full.
struct BitWriter {
    std::uint64_t* bits;
    std::uint64_t word = 0;
    std::size_t at = 0;

    // decided must carry no bits above count. For example, at = 60 and count = 8: the low four
    // bits join the word at bit 60, the word is stored to bits[0], and the high four bits start
    // the next word; at becomes 68.
    void push(std::uint64_t decided, unsigned count) {
        const unsigned offset = static_cast<unsigned>(at % kWordBits);
        word |= decided << offset;
        if (offset + count >= kWordBits) {
            bits[at / kWordBits] = word;
            // With count at most 8, a word can only fill when offset is above zero, and the guard
            // keeps a shift by 64, which is undefined for a 64-bit value, out of the expression.
            word = offset == 0 ? 0 : decided >> (kWordBits - offset);
        }
        at += count;
    }
    void finish() {
        // Flushes a partly filled last word; a full word was already stored by push, so none is
        // written twice.
        if (at % kWordBits != 0) bits[at / kWordBits] = word;
    }
};

}  // namespace

// For each atom a in [first, last), tests its candidates start[a] to start[a+1] by D = (r_j - r_a)
// + T[code] and d2 < cutoff2. It writes one bit per candidate, starting at bit 0 for candidate
// start[first], and returns how many were kept.
[[NEXEL_AVX512]] std::size_t avx512_decide_coded(const CodedCandidates& c, std::size_t first, std::size_t last,
                                                 double cutoff2, std::uint64_t* bits) {
    BitWriter out{bits};
    std::size_t kept = 0;
    const __m512d limit = _mm512_set1_pd(cutoff2);
    const double* x = c.xyz;
    for (std::size_t a = first; a < last; ++a) {
        // rank maps a to its row in xyz, while a candidate's j indexes xyz directly.
        const auto qa = static_cast<std::size_t>(c.rank[a]);
        const double ra[3] = {x[3 * qa], x[3 * qa + 1], x[3 * qa + 2]};
        const __m512d rx = _mm512_set1_pd(ra[0]), ry = _mm512_set1_pd(ra[1]), rz = _mm512_set1_pd(ra[2]);
        std::size_t r = c.start[a];
        const std::size_t end = c.start[a + 1];
        // Whole batches of eight go through vectors and the rest one by one, so an atom with 11
        // candidates gives one batch and three scalar steps.
        for (; r + kLanes <= end; r += kLanes) {
            const __m256i jv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.j + r));
            // Three times j formed by two adds gives the double index of atom j's x; for example j
            // = 5 gives 15.
            const __m256i jb = _mm256_add_epi32(_mm256_add_epi32(jv, jv), jv);
            // Codes are unsigned 16-bit, widened to 32 bits and tripled to index T, which holds
            // three doubles per code.
            const __m256i cv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.code + r)));
            const __m256i cb = _mm256_add_epi32(_mm256_add_epi32(cv, cv), cv);
            // Subtracting r_a first and adding T after keeps the scalar order (rb - ra) + t, so
            // both paths round alike.
            __m512d dx = _mm512_sub_pd(gather(jb, x), rx);
            __m512d dy = _mm512_sub_pd(gather(jb, x + 1), ry);
            __m512d dz = _mm512_sub_pd(gather(jb, x + 2), rz);
            dx = _mm512_add_pd(dx, gather(cb, c.T));
            dy = _mm512_add_pd(dy, gather(cb, c.T + 1));
            dz = _mm512_add_pd(dz, gather(cb, c.T + 2));
            const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)),
                                             _mm512_mul_pd(dz, dz));
            // The ordered less-than is false for NaN, as the scalar d2 < cutoff2 is, so a NaN
            // distance is never kept.
            const __mmask8 in = _mm512_cmp_pd_mask(d2, limit, _CMP_LT_OQ);
            kept += static_cast<std::size_t>(__builtin_popcount(in));
            // Lane 0 is the lowest bit, which keeps the bits in candidate order.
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

namespace {

// Three packed vectors of 8 values (x, y, z of 8 records) as 24 values
// record by record, in three vectors.
struct Interleaved {
    __m512i first, second, third;
};

// The first permute takes x and y (indices 8 to 15 pick from y), and the second drops in z. The
// first vector comes out as x0 y0 z0 x1 y1 z1 x2 y2, and the second as z2 x3 y3 z3 x4 y4 z4 x5.
[[NEXEL_AVX512]] inline Interleaved interleave(__m512i x, __m512i y, __m512i z) {
    const __m512i a0 = _mm512_setr_epi64(0, 8, 0, 1, 9, 0, 2, 10), b0 = _mm512_setr_epi64(0, 1, 8, 3, 4, 9, 6, 7);
    const __m512i a1 = _mm512_setr_epi64(0, 3, 11, 0, 4, 12, 0, 5), b1 = _mm512_setr_epi64(10, 1, 2, 11, 4, 5, 12, 7);
    const __m512i a2 = _mm512_setr_epi64(13, 0, 6, 14, 0, 7, 15, 0), b2 = _mm512_setr_epi64(0, 13, 2, 3, 14, 5, 6, 15);
    return {_mm512_permutex2var_epi64(_mm512_permutex2var_epi64(x, a0, y), b0, z),
            _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(x, a1, y), b1, z),
            _mm512_permutex2var_epi64(_mm512_permutex2var_epi64(x, a2, y), b2, z)};
}

// The first `count` (at most 24) of the interleaved values, stored from to.
[[NEXEL_AVX512]] inline void store_triples(void* to, const Interleaved& v, unsigned count) {
    // lanes(k) masks the lowest k lanes, with all eight from 8 up; for nine values the stores take
    // 8 and then 1, so nothing past the kept records is written.
    auto lanes = [](unsigned k) { return static_cast<__mmask8>(k >= 8 ? 0xFF : (1u << k) - 1); };
    auto* out = static_cast<std::int64_t*>(to);
    _mm512_mask_storeu_epi64(out, lanes(count), v.first);
    if (count > 8) _mm512_mask_storeu_epi64(out + 8, lanes(count - 8), v.second);
    if (count > 16) _mm512_mask_storeu_epi64(out + 16, lanes(count - 16), v.third);
}

}  // namespace

// Second pass over the same atom range: it recomputes each candidate exactly as decide did and,
// for the candidates whose bit is set, writes output records from index at onward. Each column
// with a null pointer is skipped. i is the atom index a, j is translated through order, and S is
// read from table_S by code.
[[NEXEL_AVX512]] void avx512_write_coded(const CodedCandidates& c, const std::int32_t* order,
                                         const std::int32_t* table_S, std::size_t first, std::size_t last,
                                         const std::uint64_t* bits, std::size_t at, const WideColumns& out) {
    const double* x = c.xyz;
    const std::size_t base = c.start[first];
    for (std::size_t a = first; a < last; ++a) {
        const auto qa = static_cast<std::size_t>(c.rank[a]);
        const double ra[3] = {x[3 * qa], x[3 * qa + 1], x[3 * qa + 2]};
        const __m512d rx = _mm512_set1_pd(ra[0]), ry = _mm512_set1_pd(ra[1]), rz = _mm512_set1_pd(ra[2]);
        const __m512i ia = _mm512_set1_epi64(static_cast<long long>(a));
        std::size_t r = c.start[a];
        const std::size_t end = c.start[a + 1];
        // Returns the decision bits from candidate from onward, with bits relative to base =
        // start[first]. The next word is read only when the eight bits cross into it; for example,
        // offset 60 takes 4 bits from bits[w] and 4 from bits[w+1].
        auto kept_bits = [&](std::size_t from) {
            const std::size_t local = from - base, w = local / kWordBits;
            const unsigned offset = static_cast<unsigned>(local % kWordBits);
            std::uint64_t v = bits[w] >> offset;
            if (offset > kWordBits - kLanes) v |= bits[w + 1] << (kWordBits - offset);
            return v;
        };
        for (; r + kLanes <= end; r += kLanes) {
            const auto kept = static_cast<__mmask8>(kept_bits(r) & 0xFF);
            // A batch with nothing kept skips the gathers and writes nothing.
            if (kept == 0) continue;
            const auto count = static_cast<unsigned>(__builtin_popcount(kept));
            const __m256i jv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.j + r));
            const __m256i jb = _mm256_add_epi32(_mm256_add_epi32(jv, jv), jv);
            const __m256i cv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.code + r)));
            const __m256i cb = _mm256_add_epi32(_mm256_add_epi32(cv, cv), cv);
            __m512d dx = _mm512_sub_pd(gather(jb, x), rx);
            __m512d dy = _mm512_sub_pd(gather(jb, x + 1), ry);
            __m512d dz = _mm512_sub_pd(gather(jb, x + 2), rz);
            dx = _mm512_add_pd(dx, gather(cb, c.T));
            dy = _mm512_add_pd(dy, gather(cb, c.T + 1));
            dz = _mm512_add_pd(dz, gather(cb, c.T + 2));
            const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)),
                                             _mm512_mul_pd(dz, dz));
            // Kept lanes are packed into the low ones in registers and stored
            // with a plain mask: a compressing store to memory is slow.
            const auto first_lanes = static_cast<__mmask8>((1u << count) - 1);
            // Every lane holds a, so no compression is needed before the store.
            if (out.i) _mm512_mask_storeu_epi64(out.i + at, first_lanes, ia);
            if (out.j) {
                // Gathers with jv, not jb: order holds one int32 per atom, so the scale is 4.
                const __m256i atom = _mm256_i32gather_epi32(order, jv, 4);
                _mm512_mask_storeu_epi64(out.j + at, first_lanes, _mm512_maskz_compress_epi64(kept, widen(atom)));
            }
            if (out.S) {
                __m512i S[3];
                for (int k = 0; k < 3; ++k)
                    S[k] = _mm512_maskz_compress_epi64(
                        kept, widen(_mm256_i32gather_epi32(table_S + k, cb, 4)));
                // Each kept record has three S values, so 3*count values are stored.
                store_triples(out.S + 3 * at, interleave(S[0], S[1], S[2]), 3 * count);
            }
            if (out.D) {
                // Compressed and then viewed as 64-bit integers so that D shares the integer
                // interleave used for S.
                const __m512i Dx = _mm512_castpd_si512(_mm512_maskz_compress_pd(kept, dx));
                const __m512i Dy = _mm512_castpd_si512(_mm512_maskz_compress_pd(kept, dy));
                const __m512i Dz = _mm512_castpd_si512(_mm512_maskz_compress_pd(kept, dz));
                store_triples(out.D + 3 * at, interleave(Dx, Dy, Dz), 3 * count);
            }
            if (out.dist2 || out.distance) {
                const __m512d packed = _mm512_maskz_compress_pd(kept, d2);
                if (out.dist2) _mm512_mask_storeu_pd(out.dist2 + at, first_lanes, packed);
                // The square roots of the packed lanes; the zeroed upper lanes are not stored.
                if (out.distance) _mm512_mask_storeu_pd(out.distance + at, first_lanes, root(packed));
            }
            at += count;
        }
        for (; r < end; ++r) {
            const std::size_t local = r - base;
            // The same relative bit index as kept_bits, one candidate at a time.
            if (((bits[local / kWordBits] >> (local % kWordBits)) & 1) == 0) continue;
            const std::size_t b = static_cast<std::size_t>(c.j[r]);
            const std::size_t code = c.code[r];
            const double* rb = x + 3 * b;
            const double* t = c.T + 3 * code;
            double D[3];
            for (int k = 0; k < 3; ++k) D[k] = (rb[k] - ra[k]) + t[k];
            const double d2 = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
            if (out.i) out.i[at] = static_cast<std::int64_t>(a);
            if (out.j) out.j[at] = order[b];
            if (out.S)
                for (int k = 0; k < 3; ++k) out.S[3 * at + k] = table_S[3 * code + k];
            if (out.D)
                for (int k = 0; k < 3; ++k) out.D[3 * at + k] = D[k];
            if (out.dist2) out.dist2[at] = d2;
            // The scalar square root is correctly rounded, as the vector one is, so the tail gives
            // the same distance a batch would.
            if (out.distance) out.distance[at] = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(d2)));
            ++at;
        }
    }
}

}  // namespace nexel
