"""Neighbour searches in periodic simulation cells.

The drop-in for ASE users: ``nexel.neighbor_list(...)`` replaces
``ase.neighborlist.neighbor_list(...)`` with the same arguments (an Atoms, or
positions, cell, pbc and numbers by keyword) and gives the same arrays.
``nexel.knearest`` finds the k nearest neighbours; ``nexel.geometry`` holds
minimum-image distances and wrapping.

Lengths are in whatever unit the positions and cell share (Angstrom for ASE).
Inputs are any array-likes (NumPy arrays of any dtype, order and
writability, lists, tensors of other frameworks through DLPack); results are
NumPy arrays for NumPy input and the input framework's tensors otherwise.
The low-level functions of ``nexel._lib`` (also here as ``pairs_within``)
take and return DLPack tensors without any conversion.

Threads: every search uses the cores the process may run on, or
``set_num_threads(n)``, or the environment variable NEXEL_NUM_THREADS read at
import. Results do not depend on the thread count. Ctrl-C stops a long search
with KeyboardInterrupt.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _intake, _lib
from ._lib import HostDlpack, StreamDlpack, __version__, get_num_threads, gpu_available, pairs_within
from ._lib import set_num_threads as _set_num_threads
from ._neighbor_list import neighbor_list
from .persistent import NeighborList
from .batch import knearest_batch, pairs_within_batch

__all__ = ["HostDlpack", "NeighborList", "StreamDlpack", "__version__", "get_num_threads", "gpu_available", "knearest", "knearest_batch",
           "library_path", "neighbor_list", "pairs_within", "pairs_within_batch", "set_num_threads"]

# Read once at import; set_num_threads overrides it later.
THREADS_VARIABLE = "NEXEL_NUM_THREADS"


def set_num_threads(n: int) -> None:
    """Limits every later search in this process to n threads (n >= 1); 0
    returns to the default, the cores the process may run on. TypeError for a
    non-integer, ValueError for a negative n."""
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an int, got {type(n).__name__}")
    _set_num_threads(int(n))


def library_path() -> Path:
    """Path of the C library shipped with this package (libnexel.so under its
    SONAME, libnexel.so.0), for ctypes or cffi; its headers are in include/
    beside it."""
    return next(Path(__file__).parent.glob("libnexel.so.*"))


def knearest(xyz: Any, cell: Any, k: int, mask: Any = None, cell_hint: Optional[float] = None, *,
             pbc: Any = None) -> Tuple[Any, Any]:
    """The k nearest neighbours of every point, in a periodic cell.

    xyz: (n, 3) positions, or (n_frames, n, 3) frames sharing one cell, any
    array-like. cell: (3, 3) lattice vectors as rows, (3,) box lengths or
    (4, 3) rows plus an origin, in the unit of xyz. pbc: periodicity per axis
    (a bool or three bools; None is periodic along all three). mask: length n,
    non-zero selects the points that may be found as neighbours. cell_hint:
    the edge of the search bins to aim for, in the unit of xyz, used only
    when greater than 0 and taken as given (a hint so fine that the mesh
    passes its limit of 2**24 bins fails as too fine); without it the edge
    follows the point density, about three points a bin. The hint changes
    the cost only, never the answer.

    Returns (indices, dist2) shaped (n, k) (or (n_frames, n, k)): indices of
    the neighbours as int32, best first, -1 in slots past the points found;
    squared distances as float64, NaN in those slots. A neighbour may be a
    periodic image of a point, including of the point itself. A point with a
    NaN or infinite coordinate is nobody's neighbour, and its own row is all
    -1 / NaN. NumPy arrays for NumPy or list
    input; the framework's tensors for another DLPack framework's host
    tensors; a tensor on a CUDA device is searched there and the DLPack
    results are returned as they are (as nexel._lib.knearest does). An output
    larger than the free memory raises MemoryError at once.
    """
    options: dict = {}
    if pbc is not None:
        options["pbc"] = _intake.pbc_flags(pbc, np.ones((3, 3)))
    if cell_hint is not None:
        options["cell_hint"] = cell_hint
    if not _intake.on_host(xyz):
        if mask is not None:
            options["mask"] = mask
        return _lib.knearest(xyz, cell, k, **options)
    framework = _intake.first_framework((xyz, cell))
    points = _intake.real_array(xyz, "xyz")
    if points.ndim not in (1, 2, 3) or points.shape[-1] != 3 and points.ndim != 1:
        raise ValueError(f"xyz must have shape (n, 3) or (n_frames, n, 3), got {points.shape}")
    box = _intake.real_array(cell, "cell")
    if box.shape not in ((3,), (3, 3), (4, 3)):
        raise ValueError(f"cell must have shape (3, 3), (3,) or (4, 3), got {box.shape}")
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"k must be an int, got {type(k).__name__}")
    if mask is not None:
        selected = _intake.to_numpy(mask, "mask")
        if selected.dtype.kind not in "biuf":
            raise TypeError(f"mask must be booleans or numbers, got dtype {selected.dtype}")
        options["mask"] = np.ascontiguousarray(selected, dtype=np.int32 if selected.dtype.kind in "biu" else np.float64)
    with _intake.value_errors():
        indices, dist2 = _lib.knearest(points, box, int(k), **options)
    indices, dist2 = np.from_dlpack(indices), np.from_dlpack(dist2)
    if framework is not None:
        return framework(indices), framework(dist2)
    return indices, dist2


def _threads_from_environment() -> None:
    value = os.environ.get(THREADS_VARIABLE, "").strip()
    if not value:
        return
    try:
        n = int(value)
    except ValueError:
        raise ValueError(f"{THREADS_VARIABLE} must be a whole number of threads, got {value!r}") from None
    if n < 0:
        raise ValueError(f"{THREADS_VARIABLE} must be 0 (the default) or a positive number, got {n}")
    set_num_threads(n)


_threads_from_environment()

from . import geometry  # noqa: E402  (needs the module's functions above)
