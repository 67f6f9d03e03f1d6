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

unsigned int blocks_for(std::size_t threads) {
    return static_cast<unsigned int>((threads + kThreads - 1) / kThreads);
}

void launch(const char* name, int device, std::size_t threads, std::size_t shared_bytes, void* stream,
            KernelArgs args, unsigned int blocks = 0) {
    if (threads == 0) return;
    kernel(name, device).launch({blocks ? blocks : blocks_for(threads), 1, 1},
                                {static_cast<unsigned int>(kThreads), 1, 1}, shared_bytes, stream,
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
    std::vector<long long> per_bin;
};

// What the host decides before the atoms are binned, as the host search
// decides it: the frame the shifts are reported in, the searched basis and
// its image plan.
struct PairsPlan {
    SearchFrame frame;
    PairBasis basis;
    ImagePlan images;
    std::size_t bins;
    std::size_t entries;
};

// The geometry of a cell at `at` of the geometry array: H, then Hinv.
void put_rows(std::vector<double>& geometry, std::size_t at, const lattix::Cell& cell) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            geometry[at + 3 * r + c] = cell.H[r][c];
            geometry[at + 9 + 3 * r + c] = cell.Hinv[r][c];
        }
}

// The refusals of a search that need no device, in their reporting order.
void check_search(const double* xyz, std::size_t n, double cutoff) {
    if (!available()) throw Error("CUDA driver or nvrtc not loaded");
    if (!std::isfinite(cutoff) || !(cutoff > 0)) refuse(nexel::Error::BadCutoff);
    if (n == 0) refuse(nexel::Error::NoPoints);
    if (!xyz) throw Error("null pointer");
    if (n >= kDevicePairLimit) throw Error("device pair search supports fewer than 2^31 atoms");
}

// The basis and the image plan in the frame's cell, over `selected` atoms:
// the mesh is sized by the selection, as on the host.
PairsPlan plan_pairs(SearchFrame frame, double cutoff, std::optional<double> cell_hint, std::size_t selected) {
    PairBasis basis = pair_basis(frame.cell);
    const double edge = pair_bin_edge(basis.cell, cutoff, cell_hint, selected);
    ImagePlan images = pair_stencil(basis.cell, edge, cutoff);
    const std::size_t bins = bin_count(images.dims);
    const std::size_t entries = images.stencil.size() / 3;
    return PairsPlan{std::move(frame), std::move(basis), std::move(images), bins, entries};
}

}  // namespace

struct PairWorkspace::Impl {
    using Walk = PairsWalk;
    using Pending = PairsPending;
    WorkspaceStream queue;
    std::size_t atom_cap = 0, bin_cap = 0, stencil_cap = 0;
    DevPtr bin_of, wrapped, rows, given, order, x, y, z;
    DevPtr bin_atoms, starts, counts, offsets;
    DevPtr stencil;
    DevPtr geometry, M, flags, selected;
    // Host copies that must outlive their asynchronous uploads.
    std::vector<double> host_geometry;
    std::vector<int> host_M;
    std::vector<int> host_stencil;
    // Cleared by any failure and by the fill, so a fill never runs over a
    // stale count.
    std::optional<Pending> pending;

    ~Impl() {
        queue.close([&] {
            for (DevPtr* p : {&bin_of, &wrapped, &rows, &given, &order, &x, &y, &z, &bin_atoms, &starts, &counts,
                              &offsets, &stencil, &geometry, &M, &flags, &selected})
                p->release();
        });
    }

    // The frame the search reports S in: the caller's cell, or with open
    // rows the host search's cell around the positions, read back once.
    SearchFrame frame_of(const double* xyz, std::size_t n, const CellRecord& record, double cutoff,
                         const DevicePairOptions& options) {
        std::vector<double> host;
        auto frame = search_frame(record, options.pbc, options.shifts, cutoff, [&] {
            host.resize(3 * n);
            queue.copy(host.data(), xyz, sizeof(double) * host.size(), gpuload::cudaMemcpyDeviceToHost,
                       "DtoH positions");
            queue.wait();
            return std::span<const double>(host);
        });
        if (!frame) refuse(frame.error());
        return *frame;
    }

    // The atoms the mask selects, counted on the device; only the count
    // comes back.
    std::size_t count_selected(const std::int32_t* mask, std::size_t n) {
        const int atoms = static_cast<int>(n);
        const std::size_t blocks = std::min<std::size_t>(blocks_for(n), 1024);
        launch("zero_i32", queue.device(), 1, 0, queue.get(), KernelArgs(selected.get(), 1));
        launch("pairs_count_selected", queue.device(), blocks * kThreads, kPrefixShared, queue.get(),
               KernelArgs(mask, atoms, selected.get()), static_cast<unsigned int>(blocks));
        int count = 0;
        queue.copy(&count, selected.get(), sizeof count, gpuload::cudaMemcpyDeviceToHost, "DtoH selected");
        queue.wait();
        return static_cast<std::size_t>(count);
    }

    // The plan's geometry (see the layout in gpu/pairs.cu), the searched
    // basis in caller rows and the stencil, queued for the device.
    void upload(const PairsPlan& plan) {
        const lattix::Cell& cell = plan.basis.cell;
        const std::optional<lattix::Cell>& wrap_in = plan.frame.wrap_in;
        host_geometry.assign(kGeometry, 0.0);
        put_rows(host_geometry, 0, cell);
        for (int c = 0; c < 3; ++c) host_geometry[18 + c] = cell.origin[c];
        put_rows(host_geometry, 21, plan.frame.cell);
        if (wrap_in) {
            put_rows(host_geometry, 39, *wrap_in);
            for (int c = 0; c < 3; ++c) host_geometry[57 + c] = wrap_in->origin[c];
        }
        host_M.assign(9, 0);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) host_M[3 * r + c] = static_cast<int>(plan.basis.M[r][c]);

        constexpr auto H2D = gpuload::cudaMemcpyHostToDevice;
        queue.copy(geometry.get(), host_geometry.data(), kGeometry * sizeof(double), H2D, "HtoD geometry");
        queue.copy(M.get(), host_M.data(), 9 * sizeof(int), H2D, "HtoD basis");
        host_stencil = plan.images.stencil;
        queue.copy(stencil.get(), host_stencil.data(), 4 * host_stencil.size(), H2D, "HtoD stencil");
    }

    // Folds and bins the atoms, then lays them out in bin order: the
    // columns x, y, z and order, with starts, as the host's mesh holds them.
    // Wrapped shifts with open rows refer to the fold into the caller's
    // cell, completed, along its periodic rows (wrap_pbc, a bit per row).
    void bin(const double* xyz, std::size_t n, const std::int32_t* mask, const PairsPlan& plan,
             const std::array<bool, 3>& pbc) {
        const lattix::Cell& cell = plan.basis.cell;
        const std::optional<lattix::Cell>& wrap_in = plan.frame.wrap_in;
        int wrap_pbc = 0;
        if (wrap_in)
            for (int a = 0; a < 3; ++a) wrap_pbc |= pbc[a] ? 1 << a : 0;
        const int device = queue.device();
        void* stream = queue.get();
        const int nb = static_cast<int>(plan.bins);
        const int atoms = static_cast<int>(n);
        const auto& dims = plan.images.dims;
        launch("zero_i32", device, plan.bins, 0, stream, KernelArgs(bin_atoms.get(), nb));
        launch("zero_i32", device, 2, 0, stream, KernelArgs(flags.get(), 2));
        launch("pairs_bin", device, n, 0, stream,
               KernelArgs(xyz, mask, atoms, static_cast<const double*>(geometry.get()),
                          cell.ortho ? 1 : 0, plan.frame.cell.ortho ? 1 : 0, plan.basis.reduced ? 1 : 0,
                          wrap_in && wrap_in->ortho ? 1 : 0, wrap_pbc, dims[0], dims[1], dims[2], bin_of.get(),
                          bin_atoms.get(), wrapped.get(), rows.get(),
                          plan.frame.final_shifts ? nullptr : given.as<long long>()));
        launch("prefix_cells", device, kThreads, kPrefixShared, stream,
               KernelArgs(bin_atoms.get(), starts.get(), nb, 1), 1);
        launch("pairs_scatter", device, n, 0, stream,
               KernelArgs(bin_of.get(), bin_atoms.get(), starts.get(), order.get(), atoms));
        launch("pairs_sort_bins", device, plan.bins, 0, stream,
               KernelArgs(starts.get(), order.get(), wrapped.get(), x.get(), y.get(), z.get(), nb));
    }

    // The counting pass: each home bin's records, summed on the host into
    // the offsets the filling pass writes at. A shift that leaves 32 bits in
    // the caller's rows is found here, before anything is written.
    Pending count_records(const Walk& w, std::size_t bins) {
        Pending next;
        next.walk = w;
        walk(next.walk, nullptr, nullptr, nullptr, nullptr, nullptr);
        next.per_bin.resize(bins);
        int found[2] = {0, 0};
        constexpr auto D2H = gpuload::cudaMemcpyDeviceToHost;
        queue.copy(next.per_bin.data(), counts.get(), 8 * bins, D2H, "DtoH counts");
        queue.copy(found, flags.get(), sizeof found, D2H, "DtoH flags");
        queue.wait();
        if (found[0] != 0) refuse(nexel::Error::TooManyImages);
        std::vector<long long> sums(bins + 1);
        sums[0] = 0;
        for (std::size_t b = 0; b < bins; ++b) {
            sums[b + 1] = sums[b] + next.per_bin[b];
            if (static_cast<std::size_t>(sums[b + 1]) > kDevicePairLimit)
                throw Error("device pair search supports fewer than 2^31 records");
        }
        next.records = static_cast<std::size_t>(sums[bins]);
        queue.copy(offsets.get(), sums.data(), 8 * (bins + 1), gpuload::cudaMemcpyHostToDevice, "HtoD offsets");
        queue.wait();
        return next;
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
        if (atoms > atom_cap) {
            growAll({{bin_of, 4 * atoms, "pairs binOf"},
                     {wrapped, 24 * atoms, "pairs wrapped"},
                     {rows, 12 * atoms, "pairs rows"},
                     {given, 24 * atoms, "pairs given rows"},
                     {order, 4 * atoms, "pairs order"},
                     {x, 8 * atoms, "pairs x"},
                     {y, 8 * atoms, "pairs y"},
                     {z, 8 * atoms, "pairs z"}});
            atom_cap = atoms;
        }
        if (bins > bin_cap) {
            growAll({{bin_atoms, 4 * bins, "pairs binCount"},
                     {starts, 4 * (bins + 1), "pairs starts"},
                     {counts, 8 * bins, "pairs counts"},
                     {offsets, 8 * (bins + 1), "pairs offsets"}});
            bin_cap = bins;
        }
        if (entries > stencil_cap) {
            growAll({{stencil, 12 * entries, "pairs stencil"}});
            stencil_cap = entries;
        }
    }
};

PairWorkspace::PairWorkspace() : impl_(std::make_unique<Impl>()) {}
PairWorkspace::~PairWorkspace() = default;

void* PairWorkspace::queue() { return impl_->queue.ensure(); }

std::size_t PairWorkspace::count(const double* xyz, std::size_t n, const CellRecord& record, double cutoff,
                                 const DevicePairOptions& options) {
    impl_->pending.reset();
    check_search(xyz, n, cutoff);
    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope on_device(ws.queue.device());

    SearchFrame frame = ws.frame_of(xyz, n, record, cutoff, options);
    ws.ensure(0, 0, 0);
    const std::int32_t* mask = options.mask;
    const std::size_t selected = mask ? ws.count_selected(mask, n) : n;
    if (selected == 0) {
        ws.pending.emplace();
        return 0;
    }

    const PairsPlan plan = plan_pairs(std::move(frame), cutoff, options.cell_hint, selected);
    ws.ensure(n, plan.bins, std::max<std::size_t>(plan.entries, 1));
    ws.upload(plan);
    ws.bin(xyz, n, mask, plan, options.pbc);
    const Impl::Walk walk{plan.images.dims, static_cast<int>(plan.entries), plan.basis.cell.ortho ? 1 : 0,
                          cutoff * cutoff, options.half ? 1 : 0, plan.basis.reduced, !plan.frame.final_shifts};
    ws.pending = ws.count_records(walk, plan.bins);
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
    const DeviceScope on_device(ws.queue.device());
    ws.walk(done.walk, ws.offsets.as<const long long>(), i, j, S, dist2);
    if (!wait) return;
    std::vector<long long> filled(done.per_bin.size());
    ws.queue.copy(filled.data(), ws.counts.get(), 8 * filled.size(), gpuload::cudaMemcpyDeviceToHost,
                  "DtoH counts");
    ws.queue.wait();
    if (filled != done.per_bin) throw Error("device pair search: the counting and filling passes disagree");
}

}  // namespace nexel::gpu
