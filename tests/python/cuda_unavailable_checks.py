"""Run by test_cuda.py where the CUDA libraries cannot be used."""

import numpy as np
import pytest
from dlpack_producer import KDLCUDA, Producer

from nexel import _lib


def test_cuda_positions_without_cuda():
    assert _lib.gpu_available() is False
    xyz = Producer(np.zeros((4, 3)), device=(KDLCUDA, 0))
    with pytest.raises(RuntimeError) as info:
        _lib.knearest(xyz, np.array([10.0, 10.0, 10.0]), 2)
    assert str(info.value) == "CUDA xyz but the driver or nvrtc is not loaded"
    assert xyz.exported == 0


def test_cuda_pairs_without_cuda():
    xyz = Producer(np.zeros((4, 3)), device=(KDLCUDA, 0))
    with pytest.raises(RuntimeError) as info:
        _lib.pairs_within(xyz, np.array([10.0, 10.0, 10.0]), 2.0)
    assert str(info.value) == "CUDA xyz but the driver or nvrtc is not loaded"
    assert xyz.exported == 0
