// The CUDA types the loader's entry points are declared with, so that the
// build needs no CUDA header.
#pragma once

#include <cstddef>

// The few CUDA runtime, driver and NVRTC types the backend speaks, declared
// here so that no CUDA header is needed to build. Enumerations travel as int,
// which is how the C ABI passes them.
namespace gpuload {

using cudaError_t = int;
using CUresult = int;
using nvrtcResult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using cudaMemcpyKind = int;
using CUjit_option = int;
using CUfunction_attribute = int;
using CUdevice_attribute = int;
using CUpointer_attribute = int;

struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
struct _nvrtcProgram;
struct cudaPointerAttributes;

using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;
using cudaStream_t = CUstream;
using nvrtcProgram = _nvrtcProgram*;

struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
};

constexpr CUresult CUDA_SUCCESS = 0;
constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = 3;

constexpr cudaMemcpyKind cudaMemcpyHostToHost = 0;
constexpr cudaMemcpyKind cudaMemcpyHostToDevice = 1;
constexpr cudaMemcpyKind cudaMemcpyDeviceToHost = 2;
constexpr cudaMemcpyKind cudaMemcpyDeviceToDevice = 3;
constexpr cudaMemcpyKind cudaMemcpyDefault = 4;

constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1;
constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8;
constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN = 97;
constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK = 111;

constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0;
constexpr CUfunction_attribute CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8;

constexpr CUpointer_attribute CU_POINTER_ATTRIBUTE_CONTEXT = 1;
constexpr CUpointer_attribute CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2;
constexpr unsigned int CU_MEMORYTYPE_DEVICE = 2;

constexpr CUjit_option CU_JIT_GENERATE_DEBUG_INFO = 11;

}  // namespace gpuload
