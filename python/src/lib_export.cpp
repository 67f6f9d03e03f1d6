// Host results leave as versioned DLPack tensors over the search's own
// vectors: nothing is copied, and the tensor's deleter frees them.

#include "lib_results.hpp"

namespace nexel::py {
namespace {

// One heap block holds the DLPack header together with the vectors that its data, shape and
// strides pointers point into, so all of them live exactly as long as the tensor.
template <class T, class Allocator>
struct HostExport {
    DLManagedTensorVersioned tensor{};
    std::vector<T, Allocator> data;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
};

template <class T, class Allocator>
void host_deleter(DLManagedTensorVersioned* self) {
    // The consumer calls this once, and deleting the context frees data, shape and strides
    // together.
    delete static_cast<HostExport<T, Allocator>*>(self->manager_ctx);
}

template <class T, class Allocator>
Ref export_host(HostArray<T, Allocator>&& array, DLDataType dtype) {
    auto* ctx = new HostExport<T, Allocator>;
    // Strides are computed from array.shape before that shape is moved out, so this order must
    // stay.
    ctx->strides = c_strides(array.shape);
    ctx->shape = std::move(array.shape);
    ctx->data = std::move(array.data);
    DLManagedTensorVersioned& m = ctx->tensor;
    m.version = kExportVersion;
    m.manager_ctx = ctx;
    m.deleter = host_deleter<T, Allocator>;
    m.flags = DLPACK_FLAG_BITMASK_IS_COPIED;
    // An empty result exports a null data pointer instead of the pointer of an empty vector.
    m.dl_tensor.data = ctx->data.empty() ? nullptr : ctx->data.data();
    m.dl_tensor.device = {kDLCPU, 0};
    m.dl_tensor.ndim = static_cast<int32_t>(ctx->shape.size());
    m.dl_tensor.dtype = dtype;
    m.dl_tensor.shape = ctx->shape.data();
    m.dl_tensor.strides = ctx->strides.data();
    m.dl_tensor.byte_offset = 0;
    return to_stream_dlpack(&m);
}

}  // namespace

// Gives element strides in C order, so (5, 3) yields (3, 1). When any extent is 0, every stride
// stays 0.
std::vector<int64_t> c_strides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size(), 0);
    for (int64_t extent : shape)
        if (extent == 0) return strides;
    int64_t step = 1;
    // Walks from the last axis to the first, multiplying the step by each extent: for (2, 5, 3)
    // the step goes 1, 3, 15.
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = step;
        step *= shape[axis];
    }
    return strides;
}

Ref to_host_dlpack(HostArray<int32_t>&& array) { return export_host(std::move(array), {kDLInt, 32, 1}); }
Ref to_host_dlpack(HostArray<double>&& array) { return export_host(std::move(array), {kDLFloat, 64, 1}); }
Ref to_host_dlpack(HostArray<int64_t>&& array) { return export_host(std::move(array), {kDLInt, 64, 1}); }
Ref to_host_dlpack(HostArray<int32_t, UnclearedAllocator<int32_t>>&& array) {
    return export_host(std::move(array), {kDLInt, 32, 1});
}
Ref to_host_dlpack(HostArray<double, UnclearedAllocator<double>>&& array) {
    return export_host(std::move(array), {kDLFloat, 64, 1});
}
Ref to_host_dlpack(HostArray<int64_t, UnclearedAllocator<int64_t>>&& array) {
    return export_host(std::move(array), {kDLInt, 64, 1});
}

}  // namespace nexel::py
