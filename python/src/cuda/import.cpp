// CUDA tensors taken in through DLPack capsules, versioned or legacy.
#include "cuda/import.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

// Every import failure becomes a ValueError with the "dlpack: " prefix, whatever exception type
// was pending.
[[noreturn]] void raise_import(const std::string& text) { raise_value("dlpack: " + text); }

// The pending exception as "dlpack: " + its text.
[[noreturn]] void reraise_import() { raise_import(take_pending(nullptr)); }

// Deleter of a legacy view: the manager is the capsule itself, so dropping the view releases that
// reference. PyGILState_Ensure lets this run whether or not the caller holds the interpreter lock.
void borrowed_capsule_deleter(DLManagedTensorVersioned* self) {
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_XDECREF(static_cast<PyObject*>(self->manager_ctx));
    PyGILState_Release(state);
    delete self;
}

// The stream pointer goes to the producer as an integer. Any failure clears the error and gives an
// empty Ref, so take_cuda falls back to a plain capsule_of: a missing __dlpack__, a producer
// refusing the stream keyword, or a result that is not exactly a capsule.
Ref capsule_on_stream(PyObject* obj, void* stream) {
    Ref method(PyObject_GetAttrString(obj, "__dlpack__"));
    Ref no_args = method ? Ref(PyTuple_New(0)) : Ref();
    Ref kwargs = no_args ? Ref(Py_BuildValue("{s:K}", "stream",
                                             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stream))))
                         : Ref();
    Ref capsule = kwargs ? Ref(PyObject_Call(method.get(), no_args.get(), kwargs.get())) : Ref();
    if (capsule && PyCapsule_CheckExact(capsule.get())) return capsule;
    PyErr_Clear();
    return Ref();
}

Imported import_capsule(PyObject* capsule) {
    const char* name = PyCapsule_GetName(capsule);
    if (!name) {
        if (PyErr_Occurred()) reraise_import();
        raise_import("PyCapsule name is not set");
    }
    // Legacy capsule: it is not renamed, so its producer still owns the DLManagedTensor. The view
    // copies its DLTensor, holds the capsule alive and is marked read-only.
    if (std::strcmp(name, "dltensor") == 0) {
        auto* legacy = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, name));
        if (!legacy) reraise_import();
        auto* view = new DLManagedTensorVersioned{};
        view->version = {1, 3};
        view->manager_ctx = Ref::borrow(capsule).release();
        view->deleter = borrowed_capsule_deleter;
        view->flags = DLPACK_FLAG_BITMASK_READ_ONLY;
        view->dl_tensor = legacy->dl_tensor;
        return Imported(view);
    }
    if (std::strcmp(name, "dltensor_versioned") == 0) {
        auto* tensor = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, name));
        if (!tensor) reraise_import();
        // For example, version 1.1 with ndim 2 and NULL strides passes, while 1.2 with the same
        // tensor is refused. A zero-dimensional tensor passes in any version.
        const bool strides_required =
            tensor->version.major > 1 || (tensor->version.major == 1 && tensor->version.minor >= 2);
        if (strides_required && tensor->dl_tensor.ndim >= 1 && !tensor->dl_tensor.strides)
            raise_import("DLPack v1.2+ requires non-NULL strides for non-scalar tensors");
        // The rename comes after the checks, so a refused capsule stays unconsumed and its
        // producer still frees it. From here on the tensor's deleter runs when the Imported is
        // dropped.
        if (PyCapsule_SetName(capsule, "used_dltensor_versioned") != 0) reraise_import();
        return Imported(tensor);
    }
    // Any other name, including a capsule already renamed as used, is refused.
    raise_import(invalid_capsule_name(name));
}

}  // namespace

// The fallback reuses capsule_of and rewraps both of its error kinds under the "dlpack: " prefix,
// so take_cuda's callers see only ValueError.
Imported take_cuda(PyObject* obj, void* stream) {
    Ref capsule = stream ? capsule_on_stream(obj, stream) : Ref();
    if (!capsule) {
        try {
            capsule = capsule_of(obj);
        } catch (const PyErrorSet&) {
            reraise_import();
        } catch (const PyException& e) {
            raise_import(e.message);
        }
    }
    return import_capsule(capsule.get());
}

}  // namespace nexel::py
