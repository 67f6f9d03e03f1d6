// Switching the calling thread's CUDA device for a search and back.

#include "gpu/device_scope.hpp"

#include "gpu/dev_ptr.hpp"
#include "gpu/gpuload/gpuload.hpp"

namespace nexel::gpu {

int currentDevice() {
    int device = 0;
    checkCuda(gpuload::CUDART::instance().cudaGetDevice(&device), "get device");
    return device;
}

DeviceScope::DeviceScope(int device) {
    const int previous = currentDevice();
    if (previous == device) return;
    checkCuda(gpuload::CUDART::instance().cudaSetDevice(device), "set device");
    previous_ = previous;
}

DeviceScope::~DeviceScope() {
    // The caller's device was current a moment ago, so this cannot fail in
    // any way a caller could act on.
    if (previous_ >= 0) gpuload::CUDART::instance().cudaSetDevice(previous_);
}

}  // namespace nexel::gpu
