// Freeing and growing device allocations, and the check that turns a CUDA
// runtime status into the layer's error.

#include "gpu/dev_ptr.hpp"

#include <string>
#include <vector>

#include "gpu/error.hpp"
#include "gpu/gpuload/gpuload.hpp"

namespace nexel::gpu {

void checkCuda(int result, const char* tag) {
    if (result == 0) return;
    const char* text = gpuload::CUDART::instance().cudaGetErrorString(result);
    throw Error(std::string(tag) + ": " + (text ? text : ""));
}

void DevPtr::release() {
    if (p_ && gpuload::CUDART::instance().handle) gpuload::CUDART::instance().cudaFree(p_);
    p_ = nullptr;
}

void growAll(std::initializer_list<Growth> group) {
    std::vector<DevPtr> fresh(group.size());
    std::size_t i = 0;
    for (const Growth& g : group) {
        void** slot = fresh[i++].receive();
        const int result = gpuload::CUDART::instance().cudaMalloc(slot, g.bytes);
        if (result != 0) *slot = nullptr;
        checkCuda(result, g.tag);
    }
    i = 0;
    for (const Growth& g : group) g.buffer.swap(fresh[i++]);
}

}  // namespace nexel::gpu
