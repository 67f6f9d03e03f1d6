// Compiling a kernel with NVRTC for the device of its arguments, loading it
// through the driver and launching it.

#include "gpu/gpuload/kernel_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "gpu/gpuload/gpuload.hpp"

namespace gpuload {

namespace {

// Every driver step needs the driver table; without it the first one fails
// here instead of calling through a null entry.
CUDADriver& driver() {
    auto& table = CUDADriver::instance();
    if (!table.handle) throw std::runtime_error("CUDA driver library not loaded");
    return table;
}

// Only a NOT_INITIALIZED count triggers cuInit; any other result, success or another failure,
// returns at once, and such a failure surfaces at the next checked driver call instead.
void initCudaDriver() {
    auto& cu = driver();
    int count = 0;
    if (cu.cuDeviceGetCount(&count) != CUDA_ERROR_NOT_INITIALIZED) return;
    if (cu.cuInit(0) != CUDA_SUCCESS)
        throw std::runtime_error(
            "KernelFactory::initCudaDriver: Failed to initialize CUDA CUDA_DRIVER_INSTANCE.");
}

// The context owning the first argument that is a device pointer; null when
// none is. Plain values simply fail the memory-type query.
CUcontext contextOfArguments(const std::vector<void*>& args) {
    auto& cu = driver();
    CUcontext currentContext = nullptr;
    for (void* arg : args) {
        CUdeviceptr device_ptr = 0;
        // Each element of args points at one kernel argument, as cuLaunchKernel's parameter array
        // does; its first sizeof(CUdeviceptr) bytes are read as a candidate address, and memcpy
        // avoids assuming the slot's alignment.
        std::memcpy(&device_ptr, arg, sizeof device_ptr);
        unsigned int memoryType = 0;
        if (cu.cuPointerGetAttribute(&memoryType, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, device_ptr) !=
                CUDA_SUCCESS ||
            memoryType != CU_MEMORYTYPE_DEVICE)
            continue;
        // Only addresses the driver already reported as device memory reach this query, so a
        // failure here throws instead of being skipped.
        GPULOAD_DRIVER_CHECK(cuPointerGetAttribute, ( &currentContext, CU_POINTER_ATTRIBUTE_CONTEXT, device_ptr ));
        // The first argument that yields a non-null context decides; a null answer keeps scanning
        // the remaining arguments.
        if (currentContext) break;
    }
    return currentContext;
}

bool wantsDebugInfo(const std::vector<std::string>& options) {
    return std::any_of(options.begin(), options.end(), [](const std::string& option) {
        return option == "-G" || option == "--device-debug";
    });
}

// A debug build names its source by absolute path and leaves the text there,
// so that a debugger can show it.
std::string writeDebugSource(const std::string& source_name, const std::string& code) {
    char cwd[4096];
    const std::string path =
        getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + source_name : source_name;
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file) throw std::runtime_error("Failed to write debug source file: " + path);
    file << code;
    return path;
}

// Destroys an NVRTC program on every path; the success path destroys it
// through a guarded call instead.
struct ProgramOwner {
    nvrtcProgram prog = nullptr;
    ~ProgramOwner() {
        if (prog) NVRTC::instance().nvrtcDestroyProgram(&prog);
    }
};

}  // namespace

CachedKernel::CachedKernel(std::string kernel_name, std::string kernel_code,
                           std::string source_name, std::vector<std::string> options)
    : kernel_name(std::move(kernel_name)),
      kernel_code(std::move(kernel_code)),
      source_name(std::move(source_name)),
      options(std::move(options)) {}

void CachedKernel::compileKernel(std::vector<void*>& args) {
    initCudaDriver();
    auto& cu = driver();
    auto& nvrtc = NVRTC::instance();
    if (!nvrtc.handle) throw std::runtime_error("NVRTC library not loaded");

    // The context of the arguments is preferred over the thread's current one, so a pointer
    // allocated on another device compiles for that device: cuCtxGetDevice then reports that
    // device and its compute capability picks the architecture. The switch is not undone here;
    // launch restores the caller's context afterwards.
    CUcontext currentContext = contextOfArguments(args);
    CUcontext query = nullptr;
    GPULOAD_DRIVER_CHECK(cuCtxGetCurrent, (&query));
    if (!currentContext) currentContext = query;
    if (query != currentContext) GPULOAD_DRIVER_CHECK(cuCtxSetCurrent, (currentContext));
    CUdevice cuDevice = 0;
    GPULOAD_DRIVER_CHECK(cuCtxGetDevice, (&cuDevice));

    // Only the exact options -G or --device-debug count; debug mode writes the source to disk and
    // asks the JIT for debug info when loading.
    const bool debug = wantsDebugInfo(options);
    const std::string effective_source_name =
        debug ? writeDebugSource(source_name, kernel_code) : source_name;

    // The owner destroys the program if any step between creation and the final destroy throws.
    ProgramOwner owner;
    nvrtcProgram& prog = owner.prog;
    GPULOAD_NVRTC_CHECK(nvrtcCreateProgram, ( &prog, this->kernel_code.c_str(), effective_source_name.c_str(), 0, nullptr, nullptr ));
    // Registering kernel_name as a name expression is what lets nvrtcGetLoweredName later map it
    // to the mangled symbol that cuModuleGetFunction needs.
    GPULOAD_NVRTC_CHECK(nvrtcAddNameExpression, (prog, this->kernel_name.c_str()));

    int major = 0;
    int minor = 0;
    GPULOAD_DRIVER_CHECK(cuDeviceGetAttribute, ( &major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, cuDevice ));
    GPULOAD_DRIVER_CHECK(cuDeviceGetAttribute, ( &minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, cuDevice ));
    std::vector<std::string> compileOptions = options;
    // Built from the device's compute capability, e.g. major 8 and minor 6 give
    // --gpu-architecture=sm_86, appended after the caller's options.
    compileOptions.push_back("--gpu-architecture=sm_" + std::to_string(major * 10 + minor));
    std::vector<const char*> optionTexts;
    for (const auto& option : compileOptions) optionTexts.push_back(option.c_str());

    // On failure the log is fetched and its size includes a terminating NUL, which the trimming
    // loop removes before the log is put into the exception.
    if (nvrtc.nvrtcCompileProgram(prog, static_cast<int>(optionTexts.size()), optionTexts.data()) !=
        0) {
        size_t logSize = 0;
        GPULOAD_NVRTC_CHECK(nvrtcGetProgramLogSize, (prog, &logSize));
        std::string log(logSize, '\0');
        if (logSize > 0) GPULOAD_NVRTC_CHECK(nvrtcGetProgramLog, (prog, &log[0]));
        while (!log.empty() && log.back() == '\0') log.pop_back();
        throw std::runtime_error(
            "KernelFactory::compileAndCacheKernel: Failed to compile CUDA program:\n" + log);
    }

    size_t cubinSize = 0;
    GPULOAD_NVRTC_CHECK(nvrtcGetCUBINSize, (prog, &cubinSize));
    std::vector<char> cubin(cubinSize, 0);
    GPULOAD_NVRTC_CHECK(nvrtcGetCUBIN, (prog, cubin.data()));

    CUjit_option jitOptions[1] = {CU_JIT_GENERATE_DEBUG_INFO};
    // The driver takes JIT option values as pointer-sized slots, so the value 1 travels cast to a
    // pointer; options are passed only in debug mode.
    void* jitValues[1] = {reinterpret_cast<void*>(std::uintptr_t{1})};
    CUmodule loaded = nullptr;
    const CUresult loadResult = cu.cuModuleLoadDataEx(&loaded, cubin.data(), debug ? 1u : 0u,
                                                      debug ? jitOptions : nullptr,
                                                      debug ? jitValues : nullptr);
    // A load failure is reported with its numeric code only, not through the driver's error name.
    if (loadResult != CUDA_SUCCESS)
        throw std::runtime_error(
            "KernelFactory::compileAndCacheKernel: Failed to load PTX code into CUDA module "
            "(error code: " +
            std::to_string(loadResult) + ")");

    const char* lowered_name = nullptr;
    GPULOAD_NVRTC_CHECK(nvrtcGetLoweredName, (prog, this->kernel_name.c_str(), &lowered_name));
    CUfunction kernel = nullptr;
    CUmodule module = loaded;
    GPULOAD_DRIVER_CHECK(cuModuleGetFunction, (&kernel, module, lowered_name));

    // The three fields are written before the release store of compiled, so a thread that acquires
    // compiled as true sees them; compiled is already true when the program is destroyed, so a
    // failed destroy throws without undoing it.
    this->module = module;
    function = kernel;
    context = currentContext;
    compiled.store(true, std::memory_order_release);
    GPULOAD_NVRTC_CHECK(nvrtcDestroyProgram, (&prog));
}

// Double-checked: the lock is taken only while uncompiled, and a compile that throws leaves
// compiled false so the next launch tries again.
void CachedKernel::ensureCompiled(std::vector<void*>& args) {
    if (isCompiled()) return;
    std::lock_guard<std::mutex> lock(setup_mutex_);
    if (!isCompiled()) compileKernel(args);
}

// smem_limit of zero means not yet queried; the first call reads the current context's device.
// Example: per-block maximum 49152 and reserved 1024 give a limit of 48128; a request of 64000
// within the opt-in maximum raises this kernel's attribute and the limit to 64000.
void CachedKernel::ensureSharedMemory(std::size_t shared_mem_size) {
    std::lock_guard<std::mutex> lock(setup_mutex_);
    if (smem_limit == 0) {
        CUdevice cuDevice = 0;
        GPULOAD_DRIVER_CHECK(cuCtxGetDevice, (&cuDevice));
        int reserved_smem_per_block = 0;
        int curr_max_smem_per_block = 0;
        GPULOAD_DRIVER_CHECK(cuDeviceGetAttribute, ( &max_smem_size_optin, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, cuDevice ));
        GPULOAD_DRIVER_CHECK(cuDeviceGetAttribute, ( &reserved_smem_per_block, CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK, cuDevice ));
        GPULOAD_DRIVER_CHECK(cuDeviceGetAttribute, ( &curr_max_smem_per_block, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, cuDevice ));
        smem_limit = curr_max_smem_per_block - reserved_smem_per_block;
    }
    const auto query_shared_mem_size = static_cast<int>(shared_mem_size);
    if (query_shared_mem_size <= smem_limit) return;
    if (query_shared_mem_size > max_smem_size_optin)
        throw std::runtime_error("CachedKernel::launch requested more smem than available on card.");
    GPULOAD_DRIVER_CHECK(cuFuncSetAttribute, ( function, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, query_shared_mem_size ));
    smem_limit = query_shared_mem_size;
}

// ensureCompiled runs first so that context holds the kernel's context; launch switches to it if
// the thread's differs and switches back after the launch and optional synchronisation.
void CachedKernel::launch(dim3 grid, dim3 block, std::size_t shared_mem_size, void* queue,
                          std::vector<void*> args, bool synchronize) {
    ensureCompiled(args);
    auto& cu = driver();
    CUcontext currentContext = nullptr;
    // A launch needs a current context on the calling thread; a failed query or a null context
    // throws.
    if (cu.cuCtxGetCurrent(&currentContext) != CUDA_SUCCESS || !currentContext)
        throw std::runtime_error("CachedKernel::launch error getting current context.");
    if (currentContext != context) GPULOAD_DRIVER_CHECK(cuCtxSetCurrent, (context));
    ensureSharedMemory(shared_mem_size);
    const auto cstream = static_cast<CUstream>(queue);
    GPULOAD_DRIVER_CHECK(cuLaunchKernel, ( function, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_mem_size, cstream, args.data(), 0 ));
    // cuCtxSynchronize waits for all work in the context, not only the given stream.
    if (synchronize) GPULOAD_DRIVER_CHECK(cuCtxSynchronize, ());
    if (currentContext != context) GPULOAD_DRIVER_CHECK(cuCtxSetCurrent, (currentContext));
}

int CachedKernel::attribute(CUfunction_attribute attribute) const {
    if (!isCompiled()) throw std::runtime_error("CachedKernel::attribute: kernel not compiled");
    int value = 0;
    GPULOAD_DRIVER_CHECK(cuFuncGetAttribute, (&value, attribute, function));
    return value;
}

std::mutex KernelFactory::kernel_cache_mutex_;

// One factory per device index, created on demand up to the highest index asked for and never
// removed; unique_ptr keeps returned references valid as the vector grows.
KernelFactory& KernelFactory::instance(int device) {
    static std::vector<std::unique_ptr<KernelFactory>> INSTANCES;
    if (device < 0) throw std::runtime_error("KernelFactory: negative device index");
    std::lock_guard<std::mutex> lock(kernel_cache_mutex_);
    while (INSTANCES.size() <= static_cast<std::size_t>(device))
        INSTANCES.push_back(std::make_unique<KernelFactory>());
    return *INSTANCES[static_cast<std::size_t>(device)];
}

// Kernels are keyed by name alone: a later call with the same name but different code, source name
// or options returns the first kernel. The pointer stays owned by the factory.
CachedKernel* KernelFactory::findOrCreate(const std::string& kernel_name,
                                          const std::string& kernel_code,
                                          const std::string& source_name,
                                          const std::vector<std::string>& options) {
    std::lock_guard<std::mutex> lock(kernel_cache_mutex_);
    auto found = kernels_.find(kernel_name);
    if (found == kernels_.end()) {
        kernels_.emplace(kernel_name, std::make_unique<CachedKernel>(kernel_name, kernel_code,
                                                                     source_name, options));
        found = kernels_.find(kernel_name);
        if (found == kernels_.end()) throw std::runtime_error("Kernel not found in cache.");
    }
    return found->second.get();
}

}  // namespace gpuload
