// Opening NVIDIA's libraries by their candidate names and resolving their
// entry points.

#include "gpu/gpuload/gpuload.hpp"

#include <array>

namespace gpuload {

namespace {

constexpr std::array<const char*, 6> CUDART_CANDIDATES = {
    "libcudart.so",    "libcudart.so.11", "libcudart.so.12",
    "libcudart.so.13", "libcudart.so.14", "libcudart.so.15"};
constexpr std::array<const char*, 1> DRIVER_CANDIDATES = {"libcuda.so"};
constexpr std::array<const char*, 6> NVRTC_CANDIDATES = {
    "libnvrtc.so",    "libnvrtc.so.11", "libnvrtc.so.12",
    "libnvrtc.so.13", "libnvrtc.so.14", "libnvrtc.so.15"};

// The first name that opens wins, even if it later lacks an entry point.
template <std::size_t N>
void* openFirst(const std::array<const char*, N>& names) {
    for (const char* name : names)
        if (void* handle = dlopen(name, RTLD_NOW)) return handle;
    return nullptr;
}

// Resolves every entry point; a missing one closes the library again before
// the exception leaves, so the next attempt starts from a clean table.
template <class Table, class Resolve>
void resolveAll(Table& table, Resolve resolve) {
    if (!table.handle) return;
    try {
        resolve();
    } catch (...) {
        dlclose(table.handle);
        table.handle = nullptr;
        throw;
    }
}

}  // namespace

#define GPULOAD_RESOLVE(ret, name, params) name = details::loadSymbol<ret(*) params>(handle, #name);

CUDART::CUDART() : handle(openFirst(CUDART_CANDIDATES)) {
    resolveAll(*this, [this] { GPULOAD_CUDART_ENTRY_POINTS(GPULOAD_RESOLVE) });
}

CUDADriver::CUDADriver() : handle(openFirst(DRIVER_CANDIDATES)) {
    resolveAll(*this, [this] { GPULOAD_DRIVER_ENTRY_POINTS(GPULOAD_RESOLVE) });
}

NVRTC::NVRTC() : handle(openFirst(NVRTC_CANDIDATES)) {
    resolveAll(*this, [this] { GPULOAD_NVRTC_ENTRY_POINTS(GPULOAD_RESOLVE) });
}

#undef GPULOAD_RESOLVE

CUDART::~CUDART() {
    if (handle) dlclose(handle);
}
CUDADriver::~CUDADriver() {
    if (handle) dlclose(handle);
}
NVRTC::~NVRTC() {
    if (handle) dlclose(handle);
}

CUDART& CUDART::instance() {
    static CUDART table;
    return table;
}
CUDADriver& CUDADriver::instance() {
    static CUDADriver table;
    return table;
}
NVRTC& NVRTC::instance() {
    static NVRTC table;
    return table;
}

namespace details {

const char* cudaDriverErrorString(CUresult result) {
    auto& driver = CUDADriver::instance();
    if (!driver.handle) return "CUDA driver library not loaded";
    const char* name = nullptr;
    if (driver.cuGetErrorName(result, &name) == CUDA_SUCCESS && name) return name;
    return "Unknown CUDA driver error";
}

const char* nvrtcErrorString(nvrtcResult result) {
    auto& nvrtc = NVRTC::instance();
    if (!nvrtc.handle) return "NVRTC library not loaded";
    const char* text = nvrtc.nvrtcGetErrorString(result);
    return text ? text : "Unknown NVRTC error";
}

}  // namespace details

}  // namespace gpuload

namespace nexel::gpu {

bool available() {
    if (!gpuload::CUDART::instance().handle) return false;
    return gpuload::NVRTC::instance().handle != nullptr;
}

bool usable() {
    if (!available()) return false;
    auto& driver = gpuload::CUDADriver::instance();
    if (!driver.handle) return false;
    int count = 0;
    gpuload::CUresult started = driver.cuDeviceGetCount(&count);
    if (started == gpuload::CUDA_ERROR_NOT_INITIALIZED) {
        if (driver.cuInit(0) != gpuload::CUDA_SUCCESS) return false;
        started = driver.cuDeviceGetCount(&count);
    }
    if (started != gpuload::CUDA_SUCCESS || count < 1) return false;
    // A runtime newer than the driver sees no device either.
    int runtimeCount = 0;
    return gpuload::CUDART::instance().cudaGetDeviceCount(&runtimeCount) == 0 && runtimeCount >= 1;
}

}  // namespace nexel::gpu
