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

constexpr std::size_t MAX_K = 16;
constexpr std::size_t INT_LIMIT = std::size_t{1} << 31;

// A kernel is compiled in the context of the device it first runs on and
// launched in that context, so each device has kernels of its own.
gpuload::CachedKernel& kernel(const char* name, int device) {
    static const std::string SOURCE(kernel_source());
    static const std::vector<std::string> OPTIONS{"-std=c++17"};
    return *gpuload::KernelFactory::instance(device).findOrCreate(name, SOURCE, "nexel.cu", OPTIONS);
}

unsigned int blocksFor(std::size_t threads, int block) {
    return static_cast<unsigned int>((threads + static_cast<std::size_t>(block) - 1) /
                                     static_cast<std::size_t>(block));
}

void launch(const char* name, int device, std::size_t blocks, int threads,
            std::size_t sharedBytes, void* stream, KernelArgs args) {
    kernel(name, device).launch({static_cast<unsigned int>(blocks), 1, 1},
                        {static_cast<unsigned int>(threads), 1, 1}, sharedBytes, stream,
                        args.pointers(), false);
}

// The checks shared by both searches, in their reporting order.
void checkSearch(std::size_t n, std::size_t nFrames, std::size_t k, std::size_t outLen) {
    if (!available()) throw Error("CUDA driver or nvrtc not loaded");
    if (n == 0 || nFrames == 0) throw Error("no points");
    if (k == 0) throw Error("k must be at least 1");
    if (k > MAX_K) throw Error("device k-nearest supports k <= 16");
    // Counts and indices on the device are 32-bit.
    std::size_t atoms = 0;
    if (__builtin_mul_overflow(n, nFrames, &atoms) || atoms >= INT_LIMIT / 3 ||
        atoms * k >= INT_LIMIT)
        throw Error("device search needs n * nFrames * k and 3 * n * nFrames below 2^31");
    if (outLen != atoms * k) throw Error("out buffer length must be nFrames * n * k");
}

void checkGridTotal(std::size_t nFrames, int nC) {
    if (nFrames * (static_cast<std::size_t>(nC) + 1) >= INT_LIMIT) throw Error("too many cells");
}

}  // namespace

struct Workspace::Impl {
    int atomCap = 0;
    int cellCap = 0;
    int stencilCap = 0;
    int frameCap = 0;
    int stencilReach = -1;
    WorkspaceStream queue;
    DevPtr cellOf, cellCount, cellOff, order, folded, sorted, home, sdx, sdy, sdz, reachOff, H,
        Hinv, cmin, origin;
    std::vector<int> hostSdx, hostSdy, hostSdz, hostReachOff;
    std::vector<double> hostH, hostHinv, hostCmin;
    // Entries the cellOff buffer holds: nFrames * (nC + 1) can outgrow
    // nFrames + cellCap when a search has more frames and fewer cells.
    std::size_t cellOffEntries = 0;

    ~Impl() {
        queue.close([&] {
            for (DevPtr* p : {&cellOf, &cellCount, &cellOff, &order, &folded, &sorted, &home, &sdx, &sdy, &sdz,
                              &reachOff, &H, &Hinv, &cmin, &origin})
                p->release();
        });
    }

    // Every group of buffers grows all at once or not at all, and its
    // capacity is recorded only after it has grown: a failed allocation
    // leaves the workspace as it was, ready for the next search.
    void ensureFrames(int nFrames) {
        if (nFrames > frameCap || !H) {
            const auto frames = static_cast<std::size_t>(nFrames);
            growAll({{H, 72 * frames, "H"}, {Hinv, 72 * frames, "Hinv"}, {cmin, 8 * frames, "cmin"}});
            frameCap = nFrames;
        }
        if (!origin) growAll({{origin, 24, "origin"}});
    }

    void ensureAtoms(int atoms) {
        if (atoms <= atomCap) return;
        const auto cap = static_cast<std::size_t>(atoms);
        growAll({{cellOf, 4 * cap, "cellOf"},
                 {order, 4 * cap, "order"},
                 {home, 4 * cap, "home"},
                 {folded, 24 * cap, "folded"},
                 {sorted, 24 * cap, "sorted"}});
        atomCap = atoms;
    }

    void ensureCells(int cells, int nFrames) {
        const std::size_t offEntries =
            static_cast<std::size_t>(cells) + static_cast<std::size_t>(nFrames);
        if (cells <= cellCap && offEntries <= cellOffEntries) return;
        const int newCap = std::max(cellCap, cells);
        const std::size_t newOff =
            std::max(offEntries, static_cast<std::size_t>(nFrames) + static_cast<std::size_t>(newCap));
        growAll({{cellCount, 4 * static_cast<std::size_t>(newCap), "cellCount"},
                 {cellOff, 4 * newOff, "cellOff"}});
        cellCap = newCap;
        cellOffEntries = newOff;
    }

    // Builds and uploads the stencil of maxReach shells unless it is there.
    void ensureStencil(int maxReach) {
        if (maxReach == stencilReach && sdx) return;
        // A grid that is long along one axis asks for a stencil whose entry
        // count leaves the 32-bit range.
        const auto side = 2 * static_cast<std::size_t>(maxReach) + 1;
        if (side * side * side >= INT_LIMIT) throw Error("too many cells");
        // The stencil on the device is stale from here until the uploads
        // are done.
        stencilReach = -1;
        buildStencil(maxReach, hostSdx, hostSdy, hostSdz, hostReachOff);
        const int entries = static_cast<int>(hostSdx.size());
        if (entries > stencilCap) {
            const auto cap = static_cast<std::size_t>(entries);
            growAll({{sdx, 4 * cap, "sdx"}, {sdy, 4 * cap, "sdy"}, {sdz, 4 * cap, "sdz"}});
            stencilCap = entries;
        }
        growAll({{reachOff, 4 * hostReachOff.size(), "reachOff"}});
        queue.ensure();
        const std::size_t bytes = 4 * static_cast<std::size_t>(entries);
        queue.copy(sdx.get(), hostSdx.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdx");
        queue.copy(sdy.get(), hostSdy.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdy");
        queue.copy(sdz.get(), hostSdz.data(), bytes, gpuload::cudaMemcpyHostToDevice, "HtoD sdz");
        queue.copy(reachOff.get(), hostReachOff.data(), 4 * hostReachOff.size(), gpuload::cudaMemcpyHostToDevice,
                   "HtoD reachOff");
        stencilReach = maxReach;
    }
};

// The host search's cell for periodicity pbc, from the positions read back.
Cell Workspace::openSearchCell(const double* xyz, std::size_t points, const Cell& cell,
                               const std::array<bool, 3>& pbc) {
    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope onDevice(ws.queue.device());
    std::vector<double> host(3 * points);
    ws.queue.copy(host.data(), xyz, sizeof(double) * host.size(), gpuload::cudaMemcpyDeviceToHost, "DtoH positions");
    ws.queue.wait();
    const auto searched = periodic_search_cell(cell, pbc, host, 0.0);
    if (!searched) throw Error("bad cell");
    Cell out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.H[3 * r + c] = searched->H[r][c];
    std::copy(searched->origin, searched->origin + 3, out.origin);
    return out;
}

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}

Workspace::~Workspace() = default;

void* Workspace::queue() { return impl_->queue.ensure(); }

void Workspace::knearest_into_many(const double* xyz, std::size_t n, std::size_t nFrames,
                                   const Cell& cell, std::size_t k, int* out, std::size_t outLen,
                                   const int* mask, double cell_hint, bool wait, double* out_d2,
                                   const std::array<bool, 3>& pbc) {
    checkSearch(n, nFrames, k, outLen);
    if (!xyz || !out) throw Error("null pointer");
    if (!(pbc[0] && pbc[1] && pbc[2])) {
        const Cell searched = openSearchCell(xyz, n * nFrames, cell, pbc);
        knearest_into_many(xyz, n, nFrames, searched, k, out, outLen, mask, cell_hint, wait, out_d2);
        return;
    }
    const HostCellPlan prepared = plan_host_cell(cell, cell_hint, n);
    const GridPlan& grid = prepared.grid;
    checkGridTotal(nFrames, grid.cell_count);

    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope onDevice(ws.queue.device());
    const int frames = static_cast<int>(nFrames);
    ws.ensureFrames(frames);
    ws.hostH.clear();
    ws.hostHinv.clear();
    ws.hostCmin.assign(nFrames, grid.cell_min);
    for (int f = 0; f < frames; ++f) {
        ws.hostH.insert(ws.hostH.end(), prepared.H, prepared.H + 9);
        ws.hostHinv.insert(ws.hostHinv.end(), prepared.Hinv, prepared.Hinv + 9);
    }
    ws.queue.copy(ws.H.get(), ws.hostH.data(), 72 * nFrames, gpuload::cudaMemcpyHostToDevice, "HtoD H");
    ws.queue.copy(ws.Hinv.get(), ws.hostHinv.data(), 72 * nFrames, gpuload::cudaMemcpyHostToDevice, "HtoD Hinv");
    ws.queue.copy(ws.cmin.get(), ws.hostCmin.data(), 8 * nFrames, gpuload::cudaMemcpyHostToDevice, "HtoD cmin");
    ws.queue.copy(ws.origin.get(), prepared.origin, 24, gpuload::cudaMemcpyHostToDevice, "HtoD origin");
    launchWalk(xyz, static_cast<int>(n), frames, static_cast<int>(k), out, mask, wait, out_d2,
               grid.nx, grid.ny, grid.nz, grid.cell_count, grid.max_reach);
}

// The cell comes back to the host (at most 12 doubles) and is planned there
// like a host cell, so both paths fold into the same reduced basis and
// search the same reach.
void Workspace::knearest_into_many_dcell(const double* xyz, std::size_t n, std::size_t nFrames,
                                         const double* cell, int cell_n, std::size_t k, int* out,
                                         std::size_t outLen, const int* mask, double cell_hint,
                                         bool wait, double* out_d2, const std::array<bool, 3>& pbc) {
    checkSearch(n, nFrames, k, outLen);
    if (!out || !cell || !xyz) throw Error("null pointer");
    if (cell_n != 3 && cell_n != 9 && cell_n != 12)
        throw Error("device cell must have 3, 9, or 12 doubles");

    Impl& ws = *impl_;
    ws.queue.ensure();
    const DeviceScope onDevice(ws.queue.device());
    double values[12] = {};
    ws.queue.copy(values, cell, sizeof(double) * cell_n, gpuload::cudaMemcpyDeviceToHost, "DtoH cell");
    ws.queue.wait();
    Cell host{};
    if (cell_n == 3) {
        host.H[0] = values[0];
        host.H[4] = values[1];
        host.H[8] = values[2];
    } else {
        std::copy(values, values + 9, host.H);
        std::copy(values + 9, values + 12, host.origin);
    }
    knearest_into_many(xyz, n, nFrames, host, k, out, outLen, mask, cell_hint, wait, out_d2, pbc);
}

void Workspace::launchWalk(const double* xyz, int n, int nFrames, int k, int* out,
                           const int* mask, bool wait, double* out_d2, int nx, int ny, int nz,
                           int nC, int maxReach) {
    Impl& ws = *impl_;
    const int atoms = n * nFrames;
    const int cells = nFrames * nC;
    ws.ensureAtoms(atoms);
    ws.ensureCells(cells, nFrames);
    ws.ensureStencil(maxReach);
    void* stream = ws.queue.ensure();
    const int device = ws.queue.device();

    auto& shells = kernel("knearest_shells", device);

    // Compiled before its shape is chosen, so that even the first search
    // of the process launches within the kernel's own thread limit.
    KernelArgs contextOwner(ws.sorted.get());
    auto contextArgs = contextOwner.pointers();
    shells.ensureCompiled(contextArgs);
    int maxThreads = 0;
    try {
        maxThreads = shells.attribute(gpuload::CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
    } catch (const std::exception&) {
        maxThreads = 0;
    }
    const LaunchShape shape =
        chooseLaunchShape(maxThreads, k, std::getenv("NEXEL_TPP"), std::getenv("NEXEL_BLOCK"));
    const int B = shape.block;
    const auto natoms = static_cast<std::size_t>(atoms);

    launch("zero_i32", device, blocksFor(static_cast<std::size_t>(cells), 256), 256, 0, stream,
           KernelArgs(ws.cellCount.get(), cells));
    launch("bin_atoms", device, blocksFor(natoms, B), B, 0, stream,
           KernelArgs(xyz, mask, n, nFrames, ws.H.get(), ws.Hinv.get(), ws.origin.get(), nx, ny,
                      nz, nC, ws.cellOf.get(), ws.cellCount.get(), ws.folded.get()));
    launch("prefix_cells", device, static_cast<std::size_t>(nFrames), 256, 1024, stream,
           KernelArgs(ws.cellCount.get(), ws.cellOff.get(), nC, nFrames));
    launch("scatter_atoms", device, blocksFor(natoms, B), B, 0, stream,
           KernelArgs(ws.folded.get(), ws.cellOf.get(), ws.cellCount.get(), ws.cellOff.get(),
                      ws.order.get(), ws.sorted.get(), ws.home.get(), n, nFrames, nC));
    launch("knearest_shells", device, blocksFor(natoms * static_cast<std::size_t>(shape.tpp), B), B,
           shellsSharedMemory(B, shape.tpp, k), stream,
           KernelArgs(ws.sorted.get(), ws.cellOf.get(), ws.cellOff.get(), ws.order.get(),
                      ws.home.get(), ws.sdx.get(), ws.sdy.get(), ws.sdz.get(), ws.reachOff.get(), n,
                      nFrames, nC, nx, ny, nz, ws.H.get(), ws.cmin.get(), k, maxReach, shape.tpp,
                      out, out_d2));
    if (wait) ws.queue.wait();
}

}  // namespace nexel::gpu
