// StreamDlpack: the result object of every search. It owns a carrier around
// one versioned capsule and exports it as that capsule (to consumers that
// name a max_version of 1.0 or later) or as a legacy "dltensor" view that
// keeps the versioned capsule alive.

#include <cstdint>

#include "lib_intake.hpp"
#include "lib_results.hpp"

namespace nexel::py {
namespace {

// A Python object holding one reference, carrier, which becomes null after tp_clear.
struct Stream {
    PyObject_HEAD
    PyObject* carrier;
};

// Created on first use by make_stream_type and then kept.
PyTypeObject* stream_type = nullptr;

Stream* as_stream(PyObject* o) { return reinterpret_cast<Stream*>(o); }

void stream_capsule_destructor(PyObject* capsule) {
    // A consumer that renamed the capsule took the tensor and calls its deleter.
    if (!PyCapsule_IsValid(capsule, "dltensor_versioned")) return;
    // Only a capsule still named "dltensor_versioned" reaches this point, so the tensor was never
    // handed to a consumer.
    auto* tensor = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, "dltensor_versioned"));
    if (tensor->deleter) tensor->deleter(tensor);
}

// The legacy view holds a reference to the versioned capsule as its manager
// context; a consumer may release it from any thread.
void legacy_tensor_deleter(DLManagedTensor* self) {
    // The GIL is taken because dropping the versioned capsule can free Python objects. The
    // DLManagedTensor shell is deleted after that.
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_XDECREF(static_cast<PyObject*>(self->manager_ctx));
    PyGILState_Release(state);
    delete self;
}

void legacy_capsule_destructor(PyObject* capsule) {
    if (!PyCapsule_IsValid(capsule, "dltensor")) return;
    legacy_tensor_deleter(static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, "dltensor")));
}

// The legacy tensor copies the DLTensor header, whose shape and strides pointers still belong to
// the versioned tensor. The versioned reference moves into manager_ctx to keep them alive.
Ref legacy_capsule(Ref versioned) {
    const DLTensor& t = tensor_of(versioned.get());
    auto* legacy = new DLManagedTensor{t, versioned.release(), legacy_tensor_deleter};
    PyObject* capsule = PyCapsule_New(legacy, "dltensor", legacy_capsule_destructor);
    if (!capsule) {
        // If capsule creation fails, the deleter releases the versioned reference and frees the
        // shell before the error is raised.
        legacy_tensor_deleter(legacy);
        throw PyErrorSet{};
    }
    return Ref(capsule);
}

uint32_t version_part(PyObject* item) {
    // A result of -1 with an error set means the item is not an int or is negative.
    const unsigned long v = PyLong_AsUnsignedLong(item);
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) raise_for_argument("max_version");
    if (v > UINT32_MAX) raise(PyExc_OverflowError, "argument 'max_version': value does not fit 32 bits");
    return static_cast<uint32_t>(v);
}

// True when max_version asks for a versioned capsule (major >= 1).
bool wants_versioned(PyObject* max_version) {
    if (!max_version || max_version == Py_None) return false;
    if (!PyTuple_Check(max_version) || PyTuple_Size(max_version) != 2)
        raise(PyExc_TypeError, "argument 'max_version': expected a tuple (major, minor)");
    const uint32_t major = version_part(PyTuple_GetItem(max_version, 0));
    version_part(PyTuple_GetItem(max_version, 1));
    return major >= 1;
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before its carrier is cleared. The type is released last, because a
    // heap type from PyType_FromSpec is held once by each instance.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_stream(self)->carrier);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// The type is visited as well because it is a heap type that each instance references.
int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_stream(self)->carrier);
    return 0;
}

int stream_clear(PyObject* self) {
    Py_CLEAR(as_stream(self)->carrier);
    return 0;
}

PyObject* stream_new(PyTypeObject*, PyObject*, PyObject*) {
    // Only to_stream_dlpack makes these objects, so construction from Python is refused.
    PyErr_SetString(PyExc_TypeError, "StreamDlpack objects are made by the search functions only");
    return nullptr;
}

PyObject* carrier_of(PyObject* self) {
    PyObject* carrier = as_stream(self)->carrier;
    // A collector-cleared object has no carrier left to export.
    if (!carrier) raise_value("this result has been cleared");
    return carrier;
}

PyObject* stream_dlpack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"stream", "max_version", "dl_device", "copy", nullptr};
        PyObject *stream = nullptr, *max_version = nullptr, *dl_device = nullptr, *copy = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:__dlpack__", const_cast<char**>(names), &stream,
                                         &max_version, &dl_device, &copy))
            throw PyErrorSet{};
        // max_version is checked before any capsule is made, so a bad version raises without
        // making one. stream is parsed and not used.
        const bool versioned = wants_versioned(max_version);
        Ref capsule = carrier_capsule(carrier_of(self), dl_device, copy, nullptr);
        return (versioned ? std::move(capsule) : legacy_capsule(std::move(capsule))).release();
    });
}

PyObject* stream_dlpack_device(PyObject* self, PyObject*) {
    return boundary([&] { return carrier_device(carrier_of(self)).release(); });
}

PyMethodDef stream_methods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_dlpack)),
     METH_VARARGS | METH_KEYWORDS,
     "__dlpack__($self, /, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "A DLPack capsule of the result: \"dltensor_versioned\" when max_version is (1, 0) or later,\n"
     "otherwise a legacy \"dltensor\". stream is accepted and not used."},
    {"__dlpack_device__", stream_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self, /)\n--\n\n(1, 0) for a host result, (2, device id) for a CUDA result."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, const_cast<char*>(
                    "One search result, exported through the DLPack protocol.\n\n"
                    "The `stream` argument of __dlpack__ is not passed on: the search has waited for\n"
                    "its stream before returning, so the buffer is idle and any consumer stream may\n"
                    "read it.")},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "nexel._lib.StreamDlpack", sizeof(Stream), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, stream_slots,
};

}  // namespace

PyTypeObject* make_stream_type() {
    // PyType_FromSpec runs once, and the type is kept for the life of the process.
    if (!stream_type) stream_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&stream_spec)).release());
    return stream_type;
}

// This takes ownership of tensor. If the capsule cannot be made, the pending error text is read
// before the deleter runs, and a RuntimeError is raised.
Ref to_stream_dlpack(DLManagedTensorVersioned* tensor) {
    PyObject* raw = PyCapsule_New(tensor, "dltensor_versioned", stream_capsule_destructor);
    if (!raw) {
        const std::string detail = take_pending(nullptr);
        tensor->deleter(tensor);
        raise(PyExc_RuntimeError, "dlpack: " + detail);
    }
    // From here on, the capsule's destructor frees the tensor when its last reference goes.
    Ref capsule(raw);
    Ref carrier = new_carrier(capsule.get());
    Ref self = check(PyType_GenericAlloc(make_stream_type(), 0));
    as_stream(self.get())->carrier = carrier.release();
    return self;
}

}  // namespace nexel::py
