// Reading the module's array arguments (positions, cells, masks) through DLPack.
#include "dlpack/intake.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "cuda/bridge.hpp"

namespace nexel::py {
namespace {

bool host_accessible(int32_t device_type) {
    return device_type == kDLCPU || device_type == kDLCUDAHost || device_type == kDLCUDAManaged;
}

// The extents of a tensor and their product, with the checks both the
// float64 copy and the mask share.
uint64_t element_count(const DLTensor& t, std::vector<int64_t>* shape) {
    if (t.ndim < 0) raise_value("negative ndim");
    if (t.ndim == 0) return 1;
    if (!t.shape) raise_value("null shape");
    uint64_t count = 1;
    for (int32_t axis = 0; axis < t.ndim; ++axis) {
        const int64_t extent = t.shape[axis];
        if (extent < 0) raise_value("negative shape");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count))
            raise_value("shape overflow");
        if (shape) shape->push_back(extent);
    }
    return count;
}

// A NULL base with an offset is no more readable than a NULL address. An
// empty tensor is never read, and its base may be NULL with an offset, which
// must not be added to it.
const char* element_address(const DLTensor& t, uint64_t count) {
    if (count == 0) return nullptr;
    if (!t.data) raise_value("null data pointer");
    return static_cast<const char*>(t.data) + t.byte_offset;
}

// Asking for a versioned capsule lets a producer hand out read-only memory
// (a broadcast view, a read-only map), which it refuses to export through a
// legacy capsule; the intake only reads. A producer that does not know the
// keyword raises TypeError and is asked again the legacy way.
//
// The method's name and the call's arguments are made once: every search
// asks, and making them took a fair share of a small search's time.
struct CapsuleRequest {
    PyObject* name;
    PyObject* no_args;
    PyObject* versioned;  // {"max_version": (1, 0)}
};

const CapsuleRequest& capsule_request() {
    // Kept for the life of the process, as the module's types are.
    static const CapsuleRequest request = [] {
        CapsuleRequest r{};
        r.name = check(PyUnicode_InternFromString("__dlpack__")).release();
        r.no_args = check(PyTuple_New(0)).release();
        r.versioned = check(Py_BuildValue("{s:(ii)}", "max_version", 1, 0)).release();
        return r;
    }();
    return request;
}

Ref request_capsule(PyObject* obj) {
    const CapsuleRequest& request = capsule_request();
    Ref method = check(PyObject_GetAttr(obj, request.name));
    // A copy: the callee may keep or change the keywords it is given.
    Ref kwargs = check(PyDict_Copy(request.versioned));
    Ref capsule(PyObject_Call(method.get(), request.no_args, kwargs.get()));
    if (capsule || !PyErr_ExceptionMatches(PyExc_TypeError)) return capsule;
    PyErr_Clear();
    return Ref(PyObject_CallObject(method.get(), nullptr));
}

}  // namespace

Ref capsule_of(PyObject* obj) {
    Ref capsule = request_capsule(obj);
    if (!capsule) throw PyErrorSet{};
    if (!PyCapsule_CheckExact(capsule.get()))
        raise(PyExc_TypeError, "__dlpack__() must return a PyCapsule");
    return capsule;
}

const DLTensor& tensor_of(PyObject* capsule) {
    const char* name = PyCapsule_GetName(capsule);
    if (!name && PyErr_Occurred()) throw PyErrorSet{};
    if (name && std::strcmp(name, "dltensor") == 0)
        return static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, name))->dl_tensor;
    if (name && std::strcmp(name, "dltensor_versioned") == 0)
        return static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, name))->dl_tensor;
    raise_value("expected a dltensor or dltensor_versioned capsule");
}

void require_c_contiguous(const int64_t* strides, const int64_t* shape, int32_t ndim) {
    if (!strides || ndim == 0) return;
    // Nothing is read from a tensor without elements; producers give such
    // tensors strides of 0.
    for (int32_t axis = 0; axis < ndim; ++axis)
        if (shape[axis] == 0) return;
    int64_t expected = 1;
    for (int32_t axis = ndim - 1; axis >= 0; --axis) {
        if (shape[axis] <= 1) continue;
        if (strides[axis] != expected)
            raise_value("dlpack tensor is not C-contiguous (stride " + std::to_string(strides[axis]) +
                        ", expected " + std::to_string(expected) + ")");
        if (__builtin_mul_overflow(expected, shape[axis], &expected)) raise_value("stride overflow");
    }
}

HostF64 take_f64(PyObject* obj) {
    Ref capsule = capsule_of(obj);
    const DLTensor& t = tensor_of(capsule.get());
    if (t.dtype.code != kDLFloat || t.dtype.bits != 64) raise_value("expected float64 dlpack tensor");
    std::vector<int64_t> shape;
    const uint64_t count = element_count(t, &shape);
    require_c_contiguous(t.strides, t.shape, t.ndim);
    const bool on_device = t.device.device_type == kDLCUDA;
    if (!on_device && !host_accessible(t.device.device_type)) raise_value("unsupported dlpack device");
    const char* address = element_address(t, count);
    // The producer's memory is read in place, the capsule held so that it
    // stays; only device memory and a misaligned address (a view into raw
    // bytes) are copied.
    if (!on_device && reinterpret_cast<std::uintptr_t>(address) % alignof(double) == 0)
        return HostF64(std::move(capsule), reinterpret_cast<const double*>(address), count, std::move(shape));
    std::vector<double> values(count);
    if (count > 0) {
        if (on_device) copy_dtoh(values.data(), address, count * sizeof(double));
        else std::memcpy(values.data(), address, count * sizeof(double));
    }
    return HostF64(std::move(values), std::move(shape));
}

MaskFlags take_mask(PyObject* obj, uint64_t n) {
    Ref capsule = capsule_of(obj);
    const DLTensor& t = tensor_of(capsule.get());
    if (!host_accessible(t.device.device_type)) raise_value("mask must be host-accessible");
    if (element_count(t, nullptr) != n) raise_value("mask length must be n");
    require_c_contiguous(t.strides, t.shape, t.ndim);
    const bool int32 = (t.dtype.code == kDLInt || t.dtype.code == kDLUInt) && t.dtype.bits == 32;
    const bool float64 = t.dtype.code == kDLFloat && t.dtype.bits == 64;
    if (!int32 && !float64) raise_value("mask must be int32 or float64");
    // The values are read one by one: the address need not be aligned.
    const char* address = element_address(t, n);
    if (int32)
        return MaskFlags::where(n, [address](uint64_t i) {
            int32_t v;
            std::memcpy(&v, address + i * sizeof v, sizeof v);
            return v != 0;
        });
    return MaskFlags::where(n, [address](uint64_t i) {
        double v;
        std::memcpy(&v, address + i * sizeof v, sizeof v);
        return v != 0;
    });
}

Positions parse_xyz(HostF64&& host) {
    const auto& s = host.shape;
    Positions p;
    if (s.size() == 1 && s[0] > 0 && s[0] % 3 == 0) {
        p.n = s[0] / 3;
        p.frames = 1;
    } else if (s.size() == 2 && s[0] > 0 && s[1] == 3) {
        p.n = s[0];
        p.frames = 1;
    } else if (s.size() == 3 && s[0] > 0 && s[1] > 0 && s[2] == 3) {
        p.n = s[1];
        p.frames = s[0];
        p.framed = true;
    } else {
        raise_value("xyz must be float64 shape (n, 3), (n_frames, n, 3), or (n*3,)");
    }
    if (host.size() != p.frames * p.n * 3) raise_value("xyz size mismatch");
    p.values = std::move(host);
    return p;
}

namespace {

CellRecord cell_record(const HostF64& host) {
    const auto& s = host.shape;
    const bool known = (s.size() == 1 && s[0] == 3) || (s.size() == 2 && s[1] == 3 && (s[0] == 3 || s[0] == 4));
    const auto record = known ? normalise_cell(host.data(), host.size()) : std::nullopt;
    if (!record)
        raise_value("cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin");
    return *record;
}

}  // namespace

CellRecord parse_cell_record(const HostF64& host, const std::array<bool, 3>& pbc) {
    const CellRecord record = cell_record(host);
    auto basis = periodic_basis(record, pbc);
    if (!basis) raise_value(message(basis.error()));
    return record;
}

ParsedCell parse_cell(const HostF64& host) {
    const CellRecord record = cell_record(host);
    auto prepared = prepare(record);
    if (!prepared) raise_value(message(prepared.error()));
    return {record, *prepared};
}

bool peek_cuda(PyObject* obj) {
    static PyObject* const name = check(PyUnicode_InternFromString("__dlpack_device__")).release();
    Ref device(PyObject_CallMethodObjArgs(obj, name, nullptr));
    if (!device) {
        PyErr_Clear();
        Ref capsule = capsule_of(obj);
        return tensor_of(capsule.get()).device.device_type == kDLCUDA;
    }
    if (!PyTuple_Check(device.get())) raise(PyExc_TypeError, "__dlpack_device__() must return a tuple");
    PyObject* type = PyTuple_GetItem(device.get(), 0);
    if (!type) throw PyErrorSet{};
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(type, &overflow);
    if (value == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow > 0 || value > INT32_MAX) raise(PyExc_OverflowError, "number too large to fit in target type");
    if (overflow < 0 || value < INT32_MIN) raise(PyExc_OverflowError, "number too small to fit in target type");
    return value == kDLCUDA;
}

}  // namespace nexel::py
