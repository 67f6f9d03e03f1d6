"""Minimum-image geometry for arrays of points, from nexel's geometry library.

Every function takes a fully periodic cell: a (3, 3) matrix of lattice
vectors as rows or (3,) box lengths, any array-like, in the unit of the
points (Angstrom for ASE). Points and displacements are (n, 3) or (3,)
array-likes; results are float64 NumPy arrays of the matching shape (one
vector gives one vector, one distance a float64 scalar array). A NaN or
infinite point gives NaN in its row only.

``shortest=False`` (the default) maps a displacement to the image whose
fractional coordinates lie in [-0.5, 0.5]: the minimum image in an
orthorhombic box, and in a skewed cell an image that may be longer than the
shortest one. ``shortest=True`` gives the exact shortest image in any cell.
"""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from . import _intake, _lib

__all__ = ["displacements", "distances", "minimum_image", "wrap_positions"]


def _vectors(value: Any, name: str) -> Tuple[np.ndarray, bool]:
    """(n, 3) float64 and whether a single (3,) vector was given."""
    array = _intake.real_array(value, name)
    if array.shape == (3,):
        return array.reshape(1, 3), True
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"{name} must have shape (n, 3) or (3,), got {array.shape}")
    return array, False


def _cell(cell: Any) -> np.ndarray:
    box = _intake.cell_array(cell)
    if not box.any(axis=1).all():
        raise ValueError(f"cell must have three non-zero lattice vectors for minimum images, got {box.tolist()}")
    return box


def minimum_image(diffs: Any, cell: Any, shortest: bool = False) -> np.ndarray:
    """The displacements diffs mapped to their minimum image in cell.

    diffs: (n, 3) or (3,) Cartesian displacements. Returns float64 of the
    same shape. See the module docstring for ``shortest``."""
    vectors, single = _vectors(diffs, "diffs")
    box = _cell(cell)
    shortest = _intake.flag(shortest, "shortest")
    out = np.from_dlpack(_lib.minimum_image(box, vectors, shortest=shortest))
    return out[0] if single else out


def displacements(p: Any, q: Any, cell: Any, shortest: bool = False) -> np.ndarray:
    """Minimum-image displacement q - p, row by row (or one p against every
    q when p is a single point). Float64, shape (n, 3) or (3,)."""
    ps, _ = _vectors(p, "p")
    qs, single = _vectors(q, "q")
    if ps.shape[0] not in (1, qs.shape[0]):
        raise ValueError(f"p must have one point or as many as q ({qs.shape[0]}), got {ps.shape[0]}")
    out = minimum_image(qs - ps, cell, shortest)
    return out[0] if single else out


def distances(p: Any, q: Any, cell: Any, shortest: bool = False) -> np.ndarray:
    """Lengths of displacements(p, q, cell, shortest): float64 (n,) (or a
    scalar array for single points)."""
    dr = displacements(p, q, cell, shortest)
    return np.sqrt(np.einsum("...k,...k->...", dr, dr))


def wrap_positions(positions: Any, cell: Any) -> np.ndarray:
    """Positions moved by whole lattice vectors into the cell: fractional
    coordinates in [0, 1). Float64 (n, 3)."""
    points, single = _vectors(positions, "positions")
    box = _cell(cell)
    fractional = np.linalg.solve(box.T, points.T).T
    out = points - np.floor(fractional) @ box
    return out[0] if single else out
