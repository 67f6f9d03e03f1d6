#pragma once

#include <array>

// Reading the module's array arguments through DLPack: host copies of
// positions, cells and masks, and the probe that sends CUDA positions to the
// GPU path. The host intake never consumes a capsule: the producer's own
// capsule destructor keeps ownership of its memory.

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lattix/cell.hpp"
#include "lib_py.hpp"
#include "src/cell.hpp"

namespace nexel::py {

struct HostF64 {
    std::vector<double> data;    // C order
    std::vector<int64_t> shape;  // empty for a 0-dimensional tensor
};

struct Positions {
    std::vector<double> xyz;  // frame-major triples
    uint64_t n = 0;           // points per frame
    uint64_t frames = 0;
    bool framed = false;      // given with a frame axis, (n_frames, n, 3)
};

struct ParsedCell {
    Cell record;            // the 12-value form
    lattix::Cell prepared;  // what the host searches work with
};

// obj.__dlpack__(max_version=(1, 0)), or obj.__dlpack__() for a producer
// that does not take the keyword; the result must be a capsule. Read-only
// tensors are accepted: the intake only reads.
Ref capsule_of(PyObject* obj);
// The tensor a "dltensor" or "dltensor_versioned" capsule carries.
const DLTensor& tensor_of(PyObject* capsule);

HostF64 take_f64(PyObject* obj);
// One byte per point, 1 where the mask selects it.
std::vector<uint8_t> take_mask(PyObject* obj, uint64_t n);
Positions parse_xyz(HostF64&& host);
ParsedCell parse_cell(const HostF64& host);
// The cell record, checked (ValueError) as a basis of the lattice periodic
// along the rows pbc selects; open rows may be zero.
Cell parse_cell_record(const HostF64& host, const std::array<bool, 3>& pbc);
void require_c_contiguous(const int64_t* strides, const int64_t* shape, int32_t ndim);
// True when obj's tensor lives on a CUDA device.
bool peek_cuda(PyObject* obj);

}  // namespace nexel::py
