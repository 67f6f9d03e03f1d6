// The prepared cell every distance and search works with, and the rule that
// decides which cells are usable.
#pragma once

#include <array>
#include <cmath>

#include "lattix/error.hpp"
#include "lattix/kernel.hpp"
#include "lattix/result.hpp"

namespace lattix {

// The smallest volume a cell may have, as a fraction of the product of its
// row lengths (the volume of the box with its rows as edges): below it the
// rows are too close to a plane for the fractional coordinates to mean much.
// A fraction, so that the rule does not depend on the unit of length.
inline constexpr double kMinVolumeFraction = 1e-12;

// Whether rows a, b, c span a cell of at least that volume fraction, with
// every entry finite, every row of normal length (not zero, not subnormal)
// and a determinant of normal size.
bool spans_cell(const double a[3], const double b[3], const double c[3]);

// The determinant of the rows a, b, c, as a . (b x c): the volume they span,
// signed by their handedness. Every volume and handedness of the library is
// this one product, so that they all round alike.
double determinant(const double a[3], const double b[3], const double c[3]);

// The rows H inverted, with no check that they span anything: the
// determinant, the inverse (s = r * Hinv for row vectors) and the distances
// across the faces. Cell::create keeps these for the cells it accepts; a
// caller with a rule of its own for which cells it takes reads them here.
struct Inversion {
    double det;
    double Hinv[3][3];
    double widths[3];
};
Inversion invert(const double H[3][3]);

// Lower-triangular coefficients, meaningful only when Cell::tri is set.
struct Tri {
    double lx = 0, ly = 0, lz = 0;
    double xy = 0, xz = 0, yz = 0;
    double inv_lx = 0, inv_ly = 0, inv_lz = 0;
};

// A prepared cell: the rows as supplied plus everything derived from them
// once. Immutable after create(); safe to share between threads.
struct Cell {
    double H[3][3];
    double Hinv[3][3];  // s = r * Hinv for row vectors
    double origin[3];
    double widths[3];   // face-to-face distances across a, b, c
    Tri lt;
    bool ortho = false;
    bool tri = false;

    // BadCell unless the rows span a cell (spans_cell) and the origin is
    // finite. The one rule for every path: the box reader of the C interface
    // and the search core ask this too.
    static Result<Cell, Error> create(const double H[3][3], const double origin[3]);
    // H as 9 row-major values.
    static Result<Cell, Error> create(const double* H9, const double* origin);

    // The same lattice in the lower-triangular frame with tilts of at most
    // about half a row; rotates first when the cell is not lower triangular.
    Result<Cell, Error> reduce_tilts() const;

    // |det H|, the volume of the cell.
    double volume() const { return std::fabs(determinant(H[0], H[1], H[2])); }

    // The image of a displacement in the cell centred on the origin: the
    // minimum image in a box, fractional coordinates in [-0.5, 0.5] otherwise.
    std::array<double, 3> wrap_diff(const double d[3]) const;
};

inline std::array<double, 3> Cell::wrap_diff(const double d[3]) const {
    if (ortho) {
        return {kernel::wrap_box(d[0], widths[0]), kernel::wrap_box(d[1], widths[1]),
                kernel::wrap_box(d[2], widths[2])};
    }
    if (tri) {
        // a_y, a_z and b_z are below the tolerance of `tri` and taken as zero.
        double sz = d[2] * lt.inv_lz;
        double sy = (d[1] - lt.yz * sz) * lt.inv_ly;
        double sx = (d[0] - lt.xy * sy - lt.xz * sz) * lt.inv_lx;
        sx -= kernel::round_half_away(sx);
        sy -= kernel::round_half_away(sy);
        sz -= kernel::round_half_away(sz);
        return {lt.xz * sz + lt.xy * sy + lt.lx * sx, lt.yz * sz + lt.ly * sy, lt.lz * sz};
    }
    double f[3];
    for (int i = 0; i < 3; ++i) {
        f[i] = d[0] * Hinv[0][i] + d[1] * Hinv[1][i] + d[2] * Hinv[2][i];
        f[i] -= kernel::round_half_away(f[i]);
    }
    std::array<double, 3> r;
    for (int k = 0; k < 3; ++k) r[k] = f[0] * H[0][k] + f[1] * H[1][k] + f[2] * H[2][k];
    return r;
}

}  // namespace lattix
