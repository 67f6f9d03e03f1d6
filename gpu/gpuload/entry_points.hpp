// The entry points of each NVIDIA library, in the order they are resolved.
// Each list is expanded into a table's fields and into its resolution loop,
// so the order lives here only. X(return type, name, parameter list).
#pragma once

// Each X(return type, name, parameter list) line becomes, through GPULOAD_FIELD, a
// null-initialised function pointer field of CUDART such as cudaError_t(*cudaGetDevice)(int*),
// and, through GPULOAD_RESOLVE in CUDART's constructor, a dlsym lookup of the stringized name, in
// list order. The parameter list is pasted after the field name, so it must stay a complete
// parenthesised list. A name that the opened library lacks makes loadSymbol throw: resolveAll
// closes the handle and instance() throws. Adding a line here is enough to declare and resolve a
// new entry point.
#define GPULOAD_CUDART_ENTRY_POINTS(X)                                                         \
    X(cudaError_t, cudaGetDeviceCount, (int*))                                                 \
    X(cudaError_t, cudaGetDevice, (int*))                                                      \
    X(cudaError_t, cudaSetDevice, (int))                                                       \
    X(cudaError_t, cudaMalloc, (void**, size_t))                                               \
    X(cudaError_t, cudaMemset, (void*, int, size_t))                                           \
    X(cudaError_t, cudaMemcpy, (void*, const void*, size_t, cudaMemcpyKind))                   \
    X(const char*, cudaGetErrorName, (cudaError_t))                                            \
    X(const char*, cudaGetErrorString, (cudaError_t))                                          \
    X(cudaError_t, cudaDeviceSynchronize, ())                                                  \
    X(cudaError_t, cudaPointerGetAttributes, (cudaPointerAttributes*, const void*))            \
    X(cudaError_t, cudaFree, (void*))                                                          \
    X(cudaError_t, cudaRuntimeGetVersion, (int*))                                              \
    X(cudaError_t, cudaStreamCreate, (cudaStream_t*))                                          \
    X(cudaError_t, cudaStreamDestroy, (cudaStream_t))                                          \
    X(cudaError_t, cudaStreamSynchronize, (cudaStream_t))                                      \
    X(cudaError_t, cudaHostAlloc, (void**, size_t, unsigned int))                              \
    X(cudaError_t, cudaFreeHost, (void*))                                                      \
    X(cudaError_t, cudaHostGetDevicePointer, (void**, void*, unsigned int))                    \
    X(cudaError_t, cudaMemcpyAsync, (void*, const void*, size_t, cudaMemcpyKind, cudaStream_t))

// The driver table is opened only as libcuda.so, and dlsym looks up exactly the spelling written
// here, so an entry must carry the exported symbol name. cuInit and cuDeviceGetCount decide
// usable() and initCudaDriver; cuGetErrorName is what cudaDriverErrorString reports, so
// GPULOAD_DRIVER_CHECK messages give a result's name rather than a description. The pointer,
// context, module, attribute and launch entries are the ones the kernel cache calls.
// cuLaunchKernel's parameter list spans several continued lines but is still one macro argument.
#define GPULOAD_DRIVER_ENTRY_POINTS(X)                                                         \
    X(CUresult, cuInit, (unsigned int))                                                        \
    X(CUresult, cuDeviceGetCount, (int*))                                                      \
    X(CUresult, cuCtxCreate, (CUcontext*, unsigned int, CUdevice))                             \
    X(CUresult, cuCtxDestroy, (CUcontext))                                                     \
    X(CUresult, cuDevicePrimaryCtxRetain, (CUcontext*, CUdevice))                              \
    X(CUresult, cuDevicePrimaryCtxRelease, (CUdevice))                                         \
    X(CUresult, cuCtxGetCurrent, (CUcontext*))                                                 \
    X(CUresult, cuCtxSetCurrent, (CUcontext))                                                  \
    X(CUresult, cuModuleLoadDataEx, (CUmodule*, const void*, unsigned int, CUjit_option*, void**)) \
    X(CUresult, cuModuleGetFunction, (CUfunction*, CUmodule, const char*))                     \
    X(CUresult, cuFuncSetAttribute, (CUfunction, CUfunction_attribute, int))                   \
    X(CUresult, cuFuncGetAttribute, (int*, CUfunction_attribute, CUfunction))                  \
    X(CUresult, cuCtxGetDevice, (CUdevice*))                                                   \
    X(CUresult, cuDeviceGetAttribute, (int*, CUdevice_attribute, CUdevice))                    \
    X(CUresult, cuDeviceGetName, (char*, int, CUdevice))                                       \
    X(CUresult, cuDeviceTotalMem, (size_t*, CUdevice))                                         \
    X(CUresult, cuLaunchKernel,                                                                \
      (CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,       \
       unsigned int, size_t, CUstream, void**, void*))                                         \
    X(CUresult, cuStreamCreate, (CUstream*, unsigned int))                                     \
    X(CUresult, cuStreamDestroy, (CUstream))                                                   \
    X(CUresult, cuGetErrorName, (CUresult, const char**))                                      \
    X(CUresult, cuCtxSynchronize, ())                                                          \
    X(CUresult, cuCtxPushCurrent, (CUcontext))                                                 \
    X(CUresult, cuPointerGetAttribute, (void*, CUpointer_attribute, CUdeviceptr))

// Every NVRTC entry but nvrtcGetErrorString returns an nvrtcResult that GPULOAD_NVRTC_CHECK
// compares with 0; nvrtcGetErrorString returns text and backs nvrtcErrorString, which falls back
// to its own message on a null result. The kernel cache walks these in its compile path: create,
// add name expression, compile, log size and log on failure, CUBIN size and CUBIN, lowered name,
// destroy. available() requires this table to have resolved all of them.
#define GPULOAD_NVRTC_ENTRY_POINTS(X)                                                          \
    X(nvrtcResult, nvrtcCreateProgram,                                                         \
      (nvrtcProgram*, const char*, const char*, int, const char**, const char**))              \
    X(nvrtcResult, nvrtcCompileProgram, (nvrtcProgram, int, const char**))                     \
    X(nvrtcResult, nvrtcGetPTX, (nvrtcProgram, char*))                                         \
    X(nvrtcResult, nvrtcGetPTXSize, (nvrtcProgram, size_t*))                                   \
    X(nvrtcResult, nvrtcGetCUBIN, (nvrtcProgram, char*))                                       \
    X(nvrtcResult, nvrtcGetCUBINSize, (nvrtcProgram, size_t*))                                 \
    X(nvrtcResult, nvrtcGetProgramLog, (nvrtcProgram, char*))                                  \
    X(nvrtcResult, nvrtcGetProgramLogSize, (nvrtcProgram, size_t*))                            \
    X(nvrtcResult, nvrtcGetLoweredName, (nvrtcProgram, const char*, const char**))             \
    X(nvrtcResult, nvrtcAddNameExpression, (nvrtcProgram, const char*))                        \
    X(nvrtcResult, nvrtcDestroyProgram, (nvrtcProgram*))                                       \
    X(const char*, nvrtcGetErrorString, (nvrtcResult))
