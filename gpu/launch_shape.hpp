// How the device k-nearest shell search is launched.
#pragma once

#include <cstddef>

namespace nexel::gpu {

// Threads per block and lanes per point of the shell search.
struct LaunchShape {
    int block;
    int tpp;
};

// Dynamic shared memory of knearest_shells for a block of `block` threads.
std::size_t shellsSharedMemory(int block, int tpp, int k);

// The shape for a kernel allowing `maxThreads` threads per block (0 when
// unknown), overridden by the texts of NEXEL_TPP and NEXEL_BLOCK when they
// are given (null when unset) and acceptable.
LaunchShape chooseLaunchShape(int maxThreads, int k, const char* tppText, const char* blockText);

}  // namespace nexel::gpu
