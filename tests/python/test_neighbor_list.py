"""nexel.neighbor_list against ASE, vesin and matscipy on a table of systems,
and its handling of every kind of input."""

import numpy as np
import pytest

import nexel

ase = pytest.importorskip("ase")
import ase.geometry  # noqa: E402
from ase.build import bulk, fcc111, molecule  # noqa: E402
from ase.neighborlist import neighbor_list as ase_neighbor_list  # noqa: E402

def _random_outside(seed=3):
    rng = np.random.default_rng(seed)
    cell = np.array([[7.0, 0.0, 0.0], [2.1, 6.5, 0.0], [-1.3, 1.7, 8.2]])
    frac = rng.uniform(-1.7, 2.6, size=(60, 3))
    return ase.Atoms("Ar60", scaled_positions=frac, cell=cell, pbc=True)


def _wire():
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((1, 1, 3))
    atoms.center(vacuum=4.0, axis=(0, 1))
    atoms.pbc = (False, False, True)
    return atoms


def _molecule_zero_cell():
    atoms = molecule("C6H6")
    atoms.positions += 40.0  # far from the origin of a cell that does not exist
    return atoms


SYSTEMS = {
    "fcc primitive": lambda: bulk("Cu", "fcc", a=3.6),
    "fcc conventional": lambda: bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2),
    "diamond primitive": lambda: bulk("Si", "diamond", a=5.43),
    "hcp": lambda: bulk("Mg", "hcp", a=3.2, c=5.2),
    "rocksalt conventional": lambda: bulk("NaCl", "rocksalt", a=5.64, cubic=True),
    "atoms outside the cell": _random_outside,
    "slab": lambda: fcc111("Al", size=(2, 2, 3), vacuum=6.0),
    "wire": _wire,
    "molecule, zero cell": _molecule_zero_cell,
}


def system(name):
    return SYSTEMS[name]()


def canonical(i, j, S, *rest):
    order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
    return (i[order], j[order], S[order]) + tuple(r[order] for r in rest)


def assert_same_list(ours, theirs):
    i, j, S, d, D = ours
    ti, tj, tS, td, tD = canonical(*theirs)
    np.testing.assert_array_equal(i, ti)
    np.testing.assert_array_equal(j, tj)
    np.testing.assert_array_equal(S, tS)
    np.testing.assert_allclose(d, td, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(D, tD, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", SYSTEMS)
@pytest.mark.parametrize("cutoff", [2.6, 5.5])
@pytest.mark.parametrize("self_interaction", [False, True])
def test_equals_ase(name, cutoff, self_interaction):
    atoms = system(name)
    ours = nexel.neighbor_list("ijSdD", atoms, cutoff, self_interaction=self_interaction)
    assert_same_list(ours, ase_neighbor_list("ijSdD", atoms, cutoff, self_interaction=self_interaction))
    i, j, S, d, D = ours
    assert i.dtype == j.dtype == S.dtype == np.dtype(int)
    np.testing.assert_allclose(D, atoms.positions[j] - atoms.positions[i] + S @ atoms.cell.array, atol=1e-12)
    # Already in (i, j, S) order.
    np.testing.assert_array_equal(np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i)), np.arange(len(i)))


@pytest.mark.parametrize("name", SYSTEMS)
def test_dict_and_radii_cutoffs_equal_ase(name):
    atoms = system(name)
    symbols = sorted(set(atoms.get_chemical_symbols()))
    pairs = {}
    for a_index, a in enumerate(symbols):
        for b in symbols[a_index:]:
            pairs[(a, b)] = 2.0 + 0.7 * len(pairs)
    if len(symbols) > 1:
        pairs.pop((symbols[0], symbols[0]))  # an absent pair has no neighbours
    radii = 1.1 + 0.4 * np.sin(np.arange(len(atoms)))
    for cutoff in (pairs, radii, list(radii)):
        ours = nexel.neighbor_list("ijSdD", atoms, cutoff)
        assert_same_list(ours, ase_neighbor_list("ijSdD", atoms, cutoff))
    # Keys by atomic number and in either order mean the same pairs.
    by_number = {(atoms.numbers[atoms.get_chemical_symbols().index(b)], a): v for (a, b), v in pairs.items()}
    for ours, theirs in zip(nexel.neighbor_list("ijS", atoms, by_number), nexel.neighbor_list("ijS", atoms, pairs)):
        np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("name", SYSTEMS)
def test_equals_vesin_and_matscipy(name):
    vesin = pytest.importorskip("vesin")
    neighbours = pytest.importorskip("matscipy.neighbours")
    atoms = system(name)
    ours = nexel.neighbor_list("ijSdD", atoms, 4.1)
    assert_same_list(ours, vesin.ase_neighbor_list("ijSdD", atoms, 4.1))
    # matscipy inverts the cell as given: a zero cell is completed for it
    # (open axes, so the answer is the same).
    atoms.cell = ase.geometry.complete_cell(atoms.cell)
    assert_same_list(ours, neighbours.neighbour_list("ijSdD", atoms, 4.1))
    # matscipy's array form, by keyword, as ours takes it.
    # matscipy takes its numbers as int32.
    arrays = dict(positions=atoms.positions, cell=atoms.cell.array, pbc=atoms.pbc, numbers=atoms.numbers.astype(np.int32))
    assert_same_list(nexel.neighbor_list("ijSdD", cutoff=4.1, **arrays),
                     neighbours.neighbour_list("ijSdD", cutoff=4.1, **arrays))


@pytest.mark.parametrize("name", ["fcc primitive", "atoms outside the cell", "slab", "molecule, zero cell"])
def test_half_list_is_one_oriented_record_per_pair(name):
    atoms = system(name)
    full = nexel.neighbor_list("ijSd", atoms, 4.5)
    i, j, S, d = nexel.neighbor_list("ijSd", atoms, 4.5, half=True)
    first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
    assert ((i < j) | ((i == j) & (first > 0))).all()
    both = canonical(np.concatenate([i, j]), np.concatenate([j, i]), np.concatenate([S, -S]), np.concatenate([d, d]))
    for got, want in zip(both, full):
        np.testing.assert_allclose(got, want, atol=1e-12)


def test_quantities_order_and_single_letter():
    atoms = bulk("Cu", "fcc", a=3.6)
    d, i = nexel.neighbor_list("di", atoms, 3.0)
    np.testing.assert_array_equal(i, nexel.neighbor_list("i", atoms, 3.0))
    assert isinstance(nexel.neighbor_list("d", atoms, 3.0), np.ndarray)
    np.testing.assert_allclose(d, ase_neighbor_list("d", atoms, 3.0))


def test_empty_systems_give_empty_arrays():
    for positions in (np.empty((0, 3)), []):
        i, j, S, d, D = nexel.neighbor_list("ijSdD", positions=positions, cell=np.eye(3) * 5, cutoff=2.0)
        assert i.shape == j.shape == d.shape == (0,) and S.shape == D.shape == (0, 3)
        assert i.dtype == np.dtype(int) and d.dtype == np.float64
    i = nexel.neighbor_list("i", positions=np.zeros((4, 3)), cell=np.eye(3) * 5, cutoff=0.0)
    assert i.shape == (0,)


def test_array_likes_are_all_taken():
    atoms = _random_outside()
    want = nexel.neighbor_list("ijSD", atoms, 3.5)
    positions, cell = atoms.positions, atoms.cell.array
    frozen = positions.copy()
    frozen.flags.writeable = False
    strided = np.zeros((len(atoms), 6))
    strided[:, ::2] = positions
    forms = [positions.tolist(), frozen, strided[:, ::2], np.asfortranarray(positions)]
    for form in forms:
        got = nexel.neighbor_list("ijSD", positions=form, cell=cell.tolist(), pbc=True, cutoff=3.5)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)
    # float32 and integer positions and an integer box are converted once to float64.
    lattice = np.arange(27).reshape(9, 3) % 4
    for form in (lattice, lattice.astype(np.float32), lattice.tolist()):
        got = nexel.neighbor_list("ijS", positions=form, cell=[4, 4, 4], pbc=True, cutoff=1.5)
        ref = ase_neighbor_list("ijS", ase.Atoms(positions=lattice, cell=[4, 4, 4], pbc=True), 1.5)
        for a, b in zip(got, canonical(*ref)):
            np.testing.assert_array_equal(a, b)


def test_nan_points_are_nobodys_neighbours():
    atoms = _random_outside()
    positions = atoms.positions.copy()
    positions[[4, 17]] = [np.nan, 0, 0], [np.inf, 1, 1]
    i, j = nexel.neighbor_list("ij", positions=positions, cell=atoms.cell.array, pbc=True, cutoff=4.0,
                               self_interaction=True)
    assert not np.isin([4, 17], i).any() and not np.isin([4, 17], j).any()
    rest = np.setdiff1d(np.arange(len(atoms)), [4, 17])
    ri, rj = ase_neighbor_list("ij", atoms[rest], 4.0, self_interaction=True)
    ri, rj = rest[ri], rest[rj]
    np.testing.assert_array_equal(np.sort(i * 1000 + j), np.sort(ri * 1000 + rj))


HOSTILE = [
    (dict(positions=np.zeros((12, 2)), cell=np.eye(3)), 1.0, ValueError, r"positions must have shape \(n, 3\), got \(12, 2\)"),
    (dict(positions="abc", cell=np.eye(3)), 1.0, TypeError, "positions must"),
    (dict(positions=np.zeros((2, 3), dtype=complex), cell=np.eye(3)), 1.0, TypeError, "positions must hold real"),
    (dict(positions=[[0, 0, 0], [1, 1]], cell=np.eye(3)), 1.0, ValueError, "positions must be a rectangular"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(2)), 1.0, ValueError, r"cell must have shape \(3, 3\)"),
    (dict(positions=np.zeros((2, 3)), cell=[[1, 0, 0], [0, np.nan, 0], [0, 0, 1]]), 1.0, ValueError, "cell must be finite"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), pbc=[True, False]), 1.0, ValueError, "pbc must be a bool or three"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), pbc="yes"), 1.0, TypeError, "pbc must be a bool"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), -1.0, ValueError, "cutoff must be a finite non-negative"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), np.nan, ValueError, "cutoff must be a finite non-negative"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), "3", TypeError, "cutoff must be"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), True, TypeError, "cutoff must be a real number"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), [1.0, 2.0, 3.0], ValueError, r"radii must have shape \(2,\)"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3)), {("H", "H"): 1.0}, TypeError, "needs atomic numbers"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), numbers=[1, 1]), {("H", "Xx"): 1.0}, ValueError, "'Xx' is not an element"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), numbers=[1, 1]), {"HH": 1.0}, TypeError, "cutoff keys must be pairs"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), numbers=[1.0, 1.0]), {("H", "H"): 1.0}, TypeError, "numbers must hold integers"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), numbers=[1, 1, 1]), {("H", "H"): 1.0}, ValueError, r"numbers must have shape \(2,\)"),
    (dict(positions=np.zeros((2, 3)), cell=np.eye(3), half=1), 1.0, TypeError, "half must be a bool"),
    (dict(), 1.0, TypeError, "needs an ase.Atoms or positions"),
    # Refused by the search itself: still a ValueError, with its message.
    (dict(positions=np.zeros((2, 3)), cell=0.01 * np.eye(3)), 10.0, ValueError, r"periodic image count exceeds 2\^24"),
]


@pytest.mark.parametrize("kwargs, cutoff, error, message", HOSTILE)
def test_hostile_inputs_name_the_argument(kwargs, cutoff, error, message):
    with pytest.raises(error, match=message):
        nexel.neighbor_list("ij", cutoff=cutoff, **kwargs)


def test_quantities_and_atoms_are_checked():
    with pytest.raises(ValueError, match="quantities must be letters"):
        nexel.neighbor_list("ijx", bulk("Cu"), 3.0)
    with pytest.raises(TypeError, match="quantities must be a string"):
        nexel.neighbor_list(["i"], bulk("Cu"), 3.0)
    with pytest.raises(TypeError, match="a must be an ase.Atoms"):
        nexel.neighbor_list("ij", object(), 3.0)


def test_jax_in_jax_out():
    jax = pytest.importorskip("jax")
    jnp = jax.numpy
    atoms = _random_outside()
    positions, cell = atoms.positions.astype(np.float32), atoms.cell.array.astype(np.float32)
    want = nexel.neighbor_list("ijSdD", positions=positions, cell=cell, pbc=True, cutoff=3.5)
    got = nexel.neighbor_list("ijSdD", positions=jnp.asarray(positions), cell=jnp.asarray(cell), pbc=True,
                              cutoff=3.5)
    assert all(isinstance(g, jax.Array) for g in got)
    assert all(g.devices() == {jax.devices("cpu")[0]} for g in got)
    for g, w in zip(got[:3], want[:3]):
        np.testing.assert_array_equal(np.asarray(g), w)
    np.testing.assert_allclose(np.asarray(got[3]), want[3], rtol=1e-5)


def brute_knearest(positions, cell, k, pbc):
    """k nearest images (the point's own images included) by enumeration."""
    steps = [range(-2, 3) if p else range(0, 1) for p in pbc]
    images = np.array([(a, b, c) for a in steps[0] for b in steps[1] for c in steps[2]]) @ cell
    diff = positions[None, :, None, :] + images[None, None] - positions[:, None, None, :]
    d2 = np.einsum("ijsk,ijsk->ijs", diff, diff)
    own = np.all(images == 0, axis=1)
    d2[np.arange(len(positions)), np.arange(len(positions))] = np.where(own, np.inf,
                                                                         d2[np.arange(len(positions)), np.arange(len(positions))])
    return np.sort(d2.reshape(len(positions), -1), axis=1)[:, :k]


@pytest.mark.parametrize("pbc", [True, (True, True, False), False])
def test_knearest_takes_array_likes_and_pbc(pbc):
    rng = np.random.default_rng(4)
    cell = np.diag([6.0, 7.0, 8.0])
    positions = rng.uniform(0, 1, (30, 3)) @ cell
    indices, dist2 = nexel.knearest(positions.tolist(), cell.tolist(), 5, pbc=pbc)
    assert isinstance(indices, np.ndarray) and isinstance(dist2, np.ndarray)
    assert indices.shape == dist2.shape == (30, 5) and indices.dtype == np.int32
    flags = (pbc,) * 3 if isinstance(pbc, bool) else pbc
    np.testing.assert_allclose(dist2, brute_knearest(positions, cell, 5, flags), rtol=1e-12)
    frozen = positions.astype(np.float32)
    frozen.flags.writeable = False
    i32, _ = nexel.knearest(frozen[:, :], cell, 5, pbc=pbc)
    assert i32.shape == (30, 5)
    with pytest.raises(ValueError, match=r"xyz must have shape"):
        nexel.knearest(np.zeros((4, 2)), cell, 2)
    with pytest.raises(TypeError, match="k must be an int"):
        nexel.knearest(positions, cell, 2.5)


def test_low_level_results_describe_themselves():
    i, j, S, d2 = nexel._lib.pairs_within(np.array([[0.0, 0, 0], [1, 0, 0]]), np.eye(3) * 10, 2.0)
    assert S.shape == (2, 3) and S.dtype == "int32" and len(S) == 2
    assert d2.dtype == "float64" and d2.shape == (2,)
    assert repr(i) == "StreamDlpack(shape=(2,), dtype=int32, device=cpu)"
    np.testing.assert_array_equal(np.from_dlpack(i), [0, 1])


def test_too_large_a_list_fails_at_once_with_memory_error():
    positions = np.random.default_rng(6).uniform(0, 10, (2000, 3))
    with pytest.raises(MemoryError):
        nexel.neighbor_list("ij", positions=positions, cell=np.eye(3) * 10, pbc=True, cutoff=150.0)


def test_jax_through_knearest():
    jax = pytest.importorskip("jax")
    positions = np.random.default_rng(7).uniform(0, 6, (40, 3))
    want = nexel.knearest(positions, np.eye(3) * 6, 4)
    got = nexel.knearest(jax.numpy.asarray(positions, dtype=jax.numpy.float32), jax.numpy.eye(3) * 6, 4)
    assert all(isinstance(g, jax.Array) for g in got)
    np.testing.assert_array_equal(np.asarray(got[0]), want[0])


def test_stub_names_what_the_module_has():
    import ast
    from pathlib import Path

    stub = ast.parse((Path(nexel.__file__).parent / "_lib.pyi").read_text())
    declared = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    present = {name for name in vars(nexel._lib) if not name.startswith("_")}
    assert declared == present
    assert (Path(nexel.__file__).parent / "py.typed").is_file()


def test_a_hint_too_fine_for_knearest_is_a_value_error():
    xyz = np.random.default_rng(3).uniform(0.0, 10.0, (20, 3))
    with pytest.raises(ValueError, match="linked-cell mesh is too fine"):
        nexel.knearest(xyz, np.diag([10.0, 10.0, 10.0]), 3, cell_hint=1e-6)


@pytest.mark.parametrize("half", [False, True])
def test_many_images_with_self_interaction_equal_a_brute_force_list(half):
    # A cell smaller than the cutoff: each pair has many S, each atom many
    # images of itself, and its own record at S = 0 sits among them.
    rng = np.random.default_rng(5)
    cell = np.array([[2.1, 0.0, 0.0], [0.6, 1.9, 0.0], [-0.3, 0.4, 2.3]])
    xyz = rng.random((4, 3)) @ cell
    xyz[1] += 2 * cell[0] - cell[2]  # given outside the cell
    cutoff = 3.7
    steps = np.arange(-4, 5)
    images = np.stack(np.meshgrid(steps, steps, steps, indexing="ij"), axis=-1).reshape(-1, 3)
    rows = []
    for a in range(len(xyz)):
        for b in range(len(xyz)):
            for s in images:
                D = xyz[b] - xyz[a] + s @ cell
                d = np.linalg.norm(D)
                first = s[np.flatnonzero(s)[0]] if s.any() else 0
                if half and (a > b or (a == b and first < 0)):
                    continue
                if d < cutoff and (a != b or s.any()):
                    rows.append((a, b, *s, d))
                elif a == b and not s.any():
                    rows.append((a, b, *s, 0.0))
    rows.sort(key=lambda r: r[:5])
    want = np.array(rows)
    i, j, S, d, D = nexel.neighbor_list("ijSdD", positions=xyz, cell=cell, pbc=True, cutoff=cutoff,
                                        self_interaction=True, half=half)
    np.testing.assert_array_equal(np.c_[i, j, S], want[:, :5].astype(np.int64))
    np.testing.assert_allclose(d, want[:, 5], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(D, xyz[j] - xyz[i] + S @ cell, rtol=1e-12, atol=1e-12)
    assert i.dtype == j.dtype == S.dtype == np.intp
