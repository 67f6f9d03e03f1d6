// What every CUDA entry of the module does before its search: the tensor
// checks the kernels rely on, and a session that makes the device of xyz
// current, opens a workspace there and imports tensors on its stream.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "cuda/import.hpp"
#include "binding/py.hpp"

namespace nexel::py {

inline constexpr DLDataType kInt32{kDLInt, 32, 1};
inline constexpr DLDataType kFloat64{kDLFloat, 64, 1};

inline const char* data_address(const DLTensor& t) { return static_cast<const char*>(t.data) + t.byte_offset; }

// The element count; ValueError for a negative or overflowing shape.
uint64_t elements(const DLTensor& t);

// The kernels read dense arrays from the data address.
void require_dense(const DLTensor& t);

// Whether the data address is aligned to the element size of want.
bool aligned(const DLTensor& t, DLDataType want);

// The tensor's device is the calling thread's current device while the
// search runs (its workspace, stream, outputs and copies all live there);
// the caller's own current device is given back afterwards.
class OnDevice {
public:
    explicit OnDevice(int32_t device);
    ~OnDevice();
    OnDevice(const OnDevice&) = delete;
    OnDevice& operator=(const OnDevice&) = delete;

private:
    int previous_ = -1;
};

// The functions of one kind of GPU workspace.
struct WorkspaceKind {
    void* (*make)();
    void (*free)(void*);
    void* (*queue)(void*);
};

// A search's device, workspace and stream. The workspace is opened on the
// device xyz announces before xyz is imported on its stream, or on the
// device of the imported tensor when it announces none; every other tensor
// must sit on that device.
class CudaSession {
public:
    explicit CudaSession(const WorkspaceKind& kind) : kind_(kind), ws_(nullptr, kind.free) {}
    CudaSession(const CudaSession&) = delete;
    CudaSession& operator=(const CudaSession&) = delete;

    // Imports xyz, which must be a CUDA tensor, and settles the device.
    Imported take_xyz(PyObject* xyz);
    // Imports another tensor on the session's stream; ValueError with
    // not_cuda when it is not a CUDA tensor, with elsewhere when it sits on
    // another device.
    Imported take_on_device(PyObject* obj, const char* not_cuda, const char* elsewhere);

    void* workspace() const { return ws_.get(); }
    int32_t device() const { return device_; }

private:
    void open(int32_t device);

    WorkspaceKind kind_;
    // Declared first, left last: the workspace is freed on its own device.
    std::optional<OnDevice> on_device_;
    std::unique_ptr<void, void (*)(void*)> ws_;
    void* stream_ = nullptr;
    int32_t device_ = -1;
};

}  // namespace nexel::py
