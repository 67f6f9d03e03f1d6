// The k-nearest search for CUDA positions: tensors imported on the GPU
// workspace's stream, results left on the device as DLPack tensors.
#pragma once

#include <cstdint>
#include <array>
#include <optional>

#include "binding/py.hpp"

namespace nexel::py {

// mask is NULL when absent.
// pbc: periodicity per lattice row; the cell's open rows may be zero.
PyObject* knearest_cuda(PyObject* xyz, PyObject* cell, uint64_t k, PyObject* mask, std::optional<double> cell_hint,
                        const std::array<bool, 3>& pbc);

}  // namespace nexel::py
