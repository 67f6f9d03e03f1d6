// The k-nearest search for CUDA positions, run through the GPU layer's C entries.
#include "cuda/knearest.hpp"

#include <dlpack/dlpack.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/capi.h"
#include "cuda/export.hpp"
#include "cuda/import.hpp"
#include "cuda/intake.hpp"
#include "cuda/bridge.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

// Hands the session the general GPU layer's workspace constructor, destructor and queue entries;
// every GPU call in this file takes its workspace from that session.
constexpr WorkspaceKind kKnearestSpace{&nx_gpu_workspace_new, &nx_gpu_workspace_free, &nx_gpu_queue};

// Names a DLPack type for error text as a code letter plus bits, so int32 reads "i32" and float64
// reads "f64". An 8-bit bool reads "bool", a bool of another width keeps its bits, as "bool1", and
// an unlisted code reads "unknown" plus bits.
std::string dtype_name(DLDataType d) {
    if (d.code == kDLBool && d.bits == 8) return "bool";
    const char* kind = "unknown";
    switch (d.code) {
    case kDLInt: kind = "i"; break;
    case kDLUInt: kind = "u"; break;
    case kDLFloat: kind = "f"; break;
    case kDLOpaqueHandle: kind = "opaque"; break;
    case kDLBfloat: kind = "bfloat"; break;
    case kDLComplex: kind = "complex"; break;
    case kDLBool: kind = "bool"; break;
    }
    return kind + std::to_string(d.bits);
}

// The element type, lanes and alignment a kernel reads the tensor with.
void require_type(const DLTensor& t, DLDataType want, const char* want_name) {
    // Code and bits are checked before lanes and alignment, so a wrong type is reported as a
    // failed cast even when its lanes are also wrong.
    if (t.dtype.code != want.code || t.dtype.bits != want.bits)
        raise_value("can not cast from " + dtype_name(t.dtype) + " to " + want_name);
    if (t.dtype.lanes != 1)
        raise_value("invalid number of lanes: expected 1, but got " + std::to_string(t.dtype.lanes));
    if (!aligned(t, want)) {
        const auto address = reinterpret_cast<uintptr_t>(data_address(t));
        char hex[32];
        std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
        raise_value(std::string("invalid pointer alignment: pointer at ") + hex + " should be aligned to " +
                    std::to_string(want.bits / 8) + " for " + want_name);
    }
}

struct XyzShape {
    uint64_t n = 0;
    uint64_t frames = 0;
};

// Shape (12,) gives n 4 in one frame, (4, 3) gives n 4, and (5, 10, 3) gives n 10 over 5 frames.
// Any other rank, or an empty leading extent, raises.
XyzShape xyz_shape(const DLTensor& t) {
    const int64_t* s = t.shape;
    if (s && t.ndim == 1 && s[0] > 0 && s[0] % 3 == 0) return {uint64_t(s[0] / 3), 1};
    if (s && t.ndim == 2 && s[0] > 0 && s[1] == 3) return {uint64_t(s[0]), 1};
    if (s && t.ndim == 3 && s[0] > 0 && s[1] > 0 && s[2] == 3) return {uint64_t(s[1]), uint64_t(s[0])};
    raise_value("xyz must be float64 shape (n, 3), (n_frames, n, 3), or (n*3,)");
}

// Returns how many doubles the cell holds, which the device kernel takes with the pointer. Flat
// lengths 3, 9 and 12 are taken as they are, and shapes (3, 3) and (4, 3) give 9 and 12.
int cell_n_from_shape(const DLTensor& t) {
    const int64_t* s = t.shape;
    if (s && t.ndim == 1 && (s[0] == 3 || s[0] == 9 || s[0] == 12)) return static_cast<int>(s[0]);
    if (s && t.ndim == 2 && s[1] == 3 && (s[0] == 3 || s[0] == 4)) return static_cast<int>(s[0] * 3);
    raise_value("cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin");
}

// One int32 per (frame, atom) on the device. A mask of n entries serves
// every frame, as on the host, and is repeated once per frame.
std::unique_ptr<DeviceBuffer> frame_mask(const DLTensor& mask, uint64_t n, uint64_t frames) {
    // With n 4 and 3 frames, a 12-entry mask already holds one flag per (frame, atom): it is read
    // where it lies and nullptr is returned. A 4-entry mask is copied into a 12-slot buffer, and
    // any other length raises. With one frame both tests meet at n, so nothing is copied.
    const uint64_t count = elements(mask);
    if (count == n * frames) return nullptr;
    if (count != n) raise_value("mask length must be n");
    auto repeated = std::make_unique<DeviceBuffer>(n * frames * sizeof(int32_t));
    // Copy f lands at byte f * n * 4, so for n 4 the copies start at 0, 16 and 32.
    for (uint64_t f = 0; f < frames; ++f)
        if (nx_gpu_memcpy(static_cast<char*>(repeated->get()) + f * n * sizeof(int32_t), data_address(mask),
                          n * sizeof(int32_t), 3) != 0)
            raise_gpu_error();
    return repeated;
}

}  // namespace

PyObject* knearest_cuda(PyObject* xyz_obj, PyObject* cell_obj, uint64_t k, PyObject* mask_obj,
                        std::optional<double> cell_hint, const std::array<bool, 3>& pbc) {
    if (!nx_gpu_available()) raise(PyExc_RuntimeError, "CUDA xyz but the driver or nvrtc is not loaded");
    CudaSession session(kKnearestSpace);
    Imported xyz = session.take_xyz(xyz_obj);
    const DLTensor& x = xyz->dl_tensor;
    const auto [n, frames] = xyz_shape(x);
    // count is n * k * frames, the slot count of both outputs. The double buffer's byte size is
    // checked too, and the int32 buffer is half as large, so it fits as well. With n 1000, k 8 and
    // 2 frames, count is 16000 and bytes is 128000.
    uint64_t count, bytes;
    if (__builtin_mul_overflow(n, k, &count) || __builtin_mul_overflow(count, frames, &count) ||
        __builtin_mul_overflow(count, sizeof(double), &bytes))
        raise_value("n * k * n_frames overflows");

    Imported mask;
    std::unique_ptr<DeviceBuffer> repeated_mask;
    // The mask is imported and checked before xyz's own type, so a bad mask is reported first.
    if (mask_obj) {
        mask = session.take_on_device(mask_obj, "mask must be on the same CUDA device",
                                      "mask must be on the same CUDA device");
        const DLTensor& m = mask->dl_tensor;
        require_type(m, kInt32, "i32");
        require_dense(m);
        repeated_mask = frame_mask(m, n, frames);
    }
    require_type(x, kFloat64, "f64");
    require_dense(x);
    // The kernel sees the repeated buffer when one was made, otherwise the mask's own device
    // memory; both stay alive until this function returns.
    const int* mask_data = nullptr;
    if (mask)
        mask_data = static_cast<const int*>(repeated_mask ? repeated_mask->get()
                                                          : static_cast<const void*>(data_address(mask->dl_tensor)));

    DeviceBuffer indices(count * sizeof(int32_t));
    // Every index slot starts at -1, so any slot the kernel leaves unwritten reads -1. The
    // distances get no fill.
    if (nx_gpu_fill_i32(static_cast<int*>(indices.get()), -1, count) != 0) raise_gpu_error();
    DeviceBuffer dist2(count * sizeof(double));
    const double hint = cell_hint.value_or(0.0);
    const auto* xyz_data = reinterpret_cast<const double*>(data_address(x));
    auto* out = static_cast<int*>(indices.get());
    auto* out_d2 = static_cast<double*>(dist2.get());

    const int flags[3] = {pbc[0], pbc[1], pbc[2]};
    int status;
    // A CUDA cell goes to the kernel where it lies, with its value count. A host cell is parsed
    // and checked against pbc here, then packed as nine lattice values followed by three origin
    // values.
    if (peek_cuda(cell_obj)) {
        Imported cell =
            session.take_on_device(cell_obj, "expected kDLCUDA cell", "cell and xyz must sit on the same CUDA device");
        const DLTensor& c = cell->dl_tensor;
        const int cell_n = cell_n_from_shape(c);
        require_type(c, kFloat64, "f64");
        require_dense(c);
        const auto* cell_data = reinterpret_cast<const double*>(data_address(c));
        // The guard's scope ends right after the GPU call, so the status is checked and any error
        // is raised outside it.
        ReleasedLock unlocked;
        status = nx_gpu_knearest_many_dcell_pbc(session.workspace(), xyz_data, n, frames, cell_data, cell_n, flags, k,
                                                mask_data, out, out_d2, hint, 1);
    } else {
        const HostF64 host_cell = take_f64(cell_obj);
        const CellRecord record = parse_cell_record(host_cell, pbc);
        double cell12[12];
        std::memcpy(cell12, record.H, sizeof record.H);
        std::memcpy(cell12 + 9, record.origin, sizeof record.origin);
        ReleasedLock unlocked;
        status = nx_gpu_knearest_many_pbc(session.workspace(), xyz_data, n, frames, cell12, flags, k, mask_data, out,
                                          out_d2, hint, 1);
    }
    if (status != 0) raise_gpu_error();

    // The rows keep the rank of xyz, as on the host.
    std::vector<int64_t> shape = x.ndim == 3 ? std::vector<int64_t>{int64_t(frames), int64_t(n), int64_t(k)}
                                             : std::vector<int64_t>{int64_t(n), int64_t(k)};
    const int32_t device_id = session.device();
    Ref i = to_stream_dlpack(device_tensor(indices, kInt32, shape, device_id));
    Ref d = to_stream_dlpack(device_tensor(dist2, kFloat64, std::move(shape), device_id));
    // Returns the int32 index tensor and the float64 dist2 tensor as one tuple, both left on the
    // session's device.
    return check(PyTuple_Pack(2, i.get(), d.get())).release();
}

}  // namespace nexel::py
