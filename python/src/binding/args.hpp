// Conversions of the functions' scalar arguments, each option into its one
// core form. A failed conversion keeps its exception type and names the
// argument.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "binding/py.hpp"
#include "core/options.hpp"

namespace nexel::py {

inline bool is_none(PyObject* o) { return !o || o == Py_None; }

// A Python int, or any object through its __index__.
uint64_t to_u64(PyObject* value, const char* name);
double to_double(PyObject* value, const char* name);
// cell_hint: None (or omitted) for no hint, else a number read by
// cell_hint_of.
std::optional<double> to_cell_hint(PyObject* value);
// Only a Python bool or a NumPy boolean scalar: a flag given as 1 or "yes" is
// more likely a misplaced argument than a request.
bool to_flag(PyObject* value, const char* name);
// pbc: None (periodic along every row), one flag for all three rows, or a
// sequence of three flags.
std::array<bool, 3> to_pbc(PyObject* value);
// shifts: "wrapped" (also None) or "given".
ShiftsOf to_shifts(PyObject* value);

}  // namespace nexel::py
