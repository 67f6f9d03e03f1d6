"""neighbor_list: ASE's neighbour list call, answered by nexel's pair search."""

from __future__ import annotations

from typing import Any, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _intake
from ._elements import ATOMIC_NUMBERS
from ._lib import ordered_pairs as _ordered_pairs

# ASE's integer type for indices and shifts, which the core writes (64-bit
# on the platforms nexel builds for).
INDEX_DTYPE = np.dtype(np.intp)
QUANTITY_LETTERS = "ijSdD"

Cutoff = Union[float, Mapping[Tuple[Union[str, int], Union[str, int]], float], Sequence[float], np.ndarray]


def neighbor_list(quantities: str, a: Any = None, cutoff: Optional[Cutoff] = None, *, positions: Any = None,
                  cell: Any = None, pbc: Any = None, numbers: Any = None, self_interaction: bool = False,
                  half: bool = False) -> Union[Any, Tuple[Any, ...]]:
    """Neighbour list in ASE's form: one array per letter of ``quantities``.

    A drop-in for ``ase.neighborlist.neighbor_list(quantities, a, cutoff,
    self_interaction)`` (and for ``vesin.ase_neighbor_list`` and matscipy's
    ``neighbour_list``): the same arguments give the same arrays.

    Parameters
    ----------
    quantities : str
        Letters from ``i`` (first atom), ``j`` (second atom), ``S`` (integer
        shift, shape (n_pairs, 3)), ``d`` (distance), ``D`` (distance vector
        ``positions[j] - positions[i] + S @ cell``, shape (n_pairs, 3)). One
        array per letter, in that order; a single array for one letter.
    a : ase.Atoms, optional
        Positions, cell, pbc and numbers are taken from it. ASE is used only
        when an Atoms is given. Otherwise pass ``positions`` (and ``cell``,
        ``pbc``, ``numbers``) by keyword.
    cutoff : float, dict or sequence of floats
        A float: pairs with ``d < cutoff``. A dict ``{(a, b): rc}`` keyed by
        element symbols or atomic numbers, unordered: pairs of those species
        with ``d < rc``, no pairs for species absent from it (needs numbers).
        A sequence of per-atom radii r: pairs with ``d < r[i] + r[j]``.
        Lengths are in the unit of the positions (Angstrom for ASE).
    positions : array-like (n, 3)
        Cartesian positions; they may lie outside the cell.
    cell : array-like (3, 3) or (3,), optional
        Lattice vectors as rows, or box lengths. Rows of non-periodic axes may
        be zero; None is the zero cell of a molecule.
    pbc : bool or three bools, optional
        Periodicity per axis. None: periodic along the axes with a non-zero
        cell row.
    numbers : array-like of int (n,), optional
        Atomic numbers, for a dict cutoff.
    self_interaction : bool
        Whether an atom is its own neighbour at ``S = 0`` (its periodic images
        are neighbours like any other atom's either way).
    half : bool
        One record per pair instead of both directions: the one with
        ``i < j``, or for an atom and its own image (``i == j``) the one whose
        first non-zero component of S is positive.

    Returns
    -------
    One array per letter. ``S`` is relative to the positions as given (not to
    wrapped ones): ``D = positions[j] - positions[i] + S @ cell`` holds for the
    caller's positions, inside the cell or not, as in ASE and vesin. Records
    are ordered by i, then j, then S, whatever the thread count. Indices and
    shifts are NumPy's default integer type, d and D float64. NumPy arrays
    for NumPy, list or ASE input; for tensors of another DLPack framework
    (JAX, PyTorch) that framework's tensors on the CPU.

    A point with a NaN or infinite coordinate is nobody's neighbour (nor has
    any): it is left out rather than refused. An empty system gives empty
    arrays. A list too large for memory raises MemoryError before anything is
    written; Ctrl-C stops a long search with KeyboardInterrupt.
    """
    letters = _quantities(quantities)
    framework = _intake.first_framework((positions, cell))
    xyz, box, periodic, species = _system(a, positions, cell, pbc, numbers)
    self_interaction = _intake.flag(self_interaction, "self_interaction")
    half = _intake.flag(half, "half")
    if cutoff is None:
        raise TypeError("cutoff must be given: a float, a dict of pair cutoffs or per-atom radii")
    reach, limit = _cutoffs(cutoff, xyz.shape[0], species)

    # The core gives the records in order and in their final types; a
    # per-pair cutoff only drops records, which keeps that order.
    wanted = "".join(dict.fromkeys(letters + ("ijd" if limit is not None else "")))
    columns = _ordered(xyz, box, periodic, reach, half, self_interaction, wanted)
    if limit is not None:
        keep = columns["d"] < limit(columns["i"], columns["j"])
        columns = {letter: column[keep] for letter, column in columns.items()}
    results = [columns[letter] for letter in letters]
    if framework is not None:
        results = [framework(r) for r in results]
    return results[0] if len(results) == 1 else tuple(results)


def _quantities(quantities: Any) -> str:
    if not isinstance(quantities, str):
        raise TypeError(f"quantities must be a string of the letters {', '.join(QUANTITY_LETTERS)}, "
                        f"got {type(quantities).__name__}")
    unknown = sorted(set(quantities) - set(QUANTITY_LETTERS))
    if unknown or not quantities:
        raise ValueError(f"quantities must be letters from {', '.join(QUANTITY_LETTERS)}, got {quantities!r}")
    return quantities


def _system(a: Any, positions: Any, cell: Any, pbc: Any, numbers: Any, caller: str = "neighbor_list"):
    """(positions, cell, pbc, numbers or None) from an Atoms or the arrays."""
    if a is not None:
        if positions is not None or cell is not None:
            raise TypeError("give either a (an ase.Atoms) or positions and cell, not both")
        try:
            positions, cell = a.get_positions(), np.asarray(a.get_cell())
            pbc = a.get_pbc() if pbc is None else pbc
            numbers = a.get_atomic_numbers() if numbers is None else numbers
        except AttributeError:
            raise TypeError(f"a must be an ase.Atoms (or pass positions=...), got {type(a).__name__}") from None
    elif positions is None:
        raise TypeError(f"{caller} needs an ase.Atoms or positions=...")
    xyz = _intake.positions_array(positions)
    box = _intake.cell_array(cell)
    periodic = _intake.pbc_flags(pbc, box)
    species = None if numbers is None else _intake.numbers_array(numbers, xyz.shape[0])
    return xyz, box, periodic, species


def _cutoffs(cutoff: Any, n: int, species: Optional[np.ndarray]):
    """(search radius, per-record limit or None) for the three forms."""
    if isinstance(cutoff, Mapping):
        return _pair_cutoffs(cutoff, species)
    if isinstance(cutoff, (str, bytes)):
        raise TypeError(f"cutoff must be a float, a dict or per-atom radii, got {type(cutoff).__name__}")
    if np.ndim(cutoff) == 0 and not hasattr(cutoff, "__len__"):
        return _intake.real_scalar(cutoff, "cutoff"), None
    radii = _intake.real_array(cutoff, "cutoff")
    if radii.shape != (n,):
        raise ValueError(f"cutoff as per-atom radii must have shape ({n},), got {radii.shape}")
    if n and not (np.isfinite(radii).all() and radii.min() >= 0):
        raise ValueError("cutoff radii must be finite and non-negative")
    reach = 2.0 * float(radii.max()) if n else 0.0
    return reach, lambda i, j: radii[i] + radii[j]


def _species_number(key: Any) -> int:
    if isinstance(key, str):
        if key not in ATOMIC_NUMBERS:
            raise ValueError(f"cutoff key {key!r} is not an element symbol")
        return ATOMIC_NUMBERS[key]
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        if key < 0:
            raise ValueError(f"cutoff key {key} is not an atomic number")
        return int(key)
    raise TypeError(f"cutoff keys must be pairs of element symbols or atomic numbers, got {key!r}")


def _pair_cutoffs(cutoff: Mapping, species: Optional[np.ndarray]):
    if species is None:
        raise TypeError("a dict cutoff needs atomic numbers: pass an ase.Atoms or numbers=...")
    pairs = []
    for key, value in cutoff.items():
        if not isinstance(key, tuple) or len(key) != 2:
            raise TypeError(f"cutoff keys must be pairs like ('O', 'H'), got {key!r}")
        pairs.append((_species_number(key[0]), _species_number(key[1]),
                      _intake.real_scalar(value, f"cutoff[{key!r}]")))
    top = max([int(species.max()) if species.size else 0] + [max(a, b) for a, b, _ in pairs]) + 1
    table = np.zeros((top, top))
    for a, b, value in pairs:
        table[a, b] = table[b, a] = value
    reach = max((value for _, _, value in pairs), default=0.0)
    return reach, lambda i, j: table[species[i], species[j]]


def _ordered(xyz: np.ndarray, box: np.ndarray, periodic: Tuple[bool, bool, bool], reach: float, half: bool,
             self_interaction: bool, letters: str) -> dict:
    """The records as arrays by letter, in the answer's order and types."""
    if xyz.shape[0] == 0:
        return {letter: np.empty((0, 3) if letter in "SD" else 0, dtype=INDEX_DTYPE if letter in "ijS" else float)
                for letter in letters}
    if reach == 0.0:
        # Nothing to search: at most the atoms themselves, whatever the cell.
        box, periodic = np.zeros((3, 3)), (False, False, False)
    with _intake.value_errors():
        columns = _ordered_pairs(xyz, box, reach, letters, half=half, pbc=periodic,
                                 self_interaction=self_interaction)
    return {letter: np.from_dlpack(column) for letter, column in zip(letters, columns)}
