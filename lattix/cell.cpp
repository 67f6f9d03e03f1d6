// Validation and preparation of a cell: the one rule for which rows make a
// usable cell, and everything derived from them once.

#include "lattix/cell.hpp"

#include <cmath>
#include <limits>

#include "lattix/vec3.hpp"

namespace lattix {

namespace {

// Fails for zero, negative, subnormal, infinite and NaN values: 1e-310 is positive but below the
// smallest normal double, so it fails.
bool normal_length(double x) { return x >= std::numeric_limits<double>::min() && std::isfinite(x); }

}  // namespace

// The product of the row lengths is the largest volume these rows could span, so |det| over it is
// a unit-free flatness. For rows (1,0,0), (0,1,0), (1,1,1e-13): det = 1e-13, product ≈ 1.414,
// bound ≈ 1.414e-12, so the cell is rejected.
bool spans_cell(const double a[3], const double b[3], const double c[3]) {
    const double* rows[3] = {a, b, c};
    double volume_of_edges = 1;
    for (const double* r : rows) {
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(r[k])) return false;
        const double len = v3::norm(r);
        if (!normal_length(len)) return false;
        volume_of_edges *= len;
    }
    const double det = determinant(a, b, c);
    return std::isnormal(det) && std::fabs(det) >= kMinVolumeFraction * volume_of_edges;
}

double determinant(const double a[3], const double b[3], const double c[3]) {
    double bc[3];
    v3::cross(b, c, bc);
    return v3::dot(a, bc);
}

Inversion invert(const double H[3][3]) {
    // Column i of the inverse is the cross product of the other two rows
    // over the determinant: a normal of the faces across row i.
    double cr[3][3];
    // For the unit cube each cross product is a unit normal and det is 1, so every width is 1.
    v3::cross(H[1], H[2], cr[0]);
    v3::cross(H[2], H[0], cr[1]);
    v3::cross(H[0], H[1], cr[2]);
    Inversion out;
    out.det = determinant(H[0], H[1], H[2]);
    // One reciprocal, multiplied into all nine entries.
    const double inv = 1.0 / out.det;
    for (int i = 0; i < 3; ++i) {
        out.widths[i] = std::fabs(out.det) / v3::norm(cr[i]);
        for (int k = 0; k < 3; ++k) out.Hinv[k][i] = cr[i][k] * inv;
    }
    return out;
}

Result<Cell, Error> Cell::create(const double H[3][3], const double origin[3]) {
    // Checked in order (rows, then widths, then origin); each failure gives the same BadCell.
    if (!spans_cell(H[0], H[1], H[2])) return Error::BadCell;
    const Inversion inverted = invert(H);
    // The widths are derived by division, so they are checked apart from the rows.
    for (int i = 0; i < 3; ++i)
        if (!normal_length(inverted.widths[i])) return Error::BadCell;
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(origin[i])) return Error::BadCell;
    Cell c{};
    for (int i = 0; i < 3; ++i) {
        c.origin[i] = origin[i];
        c.widths[i] = inverted.widths[i];
        for (int k = 0; k < 3; ++k) {
            c.H[i][k] = H[i][k];
            c.Hinv[i][k] = inverted.Hinv[i][k];
        }
    }
    // Tolerances in proportion to the cell, whatever its unit.
    const double S = c.widths[0] + c.widths[1] + c.widths[2];
    // For the unit cube S = 3, so ortho allows off-diagonal entries up to 3e-12 and tri allows
    // upper entries up to 3e-10.
    const double to = 1e-12 * S;
    const double tt = 1e-10 * S;
    c.ortho = std::fabs(H[0][1]) <= to && std::fabs(H[0][2]) <= to && std::fabs(H[1][0]) <= to &&
              std::fabs(H[1][2]) <= to && std::fabs(H[2][0]) <= to && std::fabs(H[2][1]) <= to;
    // The diagonal must be normal because lt keeps its reciprocals. wrap_diff treats the upper
    // entries as zero, so tri uses a looser tolerance than ortho.
    c.tri = std::isnormal(H[0][0]) && std::isnormal(H[1][1]) && std::isnormal(H[2][2]) &&
            std::fabs(H[0][1]) <= tt &&
            std::fabs(H[0][2]) <= tt && std::fabs(H[1][2]) <= tt;
    // Otherwise lt keeps Tri's zero defaults.
    if (c.tri) {
        c.lt = Tri{H[0][0], H[1][1], H[2][2], H[1][0], H[2][0], H[2][1],
                   1.0 / H[0][0], 1.0 / H[1][1], 1.0 / H[2][2]};
    }
    return c;
}

Result<Cell, Error> Cell::create(const double* H9, const double* origin) {
    const double H[3][3] = {{H9[0], H9[1], H9[2]}, {H9[3], H9[4], H9[5]}, {H9[6], H9[7], H9[8]}};
    return create(H, origin);
}

namespace {

// The same lattice rotated so that a lies along x and b in the xy plane.
Result<Cell, Error> lower_triangular_frame(const Cell& in) {
    // ah is a unit vector along a. bh is the unit vector along b's part perpendicular to a. nh =
    // ah × bh completes the frame. The rows and the origin are then expressed in it.
    const double* a = in.H[0];
    const double* b = in.H[1];
    const double* c = in.H[2];
    const double r = v3::norm(a);
    if (!normal_length(r)) return Error::BadCell;
    const double ah[3] = {a[0] / r, a[1] / r, a[2] / r};
    const double xy = v3::dot(b, ah);
    const double bp[3] = {b[0] - xy * ah[0], b[1] - xy * ah[1], b[2] - xy * ah[2]};
    const double ly = v3::norm(bp);
    // Fails when b is parallel to a, since nothing of b is left to fix the y axis.
    if (!normal_length(ly)) return Error::BadCell;
    const double bh[3] = {bp[0] / ly, bp[1] / ly, bp[2] / ly};
    double nh[3];
    v3::cross(ah, bh, nh);
    const double H[3][3] = {
        {r, 0, 0}, {xy, ly, 0}, {v3::dot(c, ah), v3::dot(c, bh), v3::dot(c, nh)}};
    const double o[3] = {v3::dot(in.origin, ah), v3::dot(in.origin, bh), v3::dot(in.origin, nh)};
    return Cell::create(H, o);
}

// Shifts `row` by whole copies of `by` until its tilt component `k` lies
// within the widened half-period, at most 20 shifts in all.
void reduce_tilt(double row[3], const double by[3], int k, double len) {
    // A half-length that is zero, subnormal, infinite or NaN leaves the row unshifted.
    if (!std::isnormal(0.5 * len)) return;
    // Widened by 0.1% so a tilt at exactly half a period is left alone. With len 10 the bound is
    // 5.005, and a tilt of 17 takes two shifts, to 7 and then -3.
    const double bound = 0.5 * 1.001 * len;
    int shifts = 0;
    // The limit of 20 is shared by both loops.
    while (row[k] > bound && shifts < 20) {
        for (int i = 0; i < 3; ++i) row[i] -= by[i];
        ++shifts;
    }
    while (row[k] < -bound && shifts < 20) {
        for (int i = 0; i < 3; ++i) row[i] += by[i];
        ++shifts;
    }
}

}  // namespace

Result<Cell, Error> Cell::reduce_tilts() const {
    // A cell already flagged tri is used as it is, with no rotation.
    Result<Cell, Error> framed = tri ? Result<Cell, Error>(*this) : lower_triangular_frame(*this);
    if (!framed) return framed;
    const Cell& f = *framed;
    const double lx = f.H[0][0];
    const double ly = f.H[1][1];
    const double t = 1e-12 * (std::fabs(lx) + std::fabs(ly));
    const bool small = std::fabs(f.H[1][0]) <= 0.5 * std::fabs(lx) + t &&
                       std::fabs(f.H[2][0]) <= 0.5 * std::fabs(lx) + t &&
                       std::fabs(f.H[2][1]) <= 0.5 * std::fabs(ly) + t;
    // Tilts already within half a period (plus the tolerance) return the framed cell untouched.
    if (small) return framed;
    double a[3] = {f.H[0][0], f.H[0][1], f.H[0][2]};
    double b[3] = {f.H[1][0], f.H[1][1], f.H[1][2]};
    double c[3] = {f.H[2][0], f.H[2][1], f.H[2][2]};
    // c is reduced along y first: shifting c by b also changes c's x tilt by b[0], which the next
    // step then reduces.
    reduce_tilt(c, b, 1, ly);
    reduce_tilt(c, a, 0, lx);
    reduce_tilt(b, a, 0, lx);
    const double H[3][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}};
    // Each row changed only by whole multiples of other rows, so the lattice is unchanged. create
    // validates the result again and recomputes ortho and tri.
    return create(H, f.origin);
}

}  // namespace lattix
