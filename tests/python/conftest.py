"""Cells and positions that the Python tests share, and a generator seeded by
each test's name."""

import zlib

import numpy as np
import pytest


def random_cell(rng, kind):
    """Lattice rows of a cell of the given kind, about 8 to 12 long."""
    if kind == "cube":
        return np.diag([10.0, 10.0, 10.0])
    if kind == "box":
        return np.diag(rng.uniform(7.0, 12.0, 3))
    if kind == "lower":
        h = np.diag(rng.uniform(8.0, 11.0, 3))
        h[1, 0], h[2, 0], h[2, 1] = rng.uniform(-4.0, 4.0, 3)
        return h
    h = np.diag(rng.uniform(8.0, 11.0, 3)) + rng.uniform(-3.0, 3.0, (3, 3))
    return h if np.linalg.det(h) > 0 else h[[1, 0, 2]]


def inside(rng, cell, n):
    """n positions strictly inside the cell."""
    return rng.uniform(0.0, 1.0, (n, 3)) @ cell


@pytest.fixture
def rng(request):
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))
