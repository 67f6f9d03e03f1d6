// The device k-nearest search: its buffers, its stencil and the launches of
// gpu/nexel.cu's kernels on the workspace's stream.

#include "gpu/knearest.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gpu/cell_plan.hpp"
#include "gpu/dev_ptr.hpp"
#include "gpu/device_scope.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/gpuload/kernel_cache.hpp"
#include "gpu/kernel_args.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/launch_shape.hpp"
#include "gpu/workspace_stream.hpp"

namespace nexel::gpu {

namespace {

using gpuload::CUDART;

// The largest k any search accepts; check_search rejects anything above it.
constexpr std::size_t kMaxK = 16;
// 2^31. Sizes are compared with >= against it, so every count and index passed to the kernels
// stays within a signed 32-bit int.
constexpr std::size_t kIntLimit = std::size_t{1} << 31;

// A kernel is compiled in the context of the device it first runs on and
// launched in that context, so each device has kernels of its own.
gpuload::CachedKernel& kernel(const char* name, int device) {
    // Copied once per process and shared by every device's factory; only the factory entry differs
    // per device.
    static const std::string SOURCE(kernel_source());
    static const std::vector<std::string> OPTIONS{"-std=c++17"};
    return *gpuload::KernelFactory::instance(device).findOrCreate(name, SOURCE, "nexel.cu", OPTIONS);
}

// Ceiling division. For example, 1000 threads in blocks of 256 gives (1000 + 255) / 256 = 4
// blocks, and 0 threads gives 0 blocks.
unsigned int blocks_for(std::size_t threads, int block) {
    return static_cast<unsigned int>((threads + static_cast<std::size_t>(block) - 1) /
                                     static_cast<std::size_t>(block));
}

void launch(const char* name, int device, std::size_t blocks, int threads,
            std::size_t shared_bytes, void* stream, KernelArgs args) {
    // A one-dimensional grid, queued on the stream without synchronising; the argument pointers
    // point into args' slots, which live until the call returns.
    kernel(name, device).launch({static_cast<unsigned int>(blocks), 1, 1},
                        {static_cast<unsigned int>(threads), 1, 1}, shared_bytes, stream,
                        args.pointers(), false);
}

// The checks shared by both searches, in their reporting order.
void check_search(std::size_t n, std::size_t n_frames, std::size_t k, std::size_t out_len) {
    // The checks run in this order, so a call that breaks several rules reports the first of them.
    if (!available()) throw Error("CUDA driver or nvrtc not loaded");
    if (n == 0 || n_frames == 0) throw Error("no points");
    if (k == 0) throw Error("k must be at least 1");
    if (k > kMaxK) throw Error("device k-nearest supports k <= 16");
    // Counts and indices on the device are 32-bit.
    std::size_t atoms = 0;
    // The product is taken with an overflow check. atoms below 2^31 / 3 keeps 3 * atoms within
    // int, and with k <= 16, atoms * k cannot overflow size_t. For example, n = 1000, 100 frames
    // and k = 16 gives 1.6e6, which passes.
    if (__builtin_mul_overflow(n, n_frames, &atoms) || atoms >= kIntLimit / 3 ||
        atoms * k >= kIntLimit)
        throw Error("device search needs n * nFrames * k and 3 * n * nFrames below 2^31");
    // The length must match exactly: n = 10, 2 frames and k = 4 need 80 ints.
    if (out_len != atoms * k) throw Error("out buffer length must be nFrames * n * k");
}

void check_grid_total(std::size_t n_frames, int n_cells) {
    // The total entries of cell_off across all frames, n_cells + 1 per frame, must also fit in
    // int.
    if (n_frames * (static_cast<std::size_t>(n_cells) + 1) >= kIntLimit) throw Error("too many cells");
}

}  // namespace

struct Workspace::Impl {
    // The capacities count elements (atoms, cells, stencil entries, frames), not bytes. Each grows
    // only and is never shrunk.
    int atom_cap = 0;
    int cell_cap = 0;
    int stencil_cap = 0;
    int frame_cap = 0;
    // -1 means no stencil on the device can be trusted.
    int stencil_reach = -1;
    WorkspaceStream queue;
    // Byte sizes per element: cell_of, order and home take 4 per atom; folded and sorted take 24
    // (three doubles); H and Hinv take 72 per frame (nine doubles); cmin takes 8 per frame; origin
    // is one 24-byte vector.
    DevPtr cell_of, cell_count, cell_off, order, folded, sorted, home, sdx, sdy, sdz, reach_off, H,
        Hinv, cmin, origin;
    // Host staging kept between searches, so their storage is reused for each upload.
    std::vector<int> host_sdx, host_sdy, host_sdz, host_reach_off;
    std::vector<double> host_H, host_Hinv, host_cmin;
    // Entries the cell_off buffer holds: n_frames * (n_cells + 1) can outgrow
    // n_frames + cell_cap when a search has more frames and fewer cells.
    std::size_t cell_off_entries = 0;

    ~Impl() {
        // Every device buffer is released through the callback handed to queue.close.
        queue.close([&] {
            for (DevPtr* p : {&cell_of, &cell_count, &cell_off, &order, &folded, &sorted, &home, &sdx, &sdy, &sdz,
                              &reach_off, &H, &Hinv, &cmin, &origin})
                p->release();
        });
    }

    // Every group of buffers grows all at once or not at all, and its
    // capacity is recorded only after it has grown: a failed allocation
    // leaves the workspace as it was, ready for the next search.
    void ensure_frames(int n_frames) {
        // The !H test also grows the buffers when H is absent even though frame_cap reports room.
        if (n_frames > frame_cap || !H) {
            const auto frames = static_cast<std::size_t>(n_frames);
            growAll({{H, 72 * frames, "H"}, {Hinv, 72 * frames, "Hinv"}, {cmin, 8 * frames, "cmin"}});
            frame_cap = n_frames;
        }
        // origin does not depend on the frame count, so it is allocated once.
        if (!origin) growAll({{origin, 24, "origin"}});
    }

    void ensure_atoms(int atoms) {
        if (atoms <= atom_cap) return;
        const auto cap = static_cast<std::size_t>(atoms);
        growAll({{cell_of, 4 * cap, "cellOf"},
                 {order, 4 * cap, "order"},
                 {home, 4 * cap, "home"},
                 {folded, 24 * cap, "folded"},
                 {sorted, 24 * cap, "sorted"}});
        atom_cap = atoms;
    }

    void ensure_cells(int cells, int n_frames) {
        const std::size_t off_entries =
            static_cast<std::size_t>(cells) + static_cast<std::size_t>(n_frames);
        // Either limit can force growth. Example: after cells 1000 with 1 frame (offsets 1001), a
        // search of 600 frames with 1 cell has cells 600 but offsets 1200, so it grows.
        if (cells <= cell_cap && off_entries <= cell_off_entries) return;
        const int new_cap = std::max(cell_cap, cells);
        // Continuing the example: new_cap = max(1000, 600) = 1000 and new_off = max(1200, 600 +
        // 1000) = 1600, giving 4000 and 6400 bytes.
        const std::size_t new_off =
            std::max(off_entries, static_cast<std::size_t>(n_frames) + static_cast<std::size_t>(new_cap));
        growAll({{cell_count, 4 * static_cast<std::size_t>(new_cap), "cellCount"},
                 {cell_off, 4 * new_off, "cellOff"}});
        cell_cap = new_cap;
        cell_off_entries = new_off;
    }

    // Builds and uploads the stencil of max_reach shells unless it is there.
    void ensure_stencil(int max_reach) {
        // An upload for the same reach is reused; sdx being null forces the first build.
        if (max_reach == stencil_reach && sdx) return;
        // A grid that is long along one axis asks for a stencil whose entry
        // count leaves the 32-bit range.
        const auto side = 2 * static_cast<std::size_t>(max_reach) + 1;
        // The shells fill the whole cube, so there are side^3 entries: reach 5 gives 11^3 = 1331.
        if (side * side * side >= kIntLimit) throw Error("too many cells");
        // The stencil on the device is stale from here until the uploads
        // are done.
        stencil_reach = -1;
        buildStencil(max_reach, host_sdx, host_sdy, host_sdz, host_reach_off);
        const int entries = static_cast<int>(host_sdx.size());
        if (entries > stencil_cap) {
            const auto cap = static_cast<std::size_t>(entries);
            growAll({{sdx, 4 * cap, "sdx"}, {sdy, 4 * cap, "sdy"}, {sdz, 4 * cap, "sdz"}});
            stencil_cap = entries;
        }
        growAll({{reach_off, 4 * host_reach_off.size(), "reachOff"}});
        queue.ensure();
        const std::size_t bytes = 4 * static_cast<std::size_t>(entries);
        queue.copy(sdx.get(), host_sdx.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdx");
        queue.copy(sdy.get(), host_sdy.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdy");
        queue.copy(sdz.get(), host_sdz.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdz");
        queue.copy(reach_off.get(), host_reach_off.data(), 4 * host_reach_off.size(), gpuload::cudaMemcpyHostToDevice,
                   "HtoD reachOff");
        // Recorded only after all four copies have been queued.
        stencil_reach = max_reach;
    }
};

// The host search's cell for periodicity pbc, from the positions read back.
CellRecord Workspace::open_search_cell(const double* xyz, std::size_t points, const CellRecord& cell,
                               const std::array<bool, 3>& pbc) {
    Impl& ws = *impl_;
    // The stream must exist before its device is read.
    ws.queue.ensure();
    // The workspace's device is current until the scope ends, then the caller's returns.
    const DeviceScope on_device(ws.queue.device());
    std::vector<double> host(3 * points);
    ws.queue.copy(host.data(), xyz, sizeof(double) * host.size(), gpuload::cudaMemcpyDeviceToHost, "DtoH positions");
    // The host reads the positions next, so the stream is drained before that.
    ws.queue.wait();
    const auto searched = periodic_search_cell(cell, pbc, host, 0.0);
    // An empty result from periodic_search_cell becomes an Error.
    if (!searched) throw Error("bad cell");
    CellRecord out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.H[3 * r + c] = searched->H[r][c];
    std::copy(searched->origin, searched->origin + 3, out.origin);
    return out;
}

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}

Workspace::~Workspace() = default;

void* Workspace::queue() { return impl_->queue.ensure(); }

void Workspace::knearest_into_many(const double* xyz, std::size_t n, std::size_t n_frames,
                                   const CellRecord& cell, std::size_t k, int* out, std::size_t out_len,
                                   const int* mask, std::optional<double> cell_hint, bool wait, double* out_d2,
                                   const std::array<bool, 3>& pbc) {
    // The argument checks come before the pointer checks and before any device work.
    check_search(n, n_frames, k, out_len);
    if (!xyz || !out) throw Error("null pointer");
    // Any open axis reroutes once: the recursive call uses the default all-periodic pbc, so it
    // cannot reroute again.
    if (!(pbc[0] && pbc[1] && pbc[2])) {
        const CellRecord searched = open_search_cell(xyz, n * n_frames, cell, pbc);
        knearest_into_many(xyz, n, n_frames, searched, k, out, out_len, mask, cell_hint, wait, out_d2);
        return;
    }
    const HostCellPlan prepared = plan_host_cell(cell, cell_hint, n);
    const GridPlan& grid = prepared.grid;
    check_grid_total(n_frames, grid.n_cells);

    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope on_device(ws.queue.device());
    // n_frames <= n * n_frames < 2^31 / 3, so the cast keeps its value.
    const int frames = static_cast<int>(n_frames);
    ws.ensure_frames(frames);
    ws.host_H.clear();
    ws.host_Hinv.clear();
    // Every frame gets the same matrices and cmin, because the kernels read them per frame; 3
    // frames means 27 doubles (216 bytes) in host_H.
    ws.host_cmin.assign(n_frames, grid.cell_min);
    for (int f = 0; f < frames; ++f) {
        ws.host_H.insert(ws.host_H.end(), prepared.H, prepared.H + 9);
        ws.host_Hinv.insert(ws.host_Hinv.end(), prepared.Hinv, prepared.Hinv + 9);
    }
    // The sources are workspace members, so they remain alive after this call returns even when
    // wait is false.
    ws.queue.copy(ws.H.get(), ws.host_H.data(), 72 * n_frames, gpuload::cudaMemcpyHostToDevice, "HtoD H");
    ws.queue.copy(ws.Hinv.get(), ws.host_Hinv.data(), 72 * n_frames, gpuload::cudaMemcpyHostToDevice, "HtoD Hinv");
    ws.queue.copy(ws.cmin.get(), ws.host_cmin.data(), 8 * n_frames, gpuload::cudaMemcpyHostToDevice, "HtoD cmin");
    ws.queue.copy(ws.origin.get(), prepared.origin, 24, gpuload::cudaMemcpyHostToDevice, "HtoD origin");
    launch_walk(xyz, static_cast<int>(n), frames, static_cast<int>(k), out, mask, wait, out_d2,
               grid.nx, grid.ny, grid.nz, grid.n_cells, grid.max_reach);
}

// The cell comes back to the host (at most 12 doubles) and is planned there
// like a host cell, so both paths fold into the same reduced basis and
// search the same reach.
void Workspace::knearest_into_many_dcell(const double* xyz, std::size_t n, std::size_t n_frames,
                                         const double* cell, int cell_n, std::size_t k, int* out,
                                         std::size_t out_len, const int* mask, std::optional<double> cell_hint,
                                         bool wait, double* out_d2, const std::array<bool, 3>& pbc) {
    check_search(n, n_frames, k, out_len);
    if (!out || !cell || !xyz) throw Error("null pointer");
    if (cell_n != 3 && cell_n != 9 && cell_n != 12)
        throw Error("device cell must have 3, 9, or 12 doubles");

    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope on_device(ws.queue.device());
    double values[12] = {};
    // The stream is drained at 391 before values is read.
    ws.queue.copy(values, cell, sizeof(double) * cell_n, gpuload::cudaMemcpyDeviceToHost, "DtoH cell");
    ws.queue.wait();
    CellRecord host{};
    // Three doubles form a diagonal matrix: {10, 20, 30} gives H[0] = 10, H[4] = 20, H[8] = 30,
    // with the origin left at zero.
    if (cell_n == 3) {
        host.H[0] = values[0];
        host.H[4] = values[1];
        host.H[8] = values[2];
    } else {
        std::copy(values, values + 9, host.H);
        // With cell_n 9, values 9 to 11 are the zeros from their initialisation, so the origin is
        // zero.
        std::copy(values + 9, values + 12, host.origin);
    }
    // pbc is passed on, so open axes still read the positions back in the host-cell path.
    knearest_into_many(xyz, n, n_frames, host, k, out, out_len, mask, cell_hint, wait, out_d2, pbc);
}

void Workspace::launch_walk(const double* xyz, int n, int n_frames, int k, int* out,
                           const int* mask, bool wait, double* out_d2, int nx, int ny, int nz,
                           int n_cells, int max_reach) {
    Impl& ws = *impl_;
    // Both products fit in int by check_search and check_grid_total.
    const int atoms = n * n_frames;
    const int cells = n_frames * n_cells;
    // ensure_atoms must run before the compile below, which reads ws.sorted as its device pointer.
    ws.ensure_atoms(atoms);
    ws.ensure_cells(cells, n_frames);
    ws.ensure_stencil(max_reach);
    void* stream = ws.queue.ensure();
    const int device = ws.queue.device();

    auto& shells = kernel("knearest_shells", device);

    // Compiled before its shape is chosen, so that even the first search
    // of the process launches within the kernel's own thread limit.
    KernelArgs context_owner(ws.sorted.get());
    auto context_args = context_owner.pointers();
    shells.ensureCompiled(context_args);
    int max_threads = 0;
    try {
        max_threads = shells.attribute(gpuload::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
    } catch (const std::exception&) {
        // A failed query leaves 0 for chooseLaunchShape.
        max_threads = 0;
    }
    const LaunchShape shape =
        chooseLaunchShape(max_threads, k, std::getenv("NEXEL_TPP"), std::getenv("NEXEL_BLOCK"));
    const int B = shape.block;
    const auto natoms = static_cast<std::size_t>(atoms);

    // The five launches share one stream and run in order. Each one reads what the one before it
    // wrote: counts are zeroed, then atoms are binned, offsets built, atoms scattered, and finally
    // the search runs.
    launch("zero_i32", device, blocks_for(static_cast<std::size_t>(cells), 256), 256, 0, stream,
           KernelArgs(ws.cell_count.get(), cells));
    launch("bin_atoms", device, blocks_for(natoms, B), B, 0, stream,
           KernelArgs(xyz, mask, n, n_frames, ws.H.get(), ws.Hinv.get(), ws.origin.get(), nx, ny,
                      nz, n_cells, ws.cell_of.get(), ws.cell_count.get(), ws.folded.get()));
    // One block per frame; 1024 shared bytes are four for each of its 256 threads.
    launch("prefix_cells", device, static_cast<std::size_t>(n_frames), 256, 1024, stream,
           KernelArgs(ws.cell_count.get(), ws.cell_off.get(), n_cells, n_frames));
    launch("scatter_atoms", device, blocks_for(natoms, B), B, 0, stream,
           KernelArgs(ws.folded.get(), ws.cell_of.get(), ws.cell_count.get(), ws.cell_off.get(),
                      ws.order.get(), ws.sorted.get(), ws.home.get(), n, n_frames, n_cells));
    // tpp threads per atom. For example, 1000 atoms with tpp 4 and B 128 gives 4000 threads in 32
    // blocks.
    launch("knearest_shells", device, blocks_for(natoms * static_cast<std::size_t>(shape.tpp), B), B,
           shellsSharedMemory(B, shape.tpp, k), stream,
           KernelArgs(ws.sorted.get(), ws.cell_of.get(), ws.cell_off.get(), ws.order.get(),
                      ws.home.get(), ws.sdx.get(), ws.sdy.get(), ws.sdz.get(), ws.reach_off.get(), n,
                      n_frames, n_cells, nx, ny, nz, ws.H.get(), ws.cmin.get(), k, max_reach, shape.tpp,
                      out, out_d2));
    // When wait is false, the call returns once the work is queued; out and out_d2 are complete
    // only after the stream from queue() finishes.
    if (wait) ws.queue.wait();
}

}  // namespace nexel::gpu
