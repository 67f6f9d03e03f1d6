// The CUDA emulation's blocks run as fibres on one thread, so that kernels
// written for barriers and warps run on the host unchanged.

#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "emu_core.hpp"
#include "emu_device.hpp"

// The kernels' dynamic shared memory, one array per worker thread. Every fibre of a block reads
// the same array, since all of them run on that thread.
extern thread_local double nexel_shared[];

namespace nxemu {

namespace {

// Size of each fibre stack. MAP_NORESERVE below reserves no backing store for the mapping up
// front.
constexpr std::size_t STACK_BYTES = 128 * 1024;
constexpr unsigned int WARP = 32;

// Why a fibre is parked: None means runnable, Block and Warp mean waiting at __syncthreads or
// __syncwarp, and Done means its body returned.
enum class Wait { None, Block, Warp, Done };

struct Fibre {
    ucontext_t context;
    ThreadCoords coords;
    Wait wait = Wait::None;
};

// One block's scheduling state: the scheduler context the fibres switch back to, one fibre per
// thread in linear thread order, and the index of the running fibre, which coords() reads.
struct BlockRun {
    ucontext_t scheduler;
    std::vector<Fibre> fibres;
    std::size_t running = 0;
    const std::function<void()>* body = nullptr;
};

// The block being run on this thread. runGrid saves the previous value and restores it, so a
// nested launch does not clobber an outer one.
thread_local BlockRun* RUN = nullptr;

// Fibre stacks of this worker, kept for its later launches.
struct Stacks {
    std::vector<void*> stacks;
    ~Stacks() {
        for (void* s : stacks) munmap(s, STACK_BYTES);
    }
    // Grows to at least i + 1 stacks and reuses them across blocks and launches, so a 256-thread
    // block maps its 256 stacks once per worker thread.
    void* at(std::size_t i) {
        while (stacks.size() <= i) {
            void* s = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (s == MAP_FAILED) throw std::runtime_error("emulation: no memory for fibre stacks");
            stacks.push_back(s);
        }
        return stacks[i];
    }
};
thread_local Stacks STACKS;

// Entry point of every fibre: runs the kernel body and marks the fibre Done. Returning then
// resumes the scheduler through uc_link.
void fibreMain() {
    BlockRun* run = RUN;
    (*run->body)();
    run->fibres[run->running].wait = Wait::Done;
}

// Parks the running fibre with its reason and switches to the scheduler. swapcontext returns here
// only after release() sets the fibre back to None and runBlock resumes it.
void yield(Wait wait) {
    BlockRun* run = RUN;
    Fibre& f = run->fibres[run->running];
    f.wait = wait;
    swapcontext(&f.context, &run->scheduler);
}

// Releases the warps whose live fibres all wait at a warp barrier, else the
// block when all its live fibres wait at a block barrier. False when no
// fibre is live; throws when some are but none can go on.
bool release(BlockRun& run) {
    bool live = false;
    bool released = false;
    const std::size_t count = run.fibres.size();
    // Warps are runs of 32 consecutive linear thread indices. A partial last warp, such as threads
    // 64..69 of a 70-thread block, is judged on its own.
    for (std::size_t w = 0; w < count; w += WARP) {
        bool all = true;
        bool any = false;
        for (std::size_t t = w; t < count && t < w + WARP; ++t) {
            const Wait state = run.fibres[t].wait;
            if (state == Wait::Done) continue;
            any = true;
            if (state != Wait::Warp) all = false;
        }
        live = live || any;
        if (any && all) {
            for (std::size_t t = w; t < count && t < w + WARP; ++t)
                if (run.fibres[t].wait == Wait::Warp) run.fibres[t].wait = Wait::None;
            released = true;
        }
    }
    if (!live) return false;
    // Warp releases come first: a block barrier is checked only in a round where no warp moved on.
    if (released) return true;
    // At this point every live fibre must wait at __syncthreads. A fibre at __syncwarp whose warp
    // was not released makes a mix that can never resolve.
    for (const Fibre& f : run.fibres)
        if (f.wait != Wait::Done && f.wait != Wait::Block)
            throw std::runtime_error("emulation: threads wait at different barriers");
    for (Fibre& f : run.fibres)
        if (f.wait == Wait::Block) f.wait = Wait::None;
    return true;
}

// Round-robin scheduling: each pass resumes every runnable fibre until it yields or finishes, then
// release() opens barriers. The loop ends when every fibre is Done.
void runBlock(BlockRun& run) {
    do {
        for (std::size_t i = 0; i < run.fibres.size(); ++i) {
            if (run.fibres[i].wait != Wait::None) continue;
            run.running = i;
            swapcontext(&run.scheduler, &run.fibres[i].context);
        }
    } while (release(run));
}

}  // namespace

// Valid only while a fibre of a block is running.
const ThreadCoords& coords() { return RUN->fibres[RUN->running].coords; }
void syncthreads() { yield(Wait::Block); }
void syncwarp() { yield(Wait::Warp); }

// Byte size of nexel_shared: 32768 doubles, or 262144 bytes. cuLaunchKernel checks dynamic shared
// memory against this cap.
std::size_t sharedCapacity() { return 32768 * sizeof(double); }

// Blocks run one after another on the calling thread, x fastest, and all of them reuse the same
// fibre vector and stacks.
void runGrid(Dim3 grid, Dim3 block, std::size_t sharedBytes, const std::function<void()>& body) {
    BlockRun run;
    run.body = &body;
    const std::size_t threads = std::size_t{block.x} * block.y * block.z;
    run.fibres.resize(threads);
    BlockRun* outer = RUN;
    RUN = &run;
    const Coord blockShape{block.x, block.y, block.z};
    const Coord gridShape{grid.x, grid.y, grid.z};
    for (unsigned int bz = 0; bz < grid.z; ++bz)
        for (unsigned int by = 0; by < grid.y; ++by)
            for (unsigned int bx = 0; bx < grid.x; ++bx) {
                // Shared memory starts out as garbage on a device too.
                std::memset(nexel_shared, 0xFF, sharedBytes);
                for (std::size_t t = 0; t < threads; ++t) {
                    Fibre& f = run.fibres[t];
                    f.wait = Wait::None;
                    // The linear index t is split x fastest. In an 8 x 4 x 2 block, t = 37 gives x
                    // = 37 % 8 = 5, y = 37 / 8 % 4 = 0 and z = 37 / 32 = 1.
                    f.coords = {{static_cast<unsigned int>(t % block.x),
                                 static_cast<unsigned int>(t / block.x % block.y),
                                 static_cast<unsigned int>(t / (std::size_t{block.x} * block.y))},
                                {bx, by, bz},
                                blockShape,
                                gridShape};
                    // Each fibre restarts at fibreMain for every block, and uc_link hands control
                    // back to the scheduler when its body returns.
                    getcontext(&f.context);
                    f.context.uc_stack.ss_sp = STACKS.at(t);
                    f.context.uc_stack.ss_size = STACK_BYTES;
                    f.context.uc_link = &run.scheduler;
                    makecontext(&f.context, fibreMain, 0);
                }
                // A barrier deadlock throws out of runBlock. RUN is restored before the exception
                // leaves, so this thread is not left pointing at the local BlockRun.
                try {
                    runBlock(run);
                } catch (...) {
                    RUN = outer;
                    throw;
                }
            }
    RUN = outer;
}

}  // namespace nxemu
