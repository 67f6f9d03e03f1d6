// StreamDlpack: the result object of every search. It owns a carrier around
// one versioned capsule, which it never hands out: each export is a new
// capsule around a new managed tensor (versioned for consumers that name a
// max_version of 1.0 or later, legacy otherwise) over the same buffer. Each
// such view holds a reference to the result, which holds the buffer, so the
// buffer lives while the result or any view of it does, and a result can be
// exported as often as a NumPy array can.

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "binding/args.hpp"
#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

struct Stream {
    PyObject_HEAD
    PyObject* carrier;
};

PyTypeObject* stream_type = nullptr;

Stream* as_stream(PyObject* o) { return reinterpret_cast<Stream*>(o); }

void stream_capsule_destructor(PyObject* capsule) {
    // A consumer that renamed the capsule took the tensor and calls its deleter.
    if (!PyCapsule_IsValid(capsule, "dltensor_versioned")) return;
    auto* tensor = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, "dltensor_versioned"));
    if (tensor->deleter) tensor->deleter(tensor);
}

// One export of a result: its own managed tensor and extents, and either a
// reference to the result (a view of its buffer) or its own copy of the
// elements.
template <class Managed>
struct Export {
    Managed managed{};
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    PyObject* owner = nullptr;
    std::vector<unsigned char> copy;
};

template <class Managed>
constexpr const char* unconsumed_name() {
    return std::is_same_v<Managed, DLManagedTensor> ? "dltensor" : "dltensor_versioned";
}

// A consumer may release a view from any thread, and after the interpreter
// has gone: the reference is then left as it is.
template <class Managed>
void export_deleter(Managed* self) {
    auto* e = static_cast<Export<Managed>*>(self->manager_ctx);
    if (e->owner && Py_IsInitialized()) {
        const PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(e->owner);
        PyGILState_Release(state);
    }
    delete e;
}

template <class Managed>
void export_capsule_destructor(PyObject* capsule) {
    // A consumer that renamed the capsule took the tensor and calls its deleter.
    if (!PyCapsule_IsValid(capsule, unconsumed_name<Managed>())) return;
    export_deleter(static_cast<Managed*>(PyCapsule_GetPointer(capsule, unconsumed_name<Managed>())));
}

uint64_t byte_count(const DLTensor& t) {
    uint64_t count = 1;
    for (int32_t axis = 0; axis < t.ndim; ++axis) count *= static_cast<uint64_t>(t.shape[axis]);
    return count * ((t.dtype.bits * t.dtype.lanes + 7u) / 8u);
}

// A capsule over a new managed tensor that describes t: a view that keeps
// `result` alive, or (copy) a tensor over its own copy of the elements.
template <class Managed>
Ref export_capsule(PyObject* result, const DLTensor& t, bool copy) {
    auto owned = std::make_unique<Export<Managed>>();
    Export<Managed>& e = *owned;
    e.shape.assign(t.shape, t.shape + t.ndim);
    e.strides = t.strides ? std::vector<int64_t>(t.strides, t.strides + t.ndim) : c_strides(e.shape);
    DLTensor& out = e.managed.dl_tensor;
    out = t;
    out.shape = e.shape.data();
    out.strides = e.strides.data();
    if (copy) {
        e.copy.resize(byte_count(t));
        if (!e.copy.empty())
            std::memcpy(e.copy.data(), static_cast<const char*>(t.data) + t.byte_offset, e.copy.size());
        out.data = e.copy.empty() ? nullptr : e.copy.data();
        out.byte_offset = 0;
    }
    if constexpr (std::is_same_v<Managed, DLManagedTensorVersioned>) {
        e.managed.version = kExportVersion;
        // A view shares the buffer with the result and with every other view.
        e.managed.flags = copy ? DLPACK_FLAG_BITMASK_IS_COPIED : 0;
    }
    e.managed.manager_ctx = &e;
    e.managed.deleter = export_deleter<Managed>;
    PyObject* capsule = PyCapsule_New(&e.managed, unconsumed_name<Managed>(), export_capsule_destructor<Managed>);
    if (!capsule) throw PyErrorSet{};
    if (!copy) e.owner = Ref::borrow(result).release();
    owned.release();
    return Ref(capsule);
}

uint32_t version_part(PyObject* item) {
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
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_stream(self)->carrier);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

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
    PyErr_SetString(PyExc_TypeError, "StreamDlpack objects are made by the search functions only");
    return nullptr;
}

PyObject* carrier_of(PyObject* self) {
    PyObject* carrier = as_stream(self)->carrier;
    if (!carrier) raise_value("this result has been cleared");
    return carrier;
}

// copy=None and copy=False share the buffer; copy=True copies a host
// result's elements.
bool wants_copy(PyObject* copy) {
    if (is_none(copy)) return false;
    const int truth = PyObject_IsTrue(copy);
    if (truth < 0) throw PyErrorSet{};
    return truth != 0;
}

PyObject* stream_dlpack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"stream", "max_version", "dl_device", "copy", nullptr};
        PyObject *stream = nullptr, *max_version = nullptr, *dl_device = nullptr, *copy = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:__dlpack__", const_cast<char**>(names), &stream,
                                         &max_version, &dl_device, &copy))
            throw PyErrorSet{};
        const bool versioned = wants_versioned(max_version);
        PyObject* carrier = carrier_of(self);
        if (!is_none(dl_device)) {
            Ref own = carrier_device(carrier);
            const int equal = PyObject_RichCompareBool(dl_device, own.get(), Py_EQ);
            if (equal < 0) throw PyErrorSet{};
            if (!equal) raise(PyExc_BufferError, "unsupported `dl_device`");
        }
        const DLTensor& t = tensor_of(carrier_held(carrier));
        const bool copied = wants_copy(copy);
        if (copied && t.device.device_type != kDLCPU)
            raise(PyExc_BufferError, "copy=True is supported for host results only");
        return (versioned ? export_capsule<DLManagedTensorVersioned>(self, t, copied)
                          : export_capsule<DLManagedTensor>(self, t, copied))
            .release();
    });
}

PyObject* stream_dlpack_device(PyObject* self, PyObject*) {
    return boundary([&] { return carrier_device(carrier_of(self)).release(); });
}

PyMethodDef stream_methods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_dlpack)),
     METH_VARARGS | METH_KEYWORDS,
     "__dlpack__($self, /, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "A new DLPack capsule of the result: \"dltensor_versioned\" when max_version is (1, 0) or\n"
     "later, otherwise a legacy \"dltensor\". A result can be exported any number of times; every\n"
     "export shares the one buffer, which lives while the result or any export of it does.\n"
     "copy=None or False shares it; copy=True gives a copy of a host result. stream is accepted\n"
     "and not used."},
    {"__dlpack_device__", stream_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self, /)\n--\n\n(1, 0) for a host result, (2, device id) for a CUDA result."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* stream_shape(PyObject* self, void*) {
    return boundary([&] { return carrier_shape(carrier_of(self)).release(); });
}

PyObject* stream_dtype(PyObject* self, void*) {
    return boundary([&] { return carrier_dtype(carrier_of(self)).release(); });
}

Py_ssize_t stream_length(PyObject* self) {
    PyObject* carrier = as_stream(self)->carrier;
    if (!carrier) {
        PyErr_SetString(PyExc_ValueError, "this result has been cleared");
        return -1;
    }
    return carrier_length(carrier);
}

PyObject* stream_repr(PyObject* self) {
    return boundary([&] { return carrier_repr(carrier_of(self), "StreamDlpack").release(); });
}

PyGetSetDef stream_getset[] = {
    {"shape", stream_shape, nullptr, "Extents of the result, as a tuple.", nullptr},
    {"dtype", stream_dtype, nullptr, "Element type of the result, as NumPy names it ('int32', 'float64').", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_getset, stream_getset},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_sq_length, reinterpret_cast<void*>(stream_length)},
    {Py_mp_length, reinterpret_cast<void*>(stream_length)},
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
    if (!stream_type) stream_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&stream_spec)).release());
    return stream_type;
}

Ref to_stream_dlpack(DLManagedTensorVersioned* tensor) {
    PyObject* raw = PyCapsule_New(tensor, "dltensor_versioned", stream_capsule_destructor);
    if (!raw) {
        const std::string detail = take_pending(nullptr);
        tensor->deleter(tensor);
        raise(PyExc_RuntimeError, "dlpack: " + detail);
    }
    Ref capsule(raw);
    Ref carrier = new_carrier(capsule.get());
    Ref self = check(PyType_GenericAlloc(make_stream_type(), 0));
    as_stream(self.get())->carrier = carrier.release();
    return self;
}

}  // namespace nexel::py
