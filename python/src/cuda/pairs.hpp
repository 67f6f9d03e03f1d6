// The cutoff pair search for CUDA positions: tensors imported on the pair
// workspace's stream, the ijS columns left on the device as DLPack tensors.
#pragma once

#include "binding/py.hpp"
#include "core/options.hpp"

namespace nexel::py {

// mask is NULL when absent (options.mask is not read): an int32 CUDA tensor
// read on the device. The other options as the host search takes them.
PyObject* pairs_within_cuda(PyObject* xyz, PyObject* cell, double cutoff, PyObject* mask,
                            const SearchOptions& options);

}  // namespace nexel::py
