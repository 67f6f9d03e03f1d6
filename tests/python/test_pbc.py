"""Periodicity per axis (pbc=) of pairs_within and knearest against ASE's
neighbor_list and vesin: slabs, wires, molecules, bulk and random systems,
with atoms outside the cell along the open rows."""

import itertools

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, fcc111, molecule
from ase.neighborlist import neighbor_list

from nexel import _lib

vesin = pytest.importorskip("vesin")


def pairs(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.pairs_within(*args, **kwargs))


def knearest(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.knearest(*args, **kwargs))


def records(i, j, S):
    """Records as one sortable integer table."""
    table = np.column_stack([i, j, S]).astype(np.int64)
    return table[np.lexsort(table.T[::-1])]


def ours(atoms, cutoff):
    i, j, S, d2 = pairs(atoms.positions, np.asarray(atoms.cell), cutoff, pbc=tuple(atoms.pbc), shifts="given")
    order = np.lexsort(np.column_stack([i, j, S]).T[::-1])
    return records(i, j, S), np.sqrt(d2[order])


def ase_list(atoms, cutoff):
    i, j, S, d = neighbor_list("ijSd", atoms, cutoff)
    order = np.lexsort(np.column_stack([i, j, S]).T[::-1])
    return records(i, j, S), d[order]


def vesin_list(atoms, cutoff):
    nl = vesin.NeighborList(cutoff=cutoff, full_list=True)
    i, j, S, d = nl.compute(atoms.positions, np.asarray(atoms.cell), list(atoms.pbc), quantities="ijSd")
    order = np.lexsort(np.column_stack([i, j, S]).T[::-1])
    return records(i, j, S), d[order]


def assert_equal_lists(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12, atol=1e-12)


def slab():
    atoms = fcc111("Al", size=(3, 3, 4), vacuum=6.0)
    assert list(atoms.pbc) == [True, True, False]
    return atoms


def shifted_out(atoms, offset):
    """The same system with every atom moved along the open rows' axes, out of
    the cell."""
    atoms = atoms.copy()
    move = np.where(atoms.pbc, 0.0, offset)
    atoms.positions += move
    return atoms


def wire():
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((1, 1, 4))
    atoms.pbc = [False, False, True]
    atoms.positions += [20.0, -7.0, 0.0]
    return atoms


def random_system(seed, pbc, zero_open):
    rng = np.random.default_rng(seed)
    cell = np.diag(rng.uniform(5, 8, 3)) + np.triu(rng.uniform(-1.5, 1.5, (3, 3)), 1)
    for a in range(3):
        if not pbc[a] and zero_open:
            cell[a] = 0.0
    n = 30
    frac = rng.uniform(-1.0, 2.0, (n, 3))
    positions = np.zeros((n, 3))
    for a in range(3):
        if pbc[a]:
            positions += frac[:, a, None] * cell[a]
        else:
            positions[:, a] += rng.uniform(-6, 6, n) + 50.0  # open axes: far and spread
    return Atoms("H" * n, positions=positions, cell=cell, pbc=pbc)


SYSTEMS = {
    "slab": (slab, 6.5),
    "slab far outside": (lambda: shifted_out(slab(), [0, 0, 250.0]), 5.0),
    "wire": (wire, 5.5),
    "molecule": (lambda: molecule("C6H6"), 3.0),
    "molecule far away": (lambda: shifted_out(molecule("CH3CH2OH"), [1e3, -2e3, 5e2]), 4.0),
    "bulk": (lambda: bulk("Si", "diamond", a=5.43), 4.5),
    "small bulk, many images": (lambda: bulk("Cu", "fcc", a=3.6), 7.0),
}


@pytest.mark.parametrize("name", SYSTEMS)
def test_equals_ase_and_vesin(name):
    build, cutoff = SYSTEMS[name]
    atoms = build()
    got = ours(atoms, cutoff)
    assert_equal_lists(got, ase_list(atoms, cutoff))
    assert_equal_lists(got, vesin_list(atoms, cutoff))


@pytest.mark.parametrize("pbc", list(itertools.product([False, True], repeat=3)))
@pytest.mark.parametrize("zero_open", [False, True])
def test_random_systems_equal_ase_and_vesin(pbc, zero_open):
    for seed in range(3):
        atoms = random_system(seed + 10 * sum(pbc), pbc, zero_open)
        got = ours(atoms, 3.5)
        assert_equal_lists(got, ase_list(atoms, 3.5))
        assert_equal_lists(got, vesin_list(atoms, 3.5))


def test_the_counts_the_molecule_and_the_slab_gave_wrong():
    """Benzene in its all-zero cell gave "singular or non-positive cell", and
    a Cu(111) slab with 6 A of vacuum in all, searched fully periodic, 1512
    pairs at cutoff 6.5 (54 across the vacuum): ASE and vesin give 78 and
    1458."""
    mol = molecule("C6H6")
    assert not np.asarray(mol.cell).any()
    i, _, _, _ = pairs(mol.positions, np.asarray(mol.cell), 3.0, pbc=False)
    assert len(i) == len(neighbor_list("i", mol, 3.0)) == 78
    atoms = fcc111("Cu", size=(3, 3, 3), vacuum=3.0)
    i, _, _, _ = pairs(atoms.positions, np.asarray(atoms.cell), 6.5, pbc=[True, True, False])
    assert len(i) == len(neighbor_list("i", atoms, 6.5)) == 1458
    i_all, _, _, _ = pairs(atoms.positions, np.asarray(atoms.cell), 6.5)
    assert len(i_all) == 1512
    assert_equal_lists(ours(atoms, 6.5), vesin_list(atoms, 6.5))


def test_half_list_holds_each_pair_once():
    atoms = random_system(5, (True, False, True), True)
    full = ours(atoms, 3.5)[0]
    i, j, S, _ = pairs(atoms.positions, np.asarray(atoms.cell), 3.5, pbc=tuple(atoms.pbc), shifts="given",
                       half=True)
    both = np.concatenate([records(i, j, S), records(j, i, -S)])
    np.testing.assert_array_equal(records(both[:, 0], both[:, 1], both[:, 2:]), full)


def test_mask_selects_atoms_with_periodicity():
    atoms = random_system(6, (True, True, False), False)
    mask = np.arange(len(atoms)) % 3 != 0
    i, j, S, _ = pairs(atoms.positions, np.asarray(atoms.cell), 3.5, mask=mask.astype(np.int32),
                       pbc=(True, True, False), shifts="given")
    sub = atoms[mask]
    index = np.flatnonzero(mask)
    want = ase_list(sub, 3.5)[0]
    want[:, 0] = index[want[:, 0]]
    want[:, 1] = index[want[:, 1]]
    np.testing.assert_array_equal(records(i, j, S), records(want[:, 0], want[:, 1], want[:, 2:]))


def test_wrapped_shifts_refer_to_positions_folded_along_periodic_rows():
    atoms = shifted_out(slab(), [0, 0, 40.0])
    atoms.positions[:, :2] += [17.0, -23.0]  # outside along periodic rows too
    cell = np.asarray(atoms.cell)
    i, j, S, d2 = pairs(atoms.positions, cell, 5.0, pbc=(True, True, False))
    frac = atoms.positions @ np.linalg.inv(cell)
    folded = atoms.positions - np.floor(frac[:, :2]) @ cell[:2]
    d = folded[j] - folded[i] + S @ cell
    np.testing.assert_allclose((d**2).sum(1), d2, rtol=1e-10)
    assert not S[:, 2].any()


def test_fully_periodic_default_is_unchanged():
    atoms = bulk("Si", "diamond", a=5.43).repeat(2)
    atoms.positions += 0.37 * np.asarray(atoms.cell).sum(0)  # outside the cell
    cell = np.asarray(atoms.cell)
    before = pairs(atoms.positions, cell, 4.0)
    for pbc in (None, True, (True, True, True)):
        after = pairs(atoms.positions, cell, 4.0, pbc=pbc)
        for a, b in zip(before, after):
            np.testing.assert_array_equal(a, b)
    given = pairs(atoms.positions, cell, 4.0, shifts="given")
    np.testing.assert_array_equal(given[:2], before[:2])
    assert_equal_lists(ours(atoms, 4.0), ase_list(atoms, 4.0))


def brute_knearest(atoms, k):
    """k nearest under the minimum image along the periodic rows only."""
    cell = np.asarray(atoms.cell)
    reach = [4 if p else 0 for p in atoms.pbc]
    shifts = np.array(list(itertools.product(*[range(-r, r + 1) for r in reach]))) @ cell
    diff = atoms.positions[None, :, None, :] + shifts[None, None] - atoms.positions[:, None, None, :]
    d2 = (diff**2).sum(-1).min(-1)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(d2, order, 1)


@pytest.mark.parametrize("pbc", list(itertools.product([False, True], repeat=3)))
def test_knearest_with_periodicity(pbc):
    atoms = random_system(sum(pbc) + 40, pbc, True)
    idx, d2 = knearest(atoms.positions, np.asarray(atoms.cell), 5, pbc=pbc)
    want_idx, want_d2 = brute_knearest(atoms, 5)
    np.testing.assert_allclose(d2, want_d2, rtol=1e-10)
    np.testing.assert_array_equal(idx, want_idx)


def test_knearest_of_a_molecule_in_a_zero_cell():
    mol = molecule("C6H6")
    idx, d2 = knearest(mol.positions, np.zeros((3, 3)), 3, pbc=False)
    want_idx, want_d2 = brute_knearest(mol, 3)
    np.testing.assert_allclose(d2, want_d2, rtol=1e-10)
    assert idx.shape == (12, 3)


@pytest.mark.parametrize("bad, error", [
    ((True, False), ValueError),
    ((1, 0, 1), TypeError),
    ("TTF", TypeError),
    (3.0, TypeError),
])
def test_bad_pbc_is_refused(bad, error):
    with pytest.raises(error, match="pbc"):
        _lib.pairs_within(np.zeros((2, 3)), np.eye(3) * 5, 1.0, pbc=bad)
    with pytest.raises(error, match="pbc"):
        _lib.knearest(np.zeros((2, 3)), np.eye(3) * 5, 1, pbc=bad)


def test_bad_shifts_and_cells_are_refused():
    with pytest.raises(ValueError, match="shifts"):
        _lib.pairs_within(np.zeros((2, 3)), np.eye(3) * 5, 1.0, shifts="relative")
    # A zero periodic row stays an error.
    with pytest.raises(ValueError, match="singular"):
        _lib.pairs_within(np.zeros((2, 3)), np.diag([5.0, 5.0, 0.0]), 1.0, pbc=(True, True, True))
    with pytest.raises(ValueError, match="singular"):
        _lib.pairs_within(np.zeros((2, 3)), np.diag([5.0, 0.0, 0.0]), 1.0, pbc=(True, True, False))


def test_pbc_as_given_by_ase_atoms():
    """atoms.pbc is a NumPy bool array; a single NumPy bool serves all rows."""
    atoms = slab()
    by_tuple = pairs(atoms.positions, np.asarray(atoms.cell), 5.0, pbc=(True, True, False), shifts="given")
    by_array = pairs(atoms.positions, np.asarray(atoms.cell), 5.0, pbc=atoms.pbc, shifts="given")
    for a, b in zip(by_tuple, by_array):
        np.testing.assert_array_equal(a, b)
    mol = molecule("CH4")
    one = knearest(mol.positions, np.zeros((3, 3)), 2, pbc=np.bool_(False))
    three = knearest(mol.positions, np.zeros((3, 3)), 2, pbc=np.zeros(3, dtype=bool))
    np.testing.assert_array_equal(one[0], three[0])
