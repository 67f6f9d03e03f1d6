// The AVX-512 writer of a block's candidates as pair records, eight at a
// time.
// Every function here is compiled for AVX-512F through its own target
// attribute and runs only where simd_mode() found AVX-512F. Nothing here
// computes a value: candidates are moved into records lane for lane.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "pairs/kernels.hpp"

#define NEXEL_AVX512 gnu::target("avx512f")

namespace nexel {

namespace {

constexpr std::size_t kLanes = 8;
constexpr int kAxes = 3;

// Bit b of a byte spread over bits 3b .. 3b + 2: the lanes of S that belong
// to record b.
constexpr std::array<std::uint32_t, 256> kTripled = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t m = 0; m < 256; ++m)
        for (int b = 0; b < 8; ++b)
            if (m & (1u << b)) t[m] |= 7u << (kAxes * b);
    return t;
}();

// The first `count` lanes, count <= 32.
std::uint32_t first_of(std::size_t count) {
    return count >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << count) - 1;
}

// A block's shift repeated over 16 lanes from lane `phase` of the period:
// lane l holds pattern[(phase + l) % period].
[[NEXEL_AVX512, gnu::always_inline]] inline __m512i repeated(const std::int32_t* pattern, int period, int phase) {
    alignas(64) std::int32_t lanes[16];
    for (int l = 0; l < 16; ++l) lanes[l] = pattern[(phase + l) % period];
    return _mm512_load_si512(lanes);
}

// Eight candidates' atoms, as 32-bit lanes 0-7 (columns hold the low 32 bits).
[[NEXEL_AVX512, gnu::always_inline]] inline __m512i sources_at(const std::uint32_t* sources, std::size_t c,
                                                               __mmask8 in) {
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>(in), sources + c);
}

[[NEXEL_AVX512, gnu::always_inline]] inline __m512i targets_at(const std::uint64_t* targets, std::size_t c,
                                                               __mmask8 in) {
    const __m512i low_halves = _mm512_set_epi32(14, 12, 10, 8, 6, 4, 2, 0, 14, 12, 10, 8, 6, 4, 2, 0);
    return _mm512_maskz_permutexvar_epi32(0xFFFF, low_halves, _mm512_maskz_loadu_epi64(in, targets + c));
}

[[NEXEL_AVX512]] void write_half(const std::uint32_t* sources, const std::uint64_t* targets, const double* dist2,
                                 std::size_t c, std::size_t end, const std::int32_t S[3], const RecordColumns& out,
                                 std::size_t k) {
    // An atom meets its own image with the shift pointing negative first.
    bool own_image_flips = true;
    for (int a = 0; a < kAxes; ++a)
        if (S[a] != 0) {
            own_image_flips = S[a] > 0;
            break;
        }
    const __mmask8 on_equal = own_image_flips ? 0xFF : 0x00;
    const __m512i shift0 = repeated(S, kAxes, 0), shift1 = repeated(S, kAxes, 16 % kAxes);
    const __m512i zero = _mm512_setzero_si512();
    for (; c < end; c += kLanes, k += kLanes) {
        const std::size_t n = end - c < kLanes ? end - c : kLanes;
        const __mmask8 in = static_cast<__mmask8>(first_of(n));
        const __m512i a = sources_at(sources, c, in), b = targets_at(targets, c, in);
        const __mmask8 flip = static_cast<__mmask8>(
            (_mm512_cmp_epu32_mask(a, b, _MM_CMPINT_NLE) | (_mm512_cmp_epu32_mask(a, b, _MM_CMPINT_EQ) & on_equal)) &
            in);
        _mm512_mask_storeu_epi32(out.i + k, in, _mm512_mask_blend_epi32(flip, a, b));
        _mm512_mask_storeu_epi32(out.j + k, in, _mm512_mask_blend_epi32(flip, b, a));
        _mm512_mask_storeu_pd(out.dist2 + k, in, _mm512_maskz_loadu_pd(in, dist2 + c));
        const std::uint32_t negate = kTripled[flip], valid = first_of(kAxes * n);
        std::int32_t* s = out.S + kAxes * k;
        _mm512_mask_storeu_epi32(s, static_cast<__mmask16>(valid),
                                 _mm512_mask_sub_epi32(shift0, static_cast<__mmask16>(negate), zero, shift0));
        _mm512_mask_storeu_epi32(s + 16, static_cast<__mmask16>(valid >> 16),
                                 _mm512_mask_sub_epi32(shift1, static_cast<__mmask16>(negate >> 16), zero, shift1));
    }
}

[[NEXEL_AVX512]] void write_full(const std::uint32_t* sources, const std::uint64_t* targets, const double* dist2,
                                 std::size_t c, std::size_t end, const std::int32_t S[3], const RecordColumns& out,
                                 std::size_t k) {
    // Records in pairs: the candidate with S, its mirror with -S.
    const std::int32_t both[2 * kAxes] = {S[0], S[1], S[2], -S[0], -S[1], -S[2]};
    const __m512i shift0 = repeated(both, 2 * kAxes, 0), shift1 = repeated(both, 2 * kAxes, 16 % (2 * kAxes)),
                  shift2 = repeated(both, 2 * kAxes, 32 % (2 * kAxes));
    // Lane 2m from the first operand's lane m, lane 2m + 1 from the second's.
    const __m512i interleave = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i low_pairs = _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0);
    const __m512i high_pairs = _mm512_set_epi64(7, 7, 6, 6, 5, 5, 4, 4);
    for (; c < end; c += kLanes, k += 2 * kLanes) {
        const std::size_t n = end - c < kLanes ? end - c : kLanes;
        const __mmask8 in = static_cast<__mmask8>(first_of(n));
        const __m512i a = sources_at(sources, c, in), b = targets_at(targets, c, in);
        const std::uint32_t records = first_of(2 * n);
        _mm512_mask_storeu_epi32(out.i + k, static_cast<__mmask16>(records),
                                 _mm512_maskz_permutex2var_epi32(0xFFFF, a, interleave, b));
        _mm512_mask_storeu_epi32(out.j + k, static_cast<__mmask16>(records),
                                 _mm512_maskz_permutex2var_epi32(0xFFFF, b, interleave, a));
        const __m512d d = _mm512_maskz_loadu_pd(in, dist2 + c);
        _mm512_mask_storeu_pd(out.dist2 + k, static_cast<__mmask8>(records),
                              _mm512_maskz_permutexvar_pd(0xFF, low_pairs, d));
        _mm512_mask_storeu_pd(out.dist2 + k + kLanes, static_cast<__mmask8>(records >> kLanes),
                              _mm512_maskz_permutexvar_pd(0xFF, high_pairs, d));
        // 48 lanes of S for 16 records; the first 6n are written.
        std::int32_t* s = out.S + kAxes * k;
        const std::size_t lanes = 2 * kAxes * n;
        _mm512_mask_storeu_epi32(s, static_cast<__mmask16>(first_of(lanes)), shift0);
        _mm512_mask_storeu_epi32(s + 16, static_cast<__mmask16>(lanes > 16 ? first_of(lanes - 16) : 0), shift1);
        _mm512_mask_storeu_epi32(s + 32, static_cast<__mmask16>(lanes > 32 ? first_of(lanes - 32) : 0), shift2);
    }
}

}  // namespace

[[NEXEL_AVX512]] void avx512_write_records(const std::uint32_t* sources, const std::uint64_t* targets,
                                           const double* dist2, std::size_t first, std::size_t end,
                                           const std::int32_t S[3], bool half, const RecordColumns& out,
                                           std::size_t k) {
    if (half) write_half(sources, targets, dist2, first, end, S, out, k);
    else write_full(sources, targets, dist2, first, end, S, out, k);
}

}  // namespace nexel
