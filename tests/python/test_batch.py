"""Batches of systems: the concatenation of the single searches, renumbered,
and ASE's neighbour list system by system."""

import numpy as np
import pytest
from ase import Atoms
from ase.neighborlist import neighbor_list

from nexel import _lib
from nexel.batch import knearest_batch, pairs_within_batch

FLAGS = [(True, True, True), (True, True, False), (False, False, False), (True, False, True), (False, True, False)]


def mixed(seed):
    """Systems of 0 to 300 atoms, boxes and tilted cells, every sort of
    periodicity; zero rows along open axes, atoms outside the cell there."""
    rng = np.random.default_rng(seed)
    systems = []
    for s, n in enumerate([5, 0, 120, 1, 64, 300, 2, 0, 40, 17]):
        pbc = FLAGS[s % len(FLAGS)]
        L = rng.uniform(4, 10, 3)
        cell = np.diag(L)
        if all(pbc) and s % 2:
            cell[1, 0], cell[2, 0], cell[2, 1] = rng.uniform(-0.4, 0.4, 3) * L[[0, 0, 1]]
        frac = rng.uniform(0, 1, (n, 3))
        for a in range(3):
            if not pbc[a]:
                frac[:, a] = rng.uniform(-1, 2, n)
        xyz = frac @ cell
        if s % 3 == 2:
            for a in range(3):
                if not pbc[a]:
                    cell[a] = 0
        systems.append((xyz, cell, pbc, rng.uniform(1.5, 6.0)))
    return systems


def as_set(i, j, S):
    return set(zip(i.tolist(), j.tolist(), map(tuple, S.tolist())))


@pytest.mark.parametrize("half", [False, True])
def test_pairs_equal_single_calls_and_ase(half):
    systems = mixed(1)
    i, j, S, d2, offsets = pairs_within_batch([s[0] for s in systems], [s[1] for s in systems],
                                              [s[3] for s in systems], half=half, pbc=[s[2] for s in systems])
    assert offsets[0] == 0 and offsets[-1] == len(i) and offsets.dtype == np.int64
    first = 0
    for s, (xyz, cell, pbc, cutoff) in enumerate(systems):
        a, b = offsets[s], offsets[s + 1]
        if len(xyz) == 0:
            assert a == b
            continue
        one = [np.from_dlpack(r) for r in _lib.pairs_within(xyz, cell, cutoff, half=half, pbc=list(pbc),
                                                              shifts="given")]
        np.testing.assert_array_equal(i[a:b], one[0] + first)
        np.testing.assert_array_equal(j[a:b], one[1] + first)
        np.testing.assert_array_equal(S[a:b], one[2])
        np.testing.assert_array_equal(d2[a:b], one[3])
        if not half:
            ai, aj, aS = neighbor_list("ijS", Atoms(positions=xyz, cell=cell, pbc=pbc), cutoff)
            assert as_set(i[a:b] - first, j[a:b] - first, S[a:b]) == as_set(ai, aj, aS), s
        first += len(xyz)


def test_one_cutoff_for_all_and_raw_module():
    systems = mixed(2)
    xyz = np.concatenate([s[0] for s in systems])
    cells = np.stack([s[1] for s in systems])
    counts = [len(s[0]) for s in systems]
    pbc = np.array([s[2] for s in systems])
    one = [np.from_dlpack(r) for r in _lib.pairs_within_batch(xyz, counts, cells, 3.0, pbc=pbc)]
    each = [np.from_dlpack(r) for r in _lib.pairs_within_batch(xyz, counts, cells, np.full(len(counts), 3.0),
                                                                pbc=pbc)]
    for a, b in zip(one, each):
        np.testing.assert_array_equal(a, b)


def test_knearest_rows_renumbered():
    systems = mixed(3)
    idx, d2 = knearest_batch([s[0] for s in systems], [s[1] for s in systems], 4, pbc=[s[2] for s in systems])
    first = 0
    for xyz, cell, pbc, _ in systems:
        n = len(xyz)
        if n == 0:
            continue
        ri, rd = (np.from_dlpack(r) for r in _lib.knearest(xyz, cell, 4, pbc=list(pbc)))
        np.testing.assert_array_equal(idx[first:first + n], np.where(ri < 0, ri, ri + first))
        np.testing.assert_array_equal(d2[first:first + n], rd)
        first += n


def test_errors_name_the_system_and_arguments_are_checked():
    systems = mixed(4)
    xyz = np.concatenate([s[0] for s in systems])
    cells = np.stack([s[1] for s in systems])
    counts = [len(s[0]) for s in systems]
    cutoffs = np.full(len(counts), 2.0)
    cutoffs[4] = np.nan
    with pytest.raises(RuntimeError, match="system 4"):
        _lib.pairs_within_batch(xyz, counts, cells, cutoffs, pbc=[s[2] for s in systems])
    with pytest.raises(ValueError, match="sum\\(counts\\)"):
        _lib.pairs_within_batch(xyz[:-1], counts, cells, 2.0, pbc=[s[2] for s in systems])
    with pytest.raises(ValueError, match="cells"):
        _lib.pairs_within_batch(xyz, counts, cells[:-1], 2.0)
    with pytest.raises(ValueError, match="cutoff"):
        _lib.pairs_within_batch(xyz, counts, cells, np.ones(3))
    with pytest.raises(ValueError, match="pbc"):
        _lib.pairs_within_batch(xyz, counts, cells, 2.0, pbc=[(True, True, True)] * 3)
    with pytest.raises(ValueError):
        _lib.knearest_batch(xyz, counts, cells, 0)


def test_empty_batch():
    i, j, S, d2, offsets = (np.from_dlpack(r) for r in
                            _lib.pairs_within_batch(np.zeros((0, 3)), [], np.zeros((0, 3, 3)), 2.0))
    assert len(i) == 0 and list(offsets) == [0]


def test_positions_in_any_form_give_the_records_of_float64_arrays():
    """float32 and integer arrays, strided views, nested lists, flat
    triples and an empty system all reach the search as float64 (n, 3)."""
    systems = mixed(5)
    cells = [s[1] for s in systems]
    pbc = [s[2] for s in systems]
    cutoffs = [s[3] for s in systems]
    forms = []
    for k, (xyz, _, _, _) in enumerate(systems):
        kind = k % 5
        if kind == 0:
            forms.append(xyz.tolist())
        elif kind == 1:
            forms.append(np.asfortranarray(xyz))
        elif kind == 2:
            forms.append(np.repeat(xyz, 2, axis=0)[::2])  # a strided view
        elif kind == 3:
            forms.append(xyz.reshape(-1))
        else:
            forms.append(xyz.astype(np.float32))
    got = pairs_within_batch(forms, np.stack(cells), cutoffs, pbc=pbc)
    # The float32 systems are searched at their float32 positions.
    f32 = [s[0].astype(np.float32).astype(np.float64) if k % 5 == 4 else s[0] for k, s in enumerate(systems)]
    want = pairs_within_batch(f32, cells, cutoffs, pbc=pbc)
    assert len(got[4]) == len(systems) + 1 and got[4][-1] > 0
    for a, b, name in zip(got, want, ("i", "j", "S", "dist2", "offsets")):
        np.testing.assert_array_equal(a, b, err_msg=name)
