"""A test-only DLPack producer and consumer built on ctypes.

The producer hands out capsules over any memory (a NumPy array's, or a raw
pointer such as one from an emulated cudaMalloc) with any device, dtype,
shape, strides and capsule name, and counts how often its deleter runs. The
consumer takes a capsule the way an array library does.
"""

import ctypes as C

import numpy as np


class DLDevice(C.Structure):
    _fields_ = [("device_type", C.c_int32), ("device_id", C.c_int32)]


class DLDataType(C.Structure):
    _fields_ = [("code", C.c_uint8), ("bits", C.c_uint8), ("lanes", C.c_uint16)]


class DLTensor(C.Structure):
    _fields_ = [
        ("data", C.c_void_p),
        ("device", DLDevice),
        ("ndim", C.c_int32),
        ("dtype", DLDataType),
        ("shape", C.POINTER(C.c_int64)),
        ("strides", C.POINTER(C.c_int64)),
        ("byte_offset", C.c_uint64),
    ]


class DLManagedTensor(C.Structure):
    pass


LegacyDeleter = C.CFUNCTYPE(None, C.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [
    ("dl_tensor", DLTensor),
    ("manager_ctx", C.c_void_p),
    ("deleter", LegacyDeleter),
]


class DLPackVersion(C.Structure):
    _fields_ = [("major", C.c_uint32), ("minor", C.c_uint32)]


class DLManagedTensorVersioned(C.Structure):
    pass


VersionedDeleter = C.CFUNCTYPE(None, C.POINTER(DLManagedTensorVersioned))
DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion),
    ("manager_ctx", C.c_void_p),
    ("deleter", VersionedDeleter),
    ("flags", C.c_uint64),
    ("dl_tensor", DLTensor),
]

KDLCPU, KDLCUDA = 1, 2
INT32 = (0, 32, 1)
FLOAT32 = (2, 32, 1)
FLOAT64 = (2, 64, 1)
BOOL = (6, 8, 1)

_api = C.pythonapi
CapsuleDestructor = C.CFUNCTYPE(None, C.c_void_p)
_api.PyCapsule_New.restype = C.py_object
_api.PyCapsule_New.argtypes = [C.c_void_p, C.c_char_p, CapsuleDestructor]
_api.PyCapsule_GetName.restype = C.c_char_p
_api.PyCapsule_GetName.argtypes = [C.py_object]
_api.PyCapsule_GetPointer.restype = C.c_void_p
_api.PyCapsule_GetPointer.argtypes = [C.py_object, C.c_char_p]
_api.PyCapsule_SetName.restype = C.c_int
_api.PyCapsule_SetName.argtypes = [C.py_object, C.c_char_p]
_raw_name = C.PYFUNCTYPE(C.c_char_p, C.c_void_p)(("PyCapsule_GetName", _api))
_raw_pointer = C.PYFUNCTYPE(C.c_void_p, C.c_void_p, C.c_char_p)(("PyCapsule_GetPointer", _api))

# Names must outlive their capsules: capsules keep the pointer.
_NAMES = {}


def _c_name(name):
    if name is None:
        return None
    return _NAMES.setdefault(name, C.create_string_buffer(name.encode()))


def capsule_name(capsule):
    name = _api.PyCapsule_GetName(capsule)
    return None if name is None else name.decode()


class Producer:
    """Exports one buffer through DLPack; every __dlpack__ call makes a new
    managed tensor whose deleter is counted in `deleted`."""

    def __init__(self, buffer=None, *, pointer=None, shape=None, strides="dense", dtype=None,
                 device=(KDLCPU, 0), versioned=True, name=None, version=(1, 3),
                 byte_offset=0, ndim=None, null_shape=False):
        if buffer is not None:
            self.keep = buffer
            pointer = buffer.ctypes.data
            shape = buffer.shape if shape is None else shape
            if strides == "dense":
                strides = tuple(s // buffer.itemsize for s in buffer.strides)
            if dtype is None:
                dtype = {np.dtype(np.float64): FLOAT64, np.dtype(np.float32): FLOAT32,
                         np.dtype(np.int32): INT32, np.dtype(np.bool_): BOOL}[buffer.dtype]
        elif strides == "dense":
            strides = None
        self.pointer, self.shape, self.strides, self.dtype = pointer, tuple(shape), strides, dtype
        self.device, self.versioned, self.version = device, versioned, version
        self.name = name or ("dltensor_versioned" if versioned else "dltensor")
        self.byte_offset = byte_offset
        self.ndim, self.null_shape = ndim, null_shape
        self.deleted = 0
        self.exported = 0
        self.stream_seen = []
        self.live = {}

    def __dlpack_device__(self):
        return self.device

    def _tensor(self):
        shape = (C.c_int64 * len(self.shape))(*self.shape)
        strides = None if self.strides is None else (C.c_int64 * len(self.strides))(*self.strides)
        t = DLTensor()
        t.data = self.pointer
        t.device = DLDevice(*self.device)
        t.ndim = len(self.shape) if self.ndim is None else self.ndim
        t.dtype = DLDataType(*self.dtype)
        t.shape = C.POINTER(C.c_int64)() if self.null_shape else shape
        t.strides = strides if strides is not None else C.POINTER(C.c_int64)()
        t.byte_offset = self.byte_offset
        return t, (shape, strides)

    def _deleter(self, kind):
        def delete(managed):
            self.deleted += 1
            self.live.pop(C.addressof(managed.contents), None)
        return kind(delete)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        self.stream_seen.append(stream)
        tensor, arrays = self._tensor()
        if self.versioned:
            managed = DLManagedTensorVersioned()
            managed.version = DLPackVersion(*self.version)
            managed.flags = 0
            deleter = self._deleter(VersionedDeleter)
        else:
            managed = DLManagedTensor()
            deleter = self._deleter(LegacyDeleter)
        managed.dl_tensor = tensor
        managed.deleter = deleter
        address = C.addressof(managed)
        self.live[address] = (managed, arrays, deleter)
        self.exported += 1
        unconsumed = self.name.encode()

        def destroy(capsule):
            # Like every producer: free the tensor unless a consumer took it.
            if _raw_name(capsule) == unconsumed:
                managed.deleter(C.pointer(managed))

        destructor = CapsuleDestructor(destroy)
        self.live[("destructor", address)] = destructor
        return _api.PyCapsule_New(address, _c_name(self.name), destructor)


class WithoutDevice(Producer):
    """A producer whose objects have no __dlpack_device__ method."""

    def __getattribute__(self, name):
        if name == "__dlpack_device__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Fixed:
    """Hands out one given capsule (or anything else) from __dlpack__."""

    def __init__(self, capsule, device=(KDLCPU, 0)):
        self.capsule, self.device = capsule, device

    def __dlpack__(self, **kwargs):
        return self.capsule

    def __dlpack_device__(self):
        return self.device


def named_capsule(name):
    """A capsule with an arbitrary name (None for none) over no tensor."""
    return _api.PyCapsule_New(C.addressof(_NAMES.setdefault("payload", C.create_string_buffer(8))),
                              _c_name(name), CapsuleDestructor())


def consume(capsule):
    """Takes a capsule as a consumer does: renames it used_* and returns a
    function that releases the tensor through its deleter."""
    name = capsule_name(capsule)
    address = _api.PyCapsule_GetPointer(capsule, name.encode())
    _api.PyCapsule_SetName(capsule, _c_name("used_" + name))
    kind = DLManagedTensorVersioned if name == "dltensor_versioned" else DLManagedTensor
    managed = kind.from_address(address)

    def release():
        managed.deleter(C.pointer(managed))

    return managed, release
