// The device k-nearest workspace: refusals before any launch, buffers grown
// only when needed, and a workspace still usable after any failure.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <functional>
#include <thread>

#include "emu_support.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/knearest.hpp"
#include "gpu/launch_shape.hpp"

namespace {

using namespace gpu_test;

// The cube of edge 10, with its origin at zero.
const TestCell CUBE{"cube", {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}};

// Snapshots the emulation's counters of allocations, uploads, downloads and launches, so tests can
// compare the differences across a call.
nxemu_counters counters() {
    nxemu_counters c;
    nxemu_read_counters(&c);
    return c;
}

// One set of frames on the device with room for k neighbours per atom.
struct Frames {
    // The output holds n * frames * k neighbours and distances, k per atom per frame.
    std::size_t n, frames, k;
    std::vector<double> host;
    DeviceArray<double> xyz;
    DeviceArray<int> out;
    DeviceArray<double> d2;
    Frames(const TestCell& cell, std::size_t n_, std::size_t frames_, std::size_t k_, unsigned seed)
        : n(n_), frames(frames_), k(k_), host(randomFrames(cell, n_, frames_, seed)), xyz(host),
          out(n_ * frames_ * k_), d2(n_ * frames_ * k_) {}
    // A search on the frames with a host cell. The hint defaults to 0, and wait = 1 waits for the
    // device; 0 returns without waiting.
    int search(void* ws, const TestCell& cell, double hint = 0, int wait = 1) {
        return nx_gpu_knearest_many(ws, xyz.get(), n, frames, cell.v, k, nullptr, out.get(), d2.get(), hint, wait);
    }
    // The downloaded rows are checked against the oracle computed on the host copy of the
    // positions.
    void expectTrue(const TestCell& cell, const std::string& label) {
        expectRows(oracle(host, n, frames, cell, k, nullptr), out.download(), d2.download(), k,
                   label);
    }
};

// The knearest_shells launches recorded since launch number `from`.
std::vector<nxemu_launch> shellLaunchesSince(int from) {
    // Scans the emulation's launch log from `from` up to its current end, keeping only the shell
    // kernel's launches.
    std::vector<nxemu_launch> found;
    for (int i = from; i < nxemu_launch_count(); ++i) {
        nxemu_launch l;
        nxemu_launch_at(i, &l);
        if (std::string(l.kernel) == "knearest_shells") found.push_back(l);
    }
    return found;
}

TEST(GpuWorkspaceEmulated, RejectedSearchesNameTheirReasonAndLaunchNothing) {
    WorkspaceHandle ws;
    Frames f(CUBE, 20, 1, 4, 1);
    DeviceArray<double> dcell(std::vector<double>(CUBE.v, CUBE.v + 12));
    // The second row (2, 0, 0) is parallel to the first, so this cell is singular. box100 with an
    // edge of 1 asks for 100 cells per row, and needle asks for a 1 x 1 x 4000 grid.
    const double singular[12] = {1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
    const double box100[12] = {100, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0};
    const double needle[12] = {1, 0, 0, 0, 1, 0, 0, 0, 4000, 0, 0, 0};
    void* w = ws.ws;
    int* out = f.out.get();
    const double* xyz = f.xyz.get();
    // big is 2^30. With k = 2, n * k reaches 2^31, and big / 2 atoms in 2 frames give 3 * n *
    // frames = 3 * 2^30. SIZE_MAX / 2 * 4 overflows size_t.
    const std::size_t big = std::size_t{1} << 30;
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* message;
    };
    const Case cases[] = {
        {"k 17", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, CUBE.v, 17, nullptr, out, nullptr, 0, 1); },
         "device k-nearest supports k <= 16"},
        {"k 0", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, CUBE.v, 0, nullptr, out, nullptr, 0, 1); },
         "k must be at least 1"},
        {"n 0", [&] { return nx_gpu_knearest_many(w, xyz, 0, 1, CUBE.v, 4, nullptr, out, nullptr, 0, 1); },
         "no points"},
        {"frames 0", [&] { return nx_gpu_knearest_many(w, xyz, 20, 0, CUBE.v, 4, nullptr, out, nullptr, 0, 1); },
         "no points"},
        {"null out", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, CUBE.v, 4, nullptr, nullptr, nullptr, 0, 1); },
         "null pointer"},
        {"null xyz", [&] { return nx_gpu_knearest_many(w, nullptr, 20, 1, CUBE.v, 4, nullptr, out, nullptr, 0, 1); },
         "null pointer"},
        {"null cell", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, nullptr, 4, nullptr, out, nullptr, 0, 1); },
         "null pointer"},
        {"null workspace", [&] { return nx_gpu_knearest_many(nullptr, xyz, 20, 1, CUBE.v, 4, nullptr, out, nullptr, 0, 1); },
         "null pointer"},
        {"n * k at 2^31", [&] { return nx_gpu_knearest_many(w, xyz, big, 1, CUBE.v, 2, nullptr, out, nullptr, 0, 1); },
         "device search needs n * nFrames * k and 3 * n * nFrames below 2^31"},
        {"3 * n * frames above 2^31", [&] { return nx_gpu_knearest_many(w, xyz, big / 2, 2, CUBE.v, 1, nullptr, out, nullptr, 0, 1); },
         "device search needs n * nFrames * k and 3 * n * nFrames below 2^31"},
        {"n * frames overflowing", [&] { return nx_gpu_knearest_many(w, xyz, SIZE_MAX / 2, 4, CUBE.v, 1, nullptr, out, nullptr, 0, 1); },
         "device search needs n * nFrames * k and 3 * n * nFrames below 2^31"},
        {"singular host cell", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, singular, 4, nullptr, out, nullptr, 0, 1); },
         "bad cell"},
        {"edge 1 in a box of 100", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, box100, 4, nullptr, out, nullptr, 1.0, 1); },
         "too many cells"},
        {"edge far below 2^-31 of a width", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, CUBE.v, 4, nullptr, out, nullptr, 1e-300, 1); },
         "too many cells"},
        {"grid 1 x 1 x 4000", [&] { return nx_gpu_knearest_many(w, xyz, 20, 1, needle, 4, nullptr, out, nullptr, 1.0, 1); },
         "too many cells"},
        {"6-value device cell", [&] { return nx_gpu_knearest_many_dcell(w, xyz, 20, 1, dcell.get(), 6, 4, nullptr, out, nullptr, 0, 1); },
         "device cell must have 3, 9, or 12 doubles"},
        {"null device cell", [&] { return nx_gpu_knearest_many_dcell(w, xyz, 20, 1, nullptr, 12, 4, nullptr, out, nullptr, 0, 1); },
         "null pointer"},
        {"device cell, k 17", [&] { return nx_gpu_knearest_many_dcell(w, xyz, 20, 1, dcell.get(), 12, 17, nullptr, out, nullptr, 0, 1); },
         "device k-nearest supports k <= 16"},
    };
    const auto before = counters();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 1) << c.what;
        EXPECT_EQ(lastError(), c.message) << c.what;
    }
    // Every case must be refused before any kernel is launched, so the launch counter is
    // unchanged.
    EXPECT_EQ(counters().launches, before.launches) << "a rejected search launched a kernel";

    nexel::gpu::Workspace direct;
    nexel::CellRecord cell{};
    std::copy(CUBE.v, CUBE.v + 9, cell.H);
    try {
        // The out length of 79 is one short of 20 * 1 * 4 = 80, so the C++ workspace throws an
        // Error with code 1 instead of searching.
        direct.knearest_into_many(xyz, 20, 1, cell, 4, out, 79, nullptr, 0, true, nullptr);
        ADD_FAILURE() << "a short output was accepted";
    } catch (const nexel::gpu::Error& e) {
        EXPECT_STREQ(e.what(), "out buffer length must be nFrames * n * k");
        EXPECT_EQ(e.code(), 1);
    }
}

// A device cell is read back and planned on the host, like a host cell: one
// that cannot be used fails before any kernel runs.
TEST(GpuWorkspaceEmulated, DeviceCellsThatCannotBeUsedFailBeforeAnyLaunch) {
    WorkspaceHandle ws;
    Frames f(CUBE, 20, 1, 4, 2);
    struct Case {
        std::vector<double> cell;
        double hint;
        const char* message;
    };
    // The cases are a singular 9-value cell, a NaN edge, 3 edges with a zero, edges of 100 with a
    // hint of 1, and a hint of 1e-300.
    const Case cases[] = {
        {{1, 0, 0, 2, 0, 0, 0, 0, 1}, 0, "bad cell"},
        {{10, 0, 0, 0, 10, 0, 0, 0, std::nan("")}, 0, "bad cell"},
        {{10, 0, 10}, 0, "bad cell"},
        {{100, 100, 100}, 1.0, "too many cells"},
        {{10, 10, 10}, 1e-300, "too many cells"},
    };
    for (const Case& c : cases) {
        DeviceArray<double> dcell(c.cell);
        const int first = nxemu_launch_count();
        EXPECT_EQ(nx_gpu_knearest_many_dcell(ws.ws, f.xyz.get(), f.n, 1, dcell.get(), static_cast<int>(c.cell.size()),
                                             f.k, nullptr, f.out.get(), nullptr, c.hint, 1),
                  1);
        EXPECT_EQ(lastError(), c.message);
        // The cell is read back and refused on the host, so no launch is recorded.
        EXPECT_EQ(nxemu_launch_count(), first);
    }
    // A good search afterwards clears the slot and finds the true rows.
    DeviceArray<double> good(std::vector<double>{10, 10, 10});
    ASSERT_EQ(nx_gpu_knearest_many_dcell(ws.ws, f.xyz.get(), f.n, 1, good.get(), 3, f.k, nullptr, f.out.get(),
                                         f.d2.get(), 0, 1),
              0);
    // A successful search leaves no last error.
    EXPECT_EQ(nx_gpu_last_error(), nullptr);
    f.expectTrue(CUBE, "after failures");
}

TEST(GpuWorkspaceEmulated, RepeatedSearchGrowsNothingAndUploadsNoStencil) {
    WorkspaceHandle ws;
    Frames f(CUBE, 40, 2, 6, 3);
    DeviceArray<double> dcell(std::vector<double>(CUBE.v, CUBE.v + 12));
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();

    auto before = counters();
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
    auto after = counters();
    EXPECT_EQ(after.mallocs, before.mallocs);
    // A repeated search with an unchanged shape allocates nothing and uploads only the four cell
    // arrays.
    EXPECT_EQ(after.uploads - before.uploads, 4) << "only H, Hinv, cmin and origin";
    // Five launches per search, named in the order checked below.
    EXPECT_EQ(after.launches - before.launches, 5);
    f.expectTrue(CUBE, "second host-cell search");

    auto dcellSearch = [&] {
        return nx_gpu_knearest_many_dcell(ws.ws, f.xyz.get(), f.n, f.frames, dcell.get(), 12, f.k, nullptr,
                                          f.out.get(), f.d2.get(), 0, 1);
    };
    ASSERT_EQ(dcellSearch(), 0) << lastError();
    before = counters();
    ASSERT_EQ(dcellSearch(), 0) << lastError();
    after = counters();
    EXPECT_EQ(after.mallocs, before.mallocs);
    EXPECT_EQ(after.uploads - before.uploads, 4) << "only H, Hinv, cmin and origin";
    // A device cell adds a single download: the cell read back for planning on the host.
    EXPECT_EQ(after.downloads - before.downloads, 1) << "only the cell";
    EXPECT_EQ(after.launches - before.launches, 5);
    f.expectTrue(CUBE, "second device-cell search");

    // Launch order of one search.
    const char* order[] = {"zero_i32", "bin_atoms", "prefix_cells", "scatter_atoms", "knearest_shells"};
    const int last = nxemu_launch_count();
    // The last five launches in the log are those of the device-cell search just run.
    for (int i = 0; i < 5; ++i) {
        nxemu_launch l;
        nxemu_launch_at(last - 5 + i, &l);
        EXPECT_STREQ(l.kernel, order[i]);
    }
}

// More frames with fewer grid cells need more cell offsets (nFrames * (nC + 1))
// although nFrames * nC shrinks; the buffer must grow for them. Device
// memory of the emulation ends at an inaccessible page, so an overrun faults.
TEST(GpuWorkspaceEmulated, CellOffsetsGrowWithTheFrameCount) {
    WorkspaceHandle ws;
    Frames one(CUBE, 30, 1, 3, 4);
    // Offsets take nFrames * (nC + 1) ints: one frame of 27 cells needs 28, while 27 frames of one
    // cell need 54, so the buffer must grow.
    ASSERT_EQ(one.search(ws.ws, CUBE, 3.0), 0) << lastError();  // 27 grid cells, one frame
    Frames many(CUBE, 6, 27, 3, 5);
    ASSERT_EQ(many.search(ws.ws, CUBE, 10.0), 0) << lastError();  // 1 grid cell, 27 frames
    many.expectTrue(CUBE, "27 frames of one grid cell");
}

TEST(GpuWorkspaceEmulated, SearchWithoutWaitReturnsBeforeTheDeviceRuns) {
    WorkspaceHandle ws;
    Frames f(CUBE, 30, 1, 3, 6);
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
    // Zeroing out makes any row written by the next search visible.
    ASSERT_EQ(nx_gpu_fill_i32(f.out.get(), 0, f.out.size()), 0);

    // Holding the streams keeps queued kernels from running until they are released.
    nxemu_hold_streams(1);
    const int status = f.search(ws.ws, CUBE, 0, 0);
    // Device memory is host memory here: the rows can be read without a copy.
    const int* raw = f.out.get();
    const bool untouched = std::all_of(raw, raw + f.out.size(), [](int v) { return v == 0; });
    // The streams are released only after the check, so the rows read while held are the zeros.
    nxemu_hold_streams(0);
    ASSERT_EQ(status, 0) << lastError();
    EXPECT_TRUE(untouched) << "the search waited for the device";

    // The queue handle is the same on each call. Synchronising it through the loaded CUDA runtime
    // lets the held search finish.
    void* stream = nx_gpu_queue(ws.ws);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(nx_gpu_queue(ws.ws), stream);
    ASSERT_EQ(gpuload::CUDART::instance().cudaStreamSynchronize(
                  static_cast<gpuload::cudaStream_t>(stream)),
              0);
    f.expectTrue(CUBE, "after synchronising the queue");
}

TEST(GpuWorkspaceEmulated, LaunchShapeFollowsTheKernelAndTheEnvironment) {
    WorkspaceHandle ws;
    Frames f(CUBE, 30, 1, 5, 7);
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
    // The shell kernel is limited to 128 threads per block for these cases.
    nxemu_set_max_threads_per_block("knearest_shells", 128);
    struct Case {
        const char* tpp;
        const char* block;
        int wantBlock;
        int wantTpp;
    };
    // With at most 128 threads the default is 128 threads, 8 lanes per atom.
    const Case cases[] = {
        {nullptr, nullptr, 128, 8}, {"16", nullptr, 128, 16}, {"3", nullptr, 128, 8},
        {"64", nullptr, 128, 8},    {nullptr, "96", 96, 8},   {nullptr, "100", 128, 8},
        {nullptr, "256", 128, 8},   {"4", "64", 64, 4},
    };
    for (const Case& c : cases) {
        // Each case sets or clears both variables, so no setting carries over from the case
        // before.
        c.tpp ? setenv("NEXEL_TPP", c.tpp, 1) : unsetenv("NEXEL_TPP");
        c.block ? setenv("NEXEL_BLOCK", c.block, 1) : unsetenv("NEXEL_BLOCK");
        const int first = nxemu_launch_count();
        ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
        const auto shells = shellLaunchesSince(first);
        ASSERT_EQ(shells.size(), 1u);
        const std::string label = std::string("NEXEL_TPP ") + (c.tpp ? c.tpp : "unset") +
                                  ", NEXEL_BLOCK " + (c.block ? c.block : "unset");
        EXPECT_EQ(shells[0].block, static_cast<unsigned>(c.wantBlock)) << label;
        // The shared memory must match the chosen block and lanes for k = 5.
        EXPECT_EQ(shells[0].shared_bytes, nexel::gpu::shellsSharedMemory(c.wantBlock, c.wantTpp, 5))
            << label;
        f.expectTrue(CUBE, "shape case");
    }
    unsetenv("NEXEL_TPP");
    unsetenv("NEXEL_BLOCK");
    // The limit and environment are restored, so later tests in the process run with the usual
    // limit.
    nxemu_set_max_threads_per_block("knearest_shells", 1024);
}

// Needs the kernels uncompiled, as in a fresh process (ctest runs every test
// in its own).
TEST(GpuWorkspaceEmulated, FirstSearchKeepsToTheKernelsThreadLimit) {
    if (nxemu_compile_count("knearest_shells") != 0) GTEST_SKIP() << "kernels already compiled in this process";
    // The 64-thread limit is set before any compile, so the first compile of the shell kernel must
    // respect it.
    nxemu_set_max_threads_per_block("knearest_shells", 64);
    WorkspaceHandle ws;
    Frames f(CUBE, 30, 1, 4, 8);
    const int first = nxemu_launch_count();
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
    const auto shells = shellLaunchesSince(first);
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_EQ(shells[0].block, 64u);
    f.expectTrue(CUBE, "first search");
    nxemu_set_max_threads_per_block("knearest_shells", 1024);
}

TEST(GpuWorkspaceEmulated, TwoThreadsStartingTogetherCompileEachKernelOnce) {
    if (nxemu_compile_count("knearest_shells") != 0) GTEST_SKIP() << "kernels already compiled in this process";
    // The barrier holds both threads until each has built its workspace and frames, so their first
    // searches start together.
    std::barrier start(2);
    auto worker = [&](unsigned seed) {
        WorkspaceHandle ws;
        Frames f(CUBE, 30, 2, 4, seed);
        start.arrive_and_wait();
        EXPECT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
        f.expectTrue(CUBE, "concurrent first search");
    };
    std::thread a(worker, 10), b(worker, 11);
    a.join();
    b.join();
    // Each of the five kernels must have been compiled exactly once between the two threads.
    for (const char* k : {"zero_i32", "bin_atoms", "prefix_cells", "scatter_atoms", "knearest_shells"})
        EXPECT_EQ(nxemu_compile_count(k), 1) << k;
}

TEST(GpuWorkspaceEmulated, FailedAllocationIsReportedAndTheWorkspaceStaysUsable) {
    WorkspaceHandle ws;
    Frames f(CUBE, 30, 1, 4, 12);
    // Failing the first allocation makes the search fail at H, the buffer named in the message.
    nxemu_fail_malloc_after(1);
    EXPECT_EQ(f.search(ws.ws, CUBE), 1);
    EXPECT_EQ(lastError(), "H: out of memory");
    nxemu_fail_malloc_after(0);
    ASSERT_EQ(f.search(ws.ws, CUBE), 0) << lastError();
    f.expectTrue(CUBE, "after a failed allocation");
}

// A growth that fails at any one of its allocations leaves the workspace as
// it was: the next search, on the same workspace, runs and is right. Once
// the capacities were recorded before the buffers existed, a failure at the
// per-atom or per-cell buffers crashed the next search and one at Hinv made
// every later search fail with "HtoD Hinv: invalid argument".
TEST(GpuWorkspaceEmulated, GrowthFailingAtAnyAllocationLeavesTheWorkspaceUsable) {
    Frames small(CUBE, 12, 1, 3, 20);
    Frames large(CUBE, 90, 3, 8, 21);  // more atoms, frames, grid cells and shells
    // mallocsOf returns how many device allocations a call made.
    auto mallocsOf = [](const std::function<void()>& run) {
        const long before = counters().mallocs;
        run();
        return counters().mallocs - before;
    };
    struct Stage {
        const char* what;
        bool warm;  // the workspace has served the small search first
    };
    for (const Stage stage : {Stage{"first search", false}, Stage{"growth", true}}) {
        long allocations = 0;
        {
            WorkspaceHandle probe;
            if (stage.warm) ASSERT_EQ(small.search(probe.ws, CUBE, 5.0), 0) << lastError();
            allocations = mallocsOf([&] { ASSERT_EQ(large.search(probe.ws, CUBE, 1.5), 0) << lastError(); });
        }
        // At least 15 allocations are expected on a fresh workspace and 5 on growth, so the loop
        // below does not pass trivially.
        ASSERT_GE(allocations, stage.warm ? 5 : 15) << stage.what;
        // Each allocation of the growth fails in turn, each time on a fresh workspace prepared the
        // same way.
        for (long failing = 1; failing <= allocations; ++failing) {
            const std::string label = std::string(stage.what) + ", allocation " + std::to_string(failing);
            WorkspaceHandle ws;
            if (stage.warm) ASSERT_EQ(small.search(ws.ws, CUBE, 5.0), 0) << lastError();
            nxemu_fail_malloc_after(static_cast<int>(failing));
            EXPECT_EQ(large.search(ws.ws, CUBE, 1.5), 1) << label;
            nxemu_fail_malloc_after(0);
            const std::string message = lastError();
            EXPECT_EQ(message.substr(message.size() - 15), ": out of memory") << label << ": " << message;
            // Right after the failure, the same workspace must run the large search and then the
            // small one correctly.
            ASSERT_EQ(large.search(ws.ws, CUBE, 1.5), 0) << label << ": " << lastError();
            large.expectTrue(CUBE, label);
            ASSERT_EQ(small.search(ws.ws, CUBE, 5.0), 0) << label << ": " << lastError();
            small.expectTrue(CUBE, label + ", small search after");
        }
    }
}

}  // namespace
