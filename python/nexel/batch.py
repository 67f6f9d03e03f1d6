"""Many independent systems in one search, in the layout graph-network codes use.

The atoms of all systems are concatenated; pair records and k-nearest rows of
system s follow those of the systems before it, and atom indices count in the
concatenated order. The systems are searched in parallel.
"""

import numpy as np

from . import _lib

__all__ = ["knearest_batch", "pairs_within_batch"]


def _triples(p):
    # An (n, 3) array passes as it is (concatenate converts its type); only
    # other forms pay for a conversion of their own.
    if type(p) is np.ndarray and p.ndim == 2 and p.shape[1] == 3:
        return p
    return np.asarray(p, dtype=np.float64).reshape(-1, 3)


def _concatenated(positions, cells):
    # One pass over the systems, one concatenation and one conversion of the
    # cells: for many small systems these are the call's whole Python cost.
    xyz = [_triples(p) for p in positions]
    counts = [len(p) for p in xyz]
    flat = np.concatenate(xyz, dtype=np.float64) if xyz else np.zeros((0, 3))
    rows = np.ascontiguousarray(np.asarray(cells, dtype=np.float64))
    return flat, counts, rows


def pairs_within_batch(positions, cells, cutoff, half=False, pbc=None):
    """Cutoff pairs of each system of a batch.

    positions: a sequence of (n_s, 3) arrays; cells: one cell per system (3 box
    lengths, 3 x 3 rows or 4 x 3 rows plus origin, all of one form); cutoff: a
    float or one per system; pbc: None, three flags for all, or three per
    system. Returns NumPy arrays (i, j, S, dist2, offsets): records of system
    s are offsets[s]:offsets[s + 1], S refers to the positions as given.
    """
    xyz, counts, rows = _concatenated(positions, cells)
    if not np.isscalar(cutoff):
        cutoff = np.ascontiguousarray(cutoff, dtype=np.float64)
    out = _lib.pairs_within_batch(xyz, counts, rows, cutoff, half=half, pbc=pbc)
    return tuple(np.from_dlpack(a) for a in out)


def knearest_batch(positions, cells, k, pbc=None):
    """The k nearest neighbours of every atom within its own system: NumPy
    arrays (indices (N, k), dist2 (N, k)), rows and indices in the
    concatenated atom order."""
    xyz, counts, rows = _concatenated(positions, cells)
    return tuple(np.from_dlpack(a) for a in _lib.knearest_batch(xyz, counts, rows, k, pbc=pbc))
