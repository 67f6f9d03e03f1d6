// The GPU layer against the CUDA libraries installed on this machine, if
// any: the real NVRTC compiles the embedded kernels, and without a driver a
// search fails with the runtime's own message.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/capi.h"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/kernel_source.hpp"
#include "gpu/pairs.hpp"

namespace {

// Each embedded program, its kernels and the options the GPU layer compiles
// it with.
struct Program {
    const char* name;
    std::string_view (*source)();
    std::vector<const char*> kernels;
    std::vector<const char*> options;
};

const Program PROGRAMS[] = {
    {"nexel.cu", &nexel::gpu::kernel_source,
     {"zero_i32", "bin_atoms", "prefix_cells", "scatter_atoms", "knearest_shells"}, {"-std=c++17"}},
    {"pairs.cu", &nexel::gpu::pairs_program_source,
     {"zero_i32", "pairs_count_selected", "pairs_bin", "prefix_cells", "pairs_scatter", "pairs_sort_bins",
      "pairs_walk"},
     {"-std=c++17", "--fmad=false"}},
};

// The architectures the library is meant for.
constexpr int ARCHITECTURES[] = {75, 80, 86, 87, 88, 89, 90, 100, 103, 110, 120};

// The installed NVRTC's own list of targets, read through the entry points
// it has had since CUDA 11.2; empty when it lacks them.
std::vector<int> supportedArchitectures(void* handle) {
    using Count = int (*)(int*);
    using List = int (*)(int*);
    auto count = reinterpret_cast<Count>(dlsym(handle, "nvrtcGetNumSupportedArchs"));
    auto list = reinterpret_cast<List>(dlsym(handle, "nvrtcGetSupportedArchs"));
    int n = 0;
    if (!count || !list || count(&n) != 0 || n <= 0) return {};
    std::vector<int> archs(static_cast<std::size_t>(n));
    if (list(archs.data()) != 0) return {};
    return archs;
}

TEST(GpuRealCuda, NvrtcCompilesEveryKernelForEveryListedArchitecture) {
    auto& nvrtc = gpuload::NVRTC::instance();
    if (!nvrtc.handle) GTEST_SKIP() << "no NVRTC library (libnvrtc.so, .so.11 ... .so.15) on the library path";
    const std::vector<int> supported = supportedArchitectures(nvrtc.handle);
    int compiledArchitectures = 0;
    for (int arch : ARCHITECTURES) {
        // Older toolkits know fewer targets; every one they know must work.
        if (!supported.empty() && std::find(supported.begin(), supported.end(), arch) == supported.end())
            continue;
        ++compiledArchitectures;
        for (const Program& program : PROGRAMS) {
            const std::string source(program.source());
            gpuload::nvrtcProgram prog = nullptr;
            ASSERT_EQ(nvrtc.nvrtcCreateProgram(&prog, source.c_str(), program.name, 0, nullptr, nullptr), 0);
            for (const char* k : program.kernels) ASSERT_EQ(nvrtc.nvrtcAddNameExpression(prog, k), 0);
            const std::string archOption = "--gpu-architecture=sm_" + std::to_string(arch);
            std::vector<const char*> options = program.options;
            options.push_back(archOption.c_str());
            const int compiled = nvrtc.nvrtcCompileProgram(prog, static_cast<int>(options.size()), options.data());
            std::size_t logSize = 0;
            nvrtc.nvrtcGetProgramLogSize(prog, &logSize);
            std::string log(logSize, '\0');
            if (logSize) nvrtc.nvrtcGetProgramLog(prog, log.data());
            EXPECT_EQ(compiled, 0) << program.name << " sm_" << arch << ": " << log;
            if (compiled == 0) {
                std::size_t cubinSize = 0;
                EXPECT_EQ(nvrtc.nvrtcGetCUBINSize(prog, &cubinSize), 0);
                EXPECT_GT(cubinSize, 0u) << program.name << " sm_" << arch;
                for (const char* k : program.kernels) {
                    const char* lowered = nullptr;
                    ASSERT_EQ(nvrtc.nvrtcGetLoweredName(prog, k, &lowered), 0) << k;
                    EXPECT_STREQ(lowered, k) << program.name << " sm_" << arch;
                }
            }
            nvrtc.nvrtcDestroyProgram(&prog);
        }
    }
    // sm_75 to sm_90 are in every toolkit that runs the library.
    EXPECT_GE(compiledArchitectures, 6);
}

TEST(GpuRealCuda, WithoutADriverASearchFailsWithTheRuntimesMessage) {
    if (gpuload::CUDADriver::instance().handle)
        GTEST_SKIP() << "a CUDA driver is installed; this test is for machines without one";
    const bool libraries = gpuload::CUDART::instance().handle && gpuload::NVRTC::instance().handle;
    // The runtime and NVRTC alone cannot search: without a driver the GPU is
    // not available, though a workspace can still be made.
    EXPECT_EQ(nx_gpu_available(), 0);
    EXPECT_FALSE(nexel::gpu::usable());
    EXPECT_EQ(nexel::gpu::available(), libraries);
    void* ws = nx_gpu_workspace_new();
    if (!libraries) {
        EXPECT_EQ(ws, nullptr);
        EXPECT_STREQ(nx_gpu_last_error(), "CUDA driver or nvrtc not loaded");
        return;
    }
    ASSERT_NE(ws, nullptr);
    // Host arrays stand in for device ones: the search must stop at its
    // first runtime call, before anything touches them.
    const double cell[12] = {10, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
    std::vector<double> xyz = {1, 1, 1, 9, 1, 1};
    std::vector<int> out(2, 7);
    EXPECT_EQ(nx_gpu_knearest_many(ws, xyz.data(), 2, 1, cell, 1, nullptr, out.data(), nullptr, 0, 1), 1);
    const std::string message = nx_gpu_last_error() ? nx_gpu_last_error() : "";
    // Its first runtime call asks for the current device.
    EXPECT_EQ(message.rfind("get device: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("get device: ").size()) << message;
    EXPECT_EQ(out, std::vector<int>(2, 7));
    void* p = nullptr;
    EXPECT_EQ(nx_gpu_alloc(&p, 64), 1);
    EXPECT_NE(nx_gpu_last_error(), nullptr);
    nx_gpu_workspace_free(ws);

    // The pair search stops the same way, with its outputs untouched.
    void* pairs = nx_gpu_pairs_workspace_new();
    ASSERT_NE(pairs, nullptr);
    std::size_t count = 99;
    EXPECT_EQ(nx_gpu_pairs_count(pairs, xyz.data(), 2, cell, 3, nullptr, 0, 0, &count), 1);
    const std::string pairsMessage = nx_gpu_last_error() ? nx_gpu_last_error() : "";
    EXPECT_EQ(pairsMessage.rfind("get device: ", 0), 0u) << pairsMessage;
    EXPECT_EQ(count, 99u);
    nx_gpu_pairs_workspace_free(pairs);
}

}  // namespace
