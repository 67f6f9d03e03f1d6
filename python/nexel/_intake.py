"""Arguments as the core takes them, converted once, with errors that name them.

Everything array-like is accepted: NumPy arrays of any dtype, order or
writability, nested lists, and tensors of other frameworks through DLPack.
Each argument is converted at most once, straight to the contiguous float64
(or integer) array the core reads. A wrong type raises TypeError, a wrong
value ValueError, and both name the argument.
"""

from __future__ import annotations

import contextlib
import importlib
from typing import Any, Callable, Optional, Sequence, Tuple

import numpy as np

# DLPack's device type of host memory.
HOST_DEVICE = 1

# Modules whose arrays are built by another module's from_dlpack (JAX's array
# type lives in jaxlib, its constructor in jax.numpy).
FROM_DLPACK_MODULE = {"jaxlib": "jax.numpy", "jax": "jax.numpy"}

Framework = Optional[Callable[[Any], Any]]


def framework_of(value: Any) -> Framework:
    """from_dlpack of the framework that made value, or None for NumPy and
    plain Python input (results are then NumPy arrays)."""
    if value is None or isinstance(value, (np.ndarray, np.generic, list, tuple)):
        return None
    if not hasattr(value, "__dlpack__"):
        return None
    root = type(value).__module__.split(".")[0]
    if root == "numpy":
        return None
    module = importlib.import_module(FROM_DLPACK_MODULE.get(root, root))
    maker = getattr(module, "from_dlpack", None)
    if maker is None:
        raise TypeError(f"arrays of {root} are read through DLPack, but {root} has no from_dlpack to "
                        "return the results with")
    return maker


def on_host(value: Any) -> bool:
    """Whether a DLPack producer's memory is on the host (non-DLPack values are)."""
    device = getattr(value, "__dlpack_device__", None)
    return device is None or int(device()[0]) == HOST_DEVICE


def to_numpy(value: Any, name: str) -> np.ndarray:
    """value as a NumPy array without copying where NumPy can avoid it."""
    if isinstance(value, np.ndarray):
        return value
    if value is None:
        raise TypeError(f"{name} must be an array, got None")
    if isinstance(value, (str, bytes, dict, set)):
        raise TypeError(f"{name} must be an array, got {type(value).__name__}")
    if hasattr(value, "__dlpack__") and not isinstance(value, np.generic):
        if not on_host(value):
            raise ValueError(f"{name} is on a device; this function searches on the host, so move it to the CPU")
        try:
            return np.from_dlpack(value)
        except (TypeError, BufferError, RuntimeError):
            pass  # a producer NumPy cannot import directly (e.g. a dtype it lacks): try the array protocol
    try:
        array = np.asarray(value)
    except ValueError as error:
        raise ValueError(f"{name} must be a rectangular array: {error}") from None
    if array.dtype == object:
        raise TypeError(f"{name} must be an array of numbers, got objects of type "
                        f"{type(array.flat[0]).__name__ if array.size else 'object'}")
    return array


def real_array(value: Any, name: str) -> np.ndarray:
    """value as contiguous float64, refusing non-numeric and complex dtypes."""
    array = to_numpy(value, name)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def positions_array(value: Any, name: str = "positions") -> np.ndarray:
    array = real_array(value, name)
    if array.shape == (0,):  # an empty list
        array = array.reshape(0, 3)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must have shape (n, 3), got {array.shape}")
    return array


def cell_array(value: Any, name: str = "cell") -> np.ndarray:
    """A (3, 3) matrix of lattice vectors as rows; (3,) box lengths give the
    orthorhombic cell, None the zero cell of a molecule."""
    if value is None:
        return np.zeros((3, 3))
    array = real_array(value, name)
    if array.shape == (3,):
        return np.diag(array)
    if array.shape != (3, 3):
        raise ValueError(f"{name} must have shape (3, 3) (lattice vectors as rows) or (3,) (box lengths), "
                         f"got {array.shape}")
    if not np.isfinite(array).all():
        raise ValueError(f"{name} must be finite, got {array.tolist()}")
    return array


def pbc_flags(value: Any, cell: np.ndarray, name: str = "pbc") -> Tuple[bool, bool, bool]:
    """Three periodicity flags; a single bool applies to all three axes and
    None means periodic along every axis whose cell row is non-zero."""
    if value is None:
        return tuple(bool(row.any()) for row in cell)  # type: ignore[return-value]
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a bool or three bools, got {type(value).__name__}")
    array = to_numpy(value, name)
    if array.dtype.kind not in "biu":
        raise TypeError(f"{name} must be a bool or three bools, got dtype {array.dtype}")
    if array.shape == ():
        return (bool(array),) * 3  # type: ignore[return-value]
    if array.shape != (3,):
        raise ValueError(f"{name} must be a bool or three bools, got shape {array.shape}")
    return tuple(bool(flag) for flag in array)  # type: ignore[return-value]


def numbers_array(value: Any, n: int, name: str = "numbers") -> np.ndarray:
    array = to_numpy(value, name)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers (atomic numbers), got dtype {array.dtype}")
    if array.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},) (one atomic number per atom), got {array.shape}")
    if n and array.min() < 0:
        raise ValueError(f"{name} must be non-negative atomic numbers, got {int(array.min())}")
    return np.ascontiguousarray(array, dtype=np.intp)


def real_scalar(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        if not (hasattr(value, "shape") and getattr(value, "shape") == () and hasattr(value, "__float__")):
            raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not np.isfinite(number) or number < 0:
        raise ValueError(f"{name} must be a finite non-negative number, got {number}")
    return number


def flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, got {type(value).__name__}")
    return bool(value)


def first_framework(values: Sequence[Any]) -> Framework:
    """The framework of the first argument that has one."""
    for value in values:
        maker = framework_of(value)
        if maker is not None:
            return maker
    return None


# Errors of the core searches that come from the values a caller gave; the
# low-level module reports them as RuntimeError, the package as ValueError.
_VALUE_ERRORS = frozenset({
    "singular or non-positive cell",
    "cutoff must be finite and positive",
    "periodic image count exceeds 2^24",
    "linked-cell mesh is too fine",
    "k must be at least 1",
    "mask length must be n",
    "n * k overflows",
})


@contextlib.contextmanager
def value_errors():
    """Re-raises a search error caused by the arguments as ValueError."""
    try:
        yield
    except RuntimeError as error:
        if str(error) in _VALUE_ERRORS:
            raise ValueError(str(error)) from None
        raise
