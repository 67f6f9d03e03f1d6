"""NeighborList: a neighbour list kept across the steps of a simulation."""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np

from . import _intake, _neighbor_list
from ._lib import neighbor_list_new as _new
from ._lib import neighbor_list_read as _read
from ._lib import neighbor_list_update as _update

QUANTITY_LETTERS = "ijSdD"
# The list writes indices and shifts as 64-bit integers, NumPy's default
# integer type (as neighbor_list gives them) on the platforms nexel builds for.
INDEX_DTYPE = np.dtype(np.intp)
assert INDEX_DTYPE == np.dtype(np.int64)


class NeighborList:
    """A cutoff neighbour list that is searched with ``cutoff + skin`` and
    reused while the atoms move little, as ASE's and vesin's are.

    Each :meth:`compute` (or :meth:`update`) checks in one pass whether any
    atom moved more than ``skin / 2`` since the last search (a move by whole
    lattice vectors along periodic axes, as when an MD code wraps its atoms
    back into the cell, does not count) or whether the cell changed at all;
    if not, the stored pairs are reused and only their vectors recomputed.
    The answer is always what :func:`nexel.neighbor_list` gives for the
    current positions: the same quantities, ``S`` relative to the positions
    as given, records ordered by i, then j, then S.

    Parameters
    ----------
    cutoff : float
        Pairs with ``d < cutoff``, in the unit of the positions.
    skin : float
        Extra search distance; 0 searches at every step that moves an atom.
    half : bool
        One record per pair: ``i < j``, or for an atom and its own image the
        one whose first non-zero component of S is positive.
    pbc : bool or three bools, optional
        Periodicity per axis when a call gives none; default: that of the
        first call's Atoms, else periodic along non-zero cell rows.
    sorted : bool
        Accepted for vesin's signature; records are always sorted.

    One object must not be used from two threads at once: the second call
    raises RuntimeError("neighbour list in use by another thread"). Distinct
    objects are independent.
    """

    def __init__(self, cutoff: float, *, skin: float = 0.0, half: bool = False, pbc: Any = None,
                 sorted: bool = False) -> None:
        self.cutoff = float(cutoff)
        self.skin = float(skin)
        self.half = bool(half)
        self.sorted = bool(sorted)
        self._pbc = None if pbc is None else _flags(pbc)
        self._handle = None
        self._periodic: Optional[Tuple[bool, bool, bool]] = None
        self.rebuilt = False
        self.searches = 0
        # Refuses a bad cutoff or skin at construction.
        _new(self.cutoff, self.skin, self.half, True, True, True)

    def update(self, a: Any = None, *, positions: Any = None, cell: Any = None, pbc: Any = None) -> bool:
        """Brings the list to the given system; True when it searched again."""
        xyz, box, periodic = self._system(a, positions, cell, pbc)
        if self._handle is None or periodic != self._periodic:
            self._handle = _new(self.cutoff, self.skin, self.half, *periodic)
            self._periodic = periodic
        self.rebuilt = bool(_update(self._handle, xyz, box))
        self.searches += self.rebuilt
        return self.rebuilt

    def compute(self, quantities: str, a: Any = None, *, positions: Any = None, cell: Any = None,
                pbc: Any = None):
        """:meth:`update`, then one array per letter of ``quantities`` (i, j,
        S, d, D) as :func:`nexel.neighbor_list` gives them; a single array
        for one letter."""
        letters = _quantities(quantities)
        self.update(a, positions=positions, cell=cell, pbc=pbc)
        return self.get(letters)

    def get(self, quantities: str):
        """The quantities of the last update, without updating."""
        letters = _quantities(quantities)
        if self._handle is None:
            raise RuntimeError("the neighbour list has not been computed yet")
        # Each column is written once, in its final type, into memory that
        # becomes the returned array.
        distinct = "".join(dict.fromkeys(letters))
        columns = dict(zip(distinct, (np.from_dlpack(t) for t in _read(self._handle, distinct))))
        out, given = [], set()
        for letter in letters:
            # A letter asked for twice gets an array of its own the second time.
            out.append(columns[letter].copy() if letter in given else columns[letter])
            given.add(letter)
        return out[0] if len(out) == 1 else tuple(out)

    def _system(self, a, positions, cell, pbc):
        # An Atoms brings its own flags; bare arrays fall back to the list's.
        if a is None and pbc is None:
            pbc = self._pbc
        xyz, box, periodic, _ = _neighbor_list._system(a, positions, cell, pbc, None, caller="NeighborList")
        return xyz, box, periodic


def _quantities(quantities: Any) -> str:
    if not isinstance(quantities, str):
        raise TypeError(f"quantities must be a string of the letters {', '.join(QUANTITY_LETTERS)}")
    if not quantities or set(quantities) - set(QUANTITY_LETTERS):
        raise ValueError(f"quantities must be letters from {', '.join(QUANTITY_LETTERS)}, got {quantities!r}")
    return quantities


def _flags(pbc: Any) -> Tuple[bool, bool, bool]:
    return _intake.pbc_flags(pbc, np.ones((3, 3)))
