// Device memory from the GPU layer, owned until it is handed to a DLPack
// tensor whose deleter frees it.
#pragma once

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/py.hpp"

namespace nexel::py {

class DeviceBuffer {
public:
    // Raises the GPU layer's error when the allocation fails.
    explicit DeviceBuffer(std::size_t bytes);
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer();

    void* get() const { return p_; }
    void* release();

private:
    void* p_ = nullptr;
};

// An exported C-contiguous CUDA tensor that takes over buffer.
DLManagedTensorVersioned* device_tensor(DeviceBuffer& buffer, DLDataType dtype, std::vector<int64_t> shape,
                                        int32_t device_id);

}  // namespace nexel::py
