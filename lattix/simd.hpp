#pragma once

#include <cstddef>
#include <span>

// Box-wrap and squared-length kernels over many displacements. Each kernel
// with a four-wide AVX body has a scalar body beside it; the dispatching
// functions pick the AVX one when the processor and the operating system
// support it. The scalar bodies are the reference the AVX ones are tested
// against.
namespace lattix::simd {

// AVX instructions and the operating system's saving of the 256-bit
// registers are both present; tested once per process.
bool avx_usable();

// out[i] = |box wrap of (dx[i], dy[i], dz[i])|^2 for box lengths L. The four
// spans have equal length (the callers guarantee it).
void dist2_ortho_diffs(std::span<const double> dx, std::span<const double> dy,
                       std::span<const double> dz, const double L[3], std::span<double> out);
void dist2_ortho_diffs_scalar(std::span<const double> dx, std::span<const double> dy,
                              std::span<const double> dz, const double L[3],
                              std::span<double> out);
void ortho_avx(std::span<const double> dx, std::span<const double> dy,
               std::span<const double> dz, const double L[3], std::span<double> out);

// out[i] = diffs[i] wrapped into the box, for i below the shorter length.
// The AVX body skips the one-step rule, so a component within rounding of a
// half period may land on the other end of the range.
void wrap_many_ortho(const double L[3], std::span<const double[3]> diffs,
                     std::span<double[3]> out);
void wrap_many_ortho_scalar(const double L[3], std::span<const double[3]> diffs,
                            std::span<double[3]> out);
void wrap_avx(const double L[3], std::span<const double[3]> diffs, std::span<double[3]> out);

// out[i] = |qs[i] + shift - p|^2, unwrapped; qs and out have equal length.
// The AVX body computes qs[i] - (p - shift), which can differ in the last bits.
void shifted_many(const double p[3], std::span<const double[3]> qs, const double shift[3],
                  std::span<double> out);
void shifted_scalar(const double p[3], std::span<const double[3]> qs, const double shift[3],
                    std::span<double> out);
void shifted_avx(const double p[3], std::span<const double[3]> qs, const double shift[3],
                 std::span<double> out);

// out[i] = |box wrap of (qs[i] - p)|^2 in four-wide steps, bit for bit what
// staging the differences and calling dist2_ortho_diffs gives; qs and out
// have equal length.
void ortho_from_point_avx(const double L[3], const double p[3], std::span<const double[3]> qs,
                          std::span<double> out);

}  // namespace lattix::simd
