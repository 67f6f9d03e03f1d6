// Conversions of the functions' scalar arguments.
#include "binding/args.hpp"

#include <cstring>
#include <string>

namespace nexel::py {
namespace {

// A missing attribute or a value that is not a string clears the pending Python error and answers
// false, so probing a type never raises.
bool attribute_is(PyObject* object, const char* attribute, const char* text) {
    Ref value(PyObject_GetAttrString(object, attribute));
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// Recognises numpy's bool type by the module and name of the value's type, so numpy need not be
// imported here.
bool is_numpy_bool(PyObject* value) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    return attribute_is(type, "__module__", "numpy") &&
           (attribute_is(type, "__name__", "bool_") || attribute_is(type, "__name__", "bool"));
}

}  // namespace

uint64_t to_u64(PyObject* value, const char* name) {
    // PyNumber_Index accepts ints and objects with __index__, but not floats.
    Ref index(PyNumber_Index(value));
    if (!index) raise_for_argument(name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 also comes back for a negative or too-large int, which leaves an OverflowError set; only
    // then is it a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_for_argument(name);
    return v;
}

double to_double(PyObject* value, const char* name) {
    // -1.0 is also a valid argument, so only a set Python error marks a failed conversion.
    const double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) raise_for_argument(name);
    return v;
}

std::optional<double> to_cell_hint(PyObject* value) {
    if (is_none(value)) return std::nullopt;
    return cell_hint_of(to_double(value, "cell_hint"));
}

bool to_flag(PyObject* value, const char* name) {
    // Only Python and numpy bools pass; the ints 0 and 1 are rejected.
    if (!PyBool_Check(value) && !is_numpy_bool(value))
        raise(PyExc_TypeError, std::string("argument '") + name + "': expected a bool");
    const int truth = PyObject_IsTrue(value);
    // PyObject_IsTrue returns -1 with the Python error already set, which PyErrorSet carries out.
    if (truth < 0) throw PyErrorSet{};
    return truth != 0;
}

std::array<bool, 3> to_pbc(PyObject* value) {
    // None means periodic along all three lattice rows.
    if (is_none(value)) return {true, true, true};
    if (PyBool_Check(value) || is_numpy_bool(value)) {
        const bool all = to_flag(value, "pbc");
        return {all, all, all};
    }
    // Strings are sequences too, so they are turned away here before the length test.
    if (PyUnicode_Check(value) || !PySequence_Check(value))
        raise(PyExc_TypeError, "argument 'pbc': expected None, a bool or three bools");
    const Py_ssize_t size = PySequence_Size(value);
    if (size < 0) throw PyErrorSet{};
    if (size != 3) raise(PyExc_ValueError, "argument 'pbc': expected three flags, one per lattice row");
    std::array<bool, 3> pbc{};
    for (int a = 0; a < 3; ++a) {
        Ref item(PySequence_GetItem(value, a));
        if (!item) throw PyErrorSet{};
        pbc[a] = to_flag(item.get(), "pbc");
    }
    return pbc;
}

ShiftsOf to_shifts(PyObject* value) {
    // None means "wrapped"; any other string, or a value that is not a string, ends in the
    // ValueError.
    if (is_none(value)) return ShiftsOf::Wrapped;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "wrapped") == 0) return ShiftsOf::Wrapped;
        if (PyUnicode_CompareWithASCIIString(value, "given") == 0) return ShiftsOf::Given;
    }
    raise(PyExc_ValueError, "argument 'shifts': expected \"wrapped\" or \"given\"");
}

}  // namespace nexel::py
