// The device cutoff-pair search: planned on the host as the host search
// plans it, then counted and filled by gpu/pairs.cu's kernels.

#include "gpu/pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/gpuload/kernel_cache.hpp"
#include "gpu/kernel_args.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/workspace_stream.hpp"
#include "grid/bin_edge.hpp"
#include "grid/frame.hpp"
#include "grid/mesh.hpp"
#include "grid/reach.hpp"
#include "pairs/basis.hpp"
#include "pairs/search.hpp"

namespace nexel::gpu {

std::string_view pairs_program_source() {
    static const std::string program = std::string(shared_kernel_source()) + std::string(pairs_kernel_source());
    return program;
}

namespace {

using gpuload::CUDART;

constexpr int kThreads = 256;
// The prefix kernel's tile of ints in dynamic shared memory.
constexpr std::size_t kPrefixShared = kThreads * sizeof(int);
// Doubles of the geometry array (see the layout in gpu/pairs.cu).
constexpr std::size_t kGeometry = 60;

// Kernels of each device, compiled without contraction into fused
// multiply-adds so that every product and sum rounds as on the host. The
// cache is keyed by kernel name: zero_i32 and prefix_cells, whose text both
// programs share, come from whichever program compiled them first.
gpuload::CachedKernel& kernel(const char* name, int device) {
    static const std::string SOURCE(pairs_program_source());
    static const std::vector<std::string> OPTIONS{"-std=c++17", "--fmad=false"};
    return *gpuload::KernelFactory::instance(device).findOrCreate(name, SOURCE, "pairs.cu", OPTIONS);
}

unsigned int blocksFor(std::size_t threads) {
    return static_cast<unsigned int>((threads + kThreads - 1) / kThreads);
}

void launch(const char* name, int device, std::size_t threads, std::size_t sharedBytes, void* stream,
            KernelArgs args, unsigned int blocks = 0) {
    if (threads == 0) return;
    kernel(name, device).launch({blocks ? blocks : blocksFor(threads), 1, 1},
                                {static_cast<unsigned int>(kThreads), 1, 1}, sharedBytes, stream,
                                args.pointers(), false);
}

[[noreturn]] void refuse(nexel::Error e) { throw Error(message(e)); }

// Per offset d of one axis, the smallest gap between a home slab and the
// slab d layers away over every home, each gap rounded as the host's partner
// table rounds it.
std::vector<double> smallest_gaps(std::int32_t n, double width, std::int32_t reach) {
    const double bw = width / n;
    std::vector<double> gaps(2 * static_cast<std::size_t>(reach) + 1, INFINITY);
    for (std::int32_t h = 0; h < n; ++h)
        for (std::int32_t d = -reach; d <= reach; ++d) {
            const std::int64_t u = std::int64_t{h} + d;
            const double gap = slab_gap(h, u, bw);
            double& kept = gaps[static_cast<std::size_t>(d + reach)];
            kept = std::fmin(kept, gap);
        }
    return gaps;
}


// The host's image plan as one stencil for every home bin. The host keeps,
// per home bin, the forward offsets whose slab gaps can hold a pair within
// the cutoff, in (dz, dy, dx) order; this keeps an offset when any home bin
// would, in the same order. An offset kept here but not by the host for some
// home bin has no pair within the cutoff there (the host's bound), so the
// records and their order are the host's, while the plan takes memory in the
// stencil, not in bins times partners.
using ImagePlan = PairStencil;

}  // namespace

PairStencil pair_stencil(const lattix::Cell& cell, double edge, double cutoff) {
    auto images = periodic_images(cell, cutoff);
    if (!images) refuse(images.error());
    auto dims = mesh_dims(cell.widths, edge);
    if (!dims) refuse(dims.error());
    if (bin_count(*dims) >= kDevicePairLimit) throw Error("device pair search supports fewer than 2^31 bins");
    const double cutoff2 = cutoff * cutoff;
    auto reached = bin_reach(dims->data(), cell.widths, *images, cutoff);
    if (!reached) refuse(reached.error());
    const auto reach = *reached;
    std::vector<double> gaps[3];
    for (int a = 0; a < 3; ++a) gaps[a] = smallest_gaps((*dims)[a], cell.widths[a], reach[a]);

    ImagePlan plan{*dims, {}};
    for (std::int32_t dz = -reach[2]; dz <= reach[2]; ++dz)
        for (std::int32_t dy = -reach[1]; dy <= reach[1]; ++dy)
            for (std::int32_t dx = -reach[0]; dx <= reach[0]; ++dx) {
                const bool forward = dx > 0 || (dx == 0 && (dy > 0 || (dy == 0 && dz > 0)));
                if (!forward) continue;
                const double gx = gaps[0][static_cast<std::size_t>(dx + reach[0])];
                const double gy = gaps[1][static_cast<std::size_t>(dy + reach[1])];
                const double gz = gaps[2][static_cast<std::size_t>(dz + reach[2])];
                const double G = cell.ortho ? std::sqrt(gx * gx + gy * gy + gz * gz) : std::fmax(gx, std::fmax(gy, gz));
                const double F = conservative_gap(G);
                if (!(F * F < cutoff2)) continue;
                if (plan.stencil.size() / 3 >= kDevicePairLimit)
                    throw Error("device pair search supports fewer than 2^31 stencil entries");
                plan.stencil.insert(plan.stencil.end(), {dx, dy, dz});
            }
    return plan;
}

namespace {

// What one walk over the home bins needs besides the buffers.
struct PairsWalk {
    std::array<std::int32_t, 3> dims;
    int entries;
    int ortho;
    double cutoff2;
    int half;
    bool reduced;
    bool given;
};

// What the counted search left for its filling pass. Declared outside the
// workspace: an optional of a nested type with default member initialisers
// is not constructible inside the enclosing class for clang.
struct PairsPending {
    PairsWalk walk{};
    std::size_t records = 0;
    std::vector<long long> perBin;
};

}  // namespace

struct PairWorkspace::Impl {
    using Walk = PairsWalk;
    using Pending = PairsPending;
    WorkspaceStream queue;
    std::size_t atomCap = 0, binCap = 0, stencilCap = 0;
    DevPtr binOf, wrapped, rows, given, order, x, y, z;
    DevPtr binCount, starts, counts, offsets;
    DevPtr stencil;
    DevPtr geometry, M, flags, selected;
    // Host copies that must outlive their asynchronous uploads.
    std::vector<double> hostGeometry;
    std::vector<int> hostM;
    std::vector<int> hostStencil;
    // Cleared by any failure and by the fill, so a fill never runs over a
    // stale count.
    std::optional<Pending> pending;

    ~Impl() {
        queue.close([&] {
            for (DevPtr* p : {&binOf, &wrapped, &rows, &given, &order, &x, &y, &z, &binCount, &starts, &counts,
                              &offsets, &stencil, &geometry, &M, &flags, &selected})
                p->release();
        });
    }

    // The walk over every home bin: the counting pass without offsets and
    // outputs, the filling pass with them.
    void walk(const Walk& w, const long long* offs, int* i, int* j, int* S, double* d2) {
        launch("pairs_walk", queue.device(), bin_count(w.dims), 0, queue.get(),
               KernelArgs(x.as<const double>(), y.as<const double>(), z.as<const double>(),
                          order.as<const int>(), starts.as<const int>(), stencil.as<const int>(), w.entries,
                          w.dims[0], w.dims[1], w.dims[2], geometry.as<const double>(), w.ortho, w.cutoff2,
                          w.half, w.reduced ? M.as<const int>() : nullptr, rows.as<const int>(),
                          w.given ? given.as<const long long>() : nullptr, counts.as<long long>(), offs,
                          i, j, S, d2, flags.as<int>()));
    }

    // Each group grows all at once or not at all; its capacity is recorded
    // only after it has grown.
    void ensure(std::size_t atoms, std::size_t bins, std::size_t entries) {
        if (!geometry)
            growAll({{geometry, kGeometry * sizeof(double), "pairs geometry"},
                     {M, 9 * sizeof(int), "pairs basis"},
                     {flags, 2 * sizeof(int), "pairs flags"},
                     {selected, sizeof(int), "pairs selected"}});
        if (atoms > atomCap) {
            growAll({{binOf, 4 * atoms, "pairs binOf"},
                     {wrapped, 24 * atoms, "pairs wrapped"},
                     {rows, 12 * atoms, "pairs rows"},
                     {given, 24 * atoms, "pairs given rows"},
                     {order, 4 * atoms, "pairs order"},
                     {x, 8 * atoms, "pairs x"},
                     {y, 8 * atoms, "pairs y"},
                     {z, 8 * atoms, "pairs z"}});
            atomCap = atoms;
        }
        if (bins > binCap) {
            growAll({{binCount, 4 * bins, "pairs binCount"},
                     {starts, 4 * (bins + 1), "pairs starts"},
                     {counts, 8 * bins, "pairs counts"},
                     {offsets, 8 * (bins + 1), "pairs offsets"}});
            binCap = bins;
        }
        if (entries > stencilCap) {
            growAll({{stencil, 12 * entries, "pairs stencil"}});
            stencilCap = entries;
        }
    }
};

PairWorkspace::PairWorkspace() : impl_(std::make_unique<Impl>()) {}
PairWorkspace::~PairWorkspace() = default;

void* PairWorkspace::queue() { return impl_->queue.ensure(); }

namespace {

// The geometry of a cell at `at` of the geometry array: H, then Hinv.
void put_rows(std::vector<double>& geometry, std::size_t at, const lattix::Cell& cell) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            geometry[at + 3 * r + c] = cell.H[r][c];
            geometry[at + 9 + 3 * r + c] = cell.Hinv[r][c];
        }
}

}  // namespace

std::size_t PairWorkspace::count(const double* xyz, std::size_t n, const Cell& record, double cutoff,
                                 const DevicePairOptions& options) {
    impl_->pending.reset();
    if (!available()) throw Error("CUDA driver or nvrtc not loaded");
    if (!std::isfinite(cutoff) || !(cutoff > 0)) refuse(nexel::Error::BadCutoff);
    if (n == 0) refuse(nexel::Error::NoPoints);
    if (!xyz) throw Error("null pointer");
    if (n >= kDevicePairLimit) throw Error("device pair search supports fewer than 2^31 atoms");
    const std::int32_t* mask = options.mask;
    const bool masked = mask != nullptr;

    Impl& ws = *impl_;
    void* stream = ws.queue.ensure();
    const DeviceScope onDevice(ws.queue.device());
    constexpr auto D2H = gpuload::cudaMemcpyDeviceToHost;

    // The frame the search reports S in: the caller's cell, or with open
    // rows the host search's cell around the positions, read back once.
    std::vector<double> host;
    auto frame = search_frame(record, options.pbc, options.shifts, cutoff, [&] {
        host.resize(3 * n);
        ws.queue.copy(host.data(), xyz, sizeof(double) * host.size(), D2H, "DtoH positions");
        ws.queue.wait();
        return std::span<const double>(host);
    });
    if (!frame) refuse(frame.error());
    const lattix::Cell& caller = frame->cell;
    // Wrapped shifts with open rows refer to the fold into the caller's cell,
    // completed, along its periodic rows.
    const std::optional<lattix::Cell>& wrapIn = frame->wrap_in;
    const bool given = !frame->final_shifts;

    // The selection's size sizes the mesh, as on the host; only its count
    // comes back.
    std::size_t selected = n;
    ws.ensure(0, 0, 0);
    if (masked) {
        const int atoms = static_cast<int>(n);
        const std::size_t blocks = std::min<std::size_t>(blocksFor(n), 1024);
        launch("zero_i32", ws.queue.device(), 1, 0, stream, KernelArgs(ws.selected.get(), 1));
        launch("pairs_count_selected", ws.queue.device(), blocks * kThreads, kPrefixShared, stream,
               KernelArgs(mask, atoms, ws.selected.get()), static_cast<unsigned int>(blocks));
        int count = 0;
        ws.queue.copy(&count, ws.selected.get(), sizeof count, D2H, "DtoH selected");
        ws.queue.wait();
        selected = static_cast<std::size_t>(count);
        if (selected == 0) {
            ws.pending.emplace();
            return 0;
        }
    }

    const PairBasis basis = pair_basis(caller);
    const lattix::Cell& cell = basis.cell;
    const double edge = pair_bin_edge(cell, cutoff, options.cell_hint, selected);
    const ImagePlan plan = pair_stencil(cell, edge, cutoff);
    const std::size_t nbins = bin_count(plan.dims);
    const int nb = static_cast<int>(nbins);
    const int atoms = static_cast<int>(n);
    const std::size_t entries = plan.stencil.size() / 3;
    ws.ensure(n, nbins, std::max<std::size_t>(entries, 1));

    ws.hostGeometry.assign(kGeometry, 0.0);
    put_rows(ws.hostGeometry, 0, cell);
    for (int c = 0; c < 3; ++c) ws.hostGeometry[18 + c] = cell.origin[c];
    put_rows(ws.hostGeometry, 21, caller);
    int wrapPbc = 0;
    if (wrapIn) {
        put_rows(ws.hostGeometry, 39, *wrapIn);
        for (int c = 0; c < 3; ++c) ws.hostGeometry[57 + c] = wrapIn->origin[c];
        for (int a = 0; a < 3; ++a) wrapPbc |= options.pbc[a] ? 1 << a : 0;
    }
    ws.hostM.assign(9, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ws.hostM[3 * r + c] = static_cast<int>(basis.M[r][c]);

    const int device = ws.queue.device();
    constexpr auto H2D = gpuload::cudaMemcpyHostToDevice;
    ws.queue.copy(ws.geometry.get(), ws.hostGeometry.data(), kGeometry * sizeof(double), H2D,
                  "HtoD geometry");
    ws.queue.copy(ws.M.get(), ws.hostM.data(), 9 * sizeof(int), H2D, "HtoD basis");
    ws.hostStencil = plan.stencil;
    ws.queue.copy(ws.stencil.get(), ws.hostStencil.data(), 4 * ws.hostStencil.size(), H2D, "HtoD stencil");

    const int reduced = basis.reduced ? 1 : 0;
    launch("zero_i32", device, nbins, 0, stream, KernelArgs(ws.binCount.get(), nb));
    launch("zero_i32", device, 2, 0, stream, KernelArgs(ws.flags.get(), 2));
    launch("pairs_bin", device, n, 0, stream,
           KernelArgs(xyz, mask, atoms, static_cast<const double*>(ws.geometry.get()),
                      cell.ortho ? 1 : 0, caller.ortho ? 1 : 0, reduced, wrapIn && wrapIn->ortho ? 1 : 0,
                      wrapPbc, plan.dims[0], plan.dims[1], plan.dims[2], ws.binOf.get(), ws.binCount.get(),
                      ws.wrapped.get(), ws.rows.get(), given ? ws.given.as<long long>() : nullptr));
    launch("prefix_cells", device, kThreads, kPrefixShared, stream,
           KernelArgs(ws.binCount.get(), ws.starts.get(), nb, 1), 1);
    launch("pairs_scatter", device, n, 0, stream,
           KernelArgs(ws.binOf.get(), ws.binCount.get(), ws.starts.get(), ws.order.get(), atoms));
    launch("pairs_sort_bins", device, nbins, 0, stream,
           KernelArgs(ws.starts.get(), ws.order.get(), ws.wrapped.get(), ws.x.get(), ws.y.get(), ws.z.get(), nb));

    // Counting pass; a shift that leaves 32 bits in the caller's rows is
    // found here, before anything is written.
    Impl::Pending next;
    next.walk = Impl::Walk{plan.dims, static_cast<int>(entries), cell.ortho ? 1 : 0, cutoff * cutoff,
                           options.half ? 1 : 0, basis.reduced, given};
    ws.walk(next.walk, nullptr, nullptr, nullptr, nullptr, nullptr);
    next.perBin.resize(nbins);
    int flags[2] = {0, 0};
    ws.queue.copy(next.perBin.data(), ws.counts.get(), 8 * nbins, D2H, "DtoH counts");
    ws.queue.copy(flags, ws.flags.get(), sizeof flags, D2H, "DtoH flags");
    ws.queue.wait();
    if (flags[0] != 0) refuse(nexel::Error::TooManyImages);
    std::vector<long long> offsets(nbins + 1);
    offsets[0] = 0;
    for (std::size_t b = 0; b < nbins; ++b) {
        offsets[b + 1] = offsets[b] + next.perBin[b];
        if (static_cast<std::size_t>(offsets[b + 1]) > kDevicePairLimit)
            throw Error("device pair search supports fewer than 2^31 records");
    }
    next.records = static_cast<std::size_t>(offsets[nbins]);
    ws.queue.copy(ws.offsets.get(), offsets.data(), 8 * (nbins + 1), H2D, "HtoD offsets");
    ws.queue.wait();
    ws.pending = std::move(next);
    return ws.pending->records;
}

void PairWorkspace::fill(int* i, int* j, int* S, double* dist2, std::size_t records, bool wait) {
    Impl& ws = *impl_;
    if (!ws.pending) throw Error("device pair search: fill without a count");
    Impl::Pending done = std::move(*ws.pending);
    ws.pending.reset();
    if (records != done.records) throw Error("device pair search: output length must be the counted records");
    if (records == 0) return;
    if (!i || !j || !S || !dist2) throw Error("null pointer");
    const DeviceScope onDevice(ws.queue.device());
    ws.walk(done.walk, ws.offsets.as<const long long>(), i, j, S, dist2);
    if (!wait) return;
    std::vector<long long> filled(done.perBin.size());
    ws.queue.copy(filled.data(), ws.counts.get(), 8 * filled.size(), gpuload::cudaMemcpyDeviceToHost,
                  "DtoH counts");
    ws.queue.wait();
    if (filled != done.perBin) throw Error("device pair search: the counting and filling passes disagree");
}

}  // namespace nexel::gpu
