// Building the linked-cell mesh: folding the selected atoms into the cell and
// sorting them by bin, in parallel for large systems.

#include "grid/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/cell.hpp"
#include "runtime/kept.hpp"
#include "runtime/parallel.hpp"

namespace nexel {

namespace {

// The counting sort of a large mesh on the pool, written so that no two
// threads ever write the same memory: every atom is folded once, by pieces of
// atoms, and keeps its bin in `bins`; then each thread owns a run of bins
// and reads every atom's bin, counting (then placing) only its own. Atomic
// counters shared by all threads would instead move one cache line between
// the cores per atom, and pieces of atoms writing into the same bins would
// share the lines of every bin. Each thread reads the atoms in index order,
// so every bin's slice comes out ascending with no sort.
template <class Atom, class Fold>
void scatter_in_parallel(Mesh& mesh, std::size_t binned, const Atom& atom, const Fold& fold_one) {
    const std::size_t nbins = mesh.nbins();
    HeapUnclearedVector<std::uint32_t> bins(binned);
    parallel::for_blocks(0, binned, [&](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k) bins[k] = static_cast<std::uint32_t>(fold_one(atom(k)));
    });

    const std::size_t threads = static_cast<std::size_t>(std::max(parallel::thread_count(), 1));
    const std::size_t runs = std::min(threads, nbins);
    // Every run reads all the atoms' bins: a branch on "mine?" would be
    // mispredicted for most atoms, so the test selects an index instead,
    // the atoms of other runs landing on a spare entry past the run's own.
    parallel::for_range(0, runs, [&](std::size_t r) {
        const std::size_t lo = r * nbins / runs, width = (r + 1) * nbins / runs - lo;
        std::vector<std::uint64_t> own(width + 1, 0);
        for (std::size_t k = 0; k < binned; ++k) {
            const std::size_t off = bins[k] - lo;
            ++own[off < width ? off : width];
        }
        std::copy(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(width),
                  mesh.counts.begin() + static_cast<std::ptrdiff_t>(lo));
    });
    mesh.starts.resize(nbins + 1);
    mesh.starts[0] = 0;
    for (std::size_t k = 0; k < nbins; ++k) mesh.starts[k + 1] = mesh.starts[k] + mesh.counts[k];

    // Runs of bins holding equal shares of the atoms place them.
    std::vector<std::size_t> cut(runs + 1, nbins);
    cut[0] = 0;
    for (std::size_t r = 1; r < runs; ++r) {
        const std::uint64_t share = r * static_cast<std::uint64_t>(binned) / runs;
        const auto at = std::lower_bound(mesh.starts.begin(), mesh.starts.end() - 1, share);
        cut[r] = std::max(static_cast<std::size_t>(at - mesh.starts.begin()), cut[r - 1]);
    }
    parallel::for_range(0, runs, [&](std::size_t r) {
        const std::size_t lo = cut[r], width = cut[r + 1] - lo;
        if (width == 0) return;
        std::vector<std::uint64_t> next(mesh.starts.begin() + static_cast<std::ptrdiff_t>(lo),
                                        mesh.starts.begin() + static_cast<std::ptrdiff_t>(lo + width + 1));
        std::uint64_t* order = mesh.order.data();
        std::uint64_t spare = 0;
        for (std::size_t k = 0; k < binned; ++k) {
            const std::size_t off = bins[k] - lo;
            const bool mine = off < width;
            const std::size_t entry = mine ? off : width;
            std::uint64_t* slot = mine ? order + next[entry] : &spare;
            *slot = atom(k);
            ++next[entry];
        }
    });
}

}  // namespace

lattix::Result<std::array<std::int32_t, 3>, Error> mesh_dims(const double widths[3], double edge) {
    std::array<std::int32_t, 3> dims{};
    std::uint64_t total = 1;
    for (int a = 0; a < 3; ++a) {
        const double q = std::floor(widths[a] / edge);
        const double m = std::isnan(q) ? 1.0 : std::max(q, 1.0);
        if (std::isinf(m) || m > kMaxBinsPerAxis) return Error::MeshTooFine;
        dims[a] = static_cast<std::int32_t>(m);
        // Each factor is at most 1e6, so the product cannot overflow 64 bits
        // before the limit test catches it.
        total *= static_cast<std::uint64_t>(dims[a]);
        if (total > kMaxBins) return Error::MeshTooFine;
    }
    return dims;
}

std::uint64_t bin_budget(std::size_t binned) {
    const std::uint64_t per_atom =
        binned > kMaxBins / kBinsPerAtom ? kMaxBins : kBinsPerAtom * static_cast<std::uint64_t>(binned);
    return std::min(kMaxBins, std::max(kFreeBins, per_atom));
}

namespace {

// The smallest edge in (lo, hi] with hi's mesh, hi's mesh having one bin
// fewer than lo's along the axes that differ: floor(w / e) drops below
// finer at e = w / finer, so the edge sits just above that, found to the last
// bit; hi when rounding leaves no such edge there.
double finest_edge_of(const double widths[3], const std::array<std::int32_t, 3>& finer,
                      const std::array<std::int32_t, 3>& coarser, double lo, double hi) {
    int a = 0;
    while (finer[a] == coarser[a]) ++a;
    double e = std::max(widths[a] / finer[a], lo);
    for (int step = 0; step < 8 && e < hi; ++step, e = std::nextafter(e, hi)) {
        const auto dims = mesh_dims(widths, e);
        if (dims && *dims == coarser) return e;
    }
    return hi;
}

}  // namespace

double coarsened_edge(const double widths[3], double edge, std::uint64_t max_bins,
                      const std::function<bool(const std::array<std::int32_t, 3>&)>& fits) {
    auto ok = [&](double e) {
        auto dims = mesh_dims(widths, e);
        return dims && bin_count(*dims) <= max_bins && fits(*dims);
    };
    if (ok(edge)) return edge;
    double hi = std::max({widths[0], widths[1], widths[2]});
    if (!(hi > edge) || !ok(hi)) return std::max(hi, edge);
    // Bisect in the logarithm: edge may be subnormal and hi astronomically
    // larger. Only the mesh of the edge matters, so the bisection stops as
    // soon as the meshes of lo and hi are next to each other: they differ by
    // one bin along one axis, or along several equally wide ones (a cubic
    // box), which change at one and the same edge. Every edge in between
    // then gives the mesh of lo (which does not fit) or that of hi, so hi's
    // mesh is the finest that fits.
    double lo = edge;
    auto lo_dims = mesh_dims(widths, lo);
    const auto adjacent = [&](const std::array<std::int32_t, 3>& finer, const std::array<std::int32_t, 3>& coarser) {
        int first = -1;
        for (int a = 0; a < 3; ++a) {
            if (finer[a] == coarser[a]) continue;
            if (finer[a] != coarser[a] + 1) return false;
            if (first < 0) first = a;
            else if (widths[a] != widths[first] || finer[a] != finer[first]) return false;
        }
        return first >= 0;
    };
    auto hi_dims = mesh_dims(widths, hi);
    for (int step = 0; step < 200 && hi > lo * (1 + 1e-9); ++step) {
        if (lo_dims && hi_dims && adjacent(*lo_dims, *hi_dims)) return finest_edge_of(widths, *lo_dims, *hi_dims, lo, hi);
        const double mid = std::exp(0.5 * (std::log(lo) + std::log(hi)));
        if (!(mid > lo && mid < hi)) break;
        if (ok(mid)) {
            hi = mid;
            hi_dims = mesh_dims(widths, hi);
        } else {
            lo = mid;
            lo_dims = mesh_dims(widths, lo);
        }
    }
    return hi;
}

lattix::Result<Mesh, Error> Mesh::build(const double* positions, std::size_t n,
                                        const lattix::Cell& cell,
                                        std::optional<std::span<const std::uint64_t>> selection,
                                        double edge) {
    auto dims = mesh_dims(cell.widths, edge);
    if (!dims) return dims.error();

    Mesh mesh;
    // A mesh dropped earlier on this thread lends its buffers.
    static_cast<MeshBuffers&>(mesh) = ThreadKept<MeshBuffers>::take();
    for (int a = 0; a < 3; ++a) {
        mesh.dims[a] = (*dims)[a];
        mesh.widths[a] = cell.widths[a];
    }

    const std::size_t nbins =
        static_cast<std::size_t>(mesh.dims[0]) * mesh.dims[1] * static_cast<std::size_t>(mesh.dims[2]);
    const std::size_t binned = selection ? selection->size() : n;
    mesh.frac.resize(n);
    mesh.wrapped.resize(n);
    mesh.bin_of.resize(n);
    mesh.counts.assign(nbins, 0);
    mesh.order.resize(binned);

    auto atom = [&](std::size_t k) { return selection ? (*selection)[k] : k; };
    // bin_coord keeps every coordinate inside the mesh, so the index needs
    // none of index_of's wrapping (three integer divisions an atom).
    const std::size_t nx = static_cast<std::size_t>(mesh.dims[0]), ny = static_cast<std::size_t>(mesh.dims[1]);
    auto own_index = [&](const std::array<std::int32_t, 3>& b) {
        return static_cast<std::size_t>(b[0]) +
               nx * (static_cast<std::size_t>(b[1]) + ny * static_cast<std::size_t>(b[2]));
    };
    auto fold_one = [&](std::size_t i) {
        const Folded f = fold(cell, positions + 3 * i);
        mesh.frac[i] = {f.s[0], f.s[1], f.s[2]};
        mesh.wrapped[i] = {f.p[0], f.p[1], f.p[2]};
        mesh.bin_of[i] = {bin_coord(f.s[0], mesh.dims[0]), bin_coord(f.s[1], mesh.dims[1]),
                          bin_coord(f.s[2], mesh.dims[2])};
        return own_index(mesh.bin_of[i]);
    };
    if (binned >= kParallelBinning) {
        scatter_in_parallel(mesh, binned, atom, fold_one);
    } else {
        for (std::size_t k = 0; k < binned; ++k) ++mesh.counts[fold_one(atom(k))];
        mesh.starts.resize(nbins + 1);
        mesh.starts[0] = 0;
        for (std::size_t k = 0; k < nbins; ++k) mesh.starts[k + 1] = mesh.starts[k] + mesh.counts[k];
        mesh.cursor = mesh.starts;
        for (std::size_t k = 0; k < binned; ++k) {
            const std::uint64_t i = atom(k);
            mesh.order[mesh.cursor[own_index(mesh.bin_of[i])]++] = i;
        }
    }
    return mesh;
}

MeshBuffers Mesh::take_buffers() {
    holds_buffers_ = false;
    return std::move(static_cast<MeshBuffers&>(*this));
}

void Mesh::recycle() {
    if (!holds_buffers_) return;
    MeshBuffers bufs = take_buffers();
    if (bufs.frac.capacity() > kPoolCap || bufs.starts.capacity() > kPoolCap) return;
    ThreadKept<MeshBuffers>::keep(std::move(bufs));
}

Mesh::Mesh(Mesh&& other) noexcept
    : MeshBuffers(std::move(other)),
      holds_buffers_(std::exchange(other.holds_buffers_, false)) {
    std::copy(other.widths, other.widths + 3, widths);
    std::copy(other.dims, other.dims + 3, dims);
}

Mesh& Mesh::operator=(Mesh&& other) noexcept {
    if (this != &other) {
        recycle();
        MeshBuffers::operator=(std::move(other));
        holds_buffers_ = std::exchange(other.holds_buffers_, false);
        std::copy(other.widths, other.widths + 3, widths);
        std::copy(other.dims, other.dims + 3, dims);
    }
    return *this;
}

Mesh::~Mesh() { recycle(); }

bool mesh_pool_holds() { return ThreadKept<MeshBuffers>::holds(); }

}  // namespace nexel
