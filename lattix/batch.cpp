// Squared wrapped distances for many points in one call, staged in blocks so
// that a box takes the vector kernel.

#include "lattix/batch.hpp"

#include <algorithm>
#include <cmath>

#include "lattix/simd.hpp"

namespace lattix::batch {

namespace {

// Differences are staged as structure-of-arrays so the squared-length kernel
// takes four of them per vector instruction.
constexpr std::size_t kBlock = 64;

struct Staging {
    alignas(32) double dx[kBlock];
    alignas(32) double dy[kBlock];
    alignas(32) double dz[kBlock];
};

// `origin_of(i)` is the point that qs[i] is measured from.
template <class OriginOf>
void dist2_ortho_blocks(const double L[3], OriginOf origin_of, Points qs, std::span<double> out) {
    Staging s;
    for (std::size_t start = 0; start < qs.size(); start += kBlock) {
        const std::size_t m = std::min(kBlock, qs.size() - start);
        for (std::size_t i = 0; i < m; ++i) {
            const double* q = qs[start + i];
            const double* p = origin_of(start + i);
            s.dx[i] = q[0] - p[0];
            s.dy[i] = q[1] - p[1];
            s.dz[i] = q[2] - p[2];
        }
        simd::dist2_ortho_diffs({s.dx, m}, {s.dy, m}, {s.dz, m}, L, out.subspan(start, m));
    }
}

double norm2(const std::array<double, 3>& v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

// A local copy of the cell: the compiler may then keep its coefficients in
// registers, which it cannot do while `out` might alias them.
template <class OriginOf>
void dist2_cell(const Cell& cell, OriginOf origin_of, Points qs, std::span<double> out) {
    const Cell c = cell;
    for (std::size_t i = 0; i < qs.size(); ++i) {
        const double* q = qs[i];
        const double* p = origin_of(i);
        const double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        out[i] = norm2(c.wrap_diff(d));
    }
}

}  // namespace

// The single point is copied so that writes to `out` cannot be taken to move it.
void dist2_many_ortho(const double L[3], const double p[3], Points qs, std::span<double> out) {
    const double from[3] = {p[0], p[1], p[2]};
    // One pass instead of staging: the same results with half the memory
    // traffic, which bounds this loop.
    if (qs.size() >= 4 && simd::avx_usable()) return simd::ortho_from_point_avx(L, from, qs, out);
    dist2_ortho_blocks(L, [&from](std::size_t) { return from; }, qs, out);
}

void dist2_pairs_ortho(const double L[3], Points ps, Points qs, std::span<double> out) {
    dist2_ortho_blocks(L, [ps](std::size_t i) { return ps[i]; }, qs, out);
}

std::optional<Error> dist2_many(const Cell& cell, const double p[3], Points qs,
                                std::span<double> out) {
    if (qs.size() != out.size()) return Error::LengthMismatch;
    if (cell.ortho)
        dist2_many_ortho(cell.widths, p, qs, out);
    else
        dist2_cell(cell, [from = std::array<double, 3>{p[0], p[1], p[2]}](std::size_t) {
            return from.data();
        }, qs, out);
    return std::nullopt;
}

std::optional<Error> dist2_pairs(const Cell& cell, Points ps, Points qs, std::span<double> out) {
    if (ps.size() != qs.size() || qs.size() != out.size()) return Error::LengthMismatch;
    if (cell.ortho)
        dist2_pairs_ortho(cell.widths, ps, qs, out);
    else
        dist2_cell(cell, [ps](std::size_t i) { return ps[i]; }, qs, out);
    return std::nullopt;
}

}  // namespace lattix::batch
