// HostDlpack: the carrier of one DLPack capsule, "dltensor" or
// "dltensor_versioned", handed out as it is.

#include <cstdio>
#include <cstring>
#include <string>

#include "dlpack/intake.hpp"
#include "dlpack/results.hpp"

namespace nexel::py {
namespace {

// Extents a carrier describes; the module's results have at most three.
constexpr int32_t kCarrierMaxDims = 8;

// A Python object that holds one strong reference to a DLPack capsule and a copy of its tensor's
// device, type and extents. These are taken when the object is built, so shape, dtype, len and
// repr never read the tensor again.
struct Carrier {
    PyObject_HEAD
    PyObject* capsule;
    // Read while the tensor is known to be alive: once a consumer has taken
    // the capsule, the tensor may already be gone.
    DLDevice device;
    // The tensor's description, read with the device for the same reason.
    DLDataType dtype;
    int32_t ndim;
    int64_t shape[kCarrierMaxDims];
};

// Made once by make_carrier_type and kept for the life of the process.
PyTypeObject* carrier_type = nullptr;

Carrier* as_carrier(PyObject* o) { return reinterpret_cast<Carrier*>(o); }

}  // namespace

// Quotes a capsule name for error text. Tab, return, newline, backslash and both quote marks are
// escaped, printable ASCII is kept, and any other byte becomes \xNN, so the name a, newline, b,
// byte 0x80 reads as "a\nb\x80". hex holds four characters plus the terminator.
std::string debug_form(const char* name) {
    std::string out = "\"";
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        switch (*c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        default:
            if (*c >= 0x20 && *c < 0x7f) {
                out += static_cast<char>(*c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", *c);
                out += hex;
            }
        }
    }
    return out + "\"";
}

std::string invalid_capsule_name(const char* name) {
    return "invalid capsule name: expected 'dltensor' or 'dltensor_versioned', got '" + debug_form(name) + "'";
}

namespace {

// Gives NumPy-style names: int32, uint8, float64, and bool with no bits. A code outside these four
// reads as "code", its number, an underscore and the bits.
std::string dtype_name(DLDataType t) {
    const char* kind = t.code == kDLInt ? "int" : t.code == kDLUInt ? "uint" : t.code == kDLFloat ? "float"
                       : t.code == kDLBool ? "bool" : nullptr;
    if (!kind) return "code" + std::to_string(t.code) + "_" + std::to_string(t.bits);
    return t.code == kDLBool ? std::string(kind) : kind + std::to_string(t.bits);
}

// Uses Python tuple text: one extent gets a trailing comma, as (4,), and no extents give ().
std::string shape_text(const Carrier* c) {
    std::string out = "(";
    for (int32_t d = 0; d < c->ndim; ++d) out += (d ? ", " : "") + std::to_string(c->shape[d]);
    return out + (c->ndim == 1 ? ",)" : ")");
}

// Gives cpu, cuda:<id>, or the raw type and id for any other device.
std::string device_text(DLDevice d) {
    if (d.device_type == kDLCPU) return "cpu";
    if (d.device_type == kDLCUDA) return "cuda:" + std::to_string(d.device_id);
    return "device " + std::to_string(d.device_type) + ":" + std::to_string(d.device_id);
}

}  // namespace

Ref carrier_shape(PyObject* carrier) {
    const Carrier* c = as_carrier(carrier);
    // PyTuple_SetItem takes over the reference each new integer carries, so each one is released
    // into the tuple.
    Ref shape = check(PyTuple_New(c->ndim));
    for (int32_t d = 0; d < c->ndim; ++d)
        PyTuple_SetItem(shape.get(), d, check(PyLong_FromLongLong(c->shape[d])).release());
    return shape;
}

Ref carrier_dtype(PyObject* carrier) {
    return check(PyUnicode_FromString(dtype_name(as_carrier(carrier)->dtype).c_str()));
}

// A 0-dimensional tensor sets TypeError and returns -1, as a length slot must; otherwise the
// length is the first extent.
Py_ssize_t carrier_length(PyObject* carrier) {
    const Carrier* c = as_carrier(carrier);
    if (c->ndim == 0) {
        PyErr_SetString(PyExc_TypeError, "len() of a 0-dimensional tensor");
        return -1;
    }
    return static_cast<Py_ssize_t>(c->shape[0]);
}

// With shape (4, 3), float64 on the CPU, the text reads HostDlpack(shape=(4, 3), dtype=float64,
// device=cpu).
Ref carrier_repr(PyObject* carrier, const char* type_name) {
    const Carrier* c = as_carrier(carrier);
    const std::string text = std::string(type_name) + "(shape=" + shape_text(c) + ", dtype=" + dtype_name(c->dtype) +
                             ", device=" + device_text(c->device) + ")";
    return check(PyUnicode_FromString(text.c_str()));
}

namespace {

// Each instance of a heap type holds a reference to its type, which is dropped only after the
// memory is freed. The free function is read from the type's own slot.
void carrier_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_carrier(self)->capsule);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// The subtype argument is ignored. The spec below sets no base-type flag, so Python refuses to
// subclass this type.
PyObject* carrier_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        static const char* names[] = {"capsule", nullptr};
        PyObject* capsule;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:HostDlpack", const_cast<char**>(names), &capsule))
            throw PyErrorSet{};
        return new_carrier(capsule).release();
    });
}

PyObject* carrier_dlpack(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        // All four arguments are keyword-only; max_version is parsed but not passed on.
        static const char* names[] = {"stream", "max_version", "dl_device", "copy", nullptr};
        PyObject *stream = nullptr, *max_version = nullptr, *dl_device = nullptr, *copy = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOO:__dlpack__", const_cast<char**>(names), &stream,
                                         &max_version, &dl_device, &copy))
            throw PyErrorSet{};
        return carrier_capsule(self, dl_device, copy, stream).release();
    });
}

PyObject* carrier_dlpack_device(PyObject* self, PyObject*) {
    return boundary([&] { return carrier_device(self).release(); });
}

PyMethodDef carrier_methods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(carrier_dlpack)),
     METH_VARARGS | METH_KEYWORDS,
     "__dlpack__($self, /, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "The held capsule itself. Only stream=None and copy=None or False are supported; max_version\n"
     "is not examined. A capsule that a consumer has already taken cannot be handed out again."},
    {"__dlpack_device__", carrier_dlpack_device, METH_NOARGS,
     "__dlpack_device__($self, /)\n--\n\nThe (device type, device id) of the held tensor."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* carrier_shape_slot(PyObject* self, void*) { return boundary([&] { return carrier_shape(self).release(); }); }

PyObject* carrier_dtype_slot(PyObject* self, void*) { return boundary([&] { return carrier_dtype(self).release(); }); }

Py_ssize_t carrier_length_slot(PyObject* self) { return carrier_length(self); }

PyObject* carrier_repr_slot(PyObject* self) {
    return boundary([&] { return carrier_repr(self, "HostDlpack").release(); });
}

// Both entries are read-only, since neither has a setter.
PyGetSetDef carrier_getset[] = {
    {"shape", carrier_shape_slot, nullptr, "Extents of the held tensor, as a tuple.", nullptr},
    {"dtype", carrier_dtype_slot, nullptr, "Element type of the held tensor, as NumPy names it ('int32', 'float64').",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length fills both the sequence slot and the mapping slot, and both point at one function.
PyType_Slot carrier_slots[] = {
    {Py_tp_getset, carrier_getset},
    {Py_tp_repr, reinterpret_cast<void*>(carrier_repr_slot)},
    {Py_sq_length, reinterpret_cast<void*>(carrier_length_slot)},
    {Py_mp_length, reinterpret_cast<void*>(carrier_length_slot)},
    {Py_tp_dealloc, reinterpret_cast<void*>(carrier_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(carrier_new)},
    {Py_tp_methods, carrier_methods},
    {Py_tp_doc, const_cast<char*>("HostDlpack(capsule)\n--\n\n"
                                  "Holds one DLPack capsule (\"dltensor\" or \"dltensor_versioned\") and hands\n"
                                  "it to a consumer through the DLPack protocol.")},
    {0, nullptr},
};

PyType_Spec carrier_spec = {
    "nexel._lib.HostDlpack", sizeof(Carrier), 0, Py_TPFLAGS_DEFAULT, carrier_slots,
};

// An argument that was left out arrives as NULL and counts as None.
bool is_none(PyObject* o) { return !o || o == Py_None; }

}  // namespace

PyTypeObject* make_carrier_type() {
    // release keeps the type's reference for the life of the process.
    if (!carrier_type) carrier_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&carrier_spec)).release());
    return carrier_type;
}

Ref new_carrier(PyObject* capsule) {
    if (!PyCapsule_CheckExact(capsule)) raise(PyExc_TypeError, "HostDlpack takes a PyCapsule");
    const char* name = PyCapsule_GetName(capsule);
    // PyCapsule_GetName returns NULL either with an error set, which is passed on as it is, or for
    // a capsule that has no name, which is reported in its own words.
    if (!name) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        raise_value("PyCapsule name is not set");
    }
    if (std::strcmp(name, "dltensor_versioned") != 0 && std::strcmp(name, "dltensor") != 0)
        raise_value(invalid_capsule_name(name));
    const DLTensor& tensor = tensor_of(capsule);
    // The extents must fit the fixed shape array, and a negative ndim is refused too.
    if (tensor.ndim < 0 || tensor.ndim > kCarrierMaxDims)
        raise_value("HostDlpack holds tensors of at most " + std::to_string(kCarrierMaxDims) + " dimensions");
    Ref self = check(PyType_GenericAlloc(make_carrier_type(), 0));
    Carrier* c = as_carrier(self.get());
    // A new strong reference, which the dealloc drops.
    c->capsule = Ref::borrow(capsule).release();
    c->device = tensor.device;
    c->dtype = tensor.dtype;
    c->ndim = tensor.ndim;
    for (int32_t d = 0; d < tensor.ndim; ++d) c->shape[d] = tensor.shape[d];
    return self;
}

Ref carrier_device(PyObject* carrier) {
    const DLDevice d = as_carrier(carrier)->device;
    return check(Py_BuildValue("(ii)", static_cast<int>(d.device_type), static_cast<int>(d.device_id)));
}

Ref carrier_capsule(PyObject* carrier, PyObject* dl_device, PyObject* copy, PyObject* stream) {
    if (!is_none(stream)) raise_value("only `stream=None` is supported");
    if (!is_none(dl_device)) {
        Ref own = carrier_device(carrier);
        // dl_device passes only when it equals the tuple that __dlpack_device__ returns for this
        // carrier.
        const int equal = PyObject_RichCompareBool(dl_device, own.get(), Py_EQ);
        if (equal < 0) throw PyErrorSet{};
        if (!equal) raise(PyExc_BufferError, "unsupported `dl_device`");
    }
    // The capsule goes out as it is: never a copy, which copy=False asks for.
    if (!is_none(copy) && PyObject_IsTrue(copy) != 0) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        raise_value("only `copy=None` or `copy=False` is supported");
    }
    PyObject* capsule = as_carrier(carrier)->capsule;
    const char* name = PyCapsule_GetName(capsule);
    if (!name && PyErr_Occurred()) throw PyErrorSet{};
    // Under the DLPack protocol, a consumer renames a capsule it takes so that the name starts
    // with used_. A taken capsule is therefore refused rather than handed out twice.
    if (name && std::strncmp(name, "used_", 5) == 0) raise_value("this caspsule has already been used");
    // The same capsule object comes back with a new reference.
    return Ref::borrow(capsule);
}

// Returns a borrowed pointer; no reference is added.
PyObject* carrier_held(PyObject* carrier) { return as_carrier(carrier)->capsule; }

}  // namespace nexel::py
