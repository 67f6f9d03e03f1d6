#include "gpu/knearest.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gpu/cell_plan.hpp"
#include "gpu/dev_ptr.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/gpuload/kernel_cache.hpp"
#include "gpu/kernel_args.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/launch_shape.hpp"

namespace nexel::gpu {

namespace {

using gpuload::CUDART;

constexpr std::size_t MAX_K = 16;
constexpr std::size_t INT_LIMIT = std::size_t{1} << 31;

gpuload::CachedKernel& kernel(const char* name) {
    static const std::string SOURCE(kernel_source());
    static const std::vector<std::string> OPTIONS{"-std=c++17"};
    return *gpuload::KernelFactory::instance(0).findOrCreate(name, SOURCE, "nexel.cu", OPTIONS);
}

unsigned int blocksFor(std::size_t threads, int block) {
    return static_cast<unsigned int>((threads + static_cast<std::size_t>(block) - 1) /
                                     static_cast<std::size_t>(block));
}

void launch(const char* name, std::size_t blocks, int threads, std::size_t sharedBytes,
            void* stream, KernelArgs args) {
    kernel(name).launch({static_cast<unsigned int>(blocks), 1, 1},
                        {static_cast<unsigned int>(threads), 1, 1}, sharedBytes, stream,
                        args.pointers(), false);
}

void upload(void* device, const void* host, std::size_t bytes, void* stream, const char* tag) {
    checkCuda(CUDART::instance().cudaMemcpyAsync(device, host, bytes, gpuload::cudaMemcpyHostToDevice,
                                                 static_cast<gpuload::cudaStream_t>(stream)),
              tag);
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
    void* stream = nullptr;
    DevPtr cellOf, cellCount, cellOff, order, folded, sorted, home, sdx, sdy, sdz, reachOff, H,
        Hinv, cmin, origin, plan;
    std::vector<int> hostSdx, hostSdy, hostSdz, hostReachOff;
    std::vector<double> hostH, hostHinv, hostCmin;
    // Entries the cellOff buffer holds: nFrames * (nC + 1) can outgrow
    // nFrames + cellCap when a search has more frames and fewer cells.
    std::size_t cellOffEntries = 0;

    ~Impl() {
        if (!stream) return;
        auto& rt = CUDART::instance();
        if (rt.handle) {
            rt.cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream));
            rt.cudaStreamDestroy(static_cast<gpuload::cudaStream_t>(stream));
        }
    }

    void* ensureStream() {
        if (!stream) {
            gpuload::cudaStream_t created = nullptr;
            checkCuda(CUDART::instance().cudaStreamCreate(&created), "stream");
            stream = created;
        }
        return stream;
    }

    void ensureFrames(int nFrames) {
        if (nFrames > frameCap || !H) {
            frameCap = nFrames;
            const auto frames = static_cast<std::size_t>(frameCap);
            growOne(H, 72 * frames, "H");
            growOne(Hinv, 72 * frames, "Hinv");
            growOne(cmin, 8 * frames, "cmin");
        }
        if (!origin) growOne(origin, 24, "origin");
        if (!plan) growOne(plan, 20, "plan");
    }
};

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}

Workspace::~Workspace() = default;

void* Workspace::queue() { return impl_->ensureStream(); }

void Workspace::knearest_into_many(const double* xyz, std::size_t n, std::size_t nFrames,
                                   const Cell& cell, std::size_t k, int* out, std::size_t outLen,
                                   const int* mask, double cell_hint, bool wait, double* out_d2) {
    checkSearch(n, nFrames, k, outLen);
    if (!xyz || !out) throw Error("null pointer");
    const HostCellPlan prepared = planHostCell(cell, cell_hint);
    const GridPlan& grid = prepared.grid;
    checkGridTotal(nFrames, grid.nC);

    Impl& ws = *impl_;
    void* stream = ws.ensureStream();
    const int frames = static_cast<int>(nFrames);
    ws.ensureFrames(frames);
    ws.hostH.clear();
    ws.hostHinv.clear();
    ws.hostCmin.assign(nFrames, grid.cellMin);
    for (int f = 0; f < frames; ++f) {
        ws.hostH.insert(ws.hostH.end(), prepared.H, prepared.H + 9);
        ws.hostHinv.insert(ws.hostHinv.end(), prepared.Hinv, prepared.Hinv + 9);
    }
    upload(ws.H.get(), ws.hostH.data(), 72 * nFrames, stream, "HtoD H");
    upload(ws.Hinv.get(), ws.hostHinv.data(), 72 * nFrames, stream, "HtoD Hinv");
    upload(ws.cmin.get(), ws.hostCmin.data(), 8 * nFrames, stream, "HtoD cmin");
    upload(ws.origin.get(), prepared.origin, 24, stream, "HtoD origin");
    launchWalk(xyz, static_cast<int>(n), frames, static_cast<int>(k), out, mask, wait, out_d2,
               grid.nx, grid.ny, grid.nz, grid.nC, grid.maxReach);
}

void Workspace::knearest_into_many_dcell(const double* xyz, std::size_t n, std::size_t nFrames,
                                         const double* cell, int cell_n, std::size_t k, int* out,
                                         std::size_t outLen, const int* mask, double cell_hint,
                                         bool wait, double* out_d2) {
    checkSearch(n, nFrames, k, outLen);
    if (!out || !cell || !xyz) throw Error("null pointer");
    if (cell_n != 3 && cell_n != 9 && cell_n != 12)
        throw Error("device cell must have 3, 9, or 12 doubles");

    Impl& ws = *impl_;
    void* stream = ws.ensureStream();
    const int frames = static_cast<int>(nFrames);
    ws.ensureFrames(frames);
    launch("invert_cell", 1, 1, 0, stream,
           KernelArgs(cell, cell_n, frames, ws.H.get(), ws.Hinv.get(), ws.origin.get(),
                      ws.cmin.get(), cell_hint, ws.plan.get()));
    int plan[5] = {0, 0, 0, 0, 0};
    checkCuda(CUDART::instance().cudaMemcpyAsync(plan, ws.plan.get(), sizeof plan,
                                                 gpuload::cudaMemcpyDeviceToHost,
                                                 static_cast<gpuload::cudaStream_t>(stream)),
              "DtoH plan");
    checkCuda(CUDART::instance().cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(stream)),
              "stream wait");
    if (plan[4] == 0) throw Error("bad cell");
    if (plan[4] != 1) throw Error("too many cells");
    checkGridTotal(nFrames, plan[3]);
    launchWalk(xyz, static_cast<int>(n), frames, static_cast<int>(k), out, mask, wait, out_d2,
               plan[0], plan[1], plan[2], plan[3], boxReach(plan[0], plan[1], plan[2]));
}

void Workspace::launchWalk(const double* xyz, int n, int nFrames, int k, int* out,
                           const int* mask, bool wait, double* out_d2, int nx, int ny, int nz,
                           int nC, int maxReach) {
    Impl& ws = *impl_;
    const int atoms = n * nFrames;
    const int cells = nFrames * nC;
    if (atoms > ws.atomCap) {
        ws.atomCap = atoms;
        const auto cap = static_cast<std::size_t>(ws.atomCap);
        growOne(ws.cellOf, 4 * cap, "cellOf");
        growOne(ws.order, 4 * cap, "order");
        growOne(ws.home, 4 * cap, "home");
        growOne(ws.folded, 24 * cap, "folded");
        growOne(ws.sorted, 24 * cap, "sorted");
    }
    const std::size_t offEntries = static_cast<std::size_t>(cells) + static_cast<std::size_t>(nFrames);
    if (cells > ws.cellCap || offEntries > ws.cellOffEntries) {
        ws.cellCap = std::max(ws.cellCap, cells);
        ws.cellOffEntries = std::max(offEntries, static_cast<std::size_t>(nFrames) + ws.cellCap);
        growOne(ws.cellCount, 4 * static_cast<std::size_t>(ws.cellCap), "cellCount");
        growOne(ws.cellOff, 4 * ws.cellOffEntries, "cellOff");
    }

    if (maxReach != ws.stencilReach || !ws.sdx) {
        // A grid that is long along one axis asks for a stencil whose entry
        // count leaves the 32-bit range.
        const auto side = 2 * static_cast<std::size_t>(maxReach) + 1;
        if (side * side * side >= INT_LIMIT) throw Error("too many cells");
        buildStencil(maxReach, ws.hostSdx, ws.hostSdy, ws.hostSdz, ws.hostReachOff);
        const int entries = static_cast<int>(ws.hostSdx.size());
        if (entries > ws.stencilCap) {
            ws.stencilCap = entries;
            const auto cap = static_cast<std::size_t>(entries);
            growOne(ws.sdx, 4 * cap, "sdx");
            growOne(ws.sdy, 4 * cap, "sdy");
            growOne(ws.sdz, 4 * cap, "sdz");
        }
        growOne(ws.reachOff, 4 * ws.hostReachOff.size(), "reachOff");
        void* stream = ws.ensureStream();
        const std::size_t bytes = 4 * static_cast<std::size_t>(entries);
        upload(ws.sdx.get(), ws.hostSdx.data(), bytes, stream, "HtoD sdx");
        upload(ws.sdy.get(), ws.hostSdy.data(), bytes, stream, "HtoD sdy");
        upload(ws.sdz.get(), ws.hostSdz.data(), bytes, stream, "HtoD sdz");
        upload(ws.reachOff.get(), ws.hostReachOff.data(), 4 * ws.hostReachOff.size(), stream,
               "HtoD reachOff");
        ws.stencilReach = maxReach;
    }
    void* stream = ws.ensureStream();

    auto& shells = kernel("knearest_shells");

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

    launch("zero_i32", blocksFor(static_cast<std::size_t>(cells), 256), 256, 0, stream,
           KernelArgs(ws.cellCount.get(), cells));
    launch("bin_atoms", blocksFor(natoms, B), B, 0, stream,
           KernelArgs(xyz, mask, n, nFrames, ws.H.get(), ws.Hinv.get(), ws.origin.get(), nx, ny,
                      nz, nC, ws.cellOf.get(), ws.cellCount.get(), ws.folded.get()));
    launch("prefix_cells", static_cast<std::size_t>(nFrames), 256, 1024, stream,
           KernelArgs(ws.cellCount.get(), ws.cellOff.get(), nC, nFrames));
    launch("scatter_atoms", blocksFor(natoms, B), B, 0, stream,
           KernelArgs(ws.folded.get(), ws.cellOf.get(), ws.cellCount.get(), ws.cellOff.get(),
                      ws.order.get(), ws.sorted.get(), ws.home.get(), n, nFrames, nC));
    launch("knearest_shells", blocksFor(natoms * static_cast<std::size_t>(shape.tpp), B), B,
           shellsSharedMemory(B, shape.tpp, k), stream,
           KernelArgs(ws.sorted.get(), ws.cellOf.get(), ws.cellOff.get(), ws.order.get(),
                      ws.home.get(), ws.sdx.get(), ws.sdy.get(), ws.sdz.get(), ws.reachOff.get(), n,
                      nFrames, nC, nx, ny, nz, ws.H.get(), ws.cmin.get(), k, maxReach, shape.tpp,
                      out, out_d2));
    if (wait && ws.stream)
        checkCuda(CUDART::instance().cudaStreamSynchronize(static_cast<gpuload::cudaStream_t>(ws.stream)),
                  "stream wait");
}

}  // namespace nexel::gpu
