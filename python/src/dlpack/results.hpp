// Results leave the module as StreamDlpack objects, each holding a HostDlpack
// carrier around one "dltensor_versioned" capsule that is never handed out.
// Consumers get new capsules whose tensors hold a reference to the result;
// the tensor's memory is freed exactly once, by that capsule's destructor
// when the last of the result and its exports goes.
#pragma once

#include <dlpack/dlpack.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/py.hpp"
#include "runtime/uncleared_vector.hpp"

namespace nexel::py {

// The DLPack version of every versioned tensor the module exports.
inline constexpr DLPackVersion kExportVersion{1, 3};

// An owned host result: C-order elements and their extents. The allocator is
// that of the vector the search filled, which moves in without a copy.
template <class T, class Allocator = std::allocator<T>>
struct HostArray {
    std::vector<T, Allocator> data;
    std::vector<int64_t> shape;
};

// Creates the two classes and adds them to the module (HostDlpack first).
void add_result_types(PyObject* module);

// Exports a host result without copying it.
Ref to_host_dlpack(HostArray<int32_t>&& array);
Ref to_host_dlpack(HostArray<double>&& array);
Ref to_host_dlpack(HostArray<int64_t>&& array);
Ref to_host_dlpack(HostArray<int32_t, UnclearedAllocator<int32_t>>&& array);
Ref to_host_dlpack(HostArray<double, UnclearedAllocator<double>>&& array);
Ref to_host_dlpack(HostArray<int64_t, UnclearedAllocator<int64_t>>&& array);
// Takes ownership of an exported tensor; on failure its deleter has run.
Ref to_stream_dlpack(DLManagedTensorVersioned* tensor);

// Element strides of a C-ordered array; all zero when an extent is zero.
std::vector<int64_t> c_strides(const std::vector<int64_t>& shape);
void c_strides(const int64_t* shape, std::size_t ndim, int64_t* strides);

// A capsule name as a debugger shows it (quoted, with escapes), and the
// message for a capsule of a name that is no DLPack tensor's.
std::string debug_form(const char* name);
std::string invalid_capsule_name(const char* name);

// The carrier class (HostDlpack) and what StreamDlpack asks of it.
PyTypeObject* make_carrier_type();
Ref new_carrier(PyObject* capsule);
Ref carrier_capsule(PyObject* carrier, PyObject* dl_device, PyObject* copy, PyObject* stream);
Ref carrier_device(PyObject* carrier);
// The capsule a carrier holds (borrowed).
PyObject* carrier_held(PyObject* carrier);
// The held tensor's extents (a tuple), element type ("int32", "float64"),
// first extent (-1 with TypeError set for a 0-dimensional tensor) and a
// one-line description under the given class name.
Ref carrier_shape(PyObject* carrier);
Ref carrier_dtype(PyObject* carrier);
Py_ssize_t carrier_length(PyObject* carrier);
Ref carrier_repr(PyObject* carrier, const char* type_name);

PyTypeObject* make_stream_type();

}  // namespace nexel::py
