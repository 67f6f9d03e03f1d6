// The AVX-512 deciding and writing passes of the neighbour list, eight
// candidates at a time.
// Compiled for AVX-512F through its own target attribute, run only where
// simd_mode() found AVX-512F. The file is built without floating-point
// contraction, so that products and sums round one by one exactly as in
// the list's scalar pass.
#include <immintrin.h>

#include <cstdint>

#include "persistent/kernels.hpp"

#define NEXEL_AVX512 gnu::target("avx512f,avx2")

namespace nexel {

namespace {

constexpr std::size_t kLanes = 8;
constexpr unsigned kWordBits = 64;

// The plain forms of these intrinsics start from an undefined vector,
// which GCC 12 reports as maybe uninitialised; all lanes masked in instead.
constexpr __mmask8 kAllLanes = 0xFF;

[[NEXEL_AVX512]] inline __m512d gather(__m256i index, const double* base) {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAllLanes, index, base, 8);
}
[[NEXEL_AVX512]] inline __m512i widen(__m256i v) { return _mm512_maskz_cvtepi32_epi64(kAllLanes, v); }
[[NEXEL_AVX512]] inline __m512d root(__m512d v) { return _mm512_maskz_sqrt_pd(kAllLanes, v); }
[[NEXEL_AVX512]] inline __m512d as_doubles(__m256i v) { return _mm512_maskz_cvtepi32_pd(kAllLanes, v); }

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

// The vectors of eight candidates (places jv, shift codes cv) of the atom
// whose position is r and whose row jumps are jq: each S moved by the rows
// its two atoms jumped since the search when any did, S.H then made from
// the rows as the scalar pass makes it, else read from the table; then
// D = (r_j - r_i) + S.H and d2, in the scalar pass's order.
struct Lanes {
    __m512d D[3];
    __m512d d2;
    __m256i S[3];  // only when Jumped or WithShifts
};

template <bool Jumped, bool WithShifts>
[[NEXEL_AVX512]] inline Lanes lanes_of(const CodedCandidates& c, const __m512d r[3], const __m256i jq[3], __m256i jv,
                                       __m256i cv) {
    Lanes v;
    const __m256i jb = _mm256_add_epi32(_mm256_add_epi32(jv, jv), jv);
    const __m256i cb = _mm256_add_epi32(_mm256_add_epi32(cv, cv), cv);
    __m512d T[3];
    if constexpr (Jumped || WithShifts)
        for (int k = 0; k < 3; ++k) v.S[k] = _mm256_i32gather_epi32(c.table_S + k, cb, 4);
    if constexpr (Jumped) {
        for (int k = 0; k < 3; ++k)
            v.S[k] = _mm256_add_epi32(v.S[k], _mm256_sub_epi32(jq[k], _mm256_i32gather_epi32(c.jumps + k, jb, 4)));
        const __m512d s0 = as_doubles(v.S[0]), s1 = as_doubles(v.S[1]), s2 = as_doubles(v.S[2]);
        for (int k = 0; k < 3; ++k)
            T[k] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(s0, _mm512_set1_pd(c.H[0][k])),
                                               _mm512_mul_pd(s1, _mm512_set1_pd(c.H[1][k]))),
                                 _mm512_mul_pd(s2, _mm512_set1_pd(c.H[2][k])));
    } else {
        for (int k = 0; k < 3; ++k) T[k] = gather(cb, c.T + k);
    }
    for (int k = 0; k < 3; ++k) v.D[k] = _mm512_add_pd(_mm512_sub_pd(gather(jb, c.xyz + k), r[k]), T[k]);
    v.d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(v.D[0], v.D[0]), _mm512_mul_pd(v.D[1], v.D[1])),
                         _mm512_mul_pd(v.D[2], v.D[2]));
    return v;
}

// One candidate r of the atom at place qa (position ra), as the scalar pass
// makes it.
struct One {
    std::int32_t S[3];
    double D[3];
    double d2;
};

template <bool Jumped>
[[NEXEL_AVX512]] inline One one_of(const CodedCandidates& c, const double ra[3], std::size_t qa, std::size_t r) {
    One v;
    const auto b = static_cast<std::size_t>(c.j[r]);
    const std::size_t code = c.code[r];
    for (int k = 0; k < 3; ++k) v.S[k] = c.table_S[3 * code + k];
    double T[3];
    const double* t = c.T + 3 * code;
    if constexpr (Jumped) {
        for (int k = 0; k < 3; ++k) v.S[k] += c.jumps[3 * qa + k] - c.jumps[3 * b + k];
        const double s0 = v.S[0], s1 = v.S[1], s2 = v.S[2];
        for (int k = 0; k < 3; ++k) T[k] = s0 * c.H[0][k] + s1 * c.H[1][k] + s2 * c.H[2][k];
        t = T;
    }
    const double* rb = c.xyz + 3 * b;
    for (int k = 0; k < 3; ++k) v.D[k] = (rb[k] - ra[k]) + t[k];
    v.d2 = v.D[0] * v.D[0] + v.D[1] * v.D[1] + v.D[2] * v.D[2];
    return v;
}

// The position of the atom at place qa, broadcast, and its row jumps.
struct Atom {
    double r[3];
    __m512d rv[3];
    __m256i jq[3];
};

template <bool Jumped>
[[NEXEL_AVX512]] inline Atom atom_at(const CodedCandidates& c, std::size_t qa) {
    Atom a;
    for (int k = 0; k < 3; ++k) {
        a.r[k] = c.xyz[3 * qa + k];
        a.rv[k] = _mm512_set1_pd(a.r[k]);
        a.jq[k] = Jumped ? _mm256_set1_epi32(c.jumps[3 * qa + k]) : _mm256_setzero_si256();
    }
    return a;
}

[[NEXEL_AVX512]] inline __m256i load_places(const CodedCandidates& c, std::size_t r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.j + r));
}
[[NEXEL_AVX512]] inline __m256i load_codes(const CodedCandidates& c, std::size_t r) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c.code + r)));
}

template <bool Jumped>
[[NEXEL_AVX512]] std::size_t decide(const CodedCandidates& c, std::size_t first, std::size_t last, double cutoff2,
                                    std::uint64_t* bits) {
    BitWriter out{bits};
    std::size_t kept = 0;
    const __m512d limit = _mm512_set1_pd(cutoff2);
    for (std::size_t a = first; a < last; ++a) {
        const auto qa = static_cast<std::size_t>(c.rank[a]);
        const Atom at = atom_at<Jumped>(c, qa);
        std::size_t r = c.start[a];
        const std::size_t end = c.start[a + 1];
        for (; r + kLanes <= end; r += kLanes) {
            const Lanes v = lanes_of<Jumped, false>(c, at.rv, at.jq, load_places(c, r), load_codes(c, r));
            const __mmask8 in = _mm512_cmp_pd_mask(v.d2, limit, _CMP_LT_OQ);
            kept += static_cast<std::size_t>(__builtin_popcount(in));
            out.push(in, kLanes);
        }
        for (; r < end; ++r) {
            const std::uint64_t in = one_of<Jumped>(c, at.r, qa, r).d2 < cutoff2 ? 1 : 0;
            kept += in;
            out.push(in, 1);
        }
    }
    out.finish();
    return kept;
}

}  // namespace

std::size_t avx512_decide_coded(const CodedCandidates& c, std::size_t first, std::size_t last, double cutoff2,
                                std::uint64_t* bits) {
    return c.jumps ? decide<true>(c, first, last, cutoff2, bits) : decide<false>(c, first, last, cutoff2, bits);
}

namespace {

// Three packed vectors of 8 values (x, y, z of 8 records) as 24 values
// record by record, in three vectors.
struct Interleaved {
    __m512i first, second, third;
};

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
    auto lanes = [](unsigned k) { return static_cast<__mmask8>(k >= 8 ? 0xFF : (1u << k) - 1); };
    auto* out = static_cast<std::int64_t*>(to);
    _mm512_mask_storeu_epi64(out, lanes(count), v.first);
    if (count > 8) _mm512_mask_storeu_epi64(out + 8, lanes(count - 8), v.second);
    if (count > 16) _mm512_mask_storeu_epi64(out + 16, lanes(count - 16), v.third);
}

template <bool Jumped>
[[NEXEL_AVX512]] void write(const CodedCandidates& c, const std::int32_t* order, std::size_t first, std::size_t last,
                            const std::uint64_t* bits, std::size_t at, const WideColumns& out) {
    const std::size_t base = c.start[first];
    for (std::size_t a = first; a < last; ++a) {
        const auto qa = static_cast<std::size_t>(c.rank[a]);
        const Atom atom = atom_at<Jumped>(c, qa);
        const __m512i ia = _mm512_set1_epi64(static_cast<long long>(a));
        std::size_t r = c.start[a];
        const std::size_t end = c.start[a + 1];
        for (; r + kLanes <= end; r += kLanes) {
            const std::size_t local = r - base, w = local / kWordBits;
            const unsigned offset = static_cast<unsigned>(local % kWordBits);
            std::uint64_t word = bits[w] >> offset;
            if (offset > kWordBits - kLanes) word |= bits[w + 1] << (kWordBits - offset);
            const auto kept = static_cast<__mmask8>(word & 0xFF);
            if (kept == 0) continue;
            const auto count = static_cast<unsigned>(__builtin_popcount(kept));
            const __m256i jv = load_places(c, r);
            const Lanes v = lanes_of<Jumped, true>(c, atom.rv, atom.jq, jv, load_codes(c, r));
            // Kept lanes are packed into the low ones in registers and stored
            // with a plain mask: a compressing store to memory is slow.
            const auto first_lanes = static_cast<__mmask8>((1u << count) - 1);
            if (out.i) _mm512_mask_storeu_epi64(out.i + at, first_lanes, ia);
            if (out.j) {
                const __m256i atoms = _mm256_i32gather_epi32(order, jv, 4);
                _mm512_mask_storeu_epi64(out.j + at, first_lanes, _mm512_maskz_compress_epi64(kept, widen(atoms)));
            }
            if (out.S) {
                __m512i S[3];
                for (int k = 0; k < 3; ++k) S[k] = _mm512_maskz_compress_epi64(kept, widen(v.S[k]));
                store_triples(out.S + 3 * at, interleave(S[0], S[1], S[2]), 3 * count);
            }
            if (out.D) {
                __m512i D[3];
                for (int k = 0; k < 3; ++k) D[k] = _mm512_castpd_si512(_mm512_maskz_compress_pd(kept, v.D[k]));
                store_triples(out.D + 3 * at, interleave(D[0], D[1], D[2]), 3 * count);
            }
            if (out.dist2 || out.distance) {
                const __m512d packed = _mm512_maskz_compress_pd(kept, v.d2);
                if (out.dist2) _mm512_mask_storeu_pd(out.dist2 + at, first_lanes, packed);
                if (out.distance) _mm512_mask_storeu_pd(out.distance + at, first_lanes, root(packed));
            }
            at += count;
        }
        for (; r < end; ++r) {
            const std::size_t local = r - base;
            if (((bits[local / kWordBits] >> (local % kWordBits)) & 1) == 0) continue;
            const One v = one_of<Jumped>(c, atom.r, qa, r);
            if (out.i) out.i[at] = static_cast<std::int64_t>(a);
            if (out.j) out.j[at] = order[c.j[r]];
            if (out.S)
                for (int k = 0; k < 3; ++k) out.S[3 * at + k] = v.S[k];
            if (out.D)
                for (int k = 0; k < 3; ++k) out.D[3 * at + k] = v.D[k];
            if (out.dist2) out.dist2[at] = v.d2;
            if (out.distance) out.distance[at] = _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(v.d2)));
            ++at;
        }
    }
}

}  // namespace

void avx512_write_coded(const CodedCandidates& c, const std::int32_t* order, std::size_t first, std::size_t last,
                        const std::uint64_t* bits, std::size_t at, const WideColumns& out) {
    if (c.jumps) write<true>(c, order, first, last, bits, at, out);
    else write<false>(c, order, first, last, bits, at, out);
}
}  // namespace nexel
