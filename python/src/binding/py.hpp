// The small binding layer of the module: owned references, Python errors
// carried through C++ as an exception, and the interpreter lock released
// for the length of a scope.
#pragma once

#include <Python.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace nexel::py {

// Thrown once the Python error indicator is set; caught at the boundary of
// every function the interpreter calls, which then returns NULL.
struct PyErrorSet {};

// An exception to raise at the boundary, once every object the call held
// has been released: producers' capsule destructors then never run with an
// exception pending.
struct PyException {
    PyObject* type;
    std::string message;
    std::shared_ptr<PyObject> keep_type = nullptr;  // set when the type is not a built-in one
};

// An owned reference (or none).
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Py_XDECREF(std::exchange(p_, std::exchange(o.p_, nullptr)));
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from a C API call that returns NULL on error.
inline Ref check(PyObject* result) {
    if (!result) throw PyErrorSet{};
    return Ref(result);
}

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_value(const std::string& message) { raise(PyExc_ValueError, message); }

// Takes the pending exception: its text, and a reference to its type.
std::string take_pending(std::shared_ptr<PyObject>* type);

// Re-raises the pending exception with the same type and "argument 'name': "
// before its text, so a conversion error names the argument it concerns.
[[noreturn]] void raise_for_argument(const char* name);

// Runs fn and turns whatever escapes it into a pending Python exception:
// NULL for the interpreter. Faults that are not Python errors become
// MemoryError or SystemError instead of ending the process.
template <class Fn>
PyObject* boundary(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const PyErrorSet&) {
    } catch (const PyException& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        // A size no container can hold is asked for by the caller's input.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected internal fault");
    }
    return nullptr;
}

// The interpreter lock is released from construction to destruction; only
// code that touches no Python object may run inside.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace nexel::py
