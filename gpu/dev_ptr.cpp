#include "gpu/dev_ptr.hpp"

#include <string>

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

void growOne(DevPtr& buffer, std::size_t bytes, const char* tag) {
    void** slot = buffer.receive();
    const int result = gpuload::CUDART::instance().cudaMalloc(slot, bytes);
    if (result != 0) *slot = nullptr;
    checkCuda(result, tag);
}

}  // namespace nexel::gpu
