// The module's bridges to the GPU layer's C functions: its errors and its copies.
#include "cuda/bridge.hpp"

#include <cstring>

#include "gpu/capi.h"
#include "binding/functions.hpp"

namespace nexel::py {

void raise_gpu_error() {
    const char* text = nx_gpu_last_error();
    if (!text) raise(PyExc_RuntimeError, "gpu knearest failed");
    // Invalid bytes become replacement characters.
    Ref decoded = check(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    Ref utf8 = check(PyUnicode_AsUTF8String(decoded.get()));
    raise(PyExc_RuntimeError, PyBytes_AsString(utf8.get()));
}

void copy_dtoh(void* dst, const void* src, std::size_t bytes) {
    if (nx_gpu_memcpy(dst, src, bytes, 2) != 0) raise_gpu_error();
}

const char gpu_available_doc[] = "gpu_available()\n--\n\nTrue when a k-nearest search can run on a GPU here: the CUDA driver, runtime and NVRTC\nare loaded and the driver sees at least one device.";

PyObject* gpu_available(PyObject*, PyObject*) { return PyBool_FromLong(nx_gpu_available() != 0); }

}  // namespace nexel::py
