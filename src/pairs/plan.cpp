// The plan of a cutoff pair search: its estimates, the bound that refuses a
// list too large before anything is built, the mesh and the buffers the walk
// reads, made in the order that keeps the search's peak memory low.
#include "pairs/plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "core/records.hpp"
#include "grid/bin_edge.hpp"
#include "grid/reach.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// The product of the cell's face widths: at most its volume (equal in a box),
// so the estimates it divides err towards more records.
double widths_product(const lattix::Cell& cell) {
    return std::max(cell.widths[0] * cell.widths[1] * cell.widths[2], 1e-30);
}

// Records the list holds at least, whatever the positions: two wrapped
// positions lie within the cell's longest diagonal D of each other, so every
// lattice translation shorter than cutoff - D gives a record for each ordered
// pair of selected atoms (the zero one for distinct atoms only), and the
// translations shorter than r are at least the ball of radius r - D over the
// cell volume (the translated cells that meet that ball lie within r).
// Atoms with a coordinate that is not finite meet nobody, so only the others
// count; they are counted only when the bound is not zero anyway.
template <class FiniteAtoms>
std::uint64_t least_records(const lattix::Cell& cell, double cutoff, FiniteAtoms finite_atoms, bool half) {
    double diagonal2 = 0;
    for (const double sb : {1.0, -1.0})
        for (const double sc : {1.0, -1.0}) {
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double d = cell.H[0][k] + sb * cell.H[1][k] + sc * cell.H[2][k];
                d2 += d * d;
            }
            diagonal2 = std::max(diagonal2, d2);
        }
    const double volume = cell.volume();
    // Shrunk so that rounding keeps the bound below the truth.
    const double r = (cutoff - 2 * std::sqrt(diagonal2)) * (1 - 1e-9);
    if (!(r > 0) || !(volume > 0)) return 0;
    const std::uint64_t selected = finite_atoms();
    const double translations = std::floor(kSphere * r * r * r / volume * (1 - 1e-9));
    const double ordered = static_cast<double>(selected) * static_cast<double>(selected) * translations -
                           static_cast<double>(selected);
    return saturating_count(half ? std::floor(ordered / 2) : ordered);
}

// Selected atoms whose coordinates are all finite.
std::uint64_t finite_atoms(const double* positions, std::size_t n,
                           const std::optional<std::vector<std::uint64_t>>& selection) {
    auto finite = [&](std::uint64_t i) {
        return std::isfinite(positions[3 * i]) && std::isfinite(positions[3 * i + 1]) &&
               std::isfinite(positions[3 * i + 2]);
    };
    std::uint64_t count = 0;
    if (selection) {
        for (const std::uint64_t i : *selection) count += finite(i);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) count += finite(i);
    }
    return count;
}

// The positions the walk reads, copied on the pool whatever their number.
Coords coords_in_bin_order(const Mesh& mesh) {
    Coords coords;
    coords.resize(mesh.binned());
    parallel::for_blocks(0, mesh.binned(), [&](std::size_t first, std::size_t end) {
        copy_in_bin_order(mesh, coords, first, end, [](const std::array<double, 3>&) {});
    });
    return coords;
}

// What the walk reads beside the mesh.
struct WalkBuffers {
    Coords coords;
    PartnerTable partners;
    BinBoxes boxes;
    bool far_partners;
};

// What only the binning (the atoms' bins) and the rewrite into a reduced
// basis's shifts (their folded positions) read goes as soon as it is read,
// before the buffers that live through the walk are made: those then take its
// room on the heap instead of adding to it, and the room is not still held,
// unused, when the list is written (memory freed on the heap stays with the
// process).
WalkBuffers walk_buffers(Mesh& mesh, const PairBasis& basis, const std::array<std::int32_t, 3>& reach,
                         double cutoff2) {
    const bool drop_binning = !basis.reduced;
    decltype(mesh.bin_of)().swap(mesh.bin_of);
    if (drop_binning) decltype(mesh.frac)().swap(mesh.frac);
    Coords coords = coords_in_bin_order(mesh);
    if (drop_binning) decltype(mesh.wrapped)().swap(mesh.wrapped);
    PartnerTable partners = build_partners(mesh, basis.cell, reach, cutoff2);
    const bool far_partners = extents_pay_off(mesh, reach);
    BinBoxes boxes = far_partners ? bin_boxes(mesh, coords) : BinBoxes{};
    return WalkBuffers{std::move(coords), std::move(partners), std::move(boxes), far_partners};
}

}  // namespace

Walk PairPlan::walk() const {
    return Walk{cutoff2, &mesh, &coords, &partners, kernel, half, records_per_atom, streams, counter,
                far_partners ? &boxes : nullptr};
}

bool PairPlan::walks_serially() const {
    return parallel::thread_count() < 2 || mesh.binned() < kParallelWalk;
}

Error PairPlan::refused(PairListNeed* need, std::uint64_t records) const {
    return refuse_list(need, records, bytes_each, limit);
}

void PairPlan::drop_walk_buffers() {
    coords = Coords{};
    partners = PartnerTable{};
    boxes = BinBoxes{};
}

lattix::Result<std::optional<PairPlan>, Error> plan_pairs(const double* positions, std::size_t n,
                                                          const lattix::Cell& caller, const SearchOptions& options,
                                                          double cutoff, RecordForm form, PairListNeed* need) {
    if (static_cast<std::uint64_t>(n) >= form.atom_limit) return Error::Overflow;
    const bool half = options.half;

    const auto selection = selection_of(options.mask);
    if (selection && selection->empty()) return std::optional<PairPlan>{};
    const std::size_t selected = selection ? selection->size() : n;

    // Binned in a reduced basis when that is thicker; the shifts go back to
    // the caller's rows at the end.
    PairBasis basis = pair_basis(caller);
    const lattix::Cell& cell = basis.cell;

    const double cutoff2 = cutoff * cutoff;
    const double cube = kSphere * cutoff * cutoff * cutoff;
    const double share = half ? 0.5 : 1.0;
    const double per_atom = std::ceil(cube * static_cast<double>(selected) / widths_product(cell));
    const double expected = std::max(per_atom, 1.0) * share * static_cast<double>(selected) * 1.25;
    auto images = periodic_images(cell, cutoff);
    if (!images) return images.error();

    // A list too large to hold is refused before it is built.
    const std::uint64_t bytes_each = form.bytes_each;
    const std::uint64_t limit = bytes_each ? pair_list_byte_limit() : 0;
    const std::uint64_t most_held = bytes_each ? limit / bytes_each : 0;
    if (bytes_each) {
        const std::uint64_t least =
            least_records(cell, cutoff, [&] { return finite_atoms(positions, n, selection); }, half);
        if (least > most_held) return refuse_list(need, least, bytes_each, limit);
    }
    const double edge = pair_bin_edge(cell, cutoff, options.hint(), selected);
    auto mesh = Mesh::build(positions, n, cell,
                            selection ? std::optional<std::span<const std::uint64_t>>(*selection)
                                      : std::nullopt,
                            edge);
    if (!mesh) return mesh.error();

    auto reach = bin_reach(mesh->dims, mesh->widths, *images, cutoff);
    if (!reach) return reach.error();
    WalkBuffers buffers = walk_buffers(*mesh, basis, *reach, cutoff2);

    // Walk-time estimates count every atom of the frame, selected or not.
    const double frame_estimate = std::ceil(cube * static_cast<double>(n) / widths_product(cell));
    const ScanKernel kernel = scan_kernel(simd_mode());
    const bool streams = kernel && blocks_fit_vector_kernel(*mesh);
    return std::optional<PairPlan>(PairPlan{basis,
                                            half,
                                            cutoff2,
                                            expected,
                                            bytes_each,
                                            limit,
                                            most_held,
                                            std::move(*mesh),
                                            std::move(buffers.coords),
                                            std::move(buffers.partners),
                                            std::move(buffers.boxes),
                                            buffers.far_partners,
                                            kernel,
                                            count_kernel(simd_mode()),
                                            std::max(frame_estimate, 1.0) * share * 1.25,
                                            streams});
}

}  // namespace nexel
