"""Arrays out: StreamDlpack results, their capsules, and their lifetime."""

import ctypes
import gc
import itertools
import sys

import numpy as np
import pytest
from dlpack_producer import Fixed, Producer, capsule_name, consume, named_capsule

from nexel import _lib

CELL = np.array([10.0, 10.0, 10.0])


def system(n=40, seed=1):
    return np.random.default_rng(seed).uniform(0.0, 10.0, (n, 3))


def legacy(result):
    """NumPy imports of the unversioned capsule, as an old consumer gets it."""
    return np.from_dlpack(Fixed(result.__dlpack__(), result.__dlpack_device__()))


def test_knearest_results():
    xyz = system()
    idx, d2 = _lib.knearest(xyz, CELL, 3)
    assert type(idx).__name__ == type(d2).__name__ == "StreamDlpack"
    assert type(idx) is _lib.StreamDlpack
    again = _lib.knearest(xyz, CELL, 3)
    for result, other, dtype, itemsize in ((idx, again[0], np.int32, 4), (d2, again[1], np.float64, 8)):
        assert result.__dlpack_device__() == (1, 0)
        for array in (np.from_dlpack(result), legacy(other)):
            assert array.dtype == dtype
            assert array.shape == (40, 3)
            assert array.strides == (3 * itemsize, itemsize)
    frames = np.stack([xyz, xyz[::-1]])
    idx, d2 = _lib.knearest(frames, CELL, 3)
    assert np.from_dlpack(idx).strides == (40 * 3 * 4, 3 * 4, 4)
    assert np.from_dlpack(d2).shape == (2, 40, 3)


def test_pair_results():
    i, j, S, d2 = _lib.pairs_within(system(), CELL, 3.0)
    arrays = [np.from_dlpack(r) for r in (i, j, S, d2)]
    count = len(arrays[0])
    assert count > 0
    assert [a.dtype for a in arrays] == [np.int32, np.int32, np.int32, np.float64]
    assert [a.shape for a in arrays] == [(count,), (count,), (count, 3), (count,)]
    assert arrays[2].strides == (12, 4)


def test_capsule_kinds():
    idx, _ = _lib.knearest(system(), CELL, 2)
    assert capsule_name(idx.__dlpack__()) == "dltensor"
    assert capsule_name(idx.__dlpack__(max_version=(0, 9))) == "dltensor"
    assert capsule_name(idx.__dlpack__(stream=12345)) == "dltensor"
    assert capsule_name(idx.__dlpack__(stream=-1, dl_device=(1, 0))) == "dltensor"
    # Every export is a new capsule: asking for one kind never uses up another.
    assert capsule_name(idx.__dlpack__(max_version=(1, 0))) == "dltensor_versioned"
    assert capsule_name(idx.__dlpack__(max_version=(2, 7))) == "dltensor_versioned"


def test_dlpack_argument_checks():
    idx, _ = _lib.knearest(system(), CELL, 2)
    with pytest.raises(TypeError):
        idx.__dlpack__(None)
    for bad in ((1,), (1, 0, 0), "1.0", [1, 0]):
        with pytest.raises(TypeError):
            idx.__dlpack__(max_version=bad)
    for bad in ((-1, 0), (2**32, 0), (1, 2**32)):
        with pytest.raises(OverflowError):
            idx.__dlpack__(max_version=bad)
    with pytest.raises(BufferError, match="unsupported `dl_device`"):
        idx.__dlpack__(dl_device=(2, 0))
    with pytest.raises(TypeError):
        _lib.StreamDlpack()


def address(array):
    return array.__array_interface__["data"][0]


def test_a_result_is_exported_any_number_of_times():
    """As often as a NumPy array, in any mix of capsule kinds, every export
    over the one buffer."""
    idx, d2 = _lib.knearest(system(), CELL, 2)
    expected = np.from_dlpack(idx).copy()
    arrays = [np.from_dlpack(idx), legacy(idx), np.from_dlpack(idx), legacy(idx), np.from_dlpack(idx, copy=False)]
    assert len({address(a) for a in arrays}) == 1
    for a in arrays:
        np.testing.assert_array_equal(a, expected)
    capsules = [idx.__dlpack__(**kwargs) for kwargs in ({}, {"max_version": (1, 0)})] * 2
    assert [capsule_name(c) for c in capsules] == ["dltensor", "dltensor_versioned"] * 2


def test_copy_argument():
    """copy=False shares the buffer, as copy=None does; copy=True gives an
    independent copy."""
    idx, _ = _lib.knearest(system(), CELL, 3)
    shared = np.from_dlpack(idx)
    assert address(np.from_dlpack(idx, copy=False)) == address(shared)
    for kwargs in ({"copy": False}, {"copy": False, "max_version": (1, 0)}):
        assert capsule_name(idx.__dlpack__(**kwargs)) in ("dltensor", "dltensor_versioned")
    copied = np.from_dlpack(idx, copy=True)
    assert address(copied) != address(shared)
    np.testing.assert_array_equal(copied, shared)
    copied[...] = -99
    assert not (shared == -99).any()
    managed, release = consume(idx.__dlpack__(max_version=(1, 0), copy=True))
    assert managed.flags == 2  # DLPACK_FLAG_BITMASK_IS_COPIED: the consumer's alone
    release()


def test_exports_hold_the_result():
    """Every live export holds one reference to the result, which holds the
    buffer; each capsule's deleter or destructor gives exactly that one back."""
    idx, _ = _lib.knearest(system(), CELL, 2)
    base = sys.getrefcount(idx)
    capsules = [idx.__dlpack__(), idx.__dlpack__(max_version=(1, 0)), idx.__dlpack__(max_version=(1, 0))]
    assert sys.getrefcount(idx) == base + 3
    del capsules  # never consumed: the capsules' destructors release
    assert sys.getrefcount(idx) == base
    taken = [consume(idx.__dlpack__(**kwargs)) for kwargs in ({}, {"max_version": (1, 0)}) * 2]
    assert sys.getrefcount(idx) == base + 4
    for count, (_, release) in enumerate(taken, 1):
        release()  # the consumer's deleter, once each
        assert sys.getrefcount(idx) == base + 4 - count
    arrays = [np.from_dlpack(idx), legacy(idx)]
    assert sys.getrefcount(idx) == base + 2
    del arrays
    gc.collect()
    assert sys.getrefcount(idx) == base


ROWS = 200_000


@pytest.fixture(scope="module")
def large_search():
    xyz = np.random.default_rng(5).uniform(0.0, 60.0, (ROWS, 3))
    cell = np.array([60.0, 60.0, 60.0])
    return xyz, cell, np.from_dlpack(_lib.knearest(xyz, cell, 3)[1]).copy()


@pytest.mark.parametrize("order", list(itertools.permutations(["result", "legacy", "versioned"])))
def test_views_of_a_large_result_outlive_each_other_in_any_order(large_search, order):
    """A view an old consumer took, then imports by newer ones: whichever
    goes first, the others keep reading the same rows. Each drop is followed
    by a search of the same size, which takes over any memory freed early."""
    xyz, cell, expected = large_search
    held = {"result": _lib.knearest(xyz, cell, 3)[1]}
    held["legacy"] = legacy(held["result"])
    held["versioned"] = np.from_dlpack(held["result"])
    held["copy_false"] = np.from_dlpack(held["result"], copy=False)
    for name in order + ("copy_false",):
        del held[name]
        gc.collect()
        reuse = [np.from_dlpack(r) for r in _lib.knearest(xyz + 1.0, cell, 3)]
        for kept in held.values():
            if isinstance(kept, np.ndarray):
                np.testing.assert_array_equal(kept, expected)
        del reuse


@pytest.mark.parametrize("import_", [np.from_dlpack, legacy], ids=["versioned", "legacy"])
def test_imports_outlive_the_result(import_):
    xyz = system(200)
    idx, d2 = _lib.knearest(xyz, CELL, 5)
    a, b = import_(idx), import_(d2)
    expected = a.copy(), b.copy()
    del idx, d2
    gc.collect()
    _lib.knearest(xyz + 1.0, CELL, 5)  # reuses freed memory, if any was freed early
    np.testing.assert_array_equal(a, expected[0])
    np.testing.assert_array_equal(b, expected[1])


def test_zero_pairs_have_null_data_and_zero_strides():
    xyz = np.array([[1.0, 1.0, 1.0], [6.0, 6.0, 6.0]])
    results = _lib.pairs_within(xyz, CELL, 0.5)
    shapes = [(0,), (0,), (0, 3), (0,)]
    for result, shape in zip(results, shapes):
        managed, release = consume(result.__dlpack__(max_version=(1, 0)))
        t = managed.dl_tensor
        assert (managed.version.major, managed.version.minor) == (1, 3)
        assert managed.flags == 0  # shared with the result and its other exports
        assert t.data is None
        assert tuple(t.shape[a] for a in range(t.ndim)) == shape
        assert tuple(t.strides[a] for a in range(t.ndim)) == (0,) * len(shape)
        assert t.byte_offset == 0
        release()
    for result, shape in zip(_lib.pairs_within(xyz, CELL, 0.5), shapes):
        assert np.from_dlpack(result).shape == shape
    for result, shape in zip(_lib.pairs_within(xyz, CELL, 0.5), shapes):
        assert legacy(result).shape == shape


def test_exported_tensor_fields():
    idx, d2 = _lib.knearest(system(), CELL, 4)
    for result, dtype in ((idx, (0, 32, 1)), (d2, (2, 64, 1))):
        managed, release = consume(result.__dlpack__(max_version=(1, 0)))
        t = managed.dl_tensor
        assert (t.device.device_type, t.device.device_id) == (1, 0)
        assert (t.dtype.code, t.dtype.bits, t.dtype.lanes) == dtype
        assert t.ndim == 2 and (t.shape[0], t.shape[1]) == (40, 4) and (t.strides[0], t.strides[1]) == (4, 1)
        release()


def test_carrier():
    array = np.arange(6.0).reshape(2, 3)
    capsule = array.__dlpack__(max_version=(1, 0))
    carrier = _lib.HostDlpack(capsule)
    assert carrier.__dlpack_device__() == (1, 0)
    assert carrier.__dlpack__() is capsule
    assert carrier.__dlpack__(max_version=(9, 9), dl_device=(1, 0)) is capsule
    assert carrier.__dlpack__(copy=False) is capsule
    for kwargs, error, text in [
        ({"stream": 1}, ValueError, "only `stream=None` is supported"),
        ({"dl_device": (2, 0)}, BufferError, "unsupported `dl_device`"),
        ({"copy": True}, ValueError, "only `copy=None` or `copy=False` is supported"),
    ]:
        with pytest.raises(error) as info:
            carrier.__dlpack__(**kwargs)
        assert str(info.value) == text
    np.testing.assert_array_equal(np.from_dlpack(carrier), array)
    with pytest.raises(ValueError) as info:
        carrier.__dlpack__()
    assert str(info.value) == "this caspsule has already been used"
    assert _lib.HostDlpack(array.__dlpack__()).__dlpack_device__() == (1, 0)


@pytest.mark.parametrize("capsule, error, text", [
    (lambda: named_capsule("used_dltensor"), ValueError,
     "invalid capsule name: expected 'dltensor' or 'dltensor_versioned', got '\"used_dltensor\"'"),
    (lambda: named_capsule('we"ird\n'), ValueError,
     "invalid capsule name: expected 'dltensor' or 'dltensor_versioned', got '\"we\\\"ird\\n\"'"),
    (lambda: named_capsule(None), ValueError, "PyCapsule name is not set"),
    (lambda: np.zeros(3), TypeError, None),
])
def test_carrier_refuses(capsule, error, text):
    with pytest.raises(error) as info:
        _lib.HostDlpack(capsule())
    if text:
        assert str(info.value) == text


def test_results_take_part_in_garbage_collection():
    idx, _ = _lib.knearest(system(), CELL, 2)
    assert gc.is_tracked(idx)
    carriers = [o for o in gc.get_referents(idx) if type(o) is _lib.HostDlpack]
    assert len(carriers) == 1


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def drop(results):
    pass


def import_versioned(results):
    for r in results:
        np.from_dlpack(r).sum()


def import_legacy(results):
    for r in results:
        legacy(r).sum()


def consume_by_hand(results):
    for r in results:
        _, release = consume(r.__dlpack__(max_version=(1, 0)))
        release()


def legacy_capsules_dropped(results):
    for r in results:
        r.__dlpack__()


def export_repeatedly(results):
    for r in results:
        views = [np.from_dlpack(r), legacy(r), np.from_dlpack(r, copy=True)]
        r.__dlpack__(max_version=(1, 0))
        consume_by_hand([r])
        views.reverse()


@pytest.mark.parametrize("search", ["knearest", "pairs_within"])
@pytest.mark.parametrize("end", [drop, import_versioned, import_legacy, consume_by_hand, legacy_capsules_dropped,
                                 export_repeatedly])
def test_memory_is_freed(search, end):
    """Every way a result can end frees its buffers exactly once. A leak
    grows the process by some 30 MiB here; a double free crashes it."""
    xyz = system(3000, seed=3)
    if search == "knearest":
        def run():  # 3000 * 16 * 12 bytes per call
            return _lib.knearest(xyz, CELL, 16, cell_hint=1.5)
    else:
        def run():  # about 100000 pairs * 28 bytes per call
            return _lib.pairs_within(xyz, CELL, 1.4)

    for _ in range(5):
        end(run())
    gc.collect()
    before = resident_bytes()
    for _ in range(60):
        end(run())
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 12 * 2**20, f"resident memory grew by {grown / 2**20:.0f} MiB"
