// The linked-cell mesh every host search bins its atoms in, and the limits on
// its size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lattix/cell.hpp"
#include "lattix/result.hpp"
#include "core/error.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel {

// Binned atoms at and above this count are folded and scattered on the pool.
inline constexpr std::size_t kParallelBinning = 8192;
// Limits of a mesh: bins along one axis, and bins in all.
inline constexpr double kMaxBinsPerAxis = 1'000'000;
inline constexpr std::uint64_t kMaxBins = std::uint64_t{1} << 24;
// A thread keeps recycled buffers only up to this many elements.
inline constexpr std::size_t kPoolCap = 1'048'576;

// Bin index of bin coordinates that may lie outside the mesh; each coordinate
// is wrapped into [0, n) first. x runs fastest.
inline std::int32_t cell_index(std::int32_t ix, std::int32_t iy, std::int32_t iz, std::int32_t nx,
                               std::int32_t ny, std::int32_t nz) {
    auto wrap = [](std::int32_t i, std::int32_t n) {
        const std::int32_t r = i % n;
        return r < 0 ? r + n : r;
    };
    return wrap(ix, nx) + nx * (wrap(iy, ny) + ny * wrap(iz, nz));
}

// The buffers a mesh owns; those of a dropped mesh are kept with their
// capacities for the next build on the same thread. The atoms' positions and
// bins are sized uncleared: the fold writes every entry, and clearing them
// first would be one thread's pass over all of them.
struct MeshBuffers {
    HeapUnclearedVector<std::array<double, 3>> frac;
    HeapUnclearedVector<std::array<double, 3>> wrapped;
    HeapUnclearedVector<std::array<std::int32_t, 3>> bin_of;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> cursor;
};

// Linked-cell mesh: the selected atoms folded into the cell and counting-
// sorted by bin, so that the atoms of bin k are order[starts[k] .. starts[k+1]),
// ascending. Entries of frac, wrapped and bin_of belong to binned atoms only.
// Dropping a mesh hands its buffers back to the thread's pool.
struct Mesh : MeshBuffers {
    double widths[3] = {0, 0, 0};
    std::int32_t dims[3] = {1, 1, 1};

    // positions: n triples; selection: ascending atom indices, or nullopt for
    // all atoms; edge: requested bin edge (> 0). MeshTooFine before any
    // allocation when the bins would exceed the limits.
    static lattix::Result<Mesh, Error> build(const double* positions, std::size_t n,
                                             const lattix::Cell& cell,
                                             std::optional<std::span<const std::uint64_t>> selection,
                                             double edge);

    std::size_t nbins() const { return counts.size(); }
    std::size_t binned() const { return order.size(); }
    std::int32_t index_of(const std::array<std::int32_t, 3>& b) const {
        return cell_index(b[0], b[1], b[2], dims[0], dims[1], dims[2]);
    }

    Mesh(Mesh&& other) noexcept;
    Mesh& operator=(Mesh&& other) noexcept;
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;
    ~Mesh();

private:
    Mesh() = default;
    MeshBuffers take_buffers();
    void recycle();
    bool holds_buffers_ = true;
};

// Bins per axis for the widths and edge, or MeshTooFine.
lattix::Result<std::array<std::int32_t, 3>, Error> mesh_dims(const double widths[3], double edge);

// A mesh chosen by the library, not asked for, holds at most a few bins per
// binned atom (with a floor for small systems) and never more than kMaxBins:
// finer bins around sparse atoms only add empty bins to visit.
inline constexpr std::uint64_t kFreeBins = 8;
inline constexpr std::uint64_t kBinsPerAtom = 8;
std::uint64_t bin_budget(std::size_t binned);

// Bins in a mesh of these dimensions.
inline std::uint64_t bin_count(const std::array<std::int32_t, 3>& dims) {
    return static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[1]) *
           static_cast<std::uint64_t>(dims[2]);
}

// The finest edge, not below `edge` (> 0), whose mesh passes mesh_dims, has at
// most max_bins bins and satisfies fits(dims); coarser edges give fewer bins,
// so the search is a bisection between edge and the widest width (one bin
// per axis, returned even when it does not satisfy fits: nothing coarser
// helps).
double coarsened_edge(const double widths[3], double edge, std::uint64_t max_bins,
                      const std::function<bool(const std::array<std::int32_t, 3>&)>& fits);

// Distance along one axis between the slab of bin h and that of bin u (u
// may lie past either end, in a neighbouring image), bins being bw wide;
// 0 when the slabs touch or overlap. The host's partner table and the
// device's stencil prune with it, so both keep the same bins.
inline double slab_gap(std::int64_t h, std::int64_t u, double bw) {
    const double lo = h * bw, hi = (h + 1) * bw;
    const double ulo = u * bw, uhi = (u + 1) * bw;
    if (hi <= ulo) return ulo - hi;
    if (lo >= uhi) return lo - uhi;
    return 0;
}

// Whether this thread's pool holds a recycled set (for tests of recycling).
bool mesh_pool_holds();

}  // namespace nexel
