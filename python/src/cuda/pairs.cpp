// The cutoff pair search for CUDA positions, run through the GPU layer's C entries.
#include "cuda/pairs.hpp"

#include <dlpack/dlpack.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "gpu/capi.h"
#include "cuda/export.hpp"
#include "cuda/intake.hpp"
#include "cuda/bridge.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

// The direction argument nx_gpu_memcpy takes for copying the cell back into host memory.
constexpr int kDeviceToHost = 2;

// Pair-search workspace entries. The count call fills this workspace and the fill call reads it,
// so both must run on the same session.
constexpr WorkspaceKind kPairSpace{&nx_gpu_pairs_workspace_new, &nx_gpu_pairs_workspace_free, &nx_gpu_pairs_queue};

// A dense single-lane tensor of the wanted type, read from its data address.
void require(const DLTensor& t, DLDataType want, const char* what) {
    // The message names float64 for a float request and int32 otherwise, the only two types asked
    // for here; alignment and density are checked after.
    if (t.dtype.code != want.code || t.dtype.bits != want.bits || t.dtype.lanes != 1)
        raise_value(std::string(what) + " must be " + (want.code == kDLFloat ? "float64" : "int32"));
    if (!aligned(t, want)) raise_value(std::string(what) + " is not aligned to its element size");
    require_dense(t);
}

// Takes one frame only: (12,) and (4, 3) give 4 atoms, and (1, 4, 3) gives 4 as well. More frames
// raise.
uint64_t atoms_of(const DLTensor& t) {
    const int64_t* s = t.shape;
    if (s && t.ndim == 1 && s[0] > 0 && s[0] % 3 == 0) return uint64_t(s[0] / 3);
    if (s && t.ndim == 2 && s[0] > 0 && s[1] == 3) return uint64_t(s[0]);
    if (s && t.ndim == 3 && s[0] == 1 && s[1] > 0 && s[2] == 3) return uint64_t(s[1]);
    raise_value("pairs_within takes one frame; xyz shape is (n, 3)");
}

// A CUDA cell comes back to the host (at most 12 values), then is read as a
// host cell is, its open rows allowed to be zero.
CellRecord device_cell(const DLTensor& c, const std::array<bool, 3>& pbc) {
    // A (9,) cell comes back as (3, 3) and a (12,) cell as (4, 3), so the host parser sees only
    // shapes it knows. The 12-slot buffer holds the largest case.
    require(c, kFloat64, "cell");
    const uint64_t count = elements(c);
    if (count != 3 && count != 9 && count != 12)
        raise_value("cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin");
    double values[12] = {};
    if (nx_gpu_memcpy(values, data_address(c), count * sizeof(double), kDeviceToHost) != 0) raise_gpu_error();
    std::vector<int64_t> shape = count == 3 ? std::vector<int64_t>{3} : std::vector<int64_t>{int64_t(count / 3), 3};
    return parse_cell_record(HostF64(std::vector<double>(values, values + count), std::move(shape)), pbc);
}

}  // namespace

PyObject* pairs_within_cuda(PyObject* xyz_obj, PyObject* cell_obj, double cutoff, PyObject* mask_obj,
                            const SearchOptions& options) {
    if (!nx_gpu_available()) raise(PyExc_RuntimeError, "CUDA xyz but the driver or nvrtc is not loaded");
    CudaSession session(kPairSpace);
    Imported xyz = session.take_xyz(xyz_obj);
    const DLTensor& x = xyz->dl_tensor;
    require(x, kFloat64, "xyz");
    const uint64_t n = atoms_of(x);

    // Either way the cell is parsed on the host, then packed below as nine lattice values followed
    // by three origin values.
    const CellRecord record = peek_cuda(cell_obj)
                            ? device_cell(session.take_on_device(cell_obj, "expected kDLCUDA cell",
                                                                 "cell and xyz must sit on the same CUDA device")
                                              ->dl_tensor,
                                          options.pbc)
                            : parse_cell_record(take_f64(cell_obj), options.pbc);
    double cell12[12];
    std::memcpy(cell12, record.H, sizeof record.H);
    std::memcpy(cell12 + 9, record.origin, sizeof record.origin);

    // The int32 mask is read where it lies, by the kernels.
    Imported mask;
    // Unlike the k-nearest search, the mask is never repeated, because one frame means exactly n
    // entries.
    if (mask_obj) {
        mask = session.take_on_device(mask_obj, "mask must be on the same CUDA device",
                                      "mask must be on the same CUDA device");
        require(mask->dl_tensor, kInt32, "mask");
        if (elements(mask->dl_tensor) != n) raise_value("mask length must be n");
    }

    const auto* xyz_data = reinterpret_cast<const double*>(data_address(x));
    const auto* mask_data = mask ? reinterpret_cast<const int*>(data_address(mask->dl_tensor)) : nullptr;
    const double hint = options.cell_hint.value_or(0.0);
    const int pbc[3] = {options.pbc[0], options.pbc[1], options.pbc[2]};
    const int given = options.shifts == ShiftsOf::Given ? 1 : 0;
    size_t count = 0;
    int status;
    {
        ReleasedLock unlocked;
        // This first pass only counts. The fill call gets no positions or cutoff, only the
        // workspace and the count, so the pairs it writes are the ones this call found.
        status = nx_gpu_pairs_count_pbc(session.workspace(), xyz_data, n, cell12, pbc, given, cutoff, mask_data, hint,
                                        options.half ? 1 : 0, &count);
    }
    if (status != 0) raise_gpu_error();
    // room is at least 1 so that no buffer is made with zero bytes. The exported extents still use
    // count, so an empty result has length 0.
    const size_t room = count ? count : 1;
    // S holds three int32 per pair and is exported with shape (count, 3).
    DeviceBuffer i(room * sizeof(int32_t)), j(room * sizeof(int32_t)), S(3 * room * sizeof(int32_t)),
        dist2(room * sizeof(double));
    {
        ReleasedLock unlocked;
        status = nx_gpu_pairs_fill(session.workspace(), static_cast<int*>(i.get()), static_cast<int*>(j.get()),
                                   static_cast<int*>(S.get()), static_cast<double*>(dist2.get()), count, 1);
    }
    if (status != 0) raise_gpu_error();

    const int32_t device_id = session.device();
    const auto records = static_cast<int64_t>(count);
    Ref ri = to_stream_dlpack(device_tensor(i, kInt32, {records}, device_id));
    Ref rj = to_stream_dlpack(device_tensor(j, kInt32, {records}, device_id));
    Ref rS = to_stream_dlpack(device_tensor(S, kInt32, {records, 3}, device_id));
    Ref rd = to_stream_dlpack(device_tensor(dist2, kFloat64, {records}, device_id));
    // Returns i, j, S and dist2, all on the session's device.
    return check(PyTuple_Pack(4, ri.get(), rj.get(), rS.get(), rd.get())).release();
}

}  // namespace nexel::py
