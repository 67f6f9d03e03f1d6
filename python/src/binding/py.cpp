// The module's small binding layer: Python errors carried through C++ and back.
#include "binding/py.hpp"

namespace nexel::py {

// Nothing is set on the interpreter here. The type and text travel in PyException until boundary
// sets them, after the call's references have been released.
void raise(PyObject* type, const std::string& message) { throw PyException{type, message}; }

// PyErr_Fetch clears the indicator. A missing type becomes RuntimeError, so a caller asking for
// the type always gets one. The value's str is returned as UTF-8, or as an empty string when there
// is no value or the conversion fails; that conversion's own error is cleared.
std::string take_pending(std::shared_ptr<PyObject>* type_out) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref owned_value(value), owned_traceback(traceback);
    if (type_out) *type_out = std::shared_ptr<PyObject>(type ? type : Ref::borrow(PyExc_RuntimeError).release(),
                                                        [](PyObject* t) { Py_DECREF(t); });
    else Py_XDECREF(type);
    Ref text = value ? Ref(PyObject_Str(value)) : Ref();
    Ref bytes = text ? Ref(PyUnicode_AsUTF8String(text.get())) : Ref();
    const char* detail = bytes ? PyBytes_AsString(bytes.get()) : nullptr;
    PyErr_Clear();
    return detail ? detail : "";
}

void raise_for_argument(const char* name) {
    std::shared_ptr<PyObject> type;
    const std::string detail = take_pending(&type);
    // The shared_ptr keeps the type alive until boundary raises it, because type.get() alone is a
    // borrowed pointer.
    throw PyException{type.get(), std::string("argument '") + name + "': " + detail, type};
}

}  // namespace nexel::py
