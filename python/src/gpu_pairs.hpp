#pragma once

// The cutoff pair search for CUDA positions: tensors imported on the pair
// workspace's stream, the ijS columns left on the device as DLPack tensors.

#include <optional>

#include "lib_py.hpp"

namespace nexel::py {

// mask is NULL when absent.
PyObject* pairs_within_cuda(PyObject* xyz, PyObject* cell, double cutoff, PyObject* mask,
                            std::optional<double> cell_hint, bool half);

}  // namespace nexel::py
