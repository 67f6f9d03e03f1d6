"""The module's functions: arguments, shapes, errors and the interpreter lock."""

import inspect
import sys
import threading
import time

import numpy as np
import pytest
from dlpack_producer import KDLCUDA, Producer

from nexel import _lib

CELL = np.array([10.0, 10.0, 10.0])


def system(n=30, seed=2):
    return np.random.default_rng(seed).uniform(0.0, 10.0, (n, 3))


def knearest(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.knearest(*args, **kwargs))


def pairs(*args, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.pairs_within(*args, **kwargs))


def pair_set(i, j, S, d2):
    return {(a, b, tuple(s)) for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())}


def test_module_contents():
    assert _lib.__version__ == "0.3.8"
    names = [n for n in vars(_lib) if not n.startswith("__") or n == "__version__"]
    assert names == ["knearest", "pairs_within", "gpu_available", "set_num_threads", "get_num_threads",
                     "minimum_image", "pairs_within_batch", "knearest_batch", "ordered_pairs", "neighbor_list_new",
                     "neighbor_list_update", "neighbor_list_read", "HostDlpack", "StreamDlpack", "__version__"]
    assert isinstance(_lib.gpu_available(), bool)


def test_signatures_and_docstrings():
    assert str(inspect.signature(_lib.knearest)) == "(xyz, cell, k, mask=None, cell_hint=None, pbc=None)"
    assert str(inspect.signature(_lib.pairs_within)) == (
        "(xyz, cell, cutoff, mask=None, cell_hint=None, half=False, pbc=None, shifts='wrapped')")
    assert str(inspect.signature(_lib.gpu_available)) == "()"
    assert _lib.knearest.__doc__.startswith("Linked-cell k-nearest search under the minimum-image convention.")
    assert "pbc" in _lib.knearest.__doc__ and "shifts" in _lib.pairs_within.__doc__
    assert "ijS" in _lib.pairs_within.__doc__ and "vesin" in _lib.pairs_within.__doc__


def test_keyword_arguments():
    xyz = system()
    expected = knearest(xyz, CELL, 3)
    got = knearest(k=3, cell=CELL, xyz=xyz, mask=None, cell_hint=None)
    np.testing.assert_array_equal(got[0], expected[0])
    with pytest.raises(TypeError):
        _lib.knearest(xyz, CELL)
    with pytest.raises(TypeError):
        _lib.knearest(xyz, CELL, 3, radius=2.0)
    with pytest.raises(TypeError):
        _lib.pairs_within(xyz, CELL)
    with pytest.raises(TypeError):
        _lib.gpu_available(1)


def test_k_conversion():
    xyz = system()
    # k = 0 is refused before xyz is looked at.
    with pytest.raises(ValueError) as info:
        _lib.knearest(object(), object(), 0)
    assert str(info.value) == "k must be at least 1"
    with pytest.raises(OverflowError, match="'k'"):
        _lib.knearest(xyz, CELL, -1)
    with pytest.raises(OverflowError, match="'k'"):
        _lib.knearest(xyz, CELL, 2**64)
    for bad in (3.0, "3", None):
        with pytest.raises(TypeError, match="'k'"):
            _lib.knearest(xyz, CELL, bad)
    expected = knearest(xyz, CELL, 3)[0]
    np.testing.assert_array_equal(knearest(xyz, CELL, np.int64(3))[0], expected)
    np.testing.assert_array_equal(knearest(xyz, CELL, True)[0], knearest(xyz, CELL, 1)[0])
    with pytest.raises(ValueError) as info:
        _lib.knearest(xyz, CELL, 2**63)
    assert str(info.value) == "n * k * n_frames overflows"


@pytest.mark.parametrize("n, k, frames", [
    (20, 10**12, 1),       # 240 TB of rows
    (2, 2**62, 1),         # the entries fit 64 bits, their bytes do not
    (1, 2**63 - 1, 1),
    (20, 10**11, 3),
])
def test_outputs_too_large_fail_at_once(n, k, frames):
    """An output no machine can hold is refused before any of it is made,
    as MemoryError naming its size; SystemError never."""
    xyz = np.stack([system(n)] * frames)
    with pytest.raises(MemoryError) as info:
        _lib.knearest(xyz, CELL, k)
    assert f"n * k * n_frames = {n * k * frames} entries" in str(info.value)
    # A k beyond the points stays legal: rows padded with -1 and NaN.
    idx, d2 = knearest(system(n), CELL, n + 5)
    assert (idx[:, n - 1:] == -1).all() and np.isnan(d2[:, n - 1:]).all()


def test_no_user_error_is_a_system_error():
    """Whatever a caller passes, the error says what is wrong with it."""
    xyz = system(4)
    calls = [
        lambda: _lib.knearest(xyz, CELL, 2**62),
        lambda: _lib.knearest(xyz[:1], CELL, 2**63 - 1),
        lambda: _lib.knearest(xyz, CELL, 2**64 - 1),
        lambda: _lib.knearest(xyz, CELL, 3, cell_hint=1e-300),
        lambda: _lib.knearest(xyz, CELL * 1e300, 3),
        lambda: _lib.knearest(np.full((4, 3), np.nan), CELL, 3),
        lambda: _lib.pairs_within(xyz, CELL, 1e300),
        lambda: _lib.pairs_within(xyz, CELL, 3.0, cell_hint=1e-300),
        lambda: _lib.knearest(xyz, CELL, 3)[0].__dlpack__(max_version=(1, 0), dl_device=(1, 0), copy=2),
    ]
    for call in calls:
        try:
            call()
        except SystemError as e:
            pytest.fail(f"SystemError: {e}")
        except Exception:
            pass


def test_cell_hint():
    xyz = system(200)
    idx, d2 = knearest(xyz, CELL, 5)
    for hint in (0, -2.5, 0.0, float("nan"), np.float64(1.7), 2, 40.0):
        got = knearest(xyz, CELL, 5, cell_hint=hint)
        np.testing.assert_array_equal(got[0], idx)
        np.testing.assert_allclose(got[1], d2)
    reference = pair_set(*pairs(xyz, CELL, 2.5))
    for hint in (None, 0, -1.0, 0.7, 30.0):
        assert pair_set(*pairs(xyz, CELL, 2.5, cell_hint=hint)) == reference
    for search in (lambda h: _lib.knearest(xyz, CELL, 5, cell_hint=h),
                   lambda h: _lib.pairs_within(xyz, CELL, 2.5, cell_hint=h)):
        with pytest.raises(TypeError, match="'cell_hint'"):
            search("1.0")


def test_frames():
    xyz = system()
    idx, d2 = knearest(xyz, CELL, 4)
    moved = xyz[::-1].copy()
    two = knearest(np.stack([xyz, moved]), CELL, 4)
    assert two[0].shape == two[1].shape == (2, 30, 4)
    np.testing.assert_array_equal(two[0][0], idx)
    np.testing.assert_array_equal(two[0][1], knearest(moved, CELL, 4)[0])
    # The rows keep the rank of xyz: one frame with its frame axis is still
    # a stack of frames, so a loop over frames never becomes one over atoms.
    one = knearest(xyz[None], CELL, 4)
    assert one[0].shape == one[1].shape == (1, 30, 4)
    np.testing.assert_array_equal(one[0][0], idx)
    assert knearest(xyz.reshape(-1), CELL, 4)[0].shape == (30, 4)
    for frames in (np.stack([xyz, moved]), xyz[None]):
        rows = knearest(frames, CELL, 4)[0]
        assert [f.shape for f in rows] == [(30, 4)] * len(frames)
    # One mask serves every frame.
    mask = (np.arange(30) % 3 != 0).astype(np.int32)
    masked = knearest(np.stack([xyz, moved]), CELL, 4, mask=mask)
    np.testing.assert_array_equal(masked[0][1], knearest(moved, CELL, 4, mask=mask)[0])


def test_search_errors_are_runtime_errors():
    xyz = system()
    with pytest.raises(RuntimeError) as info:
        _lib.knearest(xyz, CELL, 2, cell_hint=1e-6)
    assert str(info.value) == "linked-cell mesh is too fine"
    for cutoff in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(RuntimeError) as info:
            _lib.pairs_within(xyz, CELL, cutoff)
        assert str(info.value) == "cutoff must be finite and positive"
    with pytest.raises(RuntimeError) as info:
        _lib.pairs_within(xyz[:1], np.array([1.0, 1.0, 1.0]), 200.0)
    assert str(info.value) == "periodic image count exceeds 2^24"
    with pytest.raises(TypeError, match="'cutoff'"):
        _lib.pairs_within(xyz, CELL, "3")


def test_pairs_arguments():
    xyz = system()
    full = pair_set(*pairs(xyz, CELL, 3.0))
    assert full == pair_set(*pairs(xyz.reshape(-1), CELL, 3.0)) == pair_set(*pairs(xyz[None], CELL, 3.0))
    half = pair_set(*pairs(xyz, CELL, 3.0, half=np.bool_(True)))
    assert len(half) * 2 == len(full)
    assert {(j, i, tuple(-s for s in S)) for i, j, S in half} | half == full
    assert pair_set(*pairs(xyz, CELL, 3.0, half=np.False_)) == full
    assert pair_set(*pairs(xyz, CELL, 3.0, half=False)) == full
    for bad in (1, 0, "yes", None, np.int32(1)):
        with pytest.raises(TypeError, match="'half'"):
            _lib.pairs_within(xyz, CELL, 3.0, half=bad)
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(np.stack([xyz, xyz]), CELL, 3.0)
    assert str(info.value) == "pairs_within takes one frame; xyz shape is (n, 3)"
    # CUDA positions go to the device search, which needs a usable GPU.
    if not _lib.gpu_available():
        with pytest.raises(RuntimeError) as info:
            _lib.pairs_within(Producer(xyz, device=(KDLCUDA, 0)), CELL, 3.0)
        assert str(info.value) == "CUDA xyz but the driver or nvrtc is not loaded"


def test_pair_mask():
    xyz = system(60)
    mask = np.ones(60, np.int32)
    mask[::4] = 0
    full = pair_set(*pairs(xyz, CELL, 3.0))
    kept = {p for p in full if mask[p[0]] and mask[p[1]]}
    assert pair_set(*pairs(xyz, CELL, 3.0, mask=mask)) == kept
    assert pair_set(*pairs(xyz, CELL, 3.0, mask=np.zeros(60))) == set()


def test_searches_release_the_interpreter_lock():
    """A second thread keeps running Python while one large search runs."""
    xyz = np.random.default_rng(5).uniform(0.0, 20.0, (20000, 3))
    cell = np.array([20.0, 20.0, 20.0])
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        # Sized to take about 0.1 s each: long enough for a middle third.
        for search in (lambda: _lib.knearest(xyz, cell, 64),
                       lambda: _lib.pairs_within(xyz, cell, 3.5)):
            ticks = []
            stop = threading.Event()

            def spin():
                while not stop.is_set():
                    now = time.perf_counter()
                    if not ticks or now > ticks[-1] + 1e-3:
                        ticks.append(now)

            worker = threading.Thread(target=spin)
            worker.start()
            while not ticks:
                time.sleep(1e-3)
            start = time.perf_counter()
            search()
            end = time.perf_counter()
            stop.set()
            worker.join()
            # Holding the lock, the search would let the worker run only
            # around its start and its end, never in its middle third.
            third = (end - start) / 3
            assert third > 0.01, "the search is too small to show anything"
            assert any(start + third < t < end - third for t in ticks), \
                "no Python code ran while the search was running"
    finally:
        sys.setswitchinterval(interval)


def test_threads_search_at_once():
    xyz = [system(500, seed) for seed in range(4)]
    expected = [knearest(x, CELL, 6) for x in xyz]
    expected_pairs = [pair_set(*pairs(x, CELL, 2.0)) for x in xyz]
    got = [None] * 4

    def work(slot):
        got[slot] = [(knearest(xyz[slot], CELL, 6), pair_set(*pairs(xyz[slot], CELL, 2.0))) for _ in range(5)]

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for slot in range(4):
        for (idx, d2), found in got[slot]:
            np.testing.assert_array_equal(idx, expected[slot][0])
            np.testing.assert_array_equal(d2, expected[slot][1])
            assert found == expected_pairs[slot]


def test_extension_exports_only_its_entry_points():
    import ctypes
    import shutil
    import subprocess

    path = _lib.__file__
    assert path.endswith(".abi3.so")
    if shutil.which("nm"):
        listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                                 check=True).stdout
        assert {line.split()[-1] for line in listing.splitlines()} == {"PyInit__lib", "PyModExport__lib"}
    if shutil.which("readelf"):
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
        assert "libpython" not in dynamic

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

    export = ctypes.PyDLL(path).PyModExport__lib
    export.restype = ctypes.POINTER(Slot)
    slots = export()
    assert slots[0].slot == 6 and ctypes.string_at(slots[0].value) == b"_lib"  # Py_mod_name
    assert slots[1].slot == 2 and slots[1].value  # Py_mod_exec
    assert slots[2].slot == 0
