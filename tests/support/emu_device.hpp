// What CUDA C gives a kernel, on the host: thread coordinates of the running
// fibre, barriers among a block's (or a warp's) fibres, atomics, dynamic
// shared memory as a per-worker array. gpu/nexel.cu is compiled as C++ after
// this header.
#pragma once

#include <math.h>

#include <cstring>

namespace nxemu {

struct Coord {
    unsigned int x, y, z;
};

struct ThreadCoords {
    Coord threadIdx, blockIdx, blockDim, gridDim;
};

const ThreadCoords& coords();
void syncthreads();
void syncwarp();

}  // namespace nxemu

#define __global__
#define __device__
#define __forceinline__ inline
#define __shared__ thread_local

#define threadIdx (::nxemu::coords().threadIdx)
#define blockIdx (::nxemu::coords().blockIdx)
#define blockDim (::nxemu::coords().blockDim)
#define gridDim (::nxemu::coords().gridDim)
#define __syncthreads() ::nxemu::syncthreads()
#define __syncwarp(...) ::nxemu::syncwarp()

struct double3 {
    double x, y, z;
};

inline double3 make_double3(double x, double y, double z) { return {x, y, z}; }

// Fibres of one launch share a host thread, but launches on different
// streams run at the same time.
inline int atomicAdd(int* p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }

inline double __longlong_as_double(long long v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}
