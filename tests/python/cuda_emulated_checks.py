"""The CUDA path of knearest, run by test_cuda.py in a process whose CUDA
libraries are the host emulation: device tensors made with the emulated
cudaMalloc go in, device results come out."""

import ctypes as C

import numpy as np
import pytest
from dlpack_producer import FLOAT32, FLOAT64, INT32, KDLCPU, KDLCUDA, Fixed, Producer, consume, named_capsule, peek

from nexel import _lib

RUNTIME = C.CDLL("libcudart.so")  # the emulation, found first on the library path
CONTROL = C.CDLL("libnexel_cuda_emu.so")
CELL = np.array([10.0, 10.0, 10.0])
SHAPE_TEXT = "xyz must be float64 shape (n, 3), (n_frames, n, 3), or (n*3,)"
CELL_TEXT = "cell must be float64 shape (3,) ortho, (3, 3) lattice rows, or (4, 3) rows plus origin"


class PointerAttributes(C.Structure):
    _fields_ = [("type", C.c_int), ("device", C.c_int), ("device_pointer", C.c_void_p),
                ("host_pointer", C.c_void_p)]


def is_device_memory(pointer):
    attributes = PointerAttributes()
    assert RUNTIME.cudaPointerGetAttributes(C.byref(attributes), C.c_void_p(pointer)) == 0
    return attributes.type == 2


def current_device():
    device = C.c_int(-1)
    assert RUNTIME.cudaGetDevice(C.byref(device)) == 0
    return device.value


def device_of(pointer):
    attributes = PointerAttributes()
    assert RUNTIME.cudaPointerGetAttributes(C.byref(attributes), C.c_void_p(pointer)) == 0
    return attributes.device


def to_device(array, device_id=0):
    """A copy of array in the memory of device_id (the emulation has two)."""
    array = np.ascontiguousarray(array)
    pointer = C.c_void_p()
    caller = current_device()
    assert RUNTIME.cudaSetDevice(device_id) == 0
    try:
        assert RUNTIME.cudaMalloc(C.byref(pointer), C.c_size_t(max(array.nbytes, 1))) == 0
        assert RUNTIME.cudaMemcpy(pointer, C.c_void_p(array.ctypes.data), C.c_size_t(array.nbytes), 1) == 0
    finally:
        assert RUNTIME.cudaSetDevice(caller) == 0
    return pointer.value


def on_device(array, device_id=0, dtype=None, **kwargs):
    """A CUDA tensor over a device copy of array."""
    array = np.ascontiguousarray(array)
    dtype = dtype or {np.dtype(np.float64): FLOAT64, np.dtype(np.float32): FLOAT32,
                      np.dtype(np.int32): INT32}[array.dtype]
    kwargs.setdefault("strides", tuple(s // array.itemsize for s in array.strides))
    return Producer(pointer=to_device(array, device_id), shape=array.shape, dtype=dtype,
                    device=(KDLCUDA, device_id), **kwargs)


def read_back(result, dtype):
    """Takes a device result as a consumer does and copies it to the host."""
    managed, release = consume(result.__dlpack__(max_version=(1, 0)))
    t = managed.dl_tensor
    assert device_of(t.data) == t.device.device_id, "the result lives on the device it names"
    shape = tuple(t.shape[a] for a in range(t.ndim))
    strides = tuple(t.strides[a] for a in range(t.ndim))
    host = np.empty(shape, dtype)
    assert RUNTIME.cudaMemcpy(C.c_void_p(host.ctypes.data), C.c_void_p(t.data), C.c_size_t(host.nbytes), 2) == 0
    pointer, version, flags = t.data, (managed.version.major, managed.version.minor), managed.flags
    assert is_device_memory(pointer)
    release()
    assert is_device_memory(pointer), "the result still holds the buffer its exports share"
    return host, strides, version, flags


def host_knearest(xyz, cell, k, **kwargs):
    return tuple(np.from_dlpack(r) for r in _lib.knearest(xyz, cell, k, **kwargs))


def device_knearest(xyz, cell, k, device_id=0, **kwargs):
    idx, d2 = _lib.knearest(xyz, cell, k, **kwargs)
    assert idx.__dlpack_device__() == d2.__dlpack_device__() == (KDLCUDA, device_id)
    return read_back(idx, np.int32)[0], read_back(d2, np.float64)[0]


def assert_same(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-12, atol=1e-12)


@pytest.fixture
def frames():
    return np.random.default_rng(7).uniform(0.0, 10.0, (2, 60, 3))


def test_gpu_is_available():
    assert _lib.gpu_available() is True


def test_device_results_equal_the_host_search(frames):
    one = frames[0]
    expected = host_knearest(one, CELL, 5)
    assert_same(device_knearest(on_device(one), CELL, 5), expected)
    assert_same(device_knearest(on_device(one.reshape(-1)), CELL, 5), expected)
    # One frame given with its frame axis keeps it, as on the host.
    got = device_knearest(on_device(one[None]), CELL, 5)
    assert got[0].shape == (1, 60, 5)
    assert_same(got, host_knearest(one[None], CELL, 5))
    both = device_knearest(on_device(frames), CELL, 5)
    assert both[0].shape == (2, 60, 5)
    assert_same(both, host_knearest(frames, CELL, 5))


def test_result_tensors(frames):
    idx, d2 = _lib.knearest(on_device(frames, device_id=0), CELL, 3)
    host, strides, version, flags = read_back(idx, np.int32)
    assert host.shape == (2, 60, 3) and strides == (180, 3, 1)
    assert version == (1, 3) and flags == 0  # shared with the result and its other exports
    np.testing.assert_array_equal(read_back(idx, np.int32)[0], host)
    assert read_back(d2, np.float64)[1] == (180, 3, 1)
    idx, _ = _lib.knearest(on_device(frames[0], device_id=1), CELL, 3)
    assert idx.__dlpack_device__() == (KDLCUDA, 1)


@pytest.mark.parametrize("caller", [0, 1])
def test_search_runs_on_the_device_of_xyz(frames, caller):
    """Workspace, outputs and kernels on xyz's device; the caller's current
    device is the same afterwards."""
    expected = host_knearest(frames, CELL, 4)
    mask = np.ones(60, np.int32)
    assert RUNTIME.cudaSetDevice(caller) == 0
    try:
        for device in (0, 1):
            xyz = on_device(frames, device_id=device)
            got = device_knearest(xyz, on_device(CELL, device_id=device), 4, device_id=device,
                                  mask=on_device(mask, device_id=device))
            assert_same(got, expected)
            assert current_device() == caller
            assert_same(device_knearest(on_device(frames, device_id=device), CELL, 4, device_id=device), expected)
            assert current_device() == caller
    finally:
        assert RUNTIME.cudaSetDevice(0) == 0


def test_a_tensor_on_another_device_than_it_announces_is_refused(frames):
    class Misplaced(Producer):
        def __dlpack_device__(self):
            return (KDLCUDA, 0)

    array = np.ascontiguousarray(frames[0])
    xyz = Misplaced(pointer=to_device(array, 1), shape=array.shape, dtype=FLOAT64, device=(KDLCUDA, 1),
                    strides=(3, 1))
    with pytest.raises(ValueError) as info:
        _lib.knearest(xyz, CELL, 3)
    assert str(info.value) == "xyz sits on CUDA device 1 but announces device 0"
    assert current_device() == 0


def test_dropped_results_free_their_device_buffers(frames):
    idx, d2 = _lib.knearest(on_device(frames[0]), CELL, 3)
    pointers = []
    for result in (idx, d2):
        pointers.append(peek(result.__dlpack__(max_version=(1, 0))).dl_tensor.data)
    assert all(is_device_memory(p) for p in pointers)
    del idx, d2, result
    assert not any(is_device_memory(p) for p in pointers)


@pytest.mark.parametrize("cell", [
    np.array([10.0, 10.0, 10.0]),
    np.diag([10.0, 10.0, 10.0]),
    np.vstack([np.diag([10.0, 10.0, 10.0]), [1.0, 2.0, 3.0]]),
    np.array([[10.0, 0, 0], [3.0, 9.0, 0], [-2.0, 1.0, 11.0]]),
])
def test_cells_on_host_and_device(frames, cell):
    expected = host_knearest(frames, cell, 4)
    assert_same(device_knearest(on_device(frames), cell, 4), expected)
    assert_same(device_knearest(on_device(frames), on_device(cell), 4), expected)
    assert_same(device_knearest(on_device(frames), on_device(cell.reshape(-1)), 4), expected)


@pytest.mark.parametrize("cell", [
    np.array([[10.0, 0, 0], [2.0, 11.0, 0], [-1.0, 3.0, 9.0]]),
    np.array([[12.0, 0, 0], [6.0, 10.392304845413264, 0], [0, 0, 3.5]]),
    np.array([[10.0, 0, 0], [27.0, 10.0, 0], [-14.0, 33.0, 10.0]]),
])
def test_sheared_cells_on_the_device_search_like_on_the_host(cell):
    """Sparse atoms on a fine grid: a device cell gets the host cell's
    reduced basis and reach."""
    xyz = np.random.default_rng(3).uniform(0.0, 1.0, (20, 3)) @ cell
    for hint in (0.5, 0.3):
        from_host = device_knearest(on_device(xyz), cell, 16, cell_hint=hint)
        from_device = device_knearest(on_device(xyz), on_device(cell), 16, cell_hint=hint)
        expected = host_knearest(xyz, cell, 16)
        np.testing.assert_allclose(from_host[1], expected[1], rtol=1e-12)
        np.testing.assert_allclose(from_device[1], expected[1], rtol=1e-12)
        assert_same(from_device, from_host)


def test_non_finite_points_are_nobodys_neighbours(frames):
    xyz = frames[0].copy()
    xyz[7, 1] = np.nan
    xyz[20, 0] = np.inf
    xyz[33, 2] = -np.inf
    bad = [7, 20, 33]
    idx, d2 = device_knearest(on_device(xyz), CELL, 16)
    assert_same((idx, d2), host_knearest(xyz, CELL, 16))
    assert (idx[bad] == -1).all() and np.isnan(d2[bad]).all()
    assert not np.isin(idx, bad).any()
    good = np.delete(np.arange(60), bad)
    expected = host_knearest(xyz[good], CELL, 16)
    np.testing.assert_array_equal(idx[good], good[expected[0]])
    np.testing.assert_allclose(d2[good], expected[1], rtol=1e-12)


def test_twins_are_neighbours_at_distance_zero(frames):
    xyz = frames[0].copy()
    xyz[1] = xyz[0]
    idx, d2 = device_knearest(on_device(xyz), CELL, 4)
    assert idx[0, 0] == 1 and idx[1, 0] == 0
    assert d2[0, 0] == 0.0 and d2[1, 0] == 0.0
    assert_same((idx, d2), host_knearest(xyz, CELL, 4))


def test_masks_and_hint(frames):
    mask = (np.arange(60) % 4 != 1).astype(np.int32)
    expected = host_knearest(frames, CELL, 4, mask=mask)
    # One mask of n entries serves every frame, as on the host.
    assert_same(device_knearest(on_device(frames), CELL, 4, mask=on_device(mask)), expected)
    per_frame = np.stack([mask, np.ones(60, np.int32)])
    got = device_knearest(on_device(frames), CELL, 4, mask=on_device(per_frame))
    assert_same((got[0][0], got[1][0]), (expected[0][0], expected[1][0]))
    assert_same((got[0][1], got[1][1]), host_knearest(frames[1], CELL, 4))
    assert_same(device_knearest(on_device(frames), CELL, 4, cell_hint=1.5), host_knearest(frames, CELL, 4))


def test_imports_are_released_once(frames):
    for versioned in (True, False):
        xyz = on_device(frames, versioned=versioned)
        cell = on_device(CELL, versioned=versioned)
        mask = on_device(np.ones(60, np.int32), versioned=versioned)
        device_knearest(xyz, cell, 3, mask=mask)
        with pytest.raises(RuntimeError):
            _lib.knearest(xyz, cell, 17, mask=mask)
        for producer in (xyz, cell, mask):
            assert producer.exported == 2 and producer.deleted == 2
    # The import asks the producer for the workspace's stream.
    assert xyz.stream_seen and all(isinstance(s, int) and s for s in xyz.stream_seen)


class LyingDevice(Producer):
    """Says CUDA in __dlpack_device__ while its tensor is elsewhere."""

    def __dlpack_device__(self):
        return (KDLCUDA, 0)


class NoExport:
    def __dlpack_device__(self):
        return (KDLCUDA, 0)


def test_refusals(frames):
    xyz = frames[0]
    cases = [
        (lambda: _lib.knearest(LyingDevice(xyz), CELL, 3), "expected kDLCUDA xyz"),
        (lambda: _lib.knearest(on_device(xyz[:, :2]), CELL, 3), SHAPE_TEXT),
        (lambda: _lib.knearest(on_device(np.zeros(10)), CELL, 3), SHAPE_TEXT),
        (lambda: _lib.knearest(on_device(xyz), CELL, 2**62), "n * k * n_frames overflows"),
        (lambda: _lib.knearest(on_device(xyz), CELL, 3, mask=np.ones(60, np.int32)),
         "mask must be on the same CUDA device"),
        (lambda: _lib.knearest(on_device(xyz), CELL, 3, mask=on_device(np.ones(60, np.int32), device_id=1)),
         "mask must be on the same CUDA device"),
        (lambda: _lib.knearest(on_device(xyz), CELL, 3, mask=on_device(np.ones(59, np.int32))),
         "mask length must be n"),
        (lambda: _lib.knearest(on_device(xyz), CELL, 3, mask=on_device(np.ones(60))),
         "can not cast from f64 to i32"),
        (lambda: _lib.knearest(on_device(xyz), CELL, 3, mask=on_device(np.ones(60, np.int8), dtype=(6, 8, 1))),
         "can not cast from bool to i32"),
        (lambda: _lib.knearest(on_device(xyz), LyingDevice(CELL), 3), "expected kDLCUDA cell"),
        (lambda: _lib.knearest(on_device(xyz), on_device(CELL, device_id=1), 3),
         "cell and xyz must sit on the same CUDA device"),
        (lambda: _lib.knearest(on_device(xyz), on_device(np.zeros((2, 3))), 3), CELL_TEXT),
        (lambda: _lib.knearest(on_device(xyz), on_device(np.zeros(6)), 3), CELL_TEXT),
        (lambda: _lib.knearest(on_device(xyz), on_device(CELL.astype(np.float32)), 3),
         "can not cast from f32 to f64"),
        (lambda: _lib.knearest(on_device(xyz.astype(np.float32)), CELL, 3), "can not cast from f32 to f64"),
        (lambda: _lib.knearest(on_device(xyz, dtype=(2, 64, 2)), CELL, 3),
         "invalid number of lanes: expected 1, but got 2"),
        (lambda: _lib.knearest(on_device(np.asfortranarray(xyz), strides=(1, 60)), CELL, 3),
         "dlpack tensor is not C-contiguous (stride 60, expected 1)"),
        (lambda: _lib.knearest(Fixed(named_capsule("foo"), (KDLCUDA, 0)), CELL, 3),
         "dlpack: invalid capsule name: expected 'dltensor' or 'dltensor_versioned', got '\"foo\"'"),
        (lambda: _lib.knearest(Fixed(named_capsule(None), (KDLCUDA, 0)), CELL, 3),
         "dlpack: PyCapsule name is not set"),
        (lambda: _lib.knearest(on_device(xyz, strides=None), CELL, 3),
         "dlpack: DLPack v1.2+ requires non-NULL strides for non-scalar tensors"),
        (lambda: _lib.knearest(Fixed(xyz, (KDLCUDA, 0)), CELL, 3), "dlpack: __dlpack__() must return a PyCapsule"),
        (lambda: _lib.knearest(NoExport(), CELL, 3), "dlpack: 'NoExport' object has no attribute '__dlpack__'"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


def test_misaligned_data_is_refused(frames):
    xyz = on_device(frames[0], byte_offset=4)
    with pytest.raises(ValueError) as info:
        _lib.knearest(xyz, CELL, 3)
    address = xyz.pointer + 4
    assert str(info.value) == f"invalid pointer alignment: pointer at {address:#x} should be aligned to 8 for f64"


def test_older_producers_may_leave_strides_out(frames):
    got = device_knearest(on_device(frames[0], strides=None, version=(1, 1)), CELL, 3)
    assert_same(got, host_knearest(frames[0], CELL, 3))
    got = device_knearest(on_device(frames[0], strides=None, versioned=False), CELL, 3)
    assert_same(got, host_knearest(frames[0], CELL, 3))


def test_gpu_failures_are_runtime_errors(frames):
    with pytest.raises(RuntimeError) as info:
        _lib.knearest(on_device(frames[0]), CELL, 17)
    assert str(info.value) == "device k-nearest supports k <= 16"
    for failing in (1, 2):
        xyz = on_device(frames[0])
        CONTROL.nxemu_fail_malloc_after(failing)
        try:
            with pytest.raises(RuntimeError):
                _lib.knearest(xyz, CELL, 3)
        finally:
            CONTROL.nxemu_fail_malloc_after(0)
        assert xyz.deleted == xyz.exported == 1


def test_host_intake_copies_device_cells(frames):
    """A CUDA cell read by the host intake (pairs_within on host positions)."""
    expected = [np.from_dlpack(r) for r in _lib.pairs_within(frames[0], CELL, 2.5)]
    got = [np.from_dlpack(r) for r in _lib.pairs_within(frames[0], on_device(CELL), 2.5)]
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


def test_failed_device_copies_are_runtime_errors(frames):
    """A tensor that claims device memory it does not have: the copy the
    host intake makes fails in the runtime, and says so."""
    fake = Producer(CELL, device=(KDLCUDA, 0))
    with pytest.raises(RuntimeError) as info:
        _lib.pairs_within(frames[0], fake, 2.5)
    assert str(info.value)
    assert fake.deleted == fake.exported == 1


# Cutoff pairs on the device: the host's records in the order of its scalar
# kernel (the vector kernels order the records of a block differently), so
# both lists are compared as sorted record sets and, in order, against a
# host search made to use its scalar kernel through the C++ tests; here the
# set and the columns' layout.

def host_pairs(xyz, cell, cutoff, **kwargs):
    return [np.from_dlpack(r) for r in _lib.pairs_within(xyz, cell, cutoff, **kwargs)]


def device_pairs(xyz, cell, cutoff, device_id=0, **kwargs):
    results = _lib.pairs_within(xyz, cell, cutoff, **kwargs)
    assert all(r.__dlpack_device__() == (KDLCUDA, device_id) for r in results)
    dtypes = (np.int32, np.int32, np.int32, np.float64)
    return [read_back(r, d)[0] for r, d in zip(results, dtypes)]


def records(i, j, S, d2):
    return sorted(zip(i.tolist(), j.tolist(), map(tuple, S.tolist()), d2.tolist()))


SHEARED = np.array([[8.0, 0, 0], [31.0, 8.0, 0], [-17.0, 23.0, 8.0]])


@pytest.mark.parametrize("cell", [CELL, np.array([[9.0, 0, 0], [2.5, 8, 0], [1.5, -2, 10]]), SHEARED])
@pytest.mark.parametrize("half", [False, True])
def test_device_pairs_equal_the_host_search(frames, cell, half):
    one = frames[0]
    expected = host_pairs(one, cell, 3.1, half=half)
    got = device_pairs(on_device(one), cell, 3.1, half=half)
    assert got[0].shape == expected[0].shape and got[2].shape == (len(expected[0]), 3)
    assert records(*got) == records(*expected)
    # A cell on the device is read back as the host reads it.
    assert records(*device_pairs(on_device(one), on_device(np.asarray(cell)), 3.1, half=half)) == \
        records(*expected)


def test_device_pairs_masks_and_hints(frames):
    one = frames[0]
    mask = (np.arange(60) % 3 != 0).astype(np.int32)
    expected = host_pairs(one, CELL, 2.8, mask=mask, cell_hint=1.5)
    got = device_pairs(on_device(one), CELL, 2.8, mask=on_device(mask), cell_hint=1.5)
    assert records(*got) == records(*expected)
    empty = device_pairs(on_device(one), CELL, 2.8, mask=on_device(np.zeros(60, np.int32)))
    assert all(len(column) == 0 for column in empty)


class Counters(C.Structure):
    _fields_ = [(name, C.c_long) for name in ("mallocs", "uploads", "downloads", "compiles", "launches",
                                              "smem_raises")]


def copies_during(search):
    before, after = Counters(), Counters()
    CONTROL.nxemu_read_counters(C.byref(before))
    search()
    CONTROL.nxemu_read_counters(C.byref(after))
    return after.uploads - before.uploads, after.downloads - before.downloads


def test_device_pairs_read_the_int32_mask_on_the_device(frames):
    xyz, mask = on_device(frames[0]), on_device((np.arange(60) % 3 != 0).astype(np.int32))
    device_pairs(xyz, CELL, 2.8, mask=mask)  # compiles the kernels first
    plain_up, plain_down = copies_during(lambda: _lib.pairs_within(xyz, CELL, 2.8))
    masked_up, masked_down = copies_during(lambda: _lib.pairs_within(xyz, CELL, 2.8, mask=mask))
    # Only the count of selected atoms comes back; the mask is never copied.
    assert masked_up == plain_up
    assert masked_down == plain_down + 1


def test_device_pairs_run_on_the_device_of_xyz(frames):
    got = device_pairs(on_device(frames[0], device_id=1), CELL, 2.5, device_id=1)
    assert records(*got) == records(*host_pairs(frames[0], CELL, 2.5))
    assert current_device() == 0


def test_device_pairs_refusals(frames):
    with pytest.raises(RuntimeError) as info:
        _lib.pairs_within(on_device(frames[0]), CELL, -1.0)
    assert str(info.value) == "cutoff must be finite and positive"
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(on_device(frames), CELL, 2.5)
    assert str(info.value) == "pairs_within takes one frame; xyz shape is (n, 3)"
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(on_device(frames[0]), CELL, 2.5, mask=on_device(np.ones(59, np.int32)))
    assert str(info.value) == "mask length must be n"
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(on_device(frames[0].astype(np.float32)), CELL, 2.5)
    assert str(info.value) == "xyz must be float64"
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(on_device(frames[0]), CELL, 2.5, mask=on_device(np.ones(60)))
    assert str(info.value) == "mask must be int32"
    # A periodic row may not be zero, on the device as on the host.
    flat = np.diag([10.0, 10.0, 0.0])
    with pytest.raises(ValueError) as host_info:
        _lib.pairs_within(frames[0], flat, 2.5, pbc=(True, False, True))
    with pytest.raises(ValueError) as info:
        _lib.pairs_within(on_device(frames[0]), flat, 2.5, pbc=(True, False, True))
    assert str(info.value) == str(host_info.value)


@pytest.mark.parametrize("pbc", [None, (True, True, False), (False, True, False), (False, False, False),
                                 (True, False, True), True, False])
@pytest.mark.parametrize("shifts", ["wrapped", "given"])
@pytest.mark.parametrize("half", [False, True])
def test_device_pairs_with_periodicity_and_shifts_equal_the_host_search(frames, pbc, shifts, half):
    flags = (True,) * 3 if pbc is None else (pbc,) * 3 if isinstance(pbc, bool) else pbc
    cell = np.array([[9.0, 0, 0], [2.5, 8, 0], [1.5, -2, 10]])
    cell[[a for a in range(3) if not flags[a]]] = 0.0  # open rows may be zero
    xyz = frames[0].copy()
    open_rows = [a for a in range(3) if not flags[a]]
    xyz[:, open_rows] += 400.0  # far outside the cell
    xyz[:5, open_rows] -= 2000.0
    mask = (np.arange(60) % 4 != 1).astype(np.int32) * 5
    options = dict(pbc=pbc, shifts=shifts, half=half)
    expected = records(*host_pairs(xyz, cell, 3.1, **options))
    assert expected
    assert records(*device_pairs(on_device(xyz), cell, 3.1, **options)) == expected
    assert records(*device_pairs(on_device(xyz), on_device(cell), 3.1, **options)) == expected
    assert records(*device_pairs(on_device(xyz), cell, 3.1, mask=on_device(mask), **options)) == \
        records(*host_pairs(xyz, cell, 3.1, mask=mask, **options))


def test_device_pairs_of_a_molecule_in_no_cell(frames):
    xyz = frames[0] * 0.6
    expected = records(*host_pairs(xyz, np.zeros((3, 3)), 2.0, pbc=False))
    assert expected
    assert records(*device_pairs(on_device(xyz), np.zeros((3, 3)), 2.0, pbc=False)) == expected
    assert all(S == (0, 0, 0) for _, _, S, _ in expected)


@pytest.mark.parametrize("pbc", [(True, True, False), (False, True, False), (False, False, False),
                                 (True, False, True), True, False])
def test_periodicity_per_axis_equals_the_host_search(frames, pbc):
    flags = (pbc,) * 3 if isinstance(pbc, bool) else pbc
    cell = np.diag([10.0, 10.0, 10.0])
    cell[[a for a in range(3) if not flags[a]]] = 0.0  # open rows may be zero
    xyz = frames.copy()
    xyz[..., [a for a in range(3) if not flags[a]]] += 400.0  # far outside the cell
    expected = host_knearest(xyz, cell, 5, pbc=pbc)
    assert_same(device_knearest(on_device(xyz), cell, 5, pbc=pbc), expected)
    assert_same(device_knearest(on_device(xyz), on_device(cell), 5, pbc=pbc), expected)
