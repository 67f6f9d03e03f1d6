// The table of partner bins each home bin of a pair walk visits, pruned by
// the gap between their slabs.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "pairs/walk.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// What one axis of an offset contributes, precomputed per (home, offset):
// the gap between the two slabs, the wrapped target coordinate and its shift,
// and that coordinate times the axis's stride in the bin index (the three
// add up to the target bin's index, with no division per partner).
struct AxisStep {
    double gap;
    std::int32_t target;
    std::int32_t S;
    std::size_t strided;
};

std::vector<AxisStep> axis_steps(std::int32_t n, double width, std::int32_t reach, std::size_t stride) {
    const double bw = width / n;
    const std::int32_t span = 2 * reach + 1;
    std::vector<AxisStep> steps(static_cast<std::size_t>(n) * span);
    for (std::int32_t h = 0; h < n; ++h) {
        for (std::int32_t d = -reach; d <= reach; ++d) {
            const std::int64_t u = std::int64_t{h} + d;
            const double gap = slab_gap(h, u, bw);
            const std::int64_t r = ((u % n) + n) % n;
            steps[static_cast<std::size_t>(h) * span + (d + reach)] = {
                gap, static_cast<std::int32_t>(r), static_cast<std::int32_t>((u - r) / n),
                static_cast<std::size_t>(r) * stride};
        }
    }
    return steps;
}


}  // namespace

PartnerTable build_partners(const Mesh& mesh, const lattix::Cell& cell,
                            const std::array<std::int32_t, 3>& reach, double cutoff2) {
    const std::int32_t nx = mesh.dims[0], ny = mesh.dims[1], nz = mesh.dims[2];
    const std::size_t layer_bins = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::vector<AxisStep> steps[3] = {axis_steps(nx, mesh.widths[0], reach[0], 1),
                                            axis_steps(ny, mesh.widths[1], reach[1], static_cast<std::size_t>(nx)),
                                            axis_steps(nz, mesh.widths[2], reach[2], layer_bins)};
    const std::int32_t span[3] = {2 * reach[0] + 1, 2 * reach[1] + 1, 2 * reach[2] + 1};

    // Every home bin's partners, handed to emit in table order, bin by bin
    // (end_bin after each); the rows of home bins along a are independent.
    // Rows rather than layers share the work out: a thin cell has few layers.
    auto visit_row = [&](std::int32_t hz, std::int32_t hy, auto&& emit, auto&& end_bin) {
        for (std::int32_t hx = 0; hx < nx; ++hx) {
            const std::size_t home = static_cast<std::size_t>(hz) * layer_bins +
                                     static_cast<std::size_t>(hy) * static_cast<std::size_t>(nx) +
                                     static_cast<std::size_t>(hx);
            // An empty home bin has nothing to search from: skipping it keeps the
            // table's cost with the occupied bins, not the vacuum around them.
            if (mesh.counts[home] == 0) {
                end_bin(home);
                continue;
            }
            for (std::int32_t dz = -reach[2]; dz <= reach[2]; ++dz) {
                const AxisStep& sz = steps[2][static_cast<std::size_t>(hz) * span[2] + (dz + reach[2])];
                for (std::int32_t dy = -reach[1]; dy <= reach[1]; ++dy) {
                    const AxisStep& sy = steps[1][static_cast<std::size_t>(hy) * span[1] + (dy + reach[1])];
                    for (std::int32_t dx = -reach[0]; dx <= reach[0]; ++dx) {
                        // The opposite offset finds the same pairs from the other bin.
                        const bool forward = dx > 0 || (dx == 0 && (dy > 0 || (dy == 0 && dz > 0)));
                        if (!forward) continue;
                        const AxisStep& sx = steps[0][static_cast<std::size_t>(hx) * span[0] + (dx + reach[0])];
                        // Gaps between parallel planes: their maximum bounds the
                        // distance in any cell, their norm in a rectangular one.
                        const double G = cell.ortho
                                             ? std::sqrt(sx.gap * sx.gap + sy.gap * sy.gap + sz.gap * sz.gap)
                                             : std::fmax(sx.gap, std::fmax(sy.gap, sz.gap));
                        const double F = conservative_gap(G);
                        if (!(F * F < cutoff2)) continue;
                        const std::size_t target = sx.strided + sy.strided + sz.strided;
                        if (mesh.counts[target] == 0) continue;
                        emit(target, sx, sy, sz);
                    }
                }
            }
            end_bin(home);
        }
    };

    // The translations of every S the steps can give, each made as the
    // walk uses it: S_a a + S_b b + S_c c, one product per row.
    std::int32_t lowest[3], images[3];
    for (int a = 0; a < 3; ++a) {
        std::int32_t lo = 0, hi = 0;
        for (const AxisStep& step : steps[a]) {
            lo = std::min(lo, step.S);
            hi = std::max(hi, step.S);
        }
        lowest[a] = lo;
        images[a] = hi - lo + 1;
    }
    PartnerTable table;
    table.shifts.resize(static_cast<std::size_t>(images[0]) * static_cast<std::size_t>(images[1]) *
                        static_cast<std::size_t>(images[2]));
    for (std::int32_t c = 0; c < images[2]; ++c)
        for (std::int32_t b = 0; b < images[1]; ++b)
            for (std::int32_t a = 0; a < images[0]; ++a) {
                const std::int32_t S[3] = {a + lowest[0], b + lowest[1], c + lowest[2]};
                auto& shift = table.shifts[(static_cast<std::size_t>(c) * images[1] + b) * images[0] + a];
                if (cell.ortho) {
                    shift = {S[0] * cell.H[0][0], S[1] * cell.H[1][1], S[2] * cell.H[2][2]};
                } else {
                    for (int k = 0; k < 3; ++k)
                        shift[k] = S[0] * cell.H[0][k] + S[1] * cell.H[1][k] + S[2] * cell.H[2][k];
                }
            }

    // Counted first, then written in place: the table is made once, at its
    // size, by every thread.
    table.offsets.assign(mesh.nbins() + 1, 0);
    const std::size_t rows = static_cast<std::size_t>(nz) * static_cast<std::size_t>(ny);
    auto row_of = [&](std::size_t row, auto&& emit, auto&& end_bin) {
        visit_row(static_cast<std::int32_t>(row / static_cast<std::size_t>(ny)),
                  static_cast<std::int32_t>(row % static_cast<std::size_t>(ny)), emit, end_bin);
    };
    parallel::for_range(0, rows, [&](std::size_t row) {
        std::uint64_t found = 0;
        row_of(
            row, [&](std::size_t, const AxisStep&, const AxisStep&, const AxisStep&) { ++found; },
            [&](std::size_t home) {
                table.offsets[home + 1] = found;
                found = 0;
            });
    });
    for (std::size_t k = 0; k < mesh.nbins(); ++k) table.offsets[k + 1] += table.offsets[k];
    table.partners.resize(table.offsets.back());
    parallel::for_range(0, rows, [&](std::size_t row) {
        const std::size_t first_home = row * static_cast<std::size_t>(nx);
        Partner* out = table.partners.data() + table.offsets[first_home];
        row_of(
            row,
            [&](std::size_t target, const AxisStep& sx, const AxisStep& sy, const AxisStep& sz) {
                const Partner p{mesh.starts[target], mesh.starts[target + 1], {sx.S, sy.S, sz.S},
                                static_cast<std::uint32_t>(
                                    ((sz.S - lowest[2]) * images[1] + (sy.S - lowest[1])) * images[0] + (sx.S - lowest[0]))};
                *out++ = p;
            },
            [](std::size_t) {});
    });
    return table;
}

}  // namespace nexel
