/*
 * Runs the cutoff pair search for positions that already sit on a CUDA device and returns i, j, S
 * and dist2 as DLPack results left on that device. pairs_within_cuda first makes the device that
 * xyz announces current through OnDevice, then opens a pair workspace and takes its stream. xyz,
 * cell and mask are imported on that stream, and each is checked for type, density and device. The
 * cell is brought to the host as the 12-value record, and the mask becomes one byte per atom back
 * on the device. The search is then two calls made with the GIL released: a count, and then a fill
 * into buffers sized by that count.
 */
#include "gpu_pairs.hpp"

#include <dlpack/dlpack.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/capi.h"
#include "gpu_export.hpp"
#include "gpu_import.hpp"
#include "lib_gpu_bridge.hpp"
#include "lib_intake.hpp"
#include "lib_results.hpp"

namespace nexel::py {
namespace {

constexpr DLDataType kInt32{kDLInt, 32, 1};
constexpr DLDataType kFloat64{kDLFloat, 64, 1};
// Direction codes passed to nx_gpu_memcpy, as the copies below use them.
constexpr int kDeviceToHost = 2;
constexpr int kHostToDevice = 1;

// Frees the workspace from nx_gpu_pairs_workspace_new on every way out of pairs_within_cuda,
// raised errors included.
struct FreePairSpace {
    void operator()(void* ws) const { nx_gpu_pairs_workspace_free(ws); }
};
using PairSpace = std::unique_ptr<void, FreePairSpace>;

// DLPack counts byte_offset in bytes, so the offset is added on a char pointer before the element
// type is applied.
const char* data_address(const DLTensor& t) { return static_cast<const char*>(t.data) + t.byte_offset; }

// Multiplies the extents, so a 0-dimensional tensor counts 1 and a (4, 3) tensor counts 12.
// Negative extents and products past 2^64 are rejected.
uint64_t elements(const DLTensor& t) {
    uint64_t count = 1;
    for (int32_t axis = 0; axis < t.ndim; ++axis) {
        if (t.shape[axis] < 0) raise_value("negative shape");
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(t.shape[axis]), &count))
            raise_value("shape overflow");
    }
    return count;
}

// A dense single-lane tensor of the wanted type, read from its data address.
void require(const DLTensor& t, DLDataType want, const char* what) {
    if (t.dtype.code != want.code || t.dtype.bits != want.bits || t.dtype.lanes != 1)
        raise_value(std::string(what) + " must be " + (want.code == kDLFloat ? "float64" : "int32"));
    // A float64 tensor must start on a multiple of 8 bytes and an int32 tensor on a multiple of 4,
    // counted after byte_offset.
    if (reinterpret_cast<uintptr_t>(data_address(t)) % (want.bits / 8) != 0)
        raise_value(std::string(what) + " is not aligned to its element size");
    if (t.ndim > 0 && !t.shape) raise_value("null shape");
    require_c_contiguous(t.strides, t.shape, t.ndim);
}

// Each accepted layout yields the same count: (12,) gives 12 / 3 = 4 atoms, (4, 3) gives 4, and
// (1, 4, 3) gives 4. Zero atoms and more than one frame fall through to the error.
uint64_t atoms_of(const DLTensor& t) {
    const int64_t* s = t.shape;
    if (s && t.ndim == 1 && s[0] > 0 && s[0] % 3 == 0) return uint64_t(s[0] / 3);
    if (s && t.ndim == 2 && s[0] > 0 && s[1] == 3) return uint64_t(s[0]);
    if (s && t.ndim == 3 && s[0] == 1 && s[1] > 0 && s[2] == 3) return uint64_t(s[1]);
    raise_value("pairs_within takes one frame; xyz shape is (n, 3)");
}

// The tensor's device is current while the search runs; the caller's own
// current device is given back afterwards.
class OnDevice {
public:
    // previous_ is set only after a switch succeeds, so the destructor restores a device only when
    // this object changed it.
    explicit OnDevice(int32_t device) {
        int current = 0;
        if (nx_gpu_get_device(&current) != 0) raise_gpu_error();
        if (current == device) return;
        if (nx_gpu_set_device(device) != 0) raise_gpu_error();
        previous_ = current;
    }
    ~OnDevice() {
        // The result of the restore is ignored, since a destructor cannot raise.
        if (previous_ >= 0) nx_gpu_set_device(previous_);
    }
    OnDevice(const OnDevice&) = delete;
    OnDevice& operator=(const OnDevice&) = delete;

private:
    int previous_ = -1;
};

// Reads the id from the (type, id) tuple of __dlpack_device__. A failed call, a tuple of another
// shape, or an id outside int32 gives -1 with the Python error cleared, and the caller then falls
// back to the imported tensor's device.
int32_t announced_device(PyObject* obj) {
    Ref device(PyObject_CallMethod(obj, "__dlpack_device__", nullptr));
    PyObject* id = device && PyTuple_Check(device.get()) && PyTuple_Size(device.get()) == 2
                       ? PyTuple_GetItem(device.get(), 1)
                       : nullptr;
    const long value = id ? PyLong_AsLong(id) : -1;
    PyErr_Clear();
    return value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

// A CUDA cell comes back to the host (at most 12 values) as the 12-value
// record of the host interface.
void device_cell(const DLTensor& c, double cell12[12]) {
    require(c, kFloat64, "cell");
    const uint64_t count = elements(c);
    if (count != 3 && count != 9 && count != 12)
        raise_value("cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin");
    // Zeroed so that every slot past count is 0.
    double values[12] = {};
    if (nx_gpu_memcpy(values, data_address(c), count * sizeof(double), kDeviceToHost) != 0) raise_gpu_error();
    std::memset(cell12, 0, 12 * sizeof(double));
    // Box lengths go on the diagonal of H: (10, 20, 30) fills slots 0, 4 and 8, and the rest stays
    // 0. Nine values fill the lattice rows with a zero origin, and twelve values also fill the
    // origin.
    if (count == 3) {
        cell12[0] = values[0];
        cell12[4] = values[1];
        cell12[8] = values[2];
    } else {
        std::memcpy(cell12, values, count * sizeof(double));
    }
}

// The device search's mask: one byte an atom, 1 where the int32 mask is
// non-zero, as the host search reads it.
std::unique_ptr<DeviceBuffer> device_mask(const DLTensor& m, uint64_t n) {
    require(m, kInt32, "mask");
    // The int32 mask goes down to the host, becomes 0/1 bytes there, and is copied back up into a
    // new device buffer.
    if (elements(m) != n) raise_value("mask length must be n");
    std::vector<int32_t> values(n);
    if (n && nx_gpu_memcpy(values.data(), data_address(m), n * sizeof(int32_t), kDeviceToHost) != 0)
        raise_gpu_error();
    std::vector<unsigned char> bytes(n);
    for (uint64_t k = 0; k < n; ++k) bytes[k] = values[k] != 0;
    // At least one byte is allocated so that an empty mask still has a buffer. Both copies are
    // skipped when n is 0.
    auto out = std::make_unique<DeviceBuffer>(n ? n : 1);
    if (n && nx_gpu_memcpy(out->get(), bytes.data(), n, kHostToDevice) != 0) raise_gpu_error();
    return out;
}

}  // namespace

PyObject* pairs_within_cuda(PyObject* xyz_obj, PyObject* cell_obj, double cutoff, PyObject* mask_obj,
                            std::optional<double> cell_hint, bool half) {
    if (!nx_gpu_available()) raise(PyExc_RuntimeError, "CUDA xyz but the driver or nvrtc is not loaded");
    // Declared first, left last: everything below lives on xyz's device.
    std::optional<OnDevice> on_device;
    PairSpace ws;
    void* stream = nullptr;
    // The device is made current before the workspace is created, so the workspace and its stream
    // belong to that device.
    auto open_workspace = [&](int32_t device) {
        on_device.emplace(device);
        ws.reset(nx_gpu_pairs_workspace_new());
        if (!ws) raise_gpu_error();
        stream = nx_gpu_pairs_queue(ws.get());
    };
    const int32_t announced = announced_device(xyz_obj);
    // Opening the workspace before take_cuda lets xyz be imported on the workspace stream. When
    // nothing usable is announced, stream stays null and the workspace is opened after the import,
    // on the tensor's own device.
    if (announced >= 0) open_workspace(announced);

    Imported xyz = take_cuda(xyz_obj, stream);
    const DLTensor& x = xyz->dl_tensor;
    if (x.device.device_type != kDLCUDA) raise_value("expected kDLCUDA xyz");
    // When a device was announced, the imported tensor must agree with it.
    if (!ws) open_workspace(x.device.device_id);
    else if (x.device.device_id != announced)
        raise_value("xyz sits on CUDA device " + std::to_string(x.device.device_id) + " but announces device " +
                    std::to_string(announced));
    require(x, kFloat64, "xyz");
    const uint64_t n = atoms_of(x);

    double cell12[12];
    // The cell may be on the device or on the host. A host cell is parsed, and its H (slots 0-8)
    // and origin (slots 9-11) are copied into the same 12-value layout.
    if (peek_cuda(cell_obj)) {
        Imported cell = take_cuda(cell_obj, stream);
        const DLTensor& c = cell->dl_tensor;
        if (c.device.device_type != kDLCUDA || c.device.device_id != x.device.device_id)
            raise_value("cell and xyz must sit on the same CUDA device");
        device_cell(c, cell12);
    } else {
        const ParsedCell parsed = parse_cell(take_f64(cell_obj));
        std::memcpy(cell12, parsed.record.H, sizeof parsed.record.H);
        std::memcpy(cell12 + 9, parsed.record.origin, sizeof parsed.record.origin);
    }

    std::unique_ptr<DeviceBuffer> mask;
    if (mask_obj) {
        Imported m = take_cuda(mask_obj, stream);
        if (m->dl_tensor.device.device_type != kDLCUDA || m->dl_tensor.device.device_id != x.device.device_id)
            raise_value("mask must be on the same CUDA device");
        mask = device_mask(m->dl_tensor, n);
    }

    const auto* xyz_data = reinterpret_cast<const double*>(data_address(x));
    // A null mask pointer tells the search that every atom is selected.
    const auto* mask_data = mask ? static_cast<const unsigned char*>(mask->get()) : nullptr;
    // An absent cell_hint is passed as 0.0.
    const double hint = cell_hint.value_or(0.0);
    size_t count = 0;
    int status;
    {
        // The GIL is released while the device counts pairs, so other Python threads can run.
        ReleasedLock unlocked;
        status = nx_gpu_pairs_count(ws.get(), xyz_data, n, cell12, mask_data, cutoff, hint, half ? 1 : 0, &count);
    }
    if (status != 0) raise_gpu_error();
    // Buffers get at least one record of room so that none is zero-sized. The exported tensors
    // still report count rows, for example (0,) and (0, 3) when no pair is found.
    const size_t room = count ? count : 1;
    DeviceBuffer i(room * sizeof(int32_t)), j(room * sizeof(int32_t)), S(3 * room * sizeof(int32_t)),
        dist2(room * sizeof(double));
    {
        ReleasedLock unlocked;
        status = nx_gpu_pairs_fill(ws.get(), static_cast<int*>(i.get()), static_cast<int*>(j.get()),
                                   static_cast<int*>(S.get()), static_cast<double*>(dist2.get()), count, 1);
    }
    if (status != 0) raise_gpu_error();

    const int32_t device_id = x.device.device_id;
    const auto records = static_cast<int64_t>(count);
    // For count 5, i, j and dist2 are exported as (5,) and S as (5, 3), each tagged with xyz's
    // device id.
    Ref ri = to_stream_dlpack(device_tensor(i, kInt32, {records}, device_id));
    Ref rj = to_stream_dlpack(device_tensor(j, kInt32, {records}, device_id));
    Ref rS = to_stream_dlpack(device_tensor(S, kInt32, {records, 3}, device_id));
    Ref rd = to_stream_dlpack(device_tensor(dist2, kFloat64, {records}, device_id));
    // PyTuple_Pack takes its own references, and the four Refs drop theirs when they go out of
    // scope.
    return check(PyTuple_Pack(4, ri.get(), rj.get(), rS.get(), rd.get())).release();
}

}  // namespace nexel::py
