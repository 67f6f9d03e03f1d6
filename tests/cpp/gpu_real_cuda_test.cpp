// The GPU layer against the CUDA libraries installed on this machine, if
// any: the real NVRTC compiles the embedded kernels, and without a driver a
// search fails with the runtime's own message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/capi.h"
#include "gpu/gpuload/gpuload.hpp"
#include "gpu/kernel_source.hpp"

namespace {

const char* KERNELS[] = {"zero_i32", "bin_atoms", "prefix_cells", "scatter_atoms", "knearest_shells"};

TEST(GpuRealCuda, NvrtcCompilesEveryKernelForCurrentArchitectures) {
    auto& nvrtc = gpuload::NVRTC::instance();
    if (!nvrtc.handle) GTEST_SKIP() << "no NVRTC library (libnvrtc.so, .so.11 ... .so.15) on the library path";
    const std::string source(nexel::gpu::kernel_source());
    for (int arch : {75, 80, 86, 90}) {
        gpuload::nvrtcProgram prog = nullptr;
        ASSERT_EQ(nvrtc.nvrtcCreateProgram(&prog, source.c_str(), "nexel.cu", 0, nullptr, nullptr), 0);
        for (const char* k : KERNELS) ASSERT_EQ(nvrtc.nvrtcAddNameExpression(prog, k), 0);
        const std::string archOption = "--gpu-architecture=sm_" + std::to_string(arch);
        const char* options[] = {"-std=c++17", archOption.c_str()};
        const int compiled = nvrtc.nvrtcCompileProgram(prog, 2, options);
        std::size_t logSize = 0;
        nvrtc.nvrtcGetProgramLogSize(prog, &logSize);
        std::string log(logSize, '\0');
        if (logSize) nvrtc.nvrtcGetProgramLog(prog, log.data());
        EXPECT_EQ(compiled, 0) << "sm_" << arch << ": " << log;
        if (compiled == 0) {
            std::size_t cubinSize = 0;
            EXPECT_EQ(nvrtc.nvrtcGetCUBINSize(prog, &cubinSize), 0);
            EXPECT_GT(cubinSize, 0u) << "sm_" << arch;
            for (const char* k : KERNELS) {
                const char* lowered = nullptr;
                ASSERT_EQ(nvrtc.nvrtcGetLoweredName(prog, k, &lowered), 0) << k;
                EXPECT_STREQ(lowered, k) << "sm_" << arch;
            }
        }
        nvrtc.nvrtcDestroyProgram(&prog);
    }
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
    EXPECT_EQ(nx_gpu_knearest_many(ws, xyz.data(), 2, 1, cell, 1, 0, nullptr, out.data(), nullptr, 1), 1);
    const std::string message = nx_gpu_last_error() ? nx_gpu_last_error() : "";
    // Its first runtime call asks for the current device.
    EXPECT_EQ(message.rfind("get device: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("get device: ").size()) << message;
    EXPECT_EQ(out, std::vector<int>(2, 7));
    void* p = nullptr;
    EXPECT_EQ(nx_gpu_alloc(&p, 64), 1);
    EXPECT_NE(nx_gpu_last_error(), nullptr);
    nx_gpu_workspace_free(ws);
}

}  // namespace
