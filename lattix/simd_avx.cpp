// Four-wide bodies of the box kernels. Only these functions are compiled for
// AVX (no FMA, no AVX2), so the rest of the library runs on any x86-64; they
// are reached only after avx_usable() said yes.
#include <immintrin.h>

#include <algorithm>

#include "lattix/simd.hpp"

#define LX_TARGET_AVX __attribute__((target("avx")))

namespace lattix::simd {

namespace {

// Four consecutive points x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3 regrouped
// into one vector per axis.
struct Axes4 {
    __m256d x, y, z;
};

LX_TARGET_AVX inline Axes4 load_points4(const double* src) {
    const __m256d v0 = _mm256_loadu_pd(src);
    const __m256d v1 = _mm256_loadu_pd(src + 4);
    const __m256d v2 = _mm256_loadu_pd(src + 8);
    const __m256d xy02 = _mm256_blend_pd(v0, v1, 0xC);         // x0 y0 x2 y2
    const __m256d yz13 = _mm256_blend_pd(v1, v2, 0xC);         // y1 z1 y3 z3
    const __m256d zx02 = _mm256_permute2f128_pd(v0, v2, 0x21);  // z0 x1 z2 x3
    return Axes4{_mm256_shuffle_pd(xy02, zx02, 0xA), _mm256_shuffle_pd(xy02, yz13, 0x5),
                 _mm256_shuffle_pd(zx02, yz13, 0xA)};
}

// |d| - L * round(|d| / L) with halves to even, exactly as the scalar body.
LX_TARGET_AVX inline __m256d wrapped_abs4(__m256d d, __m256d L, __m256d inv) {
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), d);
    const __m256d k =
        _mm256_round_pd(_mm256_mul_pd(a, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_sub_pd(a, _mm256_mul_pd(L, k));
}

LX_TARGET_AVX inline __m256d wrap4(__m256d x, __m256d L, __m256d inv) {
    const __m256d k = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(x, inv), _mm256_set1_pd(0.5)));
    return _mm256_sub_pd(x, _mm256_mul_pd(L, k));
}

// (x^2 + y^2) + z^2, the order of every squared length of the library.
LX_TARGET_AVX inline __m256d sum_of_squares(__m256d x, __m256d y, __m256d z) {
    const __m256d xy = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
    return _mm256_add_pd(xy, _mm256_mul_pd(z, z));
}

// Twelve consecutive values hold four (x, y, z) triples, so the k-th vector
// of a block meets the axes in the order rotated by k.
struct Rotated {
    __m256d v[3];
};

LX_TARGET_AVX inline Rotated rotated(const double a[3]) {
    return {{_mm256_setr_pd(a[0], a[1], a[2], a[0]), _mm256_setr_pd(a[1], a[2], a[0], a[1]),
             _mm256_setr_pd(a[2], a[0], a[1], a[2])}};
}

}  // namespace

LX_TARGET_AVX void ortho_avx(std::span<const double> dx, std::span<const double> dy,
                             std::span<const double> dz, const double L[3],
                             std::span<double> out) {
    const std::size_t n = out.size();
    const __m256d Lx = _mm256_set1_pd(L[0]), Ly = _mm256_set1_pd(L[1]), Lz = _mm256_set1_pd(L[2]);
    const __m256d ix = _mm256_set1_pd(1.0 / L[0]), iy = _mm256_set1_pd(1.0 / L[1]),
                  iz = _mm256_set1_pd(1.0 / L[2]);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d ax = wrapped_abs4(_mm256_loadu_pd(&dx[i]), Lx, ix);
        const __m256d ay = wrapped_abs4(_mm256_loadu_pd(&dy[i]), Ly, iy);
        const __m256d az = wrapped_abs4(_mm256_loadu_pd(&dz[i]), Lz, iz);
        _mm256_storeu_pd(&out[i], sum_of_squares(ax, ay, az));
    }
    dist2_ortho_diffs_scalar(dx.subspan(i), dy.subspan(i), dz.subspan(i), L, out.subspan(i));
}

LX_TARGET_AVX void wrap_avx(const double L[3], std::span<const double[3]> diffs,
                            std::span<double[3]> out) {
    const std::size_t n = std::min(diffs.size(), out.size());
    const double inv[3] = {1.0 / L[0], 1.0 / L[1], 1.0 / L[2]};
    const Rotated Lv = rotated(L), iv = rotated(inv);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double* src = diffs[i];
        double* dst = out[i];
        for (int k = 0; k < 3; ++k)
            _mm256_storeu_pd(dst + 4 * k, wrap4(_mm256_loadu_pd(src + 4 * k), Lv.v[k], iv.v[k]));
    }
    wrap_many_ortho_scalar(L, diffs.subspan(i, n - i), out.subspan(i, n - i));
}

LX_TARGET_AVX void shifted_avx(const double p[3], std::span<const double[3]> qs,
                               const double shift[3], std::span<double> out) {
    const std::size_t n = out.size();
    const __m256d px = _mm256_set1_pd(p[0]), py = _mm256_set1_pd(p[1]), pz = _mm256_set1_pd(p[2]);
    const __m256d sx = _mm256_set1_pd(shift[0]), sy = _mm256_set1_pd(shift[1]),
                  sz = _mm256_set1_pd(shift[2]);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Axes4 q = load_points4(qs[i]);
        const __m256d x = _mm256_sub_pd(_mm256_add_pd(q.x, sx), px);
        const __m256d y = _mm256_sub_pd(_mm256_add_pd(q.y, sy), py);
        const __m256d z = _mm256_sub_pd(_mm256_add_pd(q.z, sz), pz);
        _mm256_storeu_pd(&out[i], sum_of_squares(x, y, z));
    }
    shifted_scalar(p, qs.subspan(i), shift, out.subspan(i));
}

// The staged path (differences written to three arrays, then ortho_avx) in
// one pass: the differences are formed in registers, with the same
// operations, so every result is bit for bit the staged one.
LX_TARGET_AVX void ortho_from_point_avx(const double L[3], const double p[3],
                                        std::span<const double[3]> qs, std::span<double> out) {
    const std::size_t n = out.size();
    const __m256d Lx = _mm256_set1_pd(L[0]), Ly = _mm256_set1_pd(L[1]), Lz = _mm256_set1_pd(L[2]);
    const __m256d ix = _mm256_set1_pd(1.0 / L[0]), iy = _mm256_set1_pd(1.0 / L[1]),
                  iz = _mm256_set1_pd(1.0 / L[2]);
    const __m256d px = _mm256_set1_pd(p[0]), py = _mm256_set1_pd(p[1]), pz = _mm256_set1_pd(p[2]);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Axes4 q = load_points4(qs[i]);
        const __m256d ax = wrapped_abs4(_mm256_sub_pd(q.x, px), Lx, ix);
        const __m256d ay = wrapped_abs4(_mm256_sub_pd(q.y, py), Ly, iy);
        const __m256d az = wrapped_abs4(_mm256_sub_pd(q.z, pz), Lz, iz);
        _mm256_storeu_pd(&out[i], sum_of_squares(ax, ay, az));
    }
    double dx[4], dy[4], dz[4];
    const std::size_t rest = n - i;
    for (std::size_t k = 0; k < rest; ++k) {
        dx[k] = qs[i + k][0] - p[0];
        dy[k] = qs[i + k][1] - p[1];
        dz[k] = qs[i + k][2] - p[2];
    }
    dist2_ortho_diffs_scalar({dx, rest}, {dy, rest}, {dz, rest}, L, out.subspan(i));
}

}  // namespace lattix::simd
