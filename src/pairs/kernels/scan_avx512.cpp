// The AVX-512 pair scan and count kernels: the scalar kernel's test, eight
// targets at a time.
// Every function here is compiled for AVX-512F through its own target
// attribute and runs only where simd_mode() found AVX-512F. The file is built
// without floating-point contraction, so products and sums round one by one
// exactly as in the scalar kernel.
#include <immintrin.h>

#include <cstdint>

#include "pairs/kernels.hpp"
#include "pairs/kernels/scan.hpp"
#include "pairs/walk.hpp"

#define NEXEL_AVX512 gnu::target("avx512f,popcnt")

namespace nexel {

namespace {

using scan::Scan;

constexpr std::uint64_t kLanes = 8;
constexpr std::uint64_t kQuartet = 4;
// Leftover targets of a quartet go two at a time, each against the four
// sources: lanes 0-3 hold the first target, lanes 4-7 the second.
constexpr std::uint64_t kTailStep = kLanes / kQuartet;

// Whether a block's sources and targets share positions, so that a position
// must be kept from meeting itself. Only an unshifted block over overlapping
// runs needs the test (a same-bin block starts each source's targets after
// it, and a partner bin lies elsewhere in the bin order), so the other
// blocks are compiled without it.
enum class Self : bool { Apart = false, Overlap = true };

// A source position moved by the inverse of the block's shift, so that each
// target needs one subtraction per axis.
struct Source {
    std::uint64_t p;
    std::uint32_t atom;
    double u, v, w;
};

[[NEXEL_AVX512, gnu::always_inline]] inline Source source_at(const Scan& s, std::uint64_t p) {
    return Source{p, static_cast<std::uint32_t>(s.order[p]), s.x[p] - s.shift[0], s.y[p] - s.shift[1],
                  s.z[p] - s.shift[2]};
}

// Squared distances of targets (tx, ty, tz) from sources (u, v, w), lane by
// lane, in the scalar kernel's order of operations; the lanes within the
// cutoff (an ordered compare: NaN is never within).
[[NEXEL_AVX512, gnu::always_inline]] inline __mmask8 within(const Scan& s, __m512d tx, __m512d ty, __m512d tz,
                                                            __m512d u, __m512d v, __m512d w, __m512d& d2) {
    const __m512d dx = _mm512_sub_pd(tx, u);
    const __m512d dy = _mm512_sub_pd(ty, v);
    const __m512d dz = _mm512_sub_pd(tz, w);
    d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
    return _mm512_cmp_pd_mask(d2, _mm512_set1_pd(s.cutoff2), _CMP_LT_OQ);
}

// The lane of position p in a run of lanes from q, cleared.
[[NEXEL_AVX512, gnu::always_inline]] inline __mmask8 without(__mmask8 m, std::uint64_t p, std::uint64_t q,
                                                             std::uint64_t lanes = kLanes) {
    return p >= q && p < q + lanes ? static_cast<__mmask8>(m & ~(1u << (p - q))) : m;
}

// The eight targets from q, loaded once and shared by every source.
struct Group {
    std::uint64_t q;
    __m512d x, y, z;
};

[[NEXEL_AVX512, gnu::always_inline]] inline Group group_at(const Scan& s, std::uint64_t q) {
    return Group{q, _mm512_loadu_pd(s.x + q), _mm512_loadu_pd(s.y + q), _mm512_loadu_pd(s.z + q)};
}

// The first `count` lanes, count <= 8.
[[NEXEL_AVX512, gnu::always_inline]] inline __mmask8 first_lanes(std::uint64_t count) {
    return static_cast<__mmask8>((1u << count) - 1);
}

// The fewer than 8 targets from q to t1 (the lanes `in`), the other lanes
// zeros: masked loads read nothing past t1.
[[NEXEL_AVX512, gnu::always_inline]] inline Group partial_at(const Scan& s, std::uint64_t q, __mmask8 in) {
    return Group{q, _mm512_maskz_loadu_pd(in, s.x + q), _mm512_maskz_loadu_pd(in, s.y + q),
                 _mm512_maskz_loadu_pd(in, s.z + q)};
}

// Lanes of the group within the cutoff of one source.
template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline __mmask8 lanes_within(const Scan& s, const Source& a, const Group& g,
                                                                  __m512d& d2) {
    const __mmask8 m = within(s, g.x, g.y, g.z, _mm512_set1_pd(a.u), _mm512_set1_pd(a.v), _mm512_set1_pd(a.w), d2);
    if constexpr (self == Self::Overlap) return without(m, a.p, g.q);
    return m;
}

// The accepted lanes in ascending order: packed in registers, then stored
// as a run of exactly their count, so nothing is written past the last.
[[NEXEL_AVX512, gnu::always_inline]] inline void append(Scan& s, __m512i sources, __m512i targets, __mmask8 m,
                                                        __m512d d2) {
    const unsigned found = static_cast<unsigned>(_mm_popcnt_u32(m));
    const __mmask8 run = first_lanes(found);
    _mm512_mask_storeu_pd(s.dist2 + s.count, run, _mm512_maskz_compress_pd(m, d2));
    _mm512_mask_storeu_epi64(s.targets + s.count, run, _mm512_maskz_compress_epi64(m, targets));
    _mm512_mask_storeu_epi32(s.sources + s.count, run, sources);
    s.count += found;
}

// One source against targets [q, t1): groups of 8, then the rest as one
// masked group (its accepted lanes in ascending order, as one by one).
template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline void scan_source(Scan& s, const Source& a, std::uint64_t q,
                                                             std::uint64_t t1) {
    const __m512i atom = _mm512_set1_epi32(static_cast<int>(a.atom));
    for (; q + kLanes <= t1; q += kLanes) {
        const Group g = group_at(s, q);
        __m512d d2;
        const __mmask8 m = lanes_within<self>(s, a, g, d2);
        if (m) append(s, atom, _mm512_loadu_si512(s.order + q), m, d2);
    }
    if (q < t1) {
        const __mmask8 in = first_lanes(t1 - q);
        const Group g = partial_at(s, q, in);
        __m512d d2;
        const __mmask8 m = static_cast<__mmask8>(lanes_within<self>(s, a, g, d2) & in);
        if (m) append(s, atom, _mm512_maskz_loadu_epi64(in, s.order + q), m, d2);
    }
}

// Four sources side by side, twice over (lanes k and 4 + k hold source k),
// and each spread over all lanes: moved by the shift four at a time.
struct Quartet {
    std::uint64_t p;
    __m512d u, v, w;
    __m512d each_u[kQuartet], each_v[kQuartet], each_w[kQuartet];
    __m512i atoms;
    std::uint32_t atom[kQuartet];
};

[[NEXEL_AVX512, gnu::always_inline]] inline __m512d twice(const double* v, std::uint64_t p, double shift) {
    return _mm512_maskz_broadcast_f64x4(0xFF, _mm256_sub_pd(_mm256_loadu_pd(v + p), _mm256_set1_pd(shift)));
}

[[NEXEL_AVX512, gnu::always_inline]] inline Quartet quartet_at(const Scan& s, std::uint64_t p) {
    Quartet t;
    t.p = p;
    t.u = twice(s.x, p, s.shift[0]);
    t.v = twice(s.y, p, s.shift[1]);
    t.w = twice(s.z, p, s.shift[2]);
    for (std::uint64_t k = 0; k < kQuartet; ++k) {
        const __m512i lane = _mm512_set1_epi64(static_cast<long long>(k));
        t.each_u[k] = _mm512_maskz_permutexvar_pd(0xFF, lane, t.u);
        t.each_v[k] = _mm512_maskz_permutexvar_pd(0xFF, lane, t.v);
        t.each_w[k] = _mm512_maskz_permutexvar_pd(0xFF, lane, t.w);
        t.atom[k] = static_cast<std::uint32_t>(s.order[p + k]);
    }
    const int id[kQuartet] = {static_cast<int>(t.atom[0]), static_cast<int>(t.atom[1]),
                              static_cast<int>(t.atom[2]), static_cast<int>(t.atom[3])};
    t.atoms = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, id[3], id[2], id[1], id[0], id[3], id[2], id[1], id[0]);
    return t;
}

// Targets q and, when `both`, q + 1, each spread over four lanes.
[[NEXEL_AVX512, gnu::always_inline]] inline __m512d spread_pd(const double* v, std::uint64_t q, __mmask8 in) {
    const __m512i lanes = _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0);
    return _mm512_maskz_permutexvar_pd(0xFF, lanes, _mm512_maskz_loadu_pd(in, v + q));
}

[[NEXEL_AVX512, gnu::always_inline]] inline __m512i spread_epi64(const std::uint64_t* v, std::uint64_t q,
                                                                 __mmask8 in) {
    const __m512i lanes = _mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0);
    return _mm512_maskz_permutexvar_epi64(0xFF, lanes, _mm512_maskz_loadu_epi64(in, v + q));
}

// A tail test without the lanes where a source of the quartet from p meets
// its own position: lane k holds source p + k against target q, lane 4 + k
// against target q + 1.
[[NEXEL_AVX512, gnu::always_inline]] inline __mmask8 without_selves(__mmask8 m, std::uint64_t p, std::uint64_t q) {
    m = without(m, q, p, kQuartet);
    if (q + 1 >= p && q + 1 < p + kQuartet) m = static_cast<__mmask8>(m & ~(1u << (kQuartet + q + 1 - p)));
    return m;
}

// The leftover targets [q, t1) of a quartet, target by target, each for the
// four sources in turn: two targets to a test, whose lanes are already in
// that order.
template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline void scan_quartet_tail(Scan& s, const Quartet& t, std::uint64_t q,
                                                                   std::uint64_t t1) {
    for (; q < t1; q += kTailStep) {
        const bool both = q + 1 < t1;
        const __mmask8 loaded = both ? 0x3 : 0x1;
        const __mmask8 in = both ? 0xFF : 0x0F;
        __m512d d2;
        __mmask8 m = static_cast<__mmask8>(
            within(s, spread_pd(s.x, q, loaded), spread_pd(s.y, q, loaded), spread_pd(s.z, q, loaded), t.u, t.v,
                   t.w, d2) &
            in);
        if constexpr (self == Self::Overlap) m = without_selves(m, t.p, q);
        if (m)
            append(s, _mm512_maskz_compress_epi32(static_cast<__mmask16>(m), t.atoms),
                   spread_epi64(s.order, q, loaded), m, d2);
    }
}

// Four sources against every group of 8 targets, appended source by source
// within each group; then the leftover targets, each for the four in turn.
template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline void scan_quartet(Scan& s, std::uint64_t p, std::uint64_t t0,
                                                              std::uint64_t t1) {
    const Quartet t = quartet_at(s, p);
    std::uint64_t q = t0;
    for (; q + kLanes <= t1; q += kLanes) {
        const Group g = group_at(s, q);
        __m512d d2[kQuartet];
        __mmask8 m[kQuartet];
        for (std::uint64_t k = 0; k < kQuartet; ++k) {
            m[k] = within(s, g.x, g.y, g.z, t.each_u[k], t.each_v[k], t.each_w[k], d2[k]);
            if constexpr (self == Self::Overlap) m[k] = without(m[k], t.p + k, g.q);
        }
        if ((m[0] | m[1] | m[2] | m[3]) == 0) continue;
        const __m512i targets = _mm512_loadu_si512(s.order + q);
        for (std::uint64_t k = 0; k < kQuartet; ++k)
            append(s, _mm512_set1_epi32(static_cast<int>(t.atom[k])), targets, m[k], d2[k]);
    }
    scan_quartet_tail<self>(s, t, q, t1);
}

template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline void scan_block(Scan& s, const Block& b) {
    std::uint64_t p = b.s0;
    for (; p + kQuartet <= b.s1; p += kQuartet) scan_quartet<self>(s, p, b.t0, b.t1);
    for (; p < b.s1; ++p) scan_source<self>(s, source_at(s, p), b.t0, b.t1);
}

// Whether the runs of sources and targets share a position.
bool overlap(const Block& b) { return b.s0 < b.t1 && b.t0 < b.s1; }

}  // namespace

[[NEXEL_AVX512]] void avx512_scan(const Coords& coords, const std::uint64_t* order, const Block& b, double cutoff2,
                                  Scratch& scratch) {
    std::uint64_t base;
    Scan s = scan::open(coords, order, b, cutoff2, scratch, base);
    if (b.same_bin) {
        for (std::uint64_t p = b.s0; p < b.s1; ++p) scan_source<Self::Apart>(s, source_at(s, p), p + 1, b.t1);
    } else if (s.skip_self && overlap(b)) {
        scan_block<Self::Overlap>(s, b);
    } else {
        scan_block<Self::Apart>(s, b);
    }
    scratch.keep(base + s.count);
}

namespace {

// Counting needs no order, so the sources go in the lanes, eight at a time,
// loaded once for the whole run of targets; each target is broadcast. The
// differences are still target minus source, axis by axis, so every lane
// rounds as the scan's does.
template <Self self>
[[NEXEL_AVX512, gnu::always_inline]] inline std::uint64_t count_block(const Scan& s, const Block& b) {
    __m512i found = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    for (std::uint64_t p = b.s0; p < b.s1; p += kLanes) {
        const __mmask8 in = b.s1 - p >= kLanes ? static_cast<__mmask8>(0xFF) : first_lanes(b.s1 - p);
        const __m512d u = _mm512_sub_pd(_mm512_maskz_loadu_pd(in, s.x + p), _mm512_set1_pd(s.shift[0]));
        const __m512d v = _mm512_sub_pd(_mm512_maskz_loadu_pd(in, s.y + p), _mm512_set1_pd(s.shift[1]));
        const __m512d w = _mm512_sub_pd(_mm512_maskz_loadu_pd(in, s.z + p), _mm512_set1_pd(s.shift[2]));
        // A same-bin block pairs p + k with the targets after it only.
        for (std::uint64_t q = b.same_bin ? p + 1 : b.t0; q < b.t1; ++q) {
            __m512d d2;
            __mmask8 m = static_cast<__mmask8>(within(s, _mm512_set1_pd(s.x[q]), _mm512_set1_pd(s.y[q]),
                                                      _mm512_set1_pd(s.z[q]), u, v, w, d2) &
                                               in);
            if (b.same_bin && q - p < kLanes) m = static_cast<__mmask8>(m & first_lanes(q - p));
            if constexpr (self == Self::Overlap) m = without(m, q, p);
            found = _mm512_mask_add_epi64(found, m, found, one);
        }
    }
    alignas(64) std::uint64_t lanes[kLanes];
    _mm512_store_si512(lanes, found);
    std::uint64_t total = 0;
    for (const std::uint64_t n : lanes) total += n;
    return total;
}

}  // namespace

[[NEXEL_AVX512]] std::uint64_t avx512_count(const Coords& coords, const Block& b, double cutoff2) {
    const bool unshifted = b.S[0] == 0 && b.S[1] == 0 && b.S[2] == 0;
    const Scan s{coords.x.data(), coords.y.data(), coords.z.data(), nullptr, {b.shift[0], b.shift[1], b.shift[2]},
                 cutoff2, unshifted && !b.same_bin, nullptr, nullptr, nullptr, 0};
    if (s.skip_self && overlap(b)) return count_block<Self::Overlap>(s, b);
    return count_block<Self::Apart>(s, b);
}

}  // namespace nexel
