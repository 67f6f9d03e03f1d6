// The geometry library's vectorised distance kernels and the choice between
// their bodies.
#pragma once

#include <cstddef>
#include <span>

#include "lattix/simd_cpu.hpp"

// Box-wrap and squared-length kernels over many displacements. Each kernel
// with a four-wide AVX body has a scalar body beside it; the dispatching
// functions pick the AVX one when the processor and the operating system
// support it. The scalar bodies are the reference the AVX ones are tested
// against.
namespace lattix::simd {

// Every squared length of this library is summed as (x^2 + y^2) + z^2, in
// the vector bodies as in the scalar ones, and the files that compute them
// are built without contraction into fused multiply-adds: the same points
// give the same bits whichever function, batch size or body computes them.

// out[i] = |box wrap of (dx[i], dy[i], dz[i])|^2 for box lengths L. The four
// spans have equal length (the callers guarantee it). Each component is
// wrapped as |d| - L * (|d| / L rounded to nearest, halves to even) by every
// body, so the scalar and the AVX results agree bit for bit.
void dist2_ortho_diffs(std::span<const double> dx, std::span<const double> dy,
                       std::span<const double> dz, const double L[3], std::span<double> out);
void dist2_ortho_diffs_scalar(std::span<const double> dx, std::span<const double> dy,
                              std::span<const double> dz, const double L[3],
                              std::span<double> out);
void ortho_avx(std::span<const double> dx, std::span<const double> dy,
               std::span<const double> dz, const double L[3], std::span<double> out);
// The same for the single displacement d: what a batch gives for it.
double dist2_ortho_one(const double d[3], const double L[3]);

// out[i] = diffs[i] wrapped into the box, for i below the shorter length.
// The AVX body skips the one-step rule, so a component within rounding of a
// half period may land on the other end of the range.
void wrap_many_ortho(const double L[3], std::span<const double[3]> diffs,
                     std::span<double[3]> out);
void wrap_many_ortho_scalar(const double L[3], std::span<const double[3]> diffs,
                            std::span<double[3]> out);
void wrap_avx(const double L[3], std::span<const double[3]> diffs, std::span<double[3]> out);

// out[i] = |(qs[i] + shift) - p|^2, unwrapped; qs and out have equal length.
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
