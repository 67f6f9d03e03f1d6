// The Python module's DLPack intake (take_f64, take_mask, parse_xyz,
// parse_cell, peek_cuda) inside an embedded interpreter, on tensors whose
// header fields come from the input: names, ndim, shapes, strides, dtypes,
// devices, offsets and NULL data. The producer's memory always matches what
// a C-contiguous reader of the shape may read, so any read beyond it is the
// intake's fault. Promises checked: every fault is a Python exception; a
// copied tensor equals its source bit for bit.

#include <Python.h>
#include <dlpack/dlpack.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_reader.hpp"
#include "dlpack/intake.hpp"

using namespace nexel::fuzz;
namespace py = nexel::py;

namespace {

constexpr uint64_t kMaxElements = 256;

PyObject* producer_type() {
    static PyObject* type = [] {
        Py_InitializeEx(0);
        PyRun_SimpleString(
            "class Producer:\n"
            "    def __init__(self, capsule, device):\n"
            "        self.capsule, self.device = capsule, device\n"
            "    def __dlpack__(self, *args, **kwargs):\n"
            "        return self.capsule\n"
            "    def __dlpack_device__(self):\n"
            "        if self.device is None: raise BufferError('no device')\n"
            "        return self.device\n");
        PyObject* main = PyImport_AddModule("__main__");
        return PyObject_GetAttrString(main, "Producer");
    }();
    return type;
}

int64_t extent(Reader& in) {
    const uint8_t b = in.byte();
    switch (b >> 5) {
        case 0: return -static_cast<int64_t>(b & 3) - 1;
        case 1: return INT64_MAX - (b & 1);
        case 2: return int64_t{1} << (32 + (b & 31) % 31);
        default: return b & 31;
    }
}

DLDataType dtype(Reader& in) {
    const uint8_t b = in.byte();
    static constexpr uint8_t kBits[] = {64, 32, 16, 8};
    return {static_cast<uint8_t>(b < 128 ? kDLFloat : b % 4), kBits[(b >> 2) % 4], static_cast<uint16_t>(b >= 250 ? 2 : 1)};
}

int32_t device(Reader& in) {
    static constexpr int32_t kTypes[] = {kDLCPU, kDLCPU, kDLCUDAHost, kDLCUDAManaged, kDLCUDA, kDLOpenCL, 0, -1};
    return kTypes[in.byte() % 8];
}

// __dlpack_device__'s answer: a proper tuple, a number out of range, a
// non-tuple, or an exception (None) that sends peek_cuda to the capsule.
PyObject* device_answer(Reader& in, int32_t type) {
    switch (in.byte() % 5) {
        case 0: return Py_BuildValue("(ii)", type, 0);
        case 1: return Py_BuildValue("(Li)", static_cast<long long>(INT64_MAX), 0);
        case 2: return Py_BuildValue("(Li)", static_cast<long long>(INT32_MIN) - 1, 0);
        case 3: return PyLong_FromLong(type);
        default: Py_RETURN_NONE;
    }
}

struct Tensor {
    std::vector<int64_t> shape, strides;
    std::vector<double> storage;  // element bytes, 8-byte aligned
    DLManagedTensor legacy{};
    DLManagedTensorVersioned versioned{};
    DLTensor* t = nullptr;
};

// Element count as a C-contiguous reader sees it, or -1 when the intake
// must refuse the shape before reading (negative extent, overflow).
int64_t readable_count(const std::vector<int64_t>& shape) {
    uint64_t count = 1;
    for (int64_t e : shape) {
        if (e < 0) return -1;
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(e), &count)) return -1;
    }
    return count > kMaxElements ? -2 : static_cast<int64_t>(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PyObject* type = producer_type();
    Reader in(data, size);
    const uint8_t op = in.byte();
    const uint8_t form = in.byte();
    Tensor x;
    const int32_t ndim = (form & 0x80) ? -1 : (form & 7) % 5;
    for (int32_t a = 0; a < ndim; ++a) x.shape.push_back(extent(in));
    const int64_t count = readable_count(x.shape);
    if (count == -2) return 0;
    const bool with_strides = form & 8;
    // Mostly the proper row-major strides, so that the copy is reached; now
    // and then an arbitrary small one.
    x.strides.assign(x.shape.size(), 1);
    int64_t step = 1;
    for (int32_t a = ndim - 1; a >= 0; --a) {
        x.strides[a] = step;
        if (x.shape[a] > 0 && __builtin_mul_overflow(step, x.shape[a], &step)) step = 1;
    }
    if (with_strides)
        for (auto& stride : x.strides)
            if (in.byte() < 64) stride = in.byte() % 9 - 1;
    const uint64_t offset = (form & 16) ? (in.byte() % 4) * 8 : 0;
    const size_t elements = count > 0 ? static_cast<size_t>(count) : 0;
    x.storage.resize(elements + offset / 8 + 1);
    for (size_t k = 0; k < elements; ++k) x.storage[offset / 8 + k] = in.real();

    DLTensor& t = (form & 32) ? x.versioned.dl_tensor : x.legacy.dl_tensor;
    t.data = (form & 64) ? nullptr : x.storage.data();
    t.byte_offset = offset;
    t.ndim = ndim;
    t.shape = ndim > 0 && !(op & 0x80) ? x.shape.data() : nullptr;
    t.strides = with_strides && ndim > 0 ? x.strides.data() : nullptr;
    t.dtype = dtype(in);
    t.device = {static_cast<DLDeviceType>(device(in)), 0};
    // A device pointer cannot be fuzzed: CUDA tensors only get as far as the
    // GPU layer refusing the copy.
    if (t.device.device_type == kDLCUDA && elements > 0) t.data = nullptr;

    static const char* const kNames[] = {"dltensor", "dltensor_versioned", "used_dltensor", "used_dltensor_versioned"};
    const char* name = kNames[((form & 32) ? 1 : 0) + ((op & 0x40) ? 2 : 0)];
    void* pointer = (form & 32) ? static_cast<void*>(&x.versioned) : static_cast<void*>(&x.legacy);
    PyObject* capsule = PyCapsule_New(pointer, name, nullptr);
    PyObject* answer = device_answer(in, t.device.device_type);
    PyObject* producer = PyObject_CallFunctionObjArgs(type, capsule, answer, nullptr);
    Py_DECREF(capsule);
    Py_DECREF(answer);
    require(producer != nullptr);

    const uint64_t mask_n = in.byte() % 8;
    PyObject* result = py::boundary([&]() -> PyObject* {
        switch (op % 4) {
            case 0: {
                py::HostF64 host = py::take_f64(producer);
                require(host.size() == elements);
                if (elements)
                    require(std::memcmp(host.data(), x.storage.data() + offset / 8, elements * 8) == 0);
                py::parse_xyz(std::move(host));
                break;
            }
            case 1: py::parse_cell(py::take_f64(producer)); break;
            case 2: {
                const auto flags = py::take_mask(producer, mask_n);
                const auto selected = flags.view();
                require(selected ? selected->size() == mask_n : mask_n == 0);
                break;
            }
            default: py::peek_cuda(producer); break;
        }
        Py_RETURN_NONE;
    });
    require((result != nullptr) == (PyErr_Occurred() == nullptr));
    Py_XDECREF(result);
    PyErr_Clear();
    Py_DECREF(producer);
    return 0;
}
