// Reading the module's array arguments through DLPack: positions and cells
// read where they lie on the host (or copied when they cannot be), masks as
// the search's flags, and the probe that sends CUDA positions to the GPU
// path. The host intake never consumes a capsule: the producer's own capsule
// destructor keeps ownership of its memory.
#pragma once

#include <array>

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lattix/cell.hpp"
#include "binding/py.hpp"
#include "core/cell.hpp"
#include "core/options.hpp"

namespace nexel::py {

// A float64 tensor's elements in C order. A host tensor that is
// C-contiguous and aligned is read where it lies (read-only, as the intake
// only reads), its capsule held for as long as this lives; anything else is
// copied.
class HostF64 {
public:
    HostF64() = default;
    // Elements of the module's own.
    HostF64(std::vector<double> values, std::vector<int64_t> extents)
        : shape(std::move(extents)), owned_(std::move(values)) {}
    // Elements borrowed from the tensor `capsule` holds.
    HostF64(Ref capsule, const double* values, std::size_t count, std::vector<int64_t> extents)
        : shape(std::move(extents)), capsule_(std::move(capsule)), borrowed_(values), count_(count) {}

    const double* data() const { return capsule_ ? borrowed_ : owned_.data(); }
    std::size_t size() const { return capsule_ ? count_ : owned_.size(); }
    std::span<const double> values() const { return {data(), size()}; }

    std::vector<int64_t> shape;  // empty for a 0-dimensional tensor

private:
    Ref capsule_;
    const double* borrowed_ = nullptr;
    std::size_t count_ = 0;
    std::vector<double> owned_;
};

struct Positions {
    HostF64 values;     // frame-major triples
    uint64_t n = 0;     // points per frame
    uint64_t frames = 0;
    bool framed = false;  // given with a frame axis, (n_frames, n, 3)

    const double* xyz() const { return values.data(); }
};

struct ParsedCell {
    CellRecord record;            // the 12-value form
    lattix::Cell prepared;  // what the host searches work with
};

// obj.__dlpack__(max_version=(1, 0)), or obj.__dlpack__() for a producer
// that does not take the keyword; the result must be a capsule. Read-only
// tensors are accepted: the intake only reads.
Ref capsule_of(PyObject* obj);
// The tensor a "dltensor" or "dltensor_versioned" capsule carries.
const DLTensor& tensor_of(PyObject* capsule);

// The elements of a float64 tensor: borrowed when they lie on the host,
// C-contiguous and aligned, else copied (from a device too).
HostF64 take_f64(PyObject* obj);
// A host mask of n int32 or float64 values, a non-zero value selecting a
// point, as the search's flags.
MaskFlags take_mask(PyObject* obj, uint64_t n);
Positions parse_xyz(HostF64&& host);
ParsedCell parse_cell(const HostF64& host);
// The cell record, checked (ValueError) as a basis of the lattice periodic
// along the rows pbc selects; open rows may be zero.
CellRecord parse_cell_record(const HostF64& host, const std::array<bool, 3>& pbc);
void require_c_contiguous(const int64_t* strides, const int64_t* shape, int32_t ndim);
// True when obj's tensor lives on a CUDA device.
bool peek_cuda(PyObject* obj);

}  // namespace nexel::py
