// The C constructors of an lx_cell from each convention a caller may hold a
// cell in (ASE, CON, LAMMPS, vesin, three row vectors).

#include <cmath>

#include "lattix/capi.hpp"

using lattix::Cell;
using lattix::Error;
using lattix::Result;
using lattix::capi::set_error;
using lattix::capi::write_cell;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
// The origin used when the caller gives none.
constexpr double kZero[3] = {0, 0, 0};

// Builds a lower-triangular lattice: a along x, b in the xy plane at gamma from a, and c placed so
// that its angles to a and b are beta and alpha. With all three angles 90, sg is 1 and the cosines
// are near zero, giving a diagonal of A, B, C.
Result<Cell, Error> con_box_cell(const double* lengths, const double* angles) {
    const double A = lengths[0], B = lengths[1], C = lengths[2];
    // Negated comparisons reject NaN lengths as well as zero and negative ones.
    if (!(A > 0) || !(B > 0) || !(C > 0)) return Error::BadCell;
    // An angle between two rows lies strictly between 0 and 180 degrees; one
    // outside would silently give another cell (200 degrees mirrors b).
    for (int i = 0; i < 3; ++i)
        if (!(angles[i] > 0 && angles[i] < 180)) return Error::BadCell;
    const double alpha = angles[0] * kDegToRad;
    const double beta = angles[1] * kDegToRad;
    const double gamma = angles[2] * kDegToRad;
    const double sg = std::sin(gamma);
    if (!(std::fabs(sg) >= 1e-18)) return Error::BadCell;
    const double cg = std::cos(gamma);
    const double cb = std::cos(beta);
    const double ca = std::cos(alpha);
    const double cx = C * cb;
    // From b·c = B C cos(alpha) with b = (B cg, B sg, 0): B (cg cx + sg cy) = B C ca, solved for
    // cy.
    const double cy = (ca - cg * cb) * C / sg;
    // What is left of c's length for its z part; zero or less means the three angles cannot close
    // a cell. With all three at 120 degrees, cx = -0.5 C and cy ≈ -0.866 C, so cz2 is 0 and the
    // cell is refused as flat.
    const double cz2 = C * C - cx * cx - cy * cy;
    if (!(cz2 > 0)) return Error::BadCell;
    const double H[3][3] = {{A, 0, 0}, {B * cg, B * sg, 0}, {cx, cy, std::sqrt(cz2)}};
    return Cell::create(H, kZero);
}

// Both LAMMPS forms: the x and y extents of the tilted box's bounding box
// include the tilts, which the lattice lengths must not.
Result<Cell, Error> lammps_cell(double x_extent, double y_extent, double z_extent, double xy,
                                double xz, double yz, double xlo_bound, double ylo_bound,
                                double zlo) {
    // A tilted box's x extent spans the offsets 0, xy, xz and xy + xz. For xy = 2, xz = -1 and an
    // x extent of 10: mn = -1, mx = 2, so lx = 10 - 2 - 1 = 7.
    const double mn = std::fmin(std::fmin(0.0, xy), std::fmin(xz, xy + xz));
    const double mx = std::fmax(std::fmax(0.0, xy), std::fmax(xz, xy + xz));
    const double mny = std::fmin(0.0, yz);
    const double mxy = std::fmax(0.0, yz);
    const double lx = x_extent - mx + mn;
    const double ly = y_extent - mxy + mny;
    // LAMMPS boxes have positive lengths: hi below lo is an error, not a
    // mirrored cell.
    if (!(lx > 0) || !(ly > 0) || !(z_extent > 0)) return Error::BadCell;
    const double H[3][3] = {{lx, 0, 0}, {xy, ly, 0}, {xz, yz, z_extent}};
    // The lower bounds enclose the tilts; moving them back by the most negative offsets gives the
    // corner the lattice rows start from (xlo_bound + 1 in the example above).
    const double origin[3] = {xlo_bound - mn, ylo_bound - mny, zlo};
    return Cell::create(H, origin);
}

}  // namespace

extern "C" {

// A null origin is taken as the zero origin; h goes unchanged to Cell::create.
LX_API int32_t lx_cell_from_ase(const double* h, const double* origin, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        if (h == nullptr) {
            set_error("null ASE cell");
            return 1;
        }
        return write_cell(Cell::create(h, origin ? origin : kZero), out);
    });
}

// A CON cell and a vesin cell below both use this row layout, with the origin at zero.
LX_API int32_t lx_cell_from_con(const double* h, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        return lx_cell_from_ase(h, nullptr, out);
    });
}

LX_API int32_t lx_cell_from_vesin(const double* h, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        return lx_cell_from_ase(h, nullptr, out);
    });
}

LX_API int32_t lx_cell_from_con_box(const double* lengths, const double* angles, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        if (lengths == nullptr || angles == nullptr) {
            set_error("null CON box");
            return 1;
        }
        return write_cell(con_box_cell(lengths, angles), out);
    });
}

// Takes the hi and lo bounds and turns them into extents; lx_cell_from_lammps_bounds takes the
// extents directly.
LX_API int32_t lx_cell_from_lammps(double xlo_bound, double xhi_bound, double ylo_bound,
                                   double yhi_bound, double zlo, double zhi, double xy,
                                   double xz, double yz, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        return write_cell(lammps_cell(xhi_bound - xlo_bound, yhi_bound - ylo_bound, zhi - zlo, xy,
                                      xz, yz, xlo_bound, ylo_bound, zlo),
                          out);
    });
}

LX_API int32_t lx_cell_from_lammps_bounds(double x_extent, double y_extent, double z_extent,
                                          double xy, double xz, double yz, double xlo_bound,
                                          double ylo_bound, double zlo, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        return write_cell(
            lammps_cell(x_extent, y_extent, z_extent, xy, xz, yz, xlo_bound, ylo_bound, zlo), out);
    });
}

// Unlike lx_cell_from_ase, the origin is required here; the three rows are copied in order into H.
LX_API int32_t lx_cell_from_vectors(const double* a, const double* b, const double* c,
                                    const double* origin, lx_cell* out) {
    return lattix::capi::guarded([&]() -> int32_t {
        if (a == nullptr || b == nullptr || c == nullptr || origin == nullptr) {
            set_error("null lattice vector");
            return 1;
        }
        const double H[3][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}};
        return write_cell(Cell::create(H, origin), out);
    });
}

}
