"""Inputs of the comparison: random atoms at a water-like density in a cube or
in a strongly sheared cell, and the conversions each library needs."""

import math
from dataclasses import dataclass

import numpy as np

DENSITY = 0.1  # atoms per cubic angstrom


@dataclass
class System:
    name: str
    rows: np.ndarray  # (3, 3) lattice rows, lower triangular: every peer reads this form
    xyz: np.ndarray  # (n, 3) positions inside the cell, float64

    @property
    def n(self):
        return len(self.xyz)

    @property
    def ortho(self):
        return not np.any(self.rows - np.diag(np.diag(self.rows)))

    @property
    def lengths(self):
        return np.diag(self.rows).copy()

    def widths(self):
        """Face-to-face distances of the cell."""
        volume = abs(np.linalg.det(self.rows))
        a, b, c = self.rows
        return np.array([volume / np.linalg.norm(np.cross(b, c)),
                         volume / np.linalg.norm(np.cross(c, a)),
                         volume / np.linalg.norm(np.cross(a, b))])

    def mda_box(self):
        """[a, b, c, alpha, beta, gamma] in degrees."""
        a, b, c = self.rows
        la, lb, lc = (np.linalg.norm(v) for v in (a, b, c))
        angle = lambda u, v: math.degrees(math.acos(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v)))
        return np.array([la, lb, lc, angle(b, c), angle(a, c), angle(a, b)], dtype=np.float32)


def cube(n, rng, density=DENSITY):
    side = (n / density) ** (1 / 3)
    return _filled("ortho", np.diag([side, side, side]), n, rng)


def sheared(n, rng, density=DENSITY):
    """All three cell angles at 60 degrees: the primitive cell of a face-centred
    cubic lattice, as sheared as a reduced cell gets."""
    s = (math.sqrt(2) * n / density) ** (1 / 3)
    rows = np.array([[s, 0, 0],
                     [s / 2, s * math.sqrt(3) / 2, 0],
                     [s / 2, s / (2 * math.sqrt(3)), s * math.sqrt(2 / 3)]])
    return _filled("triclinic", rows, n, rng)


def small_cube(rng):
    """Edge 6, 20 atoms: a cutoff of 10 reaches many periodic images."""
    return _filled("small", np.diag([6.0, 6.0, 6.0]), 20, rng)


def _filled(name, rows, n, rng):
    frac = rng.random((n, 3))
    return System(name, rows, frac @ rows)


def frames_of(system, count, rng, step=0.3):
    """`count` frames of the same atoms, each displaced a little and folded back
    into the cell, as a trajectory would give them."""
    inverse = np.linalg.inv(system.rows)
    out = np.empty((count, system.n, 3))
    for f in range(count):
        moved = system.xyz + rng.normal(scale=step, size=system.xyz.shape)
        frac = moved @ inverse
        frac -= np.floor(frac)
        frac[frac >= 1.0] = 0.0  # rounding can leave exactly 1 after the floor
        out[f] = frac @ system.rows
    return out
