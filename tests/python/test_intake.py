"""Arrays in: what the module accepts through DLPack and every refusal."""

from pathlib import Path

import numpy as np
import pytest
from dlpack_producer import (BOOL, FLOAT64, INT32, KDLCPU, KDLCUDA, Fixed, Producer, WithoutDevice,
                             named_capsule)

from nexel import _lib

CELL = np.array([10.0, 10.0, 10.0])
XYZ = np.array([[1.0, 1.0, 1.0], [9.0, 1.0, 1.0], [5.0, 5.0, 5.0], [2.0, 8.0, 3.0], [6.5, 2.5, 9.0]])
SHAPE_TEXT = "xyz must be float64 shape (n, 3), (n_frames, n, 3), or (n*3,)"
CELL_TEXT = "cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin"


def neighbours(xyz, cell=CELL, k=2, **kw):
    idx, d2 = _lib.knearest(xyz, cell, k, **kw)
    return np.from_dlpack(idx), np.from_dlpack(d2)


@pytest.mark.parametrize("make, text", [
    (lambda: XYZ.astype(np.float32), "expected float64 dlpack tensor"),
    (lambda: np.asfortranarray(XYZ), "dlpack tensor is not C-contiguous (stride 5, expected 1)"),
    (lambda: XYZ[:, ::-1], "dlpack tensor is not C-contiguous (stride -1, expected 1)"),
    (lambda: np.zeros((0, 3)), SHAPE_TEXT),
    (lambda: np.zeros((5, 2)), SHAPE_TEXT),
    (lambda: np.zeros(10), SHAPE_TEXT),
    (lambda: np.zeros((2, 0, 3)), SHAPE_TEXT),
    (lambda: np.zeros((1, 2, 2, 3)), SHAPE_TEXT),
    (lambda: np.array(1.0), SHAPE_TEXT),
    (lambda: Producer(XYZ, ndim=-1), "negative ndim"),
    (lambda: Producer(XYZ, null_shape=True), "null shape"),
    (lambda: Producer(XYZ, shape=(-5, 3)), "negative shape"),
    (lambda: Producer(XYZ, shape=(2**40, 2**40, 3), strides=None), "shape overflow"),
    (lambda: Producer(XYZ, shape=(2**58, 3, 3), strides=(3, 3, 1)),
     "dlpack tensor is not C-contiguous (stride 3, expected 9)"),
    (lambda: Producer(XYZ, shape=(2**62, 3), strides=(3, 1)), "stride overflow"),
    (lambda: Producer(pointer=None, shape=(5, 3), dtype=FLOAT64), "null data pointer"),
    (lambda: Producer(XYZ, device=(4, 0)), "unsupported dlpack device"),
    (lambda: Fixed(named_capsule("used_dltensor")), "expected a dltensor or dltensor_versioned capsule"),
    (lambda: Fixed(named_capsule(None)), "expected a dltensor or dltensor_versioned capsule"),
])
def test_positions_refused(make, text):
    with pytest.raises(ValueError) as info:
        _lib.knearest(make(), CELL, 2)
    assert str(info.value) == text
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(make(), CELL, 3.0)
    assert str(info.value) == text


@pytest.mark.parametrize("cell, text", [
    (np.zeros((2, 3)), CELL_TEXT),
    (np.zeros(9), CELL_TEXT),
    (np.zeros((3, 4)), CELL_TEXT),
    (np.array([10.0, 0.0, 10.0]), "singular or non-positive cell"),
    (np.array([[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]), "singular or non-positive cell"),
    (np.array([10.0, np.nan, 10.0]), "singular or non-positive cell"),
    (np.eye(3, dtype=np.float32), "expected float64 dlpack tensor"),
])
def test_cells_refused(cell, text):
    for search in (lambda: _lib.knearest(XYZ, cell, 2), lambda: _lib.pairs_within(XYZ, cell, 3.0)):
        with pytest.raises(ValueError) as info:
            search()
        assert str(info.value) == text


def test_cell_forms_agree():
    rows = np.diag(CELL)
    with_origin = np.vstack([rows, [0.0, 0.0, 0.0]])
    expected = neighbours(XYZ, CELL, 3)
    for cell in (rows, with_origin):
        got = neighbours(XYZ, cell, 3)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_allclose(got[1], expected[1])


def test_origin_moves_the_cell():
    shifted = np.vstack([np.diag(CELL), [3.0, -2.0, 7.0]])
    expected = neighbours(XYZ, CELL, 3)
    got = neighbours(XYZ + [3.0, -2.0, 7.0], shifted, 3)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1])


def test_position_forms():
    flat = np.ascontiguousarray(XYZ[:4]).reshape(12)
    idx, _ = neighbours(flat)
    assert idx.shape == (4, 2)
    # An axis of extent 1 may carry any stride.
    one = Producer(np.array([[1.0, 2.0, 3.0]]), strides=(77, 1))
    idx, d2 = neighbours(one)
    np.testing.assert_array_equal(idx, [[-1, -1]])
    assert np.isnan(d2).all()
    # Host-visible device memory is read like host memory.
    for device in ((3, 0), (13, 0)):  # kDLCUDAHost, kDLCUDAManaged
        np.testing.assert_array_equal(neighbours(Producer(XYZ, device=device))[0], neighbours(XYZ)[0])


def test_masks():
    full = neighbours(XYZ, k=4)[0]
    drop = np.array([1, 1, 1, 0, 1], dtype=np.int32)
    idx, _ = neighbours(XYZ, k=4, mask=drop)
    assert (idx[3] == -1).all() and 3 not in idx
    np.testing.assert_array_equal(neighbours(XYZ, k=4, mask=drop.reshape(1, 5))[0], idx)
    np.testing.assert_array_equal(neighbours(XYZ, k=4, mask=drop.astype(np.uint32))[0], idx)
    np.testing.assert_array_equal(neighbours(XYZ, k=4, mask=np.array([2.0, -1, np.nan, 0, 0.5]))[0], idx)
    np.testing.assert_array_equal(neighbours(XYZ, k=4, mask=np.ones(5, np.int32))[0], full)


@pytest.mark.parametrize("mask, text", [
    (np.ones(5, dtype=bool), "mask must be int32 or float64"),
    (np.ones(5, dtype=np.int64), "mask must be int32 or float64"),
    (np.ones(4, dtype=np.int32), "mask length must be n"),
    (np.ones((5, 5), dtype=np.int32), "mask length must be n"),
    (np.array(1, np.int32), "mask length must be n"),
    (np.ones(10, dtype=np.int32)[::2], "dlpack tensor is not C-contiguous (stride 2, expected 1)"),
    (Producer(np.ones(5, np.int32), device=(KDLCUDA, 0)), "mask must be host-accessible"),
    (Producer(np.ones(5, np.int32), ndim=-1), "negative ndim"),
    (Producer(np.ones(5, np.int32), null_shape=True), "null shape"),
    (Producer(np.ones(5, np.int32), shape=(-5,)), "negative shape"),
    (Producer(pointer=None, shape=(5,), dtype=INT32), "null data pointer"),
    (Producer(pointer=None, shape=(5,), dtype=BOOL), "mask must be int32 or float64"),
])
def test_masks_refused(mask, text):
    for search in (lambda: _lib.knearest(XYZ, CELL, 2, mask=mask), lambda: _lib.pairs_within(XYZ, CELL, 3.0, mask=mask)):
        with pytest.raises(ValueError) as info:
            search()
        assert str(info.value) == text


def test_device_probe():
    # Without __dlpack_device__ the tensor's own device decides.
    expected = neighbours(XYZ)[0]
    np.testing.assert_array_equal(neighbours(WithoutDevice(XYZ))[0], expected)
    if not _lib.gpu_available():
        with pytest.raises(RuntimeError, match="CUDA xyz but the driver or nvrtc is not loaded"):
            _lib.pairs_within(WithoutDevice(XYZ, device=(KDLCUDA, 0)), CELL, 3.0)

    class Device(Producer):
        def __init__(self, answer):
            super().__init__(XYZ)
            self.answer = answer

        def __dlpack_device__(self):
            return self.answer

    for answer, error, text in [
        ([KDLCPU, 0], TypeError, None),
        ((2**31, 0), OverflowError, "number too large to fit in target type"),
        ((-2**31 - 1, 0), OverflowError, "number too small to fit in target type"),
        ((2**70, 0), OverflowError, "number too large to fit in target type"),
        (("cpu", 0), TypeError, None),
        ((), IndexError, None),
    ]:
        with pytest.raises(error) as info:
            _lib.knearest(Device(answer), CELL, 2)
        if text:
            assert str(info.value) == text
    # The device id is not examined.
    np.testing.assert_array_equal(neighbours(Device((KDLCPU, 7)))[0], expected)


def test_producer_errors_propagate():
    class Broken:
        def __dlpack__(self):
            raise KeyError("broken producer")

        def __dlpack_device__(self):
            return (KDLCPU, 0)

    with pytest.raises(KeyError, match="broken producer"):
        _lib.knearest(Broken(), CELL, 2)
    with pytest.raises(TypeError):
        _lib.knearest(Fixed(np.zeros(3)), CELL, 2)
    with pytest.raises(AttributeError):
        _lib.knearest(XYZ, [10.0, 10.0, 10.0], 2)


@pytest.mark.parametrize("versioned", [True, False])
def test_intake_never_consumes(versioned):
    xyz = Producer(XYZ, versioned=versioned)
    cell = Producer(CELL, versioned=versioned)
    mask = Producer(np.ones(5, np.int32), versioned=versioned)
    _lib.knearest(xyz, cell, 2, mask=mask)
    _lib.pairs_within(xyz, cell, 3.0, mask=mask)
    for producer in (xyz, cell, mask):
        assert producer.exported >= 2
        assert producer.deleted == producer.exported, "each capsule must be freed once, by its producer"


def read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


def memory_map(tmp_path, array):
    path = tmp_path / f"array{len(list(tmp_path.iterdir()))}.npy"
    np.save(path, array)
    return np.load(path, mmap_mode="r")


class LegacyOnly:
    """A producer from before versioned capsules: __dlpack__ takes no
    max_version."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, stream=None):
        return self.array.__dlpack__()

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


@pytest.mark.parametrize("wrap", [
    read_only,
    lambda a: np.broadcast_to(a, a.shape),
    "memory_map",
    LegacyOnly,
], ids=["read_only", "broadcast_to", "memory_map", "legacy_producer"])
def test_read_only_inputs_are_read(wrap, tmp_path):
    """The intake only reads: positions, cells and masks that their owner
    exports read-only are searched as their writable copies are."""
    if wrap == "memory_map":
        wrap = lambda a: memory_map(tmp_path, a)  # noqa: E731
    mask = np.array([1, 1, 0, 1, 1], np.int32)
    expected = neighbours(XYZ, CELL, k=3, mask=mask)
    got = neighbours(wrap(XYZ), wrap(CELL), k=3, mask=wrap(mask))
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])
    pairs = [np.from_dlpack(r) for r in _lib.pairs_within(wrap(XYZ), wrap(CELL), 6.0, mask=wrap(mask))]
    reference = [np.from_dlpack(r) for r in _lib.pairs_within(XYZ, CELL, 6.0, mask=mask)]
    for a, b in zip(pairs, reference):
        np.testing.assert_array_equal(a, b)


def test_intake_asks_for_a_versioned_capsule():
    asked = []

    class Recorder(Producer):
        def __dlpack__(self, **kwargs):
            asked.append(kwargs.get("max_version"))
            return super().__dlpack__(**kwargs)

    xyz = Recorder(XYZ)
    _lib.knearest(xyz, CELL, 2)
    assert asked == [(1, 0)]
    assert xyz.exported == xyz.deleted == 1


# Peak growth of the resident set over one search of positions that meet no
# one, in a process of its own: the positions are either the array as made
# or an unaligned copy of it, which the intake must copy in turn.
PEAK_CHILD = r"""
import sys
from pathlib import Path
import numpy as np
from nexel import _lib

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

n, unaligned = int(sys.argv[1]), sys.argv[2] == "1"
xyz = np.random.default_rng(4).uniform(0.0, 200.0, (n, 3))
if unaligned:
    raw = bytearray(xyz.nbytes + 1)
    moved = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(n, 3)
    moved[...] = xyz
    assert not moved.flags.aligned
    xyz = moved
cell = np.array([200.0, 200.0, 200.0])
_lib.pairs_within(xyz, cell, 3.0)  # the pools settle
Path("/proc/self/clear_refs").write_text("5")
before = status("VmRSS")
found = _lib.pairs_within(xyz, cell, 3.0)
print(status("VmHWM") - before, len(found[0]))
"""


@pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="needs Linux peak counters")
def test_positions_are_read_where_they_lie():
    """An aligned, C-contiguous float64 array is searched in place: the
    search's peak holds no copy of it, while an unaligned one (which the
    intake copies, as it must) costs the copy on top. Every buffer from
    128 KiB on is mapped fresh, so that the allocator's reuse of freed
    memory cannot hide a copy."""
    import os
    import subprocess
    import sys

    n = 200_000
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    peaks, found = {}, set()
    for unaligned in (False, True):
        run = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(n), "1" if unaligned else "0"],
                             capture_output=True, text=True, check=True, env=env)
        peak, pairs = map(int, run.stdout.split())
        peaks[unaligned] = peak
        found.add(pairs)
    assert len(found) == 1, "the same positions, the same pairs"
    copy = 24 * n
    assert peaks[True] - peaks[False] > copy // 2, peaks
