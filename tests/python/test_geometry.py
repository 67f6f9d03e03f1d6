"""nexel.geometry against minimum images found by plain enumeration."""

import itertools

import numpy as np
import pytest

from nexel import geometry

CELLS = {
    "box": np.diag([4.0, 5.0, 6.5]),
    "skewed": np.array([[5.0, 0.0, 0.0], [3.9, 2.0, 0.0], [1.0, 1.5, 4.0]]),
}


def brute_shortest(diffs, cell):
    # Near the origin first, then every image within two lattice steps of it.
    diffs = diffs - np.round(np.linalg.solve(cell.T, diffs.T).T) @ cell
    images = np.array(list(itertools.product(range(-2, 3), repeat=3))) @ cell
    candidates = diffs[:, None, :] + images[None, :, :]
    best = np.argmin(np.einsum("nik,nik->ni", candidates, candidates), axis=1)
    return candidates[np.arange(len(diffs)), best]


@pytest.mark.parametrize("name", CELLS)
def test_shortest_images_match_enumeration(name):
    cell = CELLS[name]
    rng = np.random.default_rng(1)
    p, q = rng.uniform(-12, 12, (50, 3)), rng.uniform(-12, 12, (50, 3))
    want = brute_shortest(q - p, cell)
    np.testing.assert_allclose(geometry.displacements(p, q, cell, shortest=True), want, atol=1e-9)
    np.testing.assert_allclose(geometry.distances(p, q, cell, shortest=True), np.linalg.norm(want, axis=1), atol=1e-9)
    # The default image is a lattice translate of the difference, never shorter than the shortest.
    default = geometry.minimum_image(q - p, cell)
    lattice = np.linalg.solve(cell.T, (default - (q - p)).T).T
    np.testing.assert_allclose(lattice, np.round(lattice), atol=1e-9)
    assert (np.linalg.norm(default, axis=1) >= np.linalg.norm(want, axis=1) - 1e-9).all()
    if name == "box":
        np.testing.assert_allclose(default, want, atol=1e-9)


def test_single_points_lists_and_wrapping():
    cell = CELLS["skewed"]
    d = geometry.distances([0, 0, 0], [[4.9, 0.1, 0.0]], cell.tolist(), shortest=True)
    np.testing.assert_allclose(d, [np.linalg.norm(brute_shortest(np.array([[4.9, 0.1, 0.0]]), cell))])
    assert geometry.displacements([0, 0, 0], [1, 2, 3], [10, 10, 10]).shape == (3,)
    rng = np.random.default_rng(2)
    points = rng.uniform(-20, 20, (40, 3))
    wrapped = geometry.wrap_positions(points, cell)
    fractional = np.linalg.solve(cell.T, wrapped.T).T
    assert ((fractional >= -1e-12) & (fractional < 1 + 1e-12)).all()
    shift = np.linalg.solve(cell.T, (wrapped - points).T).T
    np.testing.assert_allclose(shift, np.round(shift), atol=1e-9)


def test_nan_rows_stay_nan_and_bad_input_is_named():
    out = geometry.minimum_image([[np.nan, 0, 0], [1, 1, 1]], np.eye(3) * 4, shortest=True)
    assert np.isnan(out[0]).any() and np.allclose(out[1], [1, 1, 1])
    with pytest.raises(ValueError, match=r"diffs must have shape \(n, 3\) or \(3,\), got \(2, 2\)"):
        geometry.minimum_image(np.zeros((2, 2)), np.eye(3))
    with pytest.raises(ValueError, match="three non-zero lattice vectors"):
        geometry.minimum_image(np.zeros((2, 3)), np.diag([1.0, 1.0, 0.0]))
    with pytest.raises(TypeError, match="shortest must be a bool"):
        geometry.minimum_image(np.zeros((2, 3)), np.eye(3), shortest="yes")
    with pytest.raises(ValueError, match=r"p must have one point or as many as q \(3\)"):
        geometry.displacements(np.zeros((2, 3)), np.zeros((3, 3)), np.eye(3))
