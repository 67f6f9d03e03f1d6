// The host's plan of a device k-nearest search: the reduced cell its
// kernels fold into and their grid.
#pragma once

#include <cstddef>
#include <optional>

#include "core/cell.hpp"

namespace nexel::gpu {

// The linked-cell grid of one device search.
struct GridPlan {
    int nx, ny, nz, n_cells;
    int max_reach;
    double cell_min;  // smallest width of a grid cell
};

// A host cell made ready for the kernels: the rows they fold into (a reduced
// basis of the caller's lattice), the matching inverse, and the grid.
struct HostCellPlan {
    double H[9];
    double Hinv[9];
    double origin[3];
    GridPlan grid;
};

// Shells that cover half the largest grid extent, the reach for a box.
inline int box_reach(int nx, int ny, int nz) {
    const int largest = nx > ny ? (nx > nz ? nx : nz) : (ny > nz ? ny : nz);
    return largest / 2 + 1;
}

// Throws Error "bad cell" for a singular or non-positive cell and "too many
// cells" when a hinted grid would exceed 262144 cells. Without a hint (none,
// or one cell_hint_of does not take) the edge follows the density of the
// `points` points, as on the host (knearest_bin_edge), coarsened to at most
// 262144 cells.
HostCellPlan plan_host_cell(const CellRecord& cell, std::optional<double> cell_hint, std::size_t points);

// The largest |fractional coordinate| along each axis that a minimum image
// of the lattice with rows H can have: a bound over the polytope cut by the
// 26 shortest-combination half-spaces, which contains every minimum image.
void minimum_image_span(const double H[9], double span[3]);

}  // namespace nexel::gpu
