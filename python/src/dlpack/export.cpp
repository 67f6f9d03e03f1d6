// Host results leave as versioned DLPack tensors over the search's own
// vectors: nothing is copied, and the tensor's deleter frees them.

#include "dlpack/results.hpp"

#include <algorithm>

namespace nexel::py {
namespace {

// Extents a host result has at most; kept in the export itself, so that a
// result costs one allocation besides its elements.
constexpr std::size_t kExportMaxDims = 4;

// One heap block per result holds the managed tensor, the moved-in vector, and the extents and
// strides the tensor points at, so the deleter frees all of them at once.
template <class T, class Allocator>
struct HostExport {
    DLManagedTensorVersioned tensor{};
    std::vector<T, Allocator> data;
    int64_t shape[kExportMaxDims] = {};
    int64_t strides[kExportMaxDims] = {};
};

template <class T, class Allocator>
void host_deleter(DLManagedTensorVersioned* self) {
    // manager_ctx is the export itself, so deleting it destroys the vector and its elements.
    delete static_cast<HostExport<T, Allocator>*>(self->manager_ctx);
}

template <class T, class Allocator>
Ref export_host(HostArray<T, Allocator>&& array, DLDataType dtype) {
    const std::size_t ndim = array.shape.size();
    // Raised before anything is allocated.
    if (ndim > kExportMaxDims) raise(PyExc_SystemError, "a host result of too many dimensions");
    auto* ctx = new HostExport<T, Allocator>;
    std::copy(array.shape.begin(), array.shape.end(), ctx->shape);
    c_strides(ctx->shape, ndim, ctx->strides);
    ctx->data = std::move(array.data);
    DLManagedTensorVersioned& m = ctx->tensor;
    m.version = kExportVersion;
    m.manager_ctx = ctx;
    m.deleter = host_deleter<T, Allocator>;
    // Only the is-copied flag is set; the read-only bit stays clear.
    m.flags = DLPACK_FLAG_BITMASK_IS_COPIED;
    // An empty result exports a NULL data pointer.
    m.dl_tensor.data = ctx->data.empty() ? nullptr : ctx->data.data();
    m.dl_tensor.device = {kDLCPU, 0};
    m.dl_tensor.ndim = static_cast<int32_t>(ndim);
    m.dl_tensor.dtype = dtype;
    m.dl_tensor.shape = ctx->shape;
    m.dl_tensor.strides = ctx->strides;
    m.dl_tensor.byte_offset = 0;
    return to_stream_dlpack(&m);
}

}  // namespace

// Computes element strides in C order, so (5, 4, 3) gives (12, 3, 1). Any zero extent leaves every
// stride at 0, the form the intake accepts for tensors without elements.
void c_strides(const int64_t* shape, std::size_t ndim, int64_t* strides) {
    std::fill(strides, strides + ndim, 0);
    for (std::size_t axis = 0; axis < ndim; ++axis)
        if (shape[axis] == 0) return;
    int64_t step = 1;
    for (std::size_t axis = ndim; axis-- > 0;) {
        strides[axis] = step;
        step *= shape[axis];
    }
}

std::vector<int64_t> c_strides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size());
    c_strides(shape.data(), shape.size(), strides.data());
    return strides;
}

// Each overload fixes the single-lane DLPack type from the element type; the uncleared-allocator
// forms export the same types.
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
