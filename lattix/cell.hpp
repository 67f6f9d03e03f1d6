#pragma once

#include "lattix/error.hpp"
#include "lattix/result.hpp"

namespace lattix {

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

    static Result<Cell, Error> create(const double H[3][3], const double origin[3]);
    // H as 9 row-major values.
    static Result<Cell, Error> create(const double* H9, const double* origin);

    // The same lattice in the lower-triangular frame with tilts of at most
    // about half a row; rotates first when the cell is not lower triangular.
    Result<Cell, Error> reduce_tilts() const;
};

}  // namespace lattix
