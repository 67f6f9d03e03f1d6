// Preparing a host cell for the device k-nearest kernels: a reduced basis,
// its inverse and the grid of linked cells.

#include "gpu/cell_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/options.hpp"
#include "gpu/error.hpp"
#include "grid/bin_edge.hpp"
#include "knearest/search.hpp"

namespace nexel::gpu {

namespace {

constexpr double kMaxCells = 262144.0;

// The kernels' row-major rows inverted as lattix inverts a cell's rows.
lattix::Inversion invert(const double m[9]) {
    const double H[3][3] = {{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}};
    return lattix::invert(H);
}

// The device search's own rule for the cells it takes, which is not
// lattix::Cell::create's: it refuses tiny cells (|det| below 1e-18) that
// lattix takes, and takes flat ones (below lattix's volume fraction) that
// lattix refuses.
bool usable(const lattix::Inversion& inv) {
    return std::isfinite(inv.det) && std::fabs(inv.det) >= 1.0e-18 && inv.widths[0] > 0 &&
           inv.widths[1] > 0 && inv.widths[2] > 0;
}

// The basis the host k-nearest search walks: the same lattice, so every
// minimum image is unchanged, but a compact folding cell. The caller's rows
// when the cell cannot be prepared.
struct Reduced {
    double H[9];
    bool ortho;
};

Reduced reduce(const CellRecord& cell) {
    Reduced out{};
    std::copy(cell.H, cell.H + 9, out.H);
    auto prepared = lattix::Cell::create(cell.H, cell.origin);
    if (!prepared) return out;
    const lattix::Cell walked = search_cell(*prepared);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.H[3 * r + c] = walked.H[r][c];
    out.ortho = walked.ortho;
    return out;
}

}  // namespace

void minimum_image_span(const double H[9], double span[3]) {
    const lattix::Inversion inv = invert(H);
    std::vector<std::array<double, 4>> planes;  // normal u and |u|^2 / 2
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            for (int k = -1; k <= 1; ++k) {
                if (i == 0 && j == 0 && k == 0) continue;
                const double u[3] = {i * H[0] + j * H[3] + k * H[6], i * H[1] + j * H[4] + k * H[7],
                                     i * H[2] + j * H[5] + k * H[8]};
                planes.push_back({u[0], u[1], u[2], 0.5 * (u[0] * u[0] + u[1] * u[1] + u[2] * u[2])});
            }
    span[0] = span[1] = span[2] = 0.5;
    const std::size_t count = planes.size();
    for (std::size_t p = 0; p < count; ++p)
        for (std::size_t q = p + 1; q < count; ++q)
            for (std::size_t r = q + 1; r < count; ++r) {
                const auto &A = planes[p], &B = planes[q], &C = planes[r];
                // Cramer's rule for the vertex where the three planes meet.
                const double det = A[0] * (B[1] * C[2] - B[2] * C[1]) -
                                   A[1] * (B[0] * C[2] - B[2] * C[0]) +
                                   A[2] * (B[0] * C[1] - B[1] * C[0]);
                const double scale = std::sqrt(A[3] * B[3] * C[3]) * 8.0;
                if (!(std::fabs(det) > 1e-12 * scale)) continue;
                const double x[3] = {
                    (A[3] * (B[1] * C[2] - B[2] * C[1]) - A[1] * (B[3] * C[2] - B[2] * C[3]) +
                     A[2] * (B[3] * C[1] - B[1] * C[3])) / det,
                    (A[0] * (B[3] * C[2] - B[2] * C[3]) - A[3] * (B[0] * C[2] - B[2] * C[0]) +
                     A[2] * (B[0] * C[3] - B[3] * C[0])) / det,
                    (A[0] * (B[1] * C[3] - B[3] * C[1]) - A[1] * (B[0] * C[3] - B[3] * C[0]) +
                     A[3] * (B[0] * C[1] - B[1] * C[0])) / det};
                const bool inside = std::all_of(planes.begin(), planes.end(), [&](const auto& u) {
                    return u[0] * x[0] + u[1] * x[1] + u[2] * x[2] <= u[3] * (1.0 + 1e-9);
                });
                if (!inside) continue;
                for (int a = 0; a < 3; ++a) {
                    const double s = x[0] * inv.Hinv[0][a] + x[1] * inv.Hinv[1][a] + x[2] * inv.Hinv[2][a];
                    span[a] = std::max(span[a], std::fabs(s));
                }
            }
}

HostCellPlan plan_host_cell(const CellRecord& cell, std::optional<double> cell_hint, std::size_t points) {
    if (!usable(invert(cell.H))) throw Error("bad cell");
    const Reduced reduced = reduce(cell);
    lattix::Inversion inv = invert(reduced.H);
    HostCellPlan plan{};
    std::copy(reduced.H, reduced.H + 9, plan.H);
    if (!usable(inv)) {
        std::copy(cell.H, cell.H + 9, plan.H);
        inv = invert(cell.H);
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) plan.Hinv[3 * r + c] = inv.Hinv[r][c];
    std::copy(cell.origin, cell.origin + 3, plan.origin);

    const std::optional<double> hint = cell_hint_of(cell_hint);
    const bool hinted = hint.has_value();
    double e = hint.value_or(0.0);
    if (!hinted) {
        const double origin0[3] = {0, 0, 0};
        const auto walked = lattix::Cell::create(plan.H, origin0);
        e = walked ? knearest_bin_edge(*walked, std::nullopt, points) : 3.0;
    }
    for (double w : inv.widths) e = std::min(e, w);
    double counts[3];
    auto count_bins = [&] {
        for (int a = 0; a < 3; ++a) counts[a] = std::max(1.0, std::floor(inv.widths[a] / e));
    };
    count_bins();
    // A chosen edge is coarsened until the grid fits; a hinted one must fit.
    while (!hinted && !(counts[0] * counts[1] * counts[2] <= kMaxCells)) {
        e *= 1.0625;
        count_bins();
    }
    for (int a = 0; a < 3; ++a) {
        // Compared before conversion: a tiny hint must not overflow an int.
        if (!(counts[a] <= kMaxCells)) throw Error("too many cells");
    }
    if (!(counts[0] * counts[1] * counts[2] <= kMaxCells)) throw Error("too many cells");
    GridPlan& grid = plan.grid;
    grid.nx = static_cast<int>(counts[0]);
    grid.ny = static_cast<int>(counts[1]);
    grid.nz = static_cast<int>(counts[2]);
    grid.n_cells = grid.nx * grid.ny * grid.nz;
    grid.cell_min = std::min({inv.widths[0] / grid.nx, inv.widths[1] / grid.ny, inv.widths[2] / grid.nz});
    grid.max_reach = box_reach(grid.nx, grid.ny, grid.nz);
    if (!reduced.ortho) {
        // Enough shells to reach every minimum image, so that a search that
        // never meets its stopping bound still sees every atom.
        double span[3];
        minimum_image_span(plan.H, span);
        for (int a = 0; a < 3; ++a)
            grid.max_reach = std::max(grid.max_reach, static_cast<int>(std::ceil(span[a] * counts[a])) + 1);
    }
    return plan;
}

}  // namespace nexel::gpu
