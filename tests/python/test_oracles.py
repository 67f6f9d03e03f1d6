"""Search results against independent oracles (ASE's neighbour list, SciPy's
periodic KD-tree, a brute force over periodic images) and against the C
interface of the same library."""

import ctypes as C

import numpy as np
import pytest
from ase import Atoms
from ase.neighborlist import neighbor_list
from conftest import inside, random_cell
from scipy.spatial import cKDTree

import nexel
from nexel import _lib

KINDS = ["cube", "box", "lower", "general"]


def pairs(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.pairs_within(*args, **kwargs))


def knearest(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.knearest(*args, **kwargs))


def as_dict(i, j, S, d2):
    return {(a, b, tuple(s)): d for a, b, s, d in zip(i.tolist(), j.tolist(), S.tolist(), d2.tolist())}


def brute_knearest(xyz, cell, k, mask=None):
    """Minimum-image k nearest: positions wrapped into the cell, then every
    image within two cells tried."""
    n = len(xyz)
    frac = xyz @ np.linalg.inv(cell)
    xyz = (frac - np.floor(frac)) @ cell
    shifts = np.array([(a, b, c) for a in range(-2, 3) for b in range(-2, 3) for c in range(-2, 3)]) @ cell
    diff = xyz[None, :, None, :] + shifts[None, None] - xyz[:, None, None, :]
    d2 = (diff**2).sum(-1).min(-1)
    np.fill_diagonal(d2, np.inf)
    if mask is not None:
        d2[:, ~mask] = np.inf
    idx = np.full((n, k), -1, np.int32)
    dist = np.full((n, k), np.nan)
    for i in range(n):
        if mask is not None and not mask[i]:
            continue
        order = np.lexsort((np.arange(n), d2[i]))
        order = order[np.isfinite(d2[i][order])][:k]
        idx[i, :len(order)] = order
        dist[i, :len(order)] = d2[i][order]
    return idx, dist


@pytest.mark.parametrize("half", [False, True], ids=["full", "half"])
@pytest.mark.parametrize("kind", KINDS)
def test_pairs_match_ase(kind, half, rng):
    cell = random_cell(rng, kind)
    # A short cutoff, and one beyond the cell that meets several images.
    for n, cutoff in ((120, rng.uniform(1.5, 4.5)), (25, rng.uniform(9.0, 13.0))):
        xyz = inside(rng, cell, n)
        ours = as_dict(*pairs(xyz, cell, cutoff, half=half))
        i, j, S, d = neighbor_list("ijSd", Atoms(positions=xyz, cell=cell, pbc=True), cutoff)
        theirs = as_dict(i, j, S, d**2)
        if half:
            mirrored = {(j, i, tuple(-s for s in S)): d for (i, j, S), d in ours.items()}
            assert not set(ours) & set(mirrored), "a half list keeps one of each pair and its mirror"
            ours = {**ours, **mirrored}
        assert set(ours) == set(theirs)
        keys = sorted(theirs)
        np.testing.assert_allclose([ours[key] for key in keys], [theirs[key] for key in keys], rtol=1e-10)
        assert all(d < cutoff**2 for d in ours.values())


@pytest.mark.parametrize("k", [1, 4, 12])
def test_knearest_matches_periodic_kdtree(k, rng):
    box = rng.uniform(6.0, 12.0, 3)
    frames = rng.uniform(0.0, 1.0, (3, 150, 3)) * box
    idx, d2 = knearest(frames, box, k)
    assert idx.shape == d2.shape == (3, 150, k)
    for frame, got_idx, got_d2 in zip(frames, idx, d2):
        dist, expected = cKDTree(frame, boxsize=box).query(frame, k=k + 1)
        np.testing.assert_array_equal(got_idx, expected[:, 1:])
        np.testing.assert_allclose(got_d2, dist[:, 1:] ** 2, rtol=1e-10)


def test_knearest_short_rows_match_periodic_kdtree():
    box = np.array([5.0, 6.0, 7.0])
    xyz = np.random.default_rng(11).uniform(0.0, 1.0, (6, 3)) * box
    idx, d2 = knearest(xyz, box, 8)
    dist, expected = cKDTree(xyz, boxsize=box).query(xyz, k=6)
    np.testing.assert_array_equal(idx[:, :5], expected[:, 1:])
    np.testing.assert_allclose(d2[:, :5], dist[:, 1:] ** 2, rtol=1e-10)
    assert (idx[:, 5:] == -1).all() and np.isnan(d2[:, 5:]).all()


@pytest.mark.parametrize("kind", KINDS)
def test_knearest_matches_brute_force(kind, rng):
    cell = random_cell(rng, kind)
    xyz = inside(rng, cell, 80) + rng.integers(-2, 3, (80, 1)) * cell[0]
    mask = rng.uniform(size=80) > 0.2
    for selection in (None, mask):
        given = None if selection is None else selection.astype(np.int32)
        idx, d2 = knearest(xyz, cell, 6, mask=given)
        expected_idx, expected_d2 = brute_knearest(xyz, cell, 6, selection)
        np.testing.assert_array_equal(idx, expected_idx)
        np.testing.assert_allclose(d2, expected_d2, rtol=1e-9, atol=1e-12)


def c_library():
    lib = C.CDLL(str(nexel.library_path()))
    d, i32, size = C.POINTER(C.c_double), C.POINTER(C.c_int32), C.c_size_t
    lib.nx_knearest_many.argtypes = [d, size, size, d, size, i32, i32, d, C.c_double]
    lib.nx_pairs_within.argtypes = [d, size, d, C.c_double, i32, C.c_double, C.c_int, i32, i32, i32, d, size,
                                    C.POINTER(size)]
    return lib


def ptr(array, kind):
    return None if array is None else array.ctypes.data_as(C.POINTER(kind))


def cell12(cell):
    return np.ascontiguousarray(np.vstack([cell, np.zeros(3)]), dtype=np.float64)


@pytest.mark.parametrize("kind", KINDS)
def test_python_equals_the_c_interface(kind, rng):
    lib = c_library()
    cell = random_cell(rng, kind)
    frames = np.stack([inside(rng, cell, 90) for _ in range(2)])
    mask = (rng.uniform(size=90) > 0.3).astype(np.int32)
    for given, hint in ((None, 0.0), (mask, 1.7)):
        out = np.empty((2, 90, 5), np.int32)
        out_d2 = np.empty((2, 90, 5))
        status = lib.nx_knearest_many(ptr(frames, C.c_double), 90, 2, ptr(cell12(cell), C.c_double), 5,
                                      ptr(given, C.c_int32), ptr(out, C.c_int32), ptr(out_d2, C.c_double), hint)
        assert status == 0
        idx, d2 = knearest(frames, cell, 5, mask=given, cell_hint=hint or None)
        np.testing.assert_array_equal(idx, out)
        np.testing.assert_array_equal(d2, out_d2)

        count = C.c_size_t()
        xyz = np.ascontiguousarray(frames[0])
        args = (ptr(xyz, C.c_double), 90, ptr(cell12(cell), C.c_double), 3.5, ptr(given, C.c_int32), hint, 1)
        assert lib.nx_pairs_within(*args, None, None, None, None, 0, C.byref(count)) == 0
        n = count.value
        i, j, S, dist2 = (np.empty(n, np.int32), np.empty(n, np.int32), np.empty((n, 3), np.int32), np.empty(n))
        assert lib.nx_pairs_within(*args, ptr(i, C.c_int32), ptr(j, C.c_int32), ptr(S, C.c_int32),
                                   ptr(dist2, C.c_double), n, C.byref(count)) == 0
        assert as_dict(i, j, S, dist2) == as_dict(*pairs(xyz, cell, 3.5, mask=given, cell_hint=hint or None,
                                                         half=True))
