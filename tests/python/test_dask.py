"""nexel.dask on a real cluster: two worker processes on the loopback.

Every result must equal the in-process call on the same frame, whatever the
chunking, with one cell for all frames or one per frame."""

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import nexel  # noqa: E402
import nexel.dask  # noqa: E402

from conftest import inside, random_cell  # noqa: E402

N_FRAMES = 7
N_ATOMS = 150
K = 6
CUTOFF = 2.6


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def trajectory(seed, cells):
    rng = np.random.default_rng(seed)
    return np.stack([inside(rng, cell, N_ATOMS) for cell in cells])


def sorted_records(i, j, S, d2):
    order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
    return i[order], j[order], S[order], d2[order]


# (frames per chunk, per-frame cells): uneven last chunk, one chunk, one frame a chunk.
CASES = [(3, False), (N_FRAMES, False), (1, False), (3, True), (2, True)]


@pytest.mark.parametrize("chunk,per_frame", CASES)
def test_knearest_equals_in_process_call(client, chunk, per_frame):
    rng = np.random.default_rng(chunk * 10 + per_frame)
    cells = [random_cell(rng, "general") for _ in range(N_FRAMES)] if per_frame else [random_cell(rng, "lower")] * N_FRAMES
    xyz = trajectory(chunk, cells)
    cell = np.stack(cells) if per_frame else cells[0]
    lazy = da.from_array(xyz, chunks=(chunk, -1, -1))

    indices, dist2 = nexel.dask.knearest(lazy, cell, K)
    assert indices.shape == dist2.shape == (N_FRAMES, N_ATOMS, K)
    assert indices.dtype == np.int32 and dist2.dtype == np.float64
    assert indices.chunks[0] == lazy.chunks[0]
    got_i, got_d = client.compute([indices, dist2], sync=True)

    for f in range(N_FRAMES):
        want_i, want_d = map(np.from_dlpack, nexel.knearest(xyz[f], cells[f], K))
        np.testing.assert_array_equal(got_i[f], want_i)
        np.testing.assert_array_equal(got_d[f], want_d)


@pytest.mark.parametrize("chunk,per_frame", CASES)
def test_pairs_equal_in_process_call(client, chunk, per_frame):
    rng = np.random.default_rng(100 + chunk * 10 + per_frame)
    cells = [random_cell(rng, "general") for _ in range(N_FRAMES)] if per_frame else [random_cell(rng, "box")] * N_FRAMES
    xyz = trajectory(100 + chunk, cells)
    cell = np.stack(cells) if per_frame else cells[0]

    frames = nexel.dask.pairs_within(da.from_array(xyz, chunks=(chunk, -1, -1)), cell, CUTOFF, half=True)
    assert len(frames) == N_FRAMES
    results = client.compute(frames, sync=True)

    for f, got in enumerate(results):
        want = tuple(map(np.from_dlpack, nexel.pairs_within(xyz[f], cells[f], CUTOFF, half=True)))
        assert len(want[0]) > 0
        for g, w in zip(sorted_records(*got), sorted_records(*want)):
            np.testing.assert_array_equal(g, w)


def test_mask_and_hint_reach_the_workers(client):
    rng = np.random.default_rng(7)
    cell = random_cell(rng, "cube")
    xyz = trajectory(7, [cell] * N_FRAMES)
    mask = (np.arange(N_ATOMS) % 3 != 0).astype(np.int32)
    lazy = da.from_array(xyz, chunks=(4, -1, -1))

    indices, dist2 = nexel.dask.knearest(lazy, cell, K, mask=mask, cell_hint=3.0)
    got_i, got_d = client.compute([indices, dist2], sync=True)
    want_i, want_d = map(np.from_dlpack, nexel.knearest(xyz, cell, K, mask=mask, cell_hint=3.0))
    np.testing.assert_array_equal(got_i, want_i)
    np.testing.assert_array_equal(got_d, want_d)

    got = client.compute(nexel.dask.pairs_within(lazy, cell, CUTOFF, mask=mask), sync=True)
    for f in range(N_FRAMES):
        want = tuple(map(np.from_dlpack, nexel.pairs_within(xyz[f], cell, CUTOFF, mask=mask)))
        assert not np.isin(np.concatenate([got[f][0], got[f][1]]), np.flatnonzero(mask == 0)).any()
        for g, w in zip(sorted_records(*got[f]), sorted_records(*want)):
            np.testing.assert_array_equal(g, w)


def test_trajectory_read_chunk_by_chunk_in_the_workers(client, tmp_path):
    """The README's route: each worker reads its own frames from a file."""
    rng = np.random.default_rng(11)
    cell = random_cell(rng, "lower")
    xyz = trajectory(11, [cell] * N_FRAMES)
    path = tmp_path / "trajectory.npy"
    np.save(path, xyz)

    def read(start, stop):
        return np.load(path, mmap_mode="r")[start:stop]

    lazy = nexel.dask.from_reader(read, N_FRAMES, N_ATOMS, frames_per_chunk=3)
    assert lazy.chunks[0] == (3, 3, 1)
    indices, dist2 = nexel.dask.knearest(lazy, cell, K)
    got_i, got_d = client.compute([indices, dist2], sync=True)
    want_i, want_d = map(np.from_dlpack, nexel.knearest(xyz, cell, K))
    np.testing.assert_array_equal(got_i, want_i)
    np.testing.assert_array_equal(got_d, want_d)


def test_atoms_split_across_chunks_are_joined_per_frame(client):
    rng = np.random.default_rng(3)
    cell = random_cell(rng, "box")
    xyz = trajectory(3, [cell] * N_FRAMES)
    lazy = da.from_array(xyz, chunks=(2, 40, 1))
    indices, dist2 = nexel.dask.knearest(lazy, cell, K)
    got_i, got_d = client.compute([indices, dist2], sync=True)
    want_i, want_d = map(np.from_dlpack, nexel.knearest(xyz, cell, K))
    np.testing.assert_array_equal(got_i, want_i)
    np.testing.assert_array_equal(got_d, want_d)


@pytest.mark.parametrize("call", [
    lambda xyz: nexel.dask.knearest(xyz, np.eye(3) * 10, K),
    lambda xyz: nexel.dask.pairs_within(xyz, np.eye(3) * 10, CUTOFF),
])
@pytest.mark.parametrize("shape", [(N_ATOMS, 3), (2, N_ATOMS, 4), (N_ATOMS * 3,)])
def test_wrong_shapes_fail_at_once(call, shape):
    with pytest.raises(ValueError, match="n_frames, n, 3"):
        call(da.zeros(shape))


def test_wrong_arguments_fail_at_once():
    xyz = da.zeros((4, 10, 3), chunks=(2, -1, -1))
    with pytest.raises(ValueError, match="k must be at least 1"):
        nexel.dask.knearest(xyz, np.eye(3), 0)
    with pytest.raises(ValueError, match="needs 4 cells"):
        nexel.dask.knearest(xyz, np.stack([np.eye(3)] * 3), 2)
    with pytest.raises(ValueError, match="at least 1"):
        nexel.dask.from_reader(lambda a, b: None, 0, 10, 2)


def test_search_errors_surface_from_the_workers(client):
    """A fault found in a worker reaches the caller as nexel's own error."""
    singular = np.zeros((3, 3))
    xyz = da.zeros((2, 5, 3), chunks=(1, -1, -1))
    indices, _ = nexel.dask.knearest(xyz, singular, 2)
    with pytest.raises(ValueError) as remote:
        client.compute(indices, sync=True)
    with pytest.raises(ValueError) as local:
        nexel.knearest(np.zeros((5, 3)), singular, 2)
    assert str(remote.value) == str(local.value)


def test_reader_of_the_wrong_shape_is_named(client):
    lazy = nexel.dask.from_reader(lambda a, b: np.zeros((b - a, 4, 3)), 4, 5, 2)
    with pytest.raises(ValueError, match=r"read\([02], [24]\) gave shape \(2, 4, 3\), expected \(2, 5, 3\)"):
        client.compute(nexel.dask.knearest(lazy, np.eye(3) * 10, 2)[0], sync=True)


def test_readme_example_runs(tmp_path):
    """The README's Dask example, as written, on a trajectory file of its own."""
    import pathlib
    import subprocess
    import sys
    import textwrap

    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text()
    start = readme.index("    import numpy as np\n    from dask.distributed")
    end = readme.index("\n\n", readme.index("print(", start))
    example = textwrap.dedent(readme[start:end])
    np.save(tmp_path / "trajectory.npy", np.random.default_rng(5).uniform(0.0, 40.0, (30, 400, 3)))
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip(), run.stderr[-3000:]
