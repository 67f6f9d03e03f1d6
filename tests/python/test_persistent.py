"""nexel.NeighborList: every update equals a fresh search, searches happen
exactly when an atom moved more than skin/2 or the cell changed."""

import threading

import numpy as np
import pytest

import nexel
from nexel import NeighborList


def brute_force(xyz, cell, pbc, cutoff, half):
    """Every image within the cutoff, from the positions as given, written
    plainly: (i, j, S_a, S_b, S_c, d) sorted."""
    n = len(xyz)
    inv = np.linalg.inv(np.where(np.array(pbc)[:, None], cell, np.eye(3) * 1e9))
    rows = []
    offsets = np.array([(a, b, c) for a in range(-3, 4) for b in range(-3, 4) for c in range(-3, 4)])
    offsets = offsets[(offsets[:, ~np.array(pbc)] == 0).all(axis=1)]
    for i in range(n):
        for j in range(n):
            centre = np.where(pbc, -np.rint((xyz[j] - xyz[i]) @ inv), 0).astype(int)
            for S in centre + offsets:
                if i == j and not S.any():
                    continue
                D = xyz[j] - xyz[i] + S @ cell
                d = np.sqrt(D @ D)
                if d >= cutoff:
                    continue
                if half and (i > j or (i == j and S[np.flatnonzero(S)[0]] < 0)):
                    continue
                rows.append((i, j, int(S[0]), int(S[1]), int(S[2]), d))
    rows.sort()
    return rows


def as_rows(i, j, S, d):
    return [(int(a), int(b), int(s[0]), int(s[1]), int(s[2]), float(x)) for a, b, s, x in zip(i, j, S, d)]


def must_search(xyz, built, cell, pbc, skin):
    inv = np.linalg.inv(np.where(np.array(pbc)[:, None], cell, np.cross(cell[[1, 2, 0]], cell[[2, 0, 1]])))
    delta = xyz - built
    rows = np.where(pbc, np.rint(delta @ inv), 0.0)
    moved = delta - rows @ cell
    return bool(((moved ** 2).sum(axis=1) > (skin / 2) ** 2).any())


CELLS = {
    "box": (np.eye(3) * 7.0, (True, True, True)),
    "triclinic": (np.array([[7.0, 0, 0], [2.5, 6.5, 0], [1.5, -2.0, 6.8]]), (True, True, True)),
    "slab": (np.array([[7.0, 0, 0], [1.0, 6.5, 0], [0, 0, 0.0]]), (True, True, False)),
}


@pytest.mark.parametrize("half", [False, True])
@pytest.mark.parametrize("name", sorted(CELLS))
def test_random_walk_equals_fresh_search(name, half):
    cell, pbc = CELLS[name]
    cutoff, skin, n = 2.5, 0.6, 20
    rng = np.random.default_rng(7)
    filled = np.where(np.array(pbc)[:, None], cell, np.eye(3) * 6.0)
    xyz = rng.random((n, 3)) @ filled
    persistent = NeighborList(cutoff, skin=skin, half=half)
    built = None
    searches = wraps = 0
    for step in range(1000):
        changed = False
        if step:
            xyz = xyz + 0.04 * (rng.random((n, 3)) - 0.5)
            a = rng.integers(n)
            pick = rng.random()
            if pick < 0.2:
                axis = rng.integers(3)
                if pbc[axis]:
                    xyz[a] += rng.choice([-1, 1]) * cell[axis]
                    wraps += 1
            elif pick < 0.23:
                xyz[a] += 1.5 * (rng.random(3) - 0.5)
            if step % 250 == 0:
                cell = cell.copy()
                cell[0, 0] *= 1 + 1e-12
                changed = True
        expected = step == 0 or changed or must_search(xyz, built, cell, pbc, skin)
        got = persistent.compute("ijSdD", positions=xyz, cell=cell, pbc=pbc)
        assert persistent.rebuilt == expected, step
        if persistent.rebuilt:
            built = xyz.copy()
            searches += 1
        fresh = NeighborList(cutoff, half=half).compute("ijSdD", positions=xyz, cell=cell, pbc=pbc)
        for g, f in zip(got, fresh):
            np.testing.assert_array_equal(g, f)
        i, j, S, d, D = got
        np.testing.assert_allclose(D, xyz[j] - xyz[i] + S @ np.where(np.array(pbc)[:, None], cell, 0),
                                   atol=1e-12)
        if step % 250 == 0:
            want = brute_force(xyz, cell, pbc, cutoff, half)
            rows = as_rows(i, j, S, d)
            assert [r[:5] for r in rows] == [r[:5] for r in want], step
            np.testing.assert_allclose([r[5] for r in rows], [r[5] for r in want], atol=1e-9)
    assert 10 < searches < 900 and wraps > 20


@pytest.mark.skipif(not hasattr(nexel, "neighbor_list"), reason="nexel.neighbor_list not merged yet")
@pytest.mark.parametrize("half", [False, True])
def test_same_quantities_as_neighbor_list(half):
    rng = np.random.default_rng(3)
    cell = np.array([[9.0, 0, 0], [2.0, 8.5, 0], [1.0, 1.5, 9.5]])
    xyz = rng.random((80, 3)) * 9 + rng.integers(-2, 3, (80, 3)) * 9.0
    persistent = NeighborList(3.0, skin=0.5, half=half)
    for step in range(5):
        got = persistent.compute("ijSdD", positions=xyz, cell=cell, pbc=True)
        want = nexel.neighbor_list("ijSdD", positions=xyz, cell=cell, pbc=True, cutoff=3.0, half=half)
        for g, w, name in zip(got, want, "ijSdD"):
            assert g.dtype == w.dtype, name
            np.testing.assert_allclose(g, w, atol=1e-12, err_msg=name)
        xyz = xyz + 0.05


@pytest.mark.skipif(not hasattr(nexel, "neighbor_list"), reason="nexel.neighbor_list not merged yet")
@pytest.mark.parametrize("half", [False, True])
def test_many_atoms_on_any_thread_count(half):
    """Enough atoms for many blocks of the list's passes: every step is the
    records of nexel.neighbor_list, in its order, on one thread or several."""
    rng = np.random.default_rng(11)
    n, cutoff, skin = 3000, 4.0, 0.6
    edge = (n / 0.08) ** (1 / 3)
    cell = np.array([[edge, 0, 0], [2.0, edge, 0], [-1.5, 3.0, edge]])
    xyz = rng.random((n, 3)) @ cell
    xyz[::9] += rng.integers(-2, 3, (len(xyz[::9]), 1)) * cell[1]
    lists = {1: NeighborList(cutoff, skin=skin, half=half), 2: NeighborList(cutoff, skin=skin, half=half)}
    threads = nexel.get_num_threads()
    rebuilt = []
    try:
        for step in range(8):
            if step:
                xyz = xyz + 0.1 * (rng.random((n, 3)) - 0.5)
                xyz[step::50] -= cell[step % 3]
            got = {}
            for count, persistent in lists.items():
                nexel.set_num_threads(count)
                got[count] = persistent.compute("ijSdD", positions=xyz, cell=cell, pbc=True)
            rebuilt.append(lists[1].rebuilt)
            assert lists[1].rebuilt == lists[2].rebuilt
            want = nexel.neighbor_list("ijSdD", positions=xyz, cell=cell, pbc=True, cutoff=cutoff, half=half)
            for one, two, w, name in zip(got[1], got[2], want, "ijSdD"):
                np.testing.assert_array_equal(one, two, err_msg=name)
                assert one.dtype == w.dtype, name
                if name in "ijS":
                    np.testing.assert_array_equal(one, w, err_msg=f"{name} step {step}")
                else:
                    np.testing.assert_allclose(one, w, atol=1e-12, err_msg=f"{name} step {step}")
    finally:
        nexel.set_num_threads(threads)
    assert rebuilt[0] and not all(rebuilt[1:])


def test_answers_outlive_later_updates():
    """The arrays handed out are the caller's: later updates and reads of
    the same list never write into them."""
    rng = np.random.default_rng(4)
    cell = np.eye(3) * 12.0
    xyz = rng.random((400, 3)) * 12.0
    persistent = NeighborList(3.0, skin=1.0)
    first = persistent.compute("ijSdD", positions=xyz, cell=cell, pbc=True)
    kept = [a.copy() for a in first]
    for step in range(3):
        xyz = xyz + 0.05
        later = persistent.compute("ijSdD", positions=xyz, cell=cell, pbc=True)
        assert not persistent.rebuilt
        for a, b in zip(first, kept):
            np.testing.assert_array_equal(a, b)
    # Writing into an answer leaves the list alone.
    later[0][:] = -1
    later[4][:] = np.nan
    again = persistent.get("iD")
    assert (again[0] >= 0).all() and np.isfinite(again[1]).all()


def test_positions_of_any_layout_are_read_as_given():
    """Read-only, Fortran-ordered, float32 and list positions give the same
    answer as a plain array, and the caller's array is never written."""
    rng = np.random.default_rng(12)
    xyz = rng.random((150, 3)) * 8.0
    cell = np.eye(3) * 8.0
    want = NeighborList(2.5, skin=0.3).compute("ijSd", positions=xyz, cell=cell, pbc=True)
    frozen = xyz.copy()
    frozen.setflags(write=False)
    for given in (frozen, np.asfortranarray(xyz), xyz.tolist()):
        got = NeighborList(2.5, skin=0.3).compute("ijSd", positions=given, cell=cell, pbc=True)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)
    np.testing.assert_array_equal(frozen, xyz)
    small = xyz.astype(np.float32)
    got = NeighborList(2.5, skin=0.3).compute("ij", positions=small, cell=cell, pbc=True)
    want = NeighborList(2.5).compute("ij", positions=small.astype(np.float64), cell=cell, pbc=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_quantities_in_any_order_and_repeated():
    rng = np.random.default_rng(8)
    xyz = rng.random((200, 3)) * 9.0
    persistent = NeighborList(2.5, skin=0.4)
    i, j, S, d, D = persistent.compute("ijSdD", positions=xyz, cell=np.eye(3) * 9.0, pbc=True)
    D2, i2, d2 = persistent.get("Did")
    np.testing.assert_array_equal(D2, D)
    np.testing.assert_array_equal(i2, i)
    np.testing.assert_array_equal(d2, d)
    a, b = persistent.get("jj")
    np.testing.assert_array_equal(a, j)
    np.testing.assert_array_equal(b, j)
    a[:] = -5
    assert (b >= 0).all()
    for array in (i, j, S, d, D):
        assert array.flags.c_contiguous and array.flags.writeable


def test_ase_atoms_and_single_quantity():
    ase = pytest.importorskip("ase")
    atoms = ase.Atoms("Cu4", positions=[[0, 0, 0], [1.8, 0, 0], [0, 1.8, 0], [5, 5, 5]], cell=[6, 6, 6],
                      pbc=[True, True, False])
    from ase.neighborlist import neighbor_list as ase_neighbor_list

    persistent = NeighborList(2.5, skin=0.3)
    i, j, S, d = persistent.compute("ijSd", atoms)
    ai, aj, aS, ad = ase_neighbor_list("ijSd", atoms, 2.5)
    order = np.lexsort((aS[:, 2], aS[:, 1], aS[:, 0], aj, ai))
    np.testing.assert_array_equal(i, ai[order])
    np.testing.assert_array_equal(j, aj[order])
    np.testing.assert_array_equal(S, aS[order])
    np.testing.assert_allclose(d, ad[order])
    assert persistent.rebuilt
    atoms.positions[0, 0] += 0.1
    d = persistent.compute("d", atoms)
    assert not persistent.rebuilt and d.shape == (len(i),)


def test_bad_input_is_refused():
    with pytest.raises(ValueError, match="cutoff"):
        NeighborList(-1.0)
    with pytest.raises(ValueError, match="skin"):
        NeighborList(1.0, skin=float("nan"))
    nl = NeighborList(2.0)
    with pytest.raises(ValueError, match="quantities"):
        nl.compute("ijx", positions=np.zeros((2, 3)), cell=np.eye(3) * 5)
    with pytest.raises(ValueError):
        nl.compute("ij", positions=np.zeros((2, 3)), cell=np.eye(3) * 5 * [1, 1, 0], pbc=True)
    # Read-only and odd-strided positions are read as given.
    xyz = np.arange(24, dtype=float).reshape(4, 6)[:, ::2] * 0.3
    xyz.setflags(write=False)
    i, j = nl.compute("ij", positions=xyz, cell=np.eye(3) * 5, pbc=True)
    assert len(i) == len(j)


def test_one_list_from_two_threads_fails_clearly():
    rng = np.random.default_rng(5)
    n = 4000
    edge = (n / 0.1) ** (1 / 3)
    xyz = rng.random((n, 3)) * edge
    cell = np.eye(3) * edge
    shared = NeighborList(4.0)
    shared.update(positions=xyz, cell=cell, pbc=True)
    errors, refused = [], []
    for attempt in range(100):
        barrier = threading.Barrier(2)

        def run(shift):
            barrier.wait()
            try:
                shared.update(positions=xyz + shift, cell=cell, pbc=True)
            except RuntimeError as e:
                (refused if str(e) == "neighbour list in use by another thread" else errors).append(e)

        threads = [threading.Thread(target=run, args=(s + attempt,)) for s in (0.5, -0.5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if refused:
            break
    assert refused and not errors
    got = shared.compute("ijSd", positions=xyz, cell=cell, pbc=True)
    want = NeighborList(4.0).compute("ijSd", positions=xyz, cell=cell, pbc=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
