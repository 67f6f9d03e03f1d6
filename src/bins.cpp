#include "src/bins.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "src/cell.hpp"
#include "src/parallel.hpp"

namespace nexel {

namespace {

thread_local std::optional<MeshBuffers> MESH_POOL;

// Slices are short in a well-sized mesh; insertion sort wins there.
void sort_slice(std::uint64_t* first, std::uint64_t* last) {
    if (last - first > 20) {
        std::sort(first, last);
        return;
    }
    for (std::uint64_t* it = first + 1; it < last; ++it) {
        const std::uint64_t v = *it;
        std::uint64_t* hole = it;
        while (hole > first && *(hole - 1) > v) {
            *hole = *(hole - 1);
            --hole;
        }
        *hole = v;
    }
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
    if (MESH_POOL) static_cast<MeshBuffers&>(mesh) = std::move(*MESH_POOL);
    MESH_POOL.reset();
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
    auto fold_one = [&](std::size_t i) {
        const Folded f = fold(cell, positions + 3 * i);
        mesh.frac[i] = {f.s[0], f.s[1], f.s[2]};
        mesh.wrapped[i] = {f.p[0], f.p[1], f.p[2]};
        mesh.bin_of[i] = {bin_coord(f.s[0], mesh.dims[0]), bin_coord(f.s[1], mesh.dims[1]),
                          bin_coord(f.s[2], mesh.dims[2])};
        return mesh.index_of(mesh.bin_of[i]);
    };
    const bool parallel = binned >= kParallelBinning;
    if (parallel) {
        parallel::for_range(0, binned, [&](std::size_t k) {
            const std::int32_t bin = fold_one(atom(k));
            std::atomic_ref<std::uint64_t>(mesh.counts[bin]).fetch_add(1, std::memory_order_relaxed);
        });
    } else {
        for (std::size_t k = 0; k < binned; ++k) ++mesh.counts[fold_one(atom(k))];
    }

    mesh.starts.resize(nbins + 1);
    mesh.starts[0] = 0;
    for (std::size_t k = 0; k < nbins; ++k) mesh.starts[k + 1] = mesh.starts[k] + mesh.counts[k];
    mesh.cursor = mesh.starts;

    if (parallel) {
        parallel::for_range(0, binned, [&](std::size_t k) {
            const std::uint64_t i = atom(k);
            const std::int32_t bin = mesh.index_of(mesh.bin_of[i]);
            const std::uint64_t slot =
                std::atomic_ref<std::uint64_t>(mesh.cursor[bin]).fetch_add(1, std::memory_order_relaxed);
            mesh.order[slot] = i;
        });
        for (std::size_t k = 0; k < nbins; ++k) {
            if (mesh.counts[k] >= 2)
                sort_slice(mesh.order.data() + mesh.starts[k], mesh.order.data() + mesh.starts[k + 1]);
        }
    } else {
        for (std::size_t k = 0; k < binned; ++k) {
            const std::uint64_t i = atom(k);
            mesh.order[mesh.cursor[mesh.index_of(mesh.bin_of[i])]++] = i;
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
    if (!MESH_POOL) MESH_POOL = std::move(bufs);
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

bool mesh_pool_holds() { return MESH_POOL.has_value(); }

}  // namespace nexel
