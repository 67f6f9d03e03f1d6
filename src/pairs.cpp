/*
 * Finds every pair of atoms closer than a cutoff in a cell that may be periodic, into either a
 * vector of Pair or PairColumns. One template does the work for both, so both forms get the same
 * records in the same order. It checks the inputs, turns an optional mask into a selection, bins
 * in a reduced basis, reserves from a density estimate, bounds the periodic images, bins atoms
 * into a Mesh and sets how many bin layers each axis searches. It then builds a partner table,
 * walks it, and finally maps shifts back to the caller's rows.
 */
#include "src/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "src/bin_edge.hpp"
#include "src/bins.hpp"
#include "src/pair_basis.hpp"
#include "src/pair_columns.hpp"
#include "src/pairs_kernels.hpp"
#include "src/pairs_walk.hpp"
#include "src/parallel.hpp"

namespace nexel {

namespace {

// Multiplied by cutoff cubed, this gives the volume of the cutoff sphere used for the pair
// estimates.
constexpr double kSphere = 4.1887902047863905;  // 4 pi / 3

// ceil(x) as a 32-bit count, or nothing when x is not representable.
std::optional<std::int32_t> ceil_count(double x) {
    const double c = std::ceil(x);
    // The negated test also refuses NaN and +infinity, for example cutoff over a zero width.
    if (!(c <= 2147483647.0)) return std::nullopt;
    return static_cast<std::int32_t>(c);
}

std::uint64_t saturating_count(double x) {
    // NaN and non-positive values give 0; values of 2^64 and above saturate.
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

double volume(const lattix::Cell& cell) {
    // The floor keeps the density estimate finite when the product of widths is zero.
    return std::max(cell.widths[0] * cell.widths[1] * cell.widths[2], 1e-30);
}

// Ascending indices of the atoms whose mask byte is 1; nullopt without a mask.
std::optional<std::vector<std::uint64_t>> selection_of(std::optional<std::span<const std::uint8_t>> mask) {
    if (!mask) return std::nullopt;
    std::vector<std::uint64_t> selection;
    for (std::size_t i = 0; i < mask->size(); ++i)
        if ((*mask)[i] == 1) selection.push_back(i);
    return selection;
}

// Bin layers to search per axis, capped by what the cutoff can need.
lattix::Result<std::array<std::int32_t, 3>, Error> bin_reach(const Mesh& mesh,
                                                             const std::array<std::int32_t, 3>& images,
                                                             double cutoff) {
    // Layers come from the thinnest bin; for example, a width of 10 in 4 bins is 2.5, so cutoff 6
    // gives 3 layers.
    double smallest_bin = mesh.widths[0] / mesh.dims[0];
    for (int a = 1; a < 3; ++a) smallest_bin = std::min(smallest_bin, mesh.widths[a] / mesh.dims[a]);
    auto layers = ceil_count(cutoff / smallest_bin);
    if (!layers) return Error::TooManyImages;
    std::int64_t cap = std::max<std::int64_t>(*layers, 1);
    // The cap is the larger of those layers and images times bins on any axis; uniform_reach may
    // stop below it per axis.
    for (int a = 0; a < 3; ++a) cap = std::max<std::int64_t>(cap, std::int64_t{images[a]} * mesh.dims[a]);
    return uniform_reach(mesh.dims, mesh.widths, cap, cutoff * cutoff);
}

Coords coords_in_bin_order(const Mesh& mesh) {
    Coords coords;
    const std::size_t binned = mesh.binned();
    coords.x.resize(binned);
    coords.y.resize(binned);
    coords.z.resize(binned);
    for (std::size_t k = 0; k < binned; ++k) {
        // Slot k holds the wrapped position of atom order[k], so the walk reads coordinates in bin
        // order.
        const auto& p = mesh.wrapped[mesh.order[k]];
        coords.x[k] = p[0];
        coords.y[k] = p[1];
        coords.z[k] = p[2];
    }
    return coords;
}

}  // namespace

std::size_t reservation(double estimate) {
    return static_cast<std::size_t>(std::min(saturating_count(estimate), kMaxReservation));
}

lattix::Result<std::array<std::int32_t, 3>, Error> periodic_images(const lattix::Cell& cell, double cutoff) {
    std::array<std::int32_t, 3> images{};
    for (int a = 0; a < 3; ++a) {
        // For example, cutoff 5 over width 2 gives 3 images, so 7 cells span that axis.
        auto n = ceil_count(cutoff / cell.widths[a]);
        if (!n) return Error::TooManyImages;
        images[a] = *n;
    }
    const std::uint64_t A = 2 * std::uint64_t(images[0]) + 1;
    const std::uint64_t B = 2 * std::uint64_t(images[1]) + 1;
    const std::uint64_t C = 2 * std::uint64_t(images[2]) + 1;
    // Divisions instead of products, so the test itself cannot overflow.
    const std::uint64_t limit = kMaxPeriodicImages;
    // Checks that A*B*C is at most the limit; limit / A < 1 means A alone exceeds it.
    if (limit / A < 1 || A > limit / B || A * B > limit / C) return Error::TooManyImages;
    return images;
}

void retain_pair_pages() {
    // Runs once per process. Per glibc, -1 turns off trimming of freed heap memory, and the mmap
    // threshold of 256 MiB keeps large buffers below that size on the heap.
    [[maybe_unused]] static const bool tuned = [] {
#if defined(__GLIBC__)
        mallopt(M_TRIM_THRESHOLD, -1);
        mallopt(M_MMAP_THRESHOLD, 268435456);
#endif
        return true;
    }();
}

std::array<std::int32_t, 3> uniform_reach(const std::int32_t dims[3], const double widths[3],
                                          std::int64_t cap, double cutoff2) {
    std::array<std::int32_t, 3> reach{};
    for (int a = 0; a < 3; ++a) {
        std::int64_t t = 1;
        auto bound = [&](std::int64_t layers) {
            const double g = widths[a] * static_cast<double>(layers) / dims[a];
            // A zero, NaN or infinite span gives bound 0, so t runs up to cap.
            if (!(g > 0) || std::isinf(g)) return 0.0;
            // The bound errs low by a relative 1e-8 and an absolute 1e-12. With width 10, 4 bins
            // and cutoff 6, t = 1, 2, 3 give about 2.5, 5 and 7.5, so reach is 3.
            const double b = g - 1e-8 * g - 1e-12;
            return b > 0 ? b : 0.0;
        };
        while (t < cap) {
            const double b = bound(t);
            if (!(b * b < cutoff2)) break;
            ++t;
        }
        reach[a] = static_cast<std::int32_t>(t);
    }
    return reach;
}

namespace {

// Atoms a record list can index: a Pair's indices are 64-bit, but the
// search keeps atoms in 32 bits; the columns' int32 would wrap from 2^31.
template <class Out>
constexpr std::uint64_t atom_limit = std::uint64_t{1} << 32;
template <>
constexpr std::uint64_t atom_limit<PairColumns> = std::uint64_t{1} << 31;

// The search into either form of the record list; both get the same records
// in the same order.
template <class Out>
lattix::Result<Out, Error> search(const double* positions, std::size_t n, const lattix::Cell& caller,
                                  std::optional<std::span<const std::uint8_t>> mask, double cutoff,
                                  double cell_hint, bool hint_given, bool half) {
    if (!std::isfinite(cutoff) || !(cutoff > 0)) return Error::BadCutoff;
    if (n == 0) return Error::NoPoints;
    if (static_cast<std::uint64_t>(n) >= atom_limit<Out>) return Error::Overflow;
    if (mask && mask->size() != n) return Error::MaskLength;

    const auto selection = selection_of(mask);
    // An all-unselected mask answers with no records rather than an error.
    if (selection && selection->empty()) return Out{};
    const std::size_t selected = selection ? selection->size() : n;

    retain_pair_pages();

    // Binned in a reduced basis when that is thicker; the shifts go back to
    // the caller's rows at the end.
    const PairBasis basis = pair_basis(caller);
    const lattix::Cell& cell = basis.cell;

    const double cutoff2 = cutoff * cutoff;
    const double cube = kSphere * cutoff * cutoff * cutoff;
    const double share = half ? 0.5 : 1.0;
    const double per_atom = std::ceil(cube * static_cast<double>(selected) / volume(cell));
    // Neighbours per atom from the density (at least 1), halved for half lists, plus 25%.
    const double expected = std::max(per_atom, 1.0) * share * static_cast<double>(selected) * 1.25;
    Out output;
    output.reserve(reservation(static_cast<double>(saturating_count(expected)) + 16));

    auto images = periodic_images(cell, cutoff);
    if (!images) return images.error();

    const double edge =
        pair_bin_edge(cell, cutoff, hint_given ? std::optional<double>(cell_hint) : std::nullopt, selected);
    auto mesh = Mesh::build(positions, n, cell,
                            selection ? std::optional<std::span<const std::uint64_t>>(*selection)
                                      : std::nullopt,
                            edge);
    if (!mesh) return mesh.error();

    auto reach = bin_reach(*mesh, *images, cutoff);
    if (!reach) return reach.error();
    const Coords coords = coords_in_bin_order(*mesh);

    const PartnerTable partners = build_partners(*mesh, cell, *reach, cutoff2);

    // Walk-time estimates count every atom of the frame, selected or not.
    const double frame_estimate = std::ceil(cube * static_cast<double>(n) / volume(cell));
    const ScanKernel kernel = scan_kernel(simd_mode());
    const Walk walk{cutoff2, &*mesh, &coords, &partners, kernel, half,
                    std::max(frame_estimate, 1.0) * share * 1.25, kernel && blocks_fit_vector_kernel(*mesh)};

    Scratch scratch;
    // Scratch is reserved up front only for a non-streaming kernel walk that runs on one thread or
    // on a small selection.
    if (walk.kernel && !walk.streams && (parallel::thread_count() < 2 || selected < kParallelWalk)) {
        const std::uint64_t m = saturating_count(expected);
        scratch.reserve_more(reservation(half ? static_cast<double>(m) + 16 : (static_cast<double>(m) + 17) / 2));
    }
    Out records = walk.collect(std::move(output), std::move(scratch));
    if (basis.reduced) {
        // Rewrites the shifts from the reduced basis into the caller's rows; an error here is
        // returned instead of the records.
        if (auto err = to_caller_shifts(records, basis, caller, *mesh, positions, half)) return *err;
    }
    return records;
}

}  // namespace

lattix::Result<std::vector<Pair>, Error> pairs_within(const double* positions, std::size_t n,
                                                      const lattix::Cell& cell,
                                                      std::optional<std::span<const std::uint8_t>> mask,
                                                      double cutoff, double cell_hint, bool hint_given,
                                                      bool half) {
    return search<std::vector<Pair>>(positions, n, cell, mask, cutoff, cell_hint, hint_given, half);
}

lattix::Result<PairColumns, Error> pairs_within_columns(const double* positions, std::size_t n,
                                                        const lattix::Cell& cell,
                                                        std::optional<std::span<const std::uint8_t>> mask,
                                                        double cutoff, double cell_hint, bool hint_given,
                                                        bool half) {
    return search<PairColumns>(positions, n, cell, mask, cutoff, cell_hint, hint_given, half);
}

}  // namespace nexel
