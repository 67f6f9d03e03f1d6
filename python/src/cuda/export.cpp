// Device memory of the GPU layer handed out as DLPack tensors whose deleter frees it.
#include "cuda/export.hpp"

#include <memory>
#include <utility>

#include "gpu/capi.h"
#include "cuda/bridge.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

// Owns what an exported device tensor points at.
struct Mgr {
    // shape and strides live here so the DLTensor's pointers into them stay valid until the
    // deleter runs.
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    void* data = nullptr;

    Mgr() = default;
    Mgr(const Mgr&) = delete;
    Mgr& operator=(const Mgr&) = delete;
    ~Mgr() { nx_gpu_free(data); }
};

// The consumer calls this when it is done. Deleting the manager frees the device memory and both
// vectors, and then the tensor struct itself is freed.
void deleter(DLManagedTensorVersioned* self) {
    delete static_cast<Mgr*>(self->manager_ctx);
    delete self;
}

}  // namespace

// If this throws, the destructor never runs. p_ has no memory to free in that case.
DeviceBuffer::DeviceBuffer(std::size_t bytes) {
    if (nx_gpu_alloc(&p_, bytes) != 0) raise_gpu_error();
}

DeviceBuffer::~DeviceBuffer() { nx_gpu_free(p_); }

// After release, p_ is null, and the destructor passes nullptr to nx_gpu_free.
void* DeviceBuffer::release() { return std::exchange(p_, nullptr); }

DLManagedTensorVersioned* device_tensor(DeviceBuffer& buffer, DLDataType dtype, std::vector<int64_t> shape,
                                        int32_t device_id) {
    // Both structs stay in unique_ptrs until the end, so an exception from c_strides or an
    // allocation frees them. The buffer is released only after the strides are built, so it still
    // owns the memory if anything throws.
    auto mgr = std::make_unique<Mgr>();
    auto tensor = std::make_unique<DLManagedTensorVersioned>();
    // The strides are computed from shape before shape is moved into the manager.
    mgr->strides = c_strides(shape);
    mgr->shape = std::move(shape);
    mgr->data = buffer.release();
    DLTensor& t = tensor->dl_tensor;
    t.data = mgr->data;
    t.device = {kDLCUDA, device_id};
    t.ndim = static_cast<int32_t>(mgr->shape.size());
    t.dtype = dtype;
    t.shape = mgr->shape.data();
    t.strides = mgr->strides.data();
    t.byte_offset = 0;
    tensor->version = {1, 3};
    tensor->manager_ctx = mgr.release();
    tensor->deleter = deleter;
    // IS_COPIED marks the memory as owned by this tensor alone, not shared with another array.
    tensor->flags = DLPACK_FLAG_BITMASK_IS_COPIED;
    return tensor.release();
}

}  // namespace nexel::py
