// The AVX pair scan kernel: the scalar kernel's test, four targets at a
// time.
// Every function here is compiled for AVX through its own target attribute
// and runs only where simd_mode() found AVX. The file is built without
// floating-point contraction, so products and sums round one by one exactly
// as in the scalar kernel.
#include <immintrin.h>

#include <cstdint>

#include "pairs/kernels.hpp"
#include "pairs/kernels/scan.hpp"
#include "pairs/walk.hpp"

namespace nexel {

namespace {

using scan::Scan;

constexpr std::uint64_t kLanes = 4;

// A source position moved by the inverse of the block's shift, so that each
// target needs one subtraction per axis.
struct Source {
    std::uint64_t p;
    std::uint32_t atom;
    double u, v, w;
};

[[gnu::target("avx"), gnu::always_inline]] inline Source source_at(const Scan& s, std::uint64_t p) {
    return Source{p, static_cast<std::uint32_t>(s.order[p]), s.x[p] - s.shift[0], s.y[p] - s.shift[1],
                  s.z[p] - s.shift[2]};
}

[[gnu::target("avx"), gnu::always_inline]] inline void put(Scan& s, const Source& a, std::uint64_t q,
                                                           double d2) {
    s.sources[s.count] = a.atom;
    s.targets[s.count] = s.order[q];
    s.dist2[s.count] = d2;
    ++s.count;
}

[[gnu::target("avx"), gnu::always_inline]] inline void test_one(Scan& s, const Source& a, std::uint64_t q) {
    const double dx = s.x[q] - a.u, dy = s.y[q] - a.v, dz = s.z[q] - a.w;
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    if (!(d2 < s.cutoff2) || (s.skip_self && q == a.p)) return;
    put(s, a, q, d2);
}

// The four targets from q, loaded once and shared by both sources of a pair.
struct Group {
    std::uint64_t q;
    __m256d x, y, z;
};

[[gnu::target("avx"), gnu::always_inline]] inline Group group_at(const Scan& s, std::uint64_t q) {
    return Group{q, _mm256_loadu_pd(s.x + q), _mm256_loadu_pd(s.y + q), _mm256_loadu_pd(s.z + q)};
}

// Lanes of the group within the cutoff of the source, as a 4-bit mask (an
// ordered compare: NaN is never within), with their squared distances in d2.
[[gnu::target("avx"), gnu::always_inline]] inline int lanes_within(const Scan& s, const Source& a,
                                                                   const Group& g, __m256d& d2) {
    const __m256d dx = _mm256_sub_pd(g.x, _mm256_set1_pd(a.u));
    const __m256d dy = _mm256_sub_pd(g.y, _mm256_set1_pd(a.v));
    const __m256d dz = _mm256_sub_pd(g.z, _mm256_set1_pd(a.w));
    d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
    int m = _mm256_movemask_pd(_mm256_cmp_pd(d2, _mm256_set1_pd(s.cutoff2), _CMP_LT_OQ));
    if (s.skip_self && a.p >= g.q && a.p < g.q + kLanes) m &= ~(1 << (a.p - g.q));
    return m;
}

// The accepted lanes in ascending order, one test per lane.
[[gnu::target("avx"), gnu::always_inline]] inline void append(Scan& s, const Source& a, const Group& g,
                                                              int m, __m256d d2) {
    alignas(32) double lanes[kLanes];
    _mm256_store_pd(lanes, d2);
    for (std::uint64_t k = 0; k < kLanes; ++k)
        if (m & (1 << k)) put(s, a, g.q + k, lanes[k]);
}

// One source against targets [q, t1): groups of 4, then one by one.
[[gnu::target("avx")]] void scan_source(Scan& s, const Source& a, std::uint64_t q, std::uint64_t t1) {
    for (; q + kLanes <= t1; q += kLanes) {
        const Group g = group_at(s, q);
        __m256d d2;
        const int m = lanes_within(s, a, g, d2);
        if (m) append(s, a, g, m, d2);
    }
    for (; q < t1; ++q) test_one(s, a, q);
}

// Two sources against every group of 4 targets, the first source's lanes
// before the second's; then the leftover targets, each for both in turn.
[[gnu::target("avx")]] void scan_pair(Scan& s, std::uint64_t p, std::uint64_t t0, std::uint64_t t1) {
    const Source a = source_at(s, p), b = source_at(s, p + 1);
    const std::uint64_t grouped_end = t0 + (t1 - t0) / kLanes * kLanes;
    for (std::uint64_t q = t0; q < grouped_end; q += kLanes) {
        const Group g = group_at(s, q);
        __m256d da, db;
        const int ma = lanes_within(s, a, g, da);
        const int mb = lanes_within(s, b, g, db);
        if ((ma | mb) == 0) continue;
        append(s, a, g, ma, da);
        append(s, b, g, mb, db);
    }
    for (std::uint64_t q = grouped_end; q < t1; ++q) {
        test_one(s, a, q);
        test_one(s, b, q);
    }
}

}  // namespace

[[gnu::target("avx")]] void avx_scan(const Coords& coords, const std::uint64_t* order, const Block& b,
                                     double cutoff2, Scratch& scratch) {
    std::uint64_t base;
    Scan s = scan::open(coords, order, b, cutoff2, scratch, base);
    if (b.same_bin) {
        for (std::uint64_t p = b.s0; p < b.s1; ++p) scan_source(s, source_at(s, p), p + 1, b.t1);
    } else {
        std::uint64_t p = b.s0;
        for (; p + 2 <= b.s1; p += 2) scan_pair(s, p, b.t0, b.t1);
        if (p < b.s1) scan_source(s, source_at(s, p), b.t0, b.t1);
    }
    scratch.keep(base + s.count);
}

}  // namespace nexel
