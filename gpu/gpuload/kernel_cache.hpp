// The run-time compiled kernels, built once per device and kept for the
// process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/gpuload/cuda_types.hpp"

// Kernels compiled from source with NVRTC on their first launch, for the
// device that owns the launch's memory, and kept loaded for the process.
namespace gpuload {

class CachedKernel {
public:
    CachedKernel(std::string kernel_name, std::string kernel_code, std::string source_name,
                 std::vector<std::string> options);
    CachedKernel(const CachedKernel&) = delete;
    CachedKernel& operator=(const CachedKernel&) = delete;

    // `args` holds one pointer per kernel parameter, pointing at its value;
    // each value must be readable as 8 bytes (the context is looked up from
    // the arguments that are device pointers).
    void launch(dim3 grid, dim3 block, std::size_t shared_mem_size, void* cstream,
                std::vector<void*> args, bool synchronize);

    // Compiles and loads the kernel in the context of the first device
    // pointer among `args`. launch() calls it when needed.
    void compileKernel(std::vector<void*>& args);

    // Compiles the kernel unless done already, once even when two threads
    // ask at the same time.
    void ensureCompiled(std::vector<void*>& args);

    // A function attribute of the compiled kernel; throws before the first
    // compile, when there is no function to ask.
    int attribute(CUfunction_attribute attribute) const;

    bool isCompiled() const { return compiled.load(std::memory_order_acquire); }

private:
    void ensureSharedMemory(std::size_t shared_mem_size);

    int smem_limit = 0;
    int max_smem_size_optin = 0;
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    CUcontext context = nullptr;
    std::atomic<bool> compiled{false};
    std::string kernel_name;
    std::string kernel_code;
    std::string source_name;
    std::vector<std::string> options;
    // Serialises the one-time steps (compile, shared-memory set-up) when two
    // threads launch the same kernel first.
    std::mutex setup_mutex_;
};

class KernelFactory {
public:
    static KernelFactory& instance(int device);

    // The kernel of that name, created (not compiled) on first request; the
    // pointer stays valid for the life of the process.
    CachedKernel* findOrCreate(const std::string& kernel_name, const std::string& kernel_code,
                               const std::string& source_name,
                               const std::vector<std::string>& options);

private:
    std::unordered_map<std::string, std::unique_ptr<CachedKernel>> kernels_;
    static std::mutex kernel_cache_mutex_;
};

}  // namespace gpuload
