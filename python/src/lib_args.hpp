// Conversions of the functions' scalar arguments. A failed conversion keeps
// its exception type and names the argument.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib_py.hpp"
#include "core/options.hpp"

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
// pbc: None (periodic along every row), one flag for all three rows, or a
// sequence of three flags.
std::array<bool, 3> to_pbc(PyObject* value);
// shifts: "wrapped" (also None) or "given".
ShiftsOf to_shifts(PyObject* value);

// A mask taken from Python (non-zero selects) as the search's flags.
inline MaskFlags mask_flags(const std::vector<uint8_t>& bytes) { return MaskFlags::nonzero(bytes.data(), bytes.size()); }

}  // namespace nexel::py
