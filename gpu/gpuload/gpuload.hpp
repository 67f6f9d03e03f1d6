// Reaches the CUDA runtime, driver and NVRTC through dlopen, so that the
// library runs, and builds, where they are missing.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "gpu/gpuload/cuda_types.hpp"
#include "gpu/gpuload/entry_points.hpp"

// NVIDIA's libraries, opened on first use and never linked: each table holds
// the resolved entry points of one library and its dlopen handle. A table whose
// library was not found has a null handle and null entries for the rest of the
// process; a library that lacks an entry point makes instance() throw, and the
// next call looks again.
namespace gpuload {

#define GPULOAD_FIELD(ret, name, params) ret(*name) params = nullptr;

struct CUDART {
    GPULOAD_CUDART_ENTRY_POINTS(GPULOAD_FIELD)
    void* handle = nullptr;

    static CUDART& instance();
    CUDART(const CUDART&) = delete;
    CUDART& operator=(const CUDART&) = delete;
    ~CUDART();

private:
    CUDART();
};

struct CUDADriver {
    GPULOAD_DRIVER_ENTRY_POINTS(GPULOAD_FIELD)
    void* handle = nullptr;

    static CUDADriver& instance();
    CUDADriver(const CUDADriver&) = delete;
    CUDADriver& operator=(const CUDADriver&) = delete;
    ~CUDADriver();

private:
    CUDADriver();
};

struct NVRTC {
    GPULOAD_NVRTC_ENTRY_POINTS(GPULOAD_FIELD)
    void* handle = nullptr;

    static NVRTC& instance();
    NVRTC(const NVRTC&) = delete;
    NVRTC& operator=(const NVRTC&) = delete;
    ~NVRTC();

private:
    NVRTC();
};

#undef GPULOAD_FIELD

namespace details {

template <class Fn>
Fn loadSymbol(void* handle, const char* name) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("Failed to load function: ") + name);
    return reinterpret_cast<Fn>(symbol);
}

// The driver's name for a result code (CUDA_ERROR_...), not its description.
const char* cudaDriverErrorString(CUresult result);
const char* nvrtcErrorString(nvrtcResult result);

// Throws "<call>: failed with error <text> (error code <n>) at <file>:<line>"
// unless the result is the success value.
template <class Result, class ErrorText>
void checkCall(Result result, Result success, ErrorText errorText, const char* call, int line,
               const char* file) {
    if (result == success) return;
    throw std::runtime_error(std::string(call) + ": failed with error " + errorText(result) +
                             " (error code " + std::to_string(result) + ") at " + file + ":" +
                             std::to_string(line));
}

}  // namespace details

}  // namespace gpuload

// A guarded call through a table: `fn` and `args` are spelled out so that the
// message quotes the call as written here, e.g. "cuCtxGetDevice(&cuDevice)".
#define GPULOAD_DRIVER_CHECK(fn, args)                                                        \
    ::gpuload::details::checkCall(::gpuload::CUDADriver::instance().fn args, ::gpuload::CUresult{0}, \
                                  ::gpuload::details::cudaDriverErrorString, #fn #args, __LINE__, \
                                  __FILE__)
#define GPULOAD_NVRTC_CHECK(fn, args)                                                         \
    ::gpuload::details::checkCall(::gpuload::NVRTC::instance().fn args, ::gpuload::nvrtcResult{0}, \
                                  ::gpuload::details::nvrtcErrorString, #fn #args, __LINE__,  \
                                  __FILE__)

namespace nexel::gpu {

// The runtime and NVRTC libraries were found with all their entry points.
// Opens them on first use; a library lacking an entry point throws.
bool available();

// A search can run here: the libraries are available, the driver library
// is there and starts, and the driver and the runtime both see at least one
// device. Opens the libraries and starts the driver on first use.
bool usable();

}  // namespace nexel::gpu
