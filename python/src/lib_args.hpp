#pragma once

// Conversions of the functions' scalar arguments. A failed conversion keeps
// its exception type and names the argument.

#include <cstdint>
#include <optional>

#include "lib_py.hpp"

namespace nexel::py {

inline bool is_none(PyObject* o) { return !o || o == Py_None; }

// A Python int, or any object through its __index__.
uint64_t to_u64(PyObject* value, const char* name);
double to_double(PyObject* value, const char* name);
// None (or omitted) is absent.
std::optional<double> optional_double(PyObject* value, const char* name);
// Only a Python bool or a NumPy boolean scalar: a flag given as 1 or "yes" is
// more likely a misplaced argument than a request.
bool to_flag(PyObject* value, const char* name);

}  // namespace nexel::py
