// The choice of a search's bin edge from the cutoff, the hint and the atom
// count.

#include "grid/bin_edge.hpp"

#include <algorithm>
#include <cmath>

#include "core/options.hpp"
#include "grid/mesh.hpp"

namespace nexel {

namespace {

double smallest_width(const lattix::Cell& c) { return std::min({c.widths[0], c.widths[1], c.widths[2]}); }

// Bins, times the bins of the box that each one searches.
double visits(const lattix::Cell& cell, double cutoff, const std::array<std::int32_t, 3>& dims) {
    double total = static_cast<double>(bin_count(dims));
    for (int a = 0; a < 3; ++a) {
        // Bins each bin searches along axis a: enough to cover the cutoff, at least one on either
        // side; e.g. cutoff 3 and width 10 with 5 bins of width 2 give reach ceil(1.5) = 2, so 5
        // bins along it.
        const double reach = std::max(1.0, std::ceil(cutoff * dims[a] / cell.widths[a]));
        total *= 2 * reach + 1;
    }
    return total;
}

}  // namespace

double pair_bin_edge(const lattix::Cell& cell, double cutoff, std::optional<double> hint,
                     std::size_t binned) {
    const std::uint64_t max_bins = bin_budget(binned);
    auto any = [](const std::array<std::int32_t, 3>&) { return true; };
    const double thinnest = smallest_width(cell);
    const double plain = coarsened_edge(cell.widths, std::min(cutoff, thinnest), max_bins, any);
    if (!cell_hint_of(hint)) return plain;

    const auto plain_dims = mesh_dims(cell.widths, plain);
    // A plain mesh that fails mesh_dims adds nothing to the budget, leaving the floor and the
    // per-atom share.
    const double budget = std::max({kFreeVisits, kVisitsPerAtom * static_cast<double>(binned),
                                    plain_dims ? visits(cell, cutoff, *plain_dims) : 0.0});
    // E.g. cutoff 4 and hint 0.5 ask for an edge of 1.0, never more than the thinnest width.
    const double asked = std::min(std::max(*hint, kFinestHintPerCutoff * cutoff), thinnest);
    return coarsened_edge(cell.widths, asked, max_bins, [&](const std::array<std::int32_t, 3>& dims) {
        return visits(cell, cutoff, dims) <= budget;
    });
}

double knearest_bin_edge(const lattix::Cell& cell, std::optional<double> hint, std::size_t binned) {
    const double thinnest = smallest_width(cell);
    // A usable hint is taken as it stands, capped at the thinnest width, with no bin budget
    // applied.
    if (cell_hint_of(hint)) return std::min(*hint, thinnest);
    // Volume that holds kPointsPerBin points at this density; zero binned points count as one,
    // avoiding a division by zero.
    const double per_point = cell.volume() * kPointsPerBin / static_cast<double>(std::max<std::size_t>(binned, 1));
    double edge = std::cbrt(per_point);
    // A zero, NaN or infinite volume falls back to the thinnest width.
    if (!(edge > 0) || !std::isfinite(edge)) edge = thinnest;
    return coarsened_edge(cell.widths, std::min(edge, thinnest), bin_budget(binned),
                          [](const std::array<std::int32_t, 3>&) { return true; });
}

}  // namespace nexel
