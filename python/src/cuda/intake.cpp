// The tensor checks and the device session every CUDA entry of the module starts with.
#include "cuda/intake.hpp"

#include <string>

#include "gpu/capi.h"
#include "cuda/bridge.hpp"
#include "dlpack/intake.hpp"

namespace nexel::py {

namespace {

// The device id an object names in __dlpack_device__(), -1 when it names
// none (the tensor itself then tells, once imported).
int32_t announced_device(PyObject* obj) {
    // Any failure gives -1, and the device is then taken from the imported tensor: a missing
    // method, a result that is not a pair, or an id that is not an int. The error is cleared.
    Ref device(PyObject_CallMethod(obj, "__dlpack_device__", nullptr));
    PyObject* id = device && PyTuple_Check(device.get()) && PyTuple_Size(device.get()) == 2
                       ? PyTuple_GetItem(device.get(), 1)
                       : nullptr;
    const long value = id ? PyLong_AsLong(id) : -1;
    PyErr_Clear();
    // Ids outside 0..INT32_MAX also give -1.
    return value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

}  // namespace

// A zero-dimensional tensor counts 1, and any zero extent gives 0. The multiply is checked: shape
// {2^32, 2^32} overflows uint64_t and raises instead of wrapping to 0.
uint64_t elements(const DLTensor& t) {
    uint64_t count = 1;
    for (int32_t axis = 0; axis < t.ndim; ++axis) {
        if (t.shape[axis] < 0) raise_value("negative shape");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(t.shape[axis]), &count))
            raise_value("shape overflow");
    }
    return count;
}

void require_dense(const DLTensor& t) {
    // The shape may be null only for a scalar.
    if (t.ndim > 0 && !t.shape) raise_value("null shape");
    require_c_contiguous(t.strides, t.shape, t.ndim);
}

bool aligned(const DLTensor& t, DLDataType want) {
    // The check includes byte_offset. For example, with kFloat64 an address 4 past an 8-byte
    // boundary fails, because 4 % 8 = 4.
    return reinterpret_cast<uintptr_t>(data_address(t)) % (want.bits / 8) == 0;
}

// When the device is already current nothing changes and previous_ stays -1, so the destructor
// restores nothing.
OnDevice::OnDevice(int32_t device) {
    int current = 0;
    if (nx_gpu_get_device(&current) != 0) raise_gpu_error();
    if (current == device) return;
    if (nx_gpu_set_device(device) != 0) raise_gpu_error();
    previous_ = current;
}

OnDevice::~OnDevice() {
    // A failure is ignored here, since a destructor cannot raise.
    if (previous_ >= 0) nx_gpu_set_device(previous_);
}

// on_device_ is set first so the workspace and its stream are made on that device. take_xyz calls
// this only while ws_ is still empty.
void CudaSession::open(int32_t device) {
    on_device_.emplace(device);
    ws_.reset(kind_.make());
    // A null workspace means the GPU layer failed, and its last error text is raised.
    if (!ws_) raise_gpu_error();
    stream_ = kind_.queue(ws_.get());
    device_ = device;
}

Imported CudaSession::take_xyz(PyObject* xyz_obj) {
    // The import is made on the workspace's stream, which must already be
    // on the tensor's device.
    const int32_t announced = announced_device(xyz_obj);
    if (announced >= 0) open(announced);
    Imported xyz = take_cuda(xyz_obj, stream_);
    const DLTensor& x = xyz->dl_tensor;
    if (x.device.device_type != kDLCUDA) raise_value("expected kDLCUDA xyz");
    // With nothing announced, the import used a null stream and the session opens on the tensor's
    // own device. With a device announced, the tensor must sit on that same device.
    if (!ws_) open(x.device.device_id);
    else if (x.device.device_id != announced)
        raise_value("xyz sits on CUDA device " + std::to_string(x.device.device_id) + " but announces device " +
                    std::to_string(announced));
    return xyz;
}

Imported CudaSession::take_on_device(PyObject* obj, const char* not_cuda, const char* elsewhere) {
    // The device is checked after the import. A tensor on the wrong device is still imported, and
    // it is released when t is dropped by the raise.
    Imported t = take_cuda(obj, stream_);
    const DLDevice& d = t->dl_tensor.device;
    if (d.device_type != kDLCUDA) raise_value(not_cuda);
    if (d.device_id != device_) raise_value(elsewhere);
    return t;
}

}  // namespace nexel::py
