// Every function here is compiled for AVX-512F through its own target
// attribute and runs only where simd_mode() found AVX-512F. The file is built
// without floating-point contraction, so products and sums round one by one
// exactly as in the scalar kernel.
#include <immintrin.h>

#include <cstdint>

#include "src/pairs_kernels.hpp"
#include "src/pairs_scan.hpp"
#include "src/pairs_walk.hpp"

namespace nexel {

namespace {

using scan::Scan;

constexpr std::uint64_t kLanes = 8;
constexpr std::uint64_t kQuartet = 4;

// A source position moved by the inverse of the block's shift, so that each
// target needs one subtraction per axis.
struct Source {
    std::uint64_t p;
    std::uint32_t atom;
    double u, v, w;
};

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline Source source_at(const Scan& s,
                                                                              std::uint64_t p) {
    return Source{p, static_cast<std::uint32_t>(s.order[p]), s.x[p] - s.shift[0], s.y[p] - s.shift[1],
                  s.z[p] - s.shift[2]};
}

// A source for counting, which needs no atom index.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline Source source_at_position(const Scan& s,
                                                                                       std::uint64_t p) {
    return Source{p, 0, s.x[p] - s.shift[0], s.y[p] - s.shift[1], s.z[p] - s.shift[2]};
}

// The eight targets from q, loaded once and shared by every source.
struct Group {
    std::uint64_t q;
    __m512d x, y, z;
};

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline Group group_at(const Scan& s, std::uint64_t q) {
    return Group{q, _mm512_loadu_pd(s.x + q), _mm512_loadu_pd(s.y + q), _mm512_loadu_pd(s.z + q)};
}

// Lanes of the group within the cutoff of the source (an ordered compare:
// NaN is never within), with their squared distances in d2.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline __mmask8 lanes_within(const Scan& s,
                                                                                   const Source& a,
                                                                                   const Group& g,
                                                                                   __m512d& d2) {
    const __m512d dx = _mm512_sub_pd(g.x, _mm512_set1_pd(a.u));
    const __m512d dy = _mm512_sub_pd(g.y, _mm512_set1_pd(a.v));
    const __m512d dz = _mm512_sub_pd(g.z, _mm512_set1_pd(a.w));
    d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
    __mmask8 m = _mm512_cmp_pd_mask(d2, _mm512_set1_pd(s.cutoff2), _CMP_LT_OQ);
    if (s.skip_self && a.p >= g.q && a.p < g.q + kLanes)
        m = static_cast<__mmask8>(m & ~(1u << (a.p - g.q)));
    return m;
}

// The accepted lanes in ascending order, packed without a branch per lane.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline void append(Scan& s, const Source& a,
                                                                         __m512i targets, __mmask8 m,
                                                                         __m512d d2) {
    _mm512_mask_compressstoreu_pd(s.dist2 + s.count, m, d2);
    _mm512_mask_compressstoreu_epi64(s.targets + s.count, m, targets);
    _mm512_mask_compressstoreu_epi32(s.sources + s.count, static_cast<__mmask16>(m),
                                     _mm512_set1_epi32(static_cast<int>(a.atom)));
    s.count += static_cast<std::uint64_t>(_mm_popcnt_u32(m));
}

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline __m512i target_atoms(const Scan& s,
                                                                                  const Group& g) {
    return _mm512_loadu_si512(s.order + g.q);
}

// The fewer than 8 targets from q to t1, as a group whose other lanes are
// zeros that `in` leaves out; masked loads read nothing past t1.
struct Tail {
    Group g;
    __mmask8 in;
};

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline Tail tail_at(const Scan& s, std::uint64_t q,
                                                                          std::uint64_t t1) {
    const __mmask8 in = static_cast<__mmask8>((1u << (t1 - q)) - 1);
    return Tail{Group{q, _mm512_maskz_loadu_pd(in, s.x + q), _mm512_maskz_loadu_pd(in, s.y + q),
                      _mm512_maskz_loadu_pd(in, s.z + q)},
                in};
}

[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline __m512i tail_atoms(const Scan& s, const Tail& t) {
    return _mm512_maskz_loadu_epi64(t.in, s.order + t.g.q);
}

// One source against targets [q, t1): groups of 8, then the rest as one
// masked group (its accepted lanes in ascending order, as one by one).
[[gnu::target("avx512f,popcnt")]] void scan_source(Scan& s, const Source& a, std::uint64_t q,
                                                   std::uint64_t t1) {
    for (; q + kLanes <= t1; q += kLanes) {
        const Group g = group_at(s, q);
        __m512d d2;
        const __mmask8 m = lanes_within(s, a, g, d2);
        if (m) append(s, a, target_atoms(s, g), m, d2);
    }
    if (q < t1) {
        const Tail t = tail_at(s, q, t1);
        __m512d d2;
        const __mmask8 m = static_cast<__mmask8>(lanes_within(s, a, t.g, d2) & t.in);
        if (m) append(s, a, tail_atoms(s, t), m, d2);
    }
}

// Four sources against every group of 8 targets, appended source by source
// within each group; then the leftover targets, each for the four in turn.
[[gnu::target("avx512f,popcnt")]] void scan_quartet(Scan& s, std::uint64_t p, std::uint64_t t0,
                                                    std::uint64_t t1) {
    const Source a[kQuartet] = {source_at(s, p), source_at(s, p + 1), source_at(s, p + 2),
                                source_at(s, p + 3)};
    const std::uint64_t grouped_end = t0 + (t1 - t0) / kLanes * kLanes;
    for (std::uint64_t q = t0; q < grouped_end; q += kLanes) {
        const Group g = group_at(s, q);
        __m512d d2[kQuartet];
        __mmask8 m[kQuartet];
        for (std::uint64_t k = 0; k < kQuartet; ++k) m[k] = lanes_within(s, a[k], g, d2[k]);
        if ((m[0] | m[1] | m[2] | m[3]) == 0) continue;
        const __m512i targets = target_atoms(s, g);
        for (std::uint64_t k = 0; k < kQuartet; ++k) append(s, a[k], targets, m[k], d2[k]);
    }
    if (grouped_end == t1) return;
    // The leftover targets tested as one masked group for all four sources,
    // their records then taken target by target, each for the four in turn.
    const Tail t = tail_at(s, grouped_end, t1);
    __m512d d2[kQuartet];
    unsigned m[kQuartet];
    for (std::uint64_t k = 0; k < kQuartet; ++k) m[k] = lanes_within(s, a[k], t.g, d2[k]) & t.in;
    if ((m[0] | m[1] | m[2] | m[3]) == 0) return;
    alignas(64) double lanes[kQuartet][kLanes];
    for (std::uint64_t k = 0; k < kQuartet; ++k) _mm512_store_pd(lanes[k], d2[k]);
    for (std::uint64_t q = grouped_end; q < t1; ++q) {
        const std::uint64_t lane = q - grouped_end;
        for (std::uint64_t k = 0; k < kQuartet; ++k) {
            if (!((m[k] >> lane) & 1u)) continue;
            s.sources[s.count] = a[k].atom;
            s.targets[s.count] = s.order[q];
            s.dist2[s.count] = lanes[k][lane];
            ++s.count;
        }
    }
}

}  // namespace

[[gnu::target("avx512f,popcnt")]] void avx512_scan(const Coords& coords, const std::uint64_t* order,
                                                   const Block& b, double cutoff2, Scratch& scratch) {
    std::uint64_t base;
    Scan s = scan::open(coords, order, b, cutoff2, scratch, base);
    if (b.same_bin) {
        for (std::uint64_t p = b.s0; p < b.s1; ++p) scan_source(s, source_at(s, p), p + 1, b.t1);
    } else {
        std::uint64_t p = b.s0;
        for (; p + kQuartet <= b.s1; p += kQuartet) scan_quartet(s, p, b.t0, b.t1);
        for (; p < b.s1; ++p) scan_source(s, source_at(s, p), b.t0, b.t1);
    }
    scratch.keep(base + s.count);
}

namespace {

// Targets [q, t1) within the cutoff of one source, counted.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline std::uint64_t count_source(
    const Scan& s, const Source& a, std::uint64_t q, std::uint64_t t1) {
    std::uint64_t found = 0;
    __m512d d2;
    for (; q + kLanes <= t1; q += kLanes) found += static_cast<std::uint64_t>(_mm_popcnt_u32(lanes_within(s, a, group_at(s, q), d2)));
    if (q < t1) {
        const Tail t = tail_at(s, q, t1);
        found += static_cast<std::uint64_t>(_mm_popcnt_u32(lanes_within(s, a, t.g, d2) & t.in));
    }
    return found;
}

// Four sources against every group of targets, each group loaded once.
[[gnu::target("avx512f,popcnt"), gnu::always_inline]] inline std::uint64_t count_quartet(
    const Scan& s, std::uint64_t p, std::uint64_t t0, std::uint64_t t1) {
    const Source a[kQuartet] = {source_at_position(s, p), source_at_position(s, p + 1), source_at_position(s, p + 2),
                                source_at_position(s, p + 3)};
    std::uint64_t found = 0;
    __m512d d2;
    std::uint64_t q = t0;
    for (; q + kLanes <= t1; q += kLanes) {
        const Group g = group_at(s, q);
        for (std::uint64_t k = 0; k < kQuartet; ++k)
            found += static_cast<std::uint64_t>(_mm_popcnt_u32(lanes_within(s, a[k], g, d2)));
    }
    if (q < t1) {
        const Tail t = tail_at(s, q, t1);
        for (std::uint64_t k = 0; k < kQuartet; ++k)
            found += static_cast<std::uint64_t>(_mm_popcnt_u32(lanes_within(s, a[k], t.g, d2) & t.in));
    }
    return found;
}

}  // namespace

[[gnu::target("avx512f,popcnt")]] std::uint64_t avx512_count(const Coords& coords, const Block& b,
                                                           double cutoff2) {
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    const Scan s{coords.x.data(), coords.y.data(), coords.z.data(), nullptr, {b.shift[0], b.shift[1], b.shift[2]},
                 cutoff2, unshifted && !b.same_bin, nullptr, nullptr, nullptr, 0};
    std::uint64_t found = 0;
    if (b.same_bin) {
        for (std::uint64_t p = b.s0; p < b.s1; ++p) found += count_source(s, source_at_position(s, p), p + 1, b.t1);
        return found;
    }
    std::uint64_t p = b.s0;
    for (; p + kQuartet <= b.s1; p += kQuartet) found += count_quartet(s, p, b.t0, b.t1);
    for (; p < b.s1; ++p) found += count_source(s, source_at_position(s, p), b.t0, b.t1);
    return found;
}

}  // namespace nexel
