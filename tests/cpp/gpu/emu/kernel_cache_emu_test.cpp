// The kernel cache under the CUDA emulation: one compile per kernel and
// device, its options and limits, and every failure reported with its cause.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "emu_support.hpp"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/gpuload/kernel_cache.hpp"
#include "gpu/kernel_args.hpp"
#include "gpu/kernel_source.hpp"

namespace {

using namespace gpu_test;
using gpuload::CachedKernel;
using nexel::gpu::KernelArgs;

// The kernel text used by every test here, held as a std::string so tests can compare it with a
// written file and append to it.
const std::string SOURCE(nexel::gpu::kernel_source());

// A kernel object of its own (not the process-wide cache), so that each test
// sees a first compile.
std::unique_ptr<CachedKernel> freshKernel(const char* name,
                                          std::vector<std::string> options = {"-std=c++17"},
                                          const std::string& source = SOURCE) {
    // The name nexel.cu is what the compile log and the debug-written file carry, as the later
    // tests check.
    return std::make_unique<CachedKernel>(name, source, "nexel.cu", std::move(options));
}

// Launches zero_i32 over a device array of ints.
void zero(CachedKernel& kernel, DeviceArray<int>& data, std::size_t sharedBytes = 0) {
    // The count is passed as an int. One block of 64 threads is launched, with the given dynamic
    // shared memory.
    KernelArgs args(data.get(), static_cast<int>(data.size()));
    kernel.launch({1, 1, 1}, {64, 1, 1}, sharedBytes, nullptr, args.pointers(), true);
}

// After each test, resets the emulated device to compute capability 8.6 and shared memory values
// 49152, 1024 and 101376, so a test that changes them leaves the next one unaffected.
struct DeviceDefaults : ::testing::Test {
    ~DeviceDefaults() override {
        nxemu_set_compute_capability(8, 6);
        nxemu_set_shared_memory(49152, 1024, 101376);
    }
};

using GpuKernelCacheEmulated = DeviceDefaults;

TEST_F(GpuKernelCacheEmulated, CompilesForTheDevicePresentAfterTheGivenOptions) {
    // For each capability, the options must be the given ones followed by the architecture flag on
    // its own line; 8.6 gives sm_86. No JIT options are passed without a debug flag.
    for (auto [major, minor] : {std::pair{7, 5}, std::pair{8, 6}, std::pair{9, 0}}) {
        nxemu_set_compute_capability(major, minor);
        auto kernel = freshKernel("zero_i32");
        DeviceArray<int> data(std::vector<int>(40, 5));
        zero(*kernel, data);
        EXPECT_EQ(std::string(nxemu_last_compile_options()),
                  "-std=c++17\n--gpu-architecture=sm_" + std::to_string(major * 10 + minor));
        EXPECT_EQ(data.download(), std::vector<int>(40, 0));
        EXPECT_EQ(nxemu_last_jit_option_count(), 0);
    }
}

TEST_F(GpuKernelCacheEmulated, FactoryHandsOutOneKernelPerName) {
    // instance(0) returns the same factory on every call. findOrCreate keys on the name alone, so
    // the second request for zero_i32, with other source and options, returns the first kernel.
    auto& factory = gpuload::KernelFactory::instance(0);
    EXPECT_EQ(&factory, &gpuload::KernelFactory::instance(0));
    auto* a = factory.findOrCreate("zero_i32", SOURCE, "nexel.cu", {"-std=c++17"});
    auto* b = factory.findOrCreate("zero_i32", "other text", "other.cu", {});
    auto* c = factory.findOrCreate("bin_atoms", SOURCE, "nexel.cu", {"-std=c++17"});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(GpuKernelCacheEmulated, SharedMemoryLimitIsRaisedOnceAndNeverPastTheOptIn) {
    // The default limit is 16384, with 1024 reserved and 65536 as the opt-in maximum. 15360 fits
    // without a raise. The first 20000 raises the limit once; the repeated 20000 and the smaller
    // 18000 need no further raise.
    nxemu_set_shared_memory(16384, 1024, 65536);
    auto kernel = freshKernel("zero_i32");
    DeviceArray<int> data(64);
    nxemu_counters before, after;
    nxemu_read_counters(&before);
    zero(*kernel, data, 15360);  // the default limit: no raise
    zero(*kernel, data, 20000);
    zero(*kernel, data, 20000);
    zero(*kernel, data, 18000);
    nxemu_read_counters(&after);
    EXPECT_EQ(after.smem_raises - before.smem_raises, 1);
    EXPECT_EQ(after.launches - before.launches, 4);
    // 70000 exceeds the opt-in maximum of 65536, so launch throws before launching, and the launch
    // counter stays unchanged.
    try {
        zero(*kernel, data, 70000);
        ADD_FAILURE() << "a launch above the opt-in maximum went through";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CachedKernel::launch requested more smem than available on card.");
    }
    nxemu_counters last;
    nxemu_read_counters(&last);
    EXPECT_EQ(last.launches, after.launches);
}

TEST_F(GpuKernelCacheEmulated, DebugOptionWritesTheSourceAndLoadsDebugInformation) {
    // The directory name holds the process id, so concurrent test processes stay apart. The
    // working directory is changed because the debug compile writes nexel.cu into it, as the
    // program-name check shows.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("nexel-debug-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (const char* option : {"-G", "--device-debug"}) {
        std::filesystem::remove(dir / "nexel.cu");
        auto kernel = freshKernel("zero_i32", {"-std=c++17", option});
        DeviceArray<int> data(8);
        zero(*kernel, data);
        std::ifstream written(dir / "nexel.cu");
        std::stringstream text;
        text << written.rdbuf();
        EXPECT_EQ(text.str(), SOURCE) << option;
        EXPECT_EQ(std::string(nxemu_last_program_name()), (dir / "nexel.cu").string());
        // A debug compile passes exactly one JIT option, which the emulation reports as 11 with
        // value 1.
        EXPECT_EQ(nxemu_last_jit_option_count(), 1);
        EXPECT_EQ(nxemu_last_jit_option(), 11);
        EXPECT_EQ(nxemu_last_jit_value(), 1);
    }
    // EXPECT failures do not leave the loop, so the caller's working directory is always restored
    // before the directory is removed.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

TEST_F(GpuKernelCacheEmulated, CompileFailureCarriesTheLogAndIsTriedAgain) {
    // A stray closing brace appended to the source makes compilation fail. The two-pass loop
    // checks that a failure is not cached: the second launch compiles again and fails with the
    // same log.
    auto kernel = freshKernel("zero_i32", {"-std=c++17"}, SOURCE + "\n}\n");
    DeviceArray<int> data(8);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            zero(*kernel, data);
            ADD_FAILURE() << "a broken source compiled";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("KernelFactory::compileAndCacheKernel: Failed to compile CUDA program:\n", 0), 0u)
                << message;
            EXPECT_NE(message.find("nexel.cu(1): error"), std::string::npos) << message;
        }
        EXPECT_FALSE(kernel->isCompiled());
    }
}

TEST_F(GpuKernelCacheEmulated, GuardedDriverFailureQuotesTheCall) {
    auto kernel = freshKernel("zero_i32");
    DeviceArray<int> data(8);
    KernelArgs args(data.get(), 8);
    try {
        // 2048 threads per block is rejected with CUDA_ERROR_INVALID_VALUE. The message must begin
        // with the quoted driver call and name kernel_cache.cpp as the place of failure.
        kernel->launch({1, 1, 1}, {2048, 1, 1}, 0, nullptr, args.pointers(), false);
        ADD_FAILURE() << "a block of 2048 threads was launched";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        const std::string call =
            "cuLaunchKernel( function, grid.x, grid.y, grid.z, block.x, block.y, block.z, "
            "shared_mem_size, cstream, args.data(), 0 ): failed with error "
            "CUDA_ERROR_INVALID_VALUE (error code 1) at ";
        EXPECT_EQ(message.rfind(call, 0), 0u) << message;
        EXPECT_NE(message.find("kernel_cache.cpp:"), std::string::npos) << message;
    }
}

TEST_F(GpuKernelCacheEmulated, LaunchRunsInTheKernelsContextAndRestoresTheCallers) {
    auto kernel = freshKernel("zero_i32");
    DeviceArray<int> data(std::vector<int>(16, 3));
    // This first launch compiles the kernel while the allocation's primary context is current.
    zero(*kernel, data);  // compiled in the primary context of the allocation
    auto& cu = gpuload::CUDADriver::instance();
    // On a new thread, with a freshly created context made current, the launch must run in the
    // primary context and then leave the thread's own context current. An ASSERT in the lambda
    // returns only from the lambda.
    std::thread([&] {
        gpuload::CUcontext own = nullptr;
        ASSERT_EQ(cu.cuCtxCreate(&own, 0, 0), 0);
        // Refilling with 3 before the second launch means the final all-zero check can only pass
        // if the launch on this thread ran.
        data.upload(std::vector<int>(16, 3));
        ASSERT_EQ(cu.cuCtxSetCurrent(own), 0);
        const int first = nxemu_launch_count();
        zero(*kernel, data);
        nxemu_launch l;
        ASSERT_TRUE(nxemu_launch_at(first, &l));
        EXPECT_EQ(l.context, nxemu_primary_context());
        gpuload::CUcontext after = nullptr;
        ASSERT_EQ(cu.cuCtxGetCurrent(&after), 0);
        EXPECT_EQ(after, own);
        cu.cuCtxDestroy(own);
    }).join();
    EXPECT_EQ(data.download(), std::vector<int>(16, 0));
}

// Needs a driver nobody has started yet, as in a fresh process.
TEST_F(GpuKernelCacheEmulated, DriverThatWillNotStartIsReported) {
    // A forced cuInit failure can only show if no earlier test in this process started the driver,
    // so the test skips otherwise.
    if (nxemu_driver_initialized()) GTEST_SKIP() << "driver already started in this process";
    nxemu_set_cuinit_fails(1);
    auto kernel = freshKernel("zero_i32");
    // A null pointer with count 0 is enough, since the launch is expected to fail before the
    // kernel runs.
    KernelArgs args(static_cast<int*>(nullptr), 0);
    try {
        kernel->launch({1, 1, 1}, {32, 1, 1}, 0, nullptr, args.pointers(), false);
        ADD_FAILURE() << "launched without a driver";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "KernelFactory::initCudaDriver: Failed to initialize CUDA CUDA_DRIVER_INSTANCE.");
    }
    // Clears the forced failure so that later tests can start the driver.
    nxemu_set_cuinit_fails(0);
}

}  // namespace
