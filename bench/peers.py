"""Each library behind one small adapter. An adapter returns a Job (a function
to time and a way to read its output as records) or Cannot with the reason
the library cannot answer the case. Only the library's own call, and what a
user needs to turn its output into the asked-for list, runs in the timed
function: building inputs in the library's own types happens before."""

import ctypes
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np


@dataclass
class Cannot:
    reason: str


@dataclass
class Job:
    run: Callable[[], object]
    # Pairs: (i, j, S or None, dist2). k-nearest: (indices (rows, k), dist2).
    # Distances: dist2.
    read: Callable[[object], tuple]


def one_image_only(system, cutoff):
    return cutoff >= 0.5 * system.widths().min()


def half_of(i, j, S):
    """Of (i, j, S) and (j, i, -S) keep the one with i < j; for an atom and
    its own image, the one whose shift points negative first."""
    keep = i < j
    same = i == j
    if S is not None and same.any():
        first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
        keep |= same & (first < 0)
    return keep


# ---------------------------------------------------------------- nexel

class Peer:
    """What a library cannot do, unless its adapter says otherwise."""

    def knearest(self, system, frames, k):
        return Cannot("no k-NN")

    def distances(self, system, point, points):
        return Cannot("no distances")


class Nexel:
    name = "nexel"

    def __init__(self, threads):
        import nexel
        self.lib = nexel
        self.c = ctypes.CDLL(str(nexel.library_path()))
        self.c.lx_dist2_many.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                         ctypes.c_void_p]
        self.c.lx_dist2_many.restype = ctypes.c_int32

    def pairs(self, system, cutoff, half):
        cell = np.ascontiguousarray(system.rows)

        def run():
            return tuple(np.from_dlpack(t) for t in self.lib.pairs_within(system.xyz, cell, cutoff, half=half))

        return Job(run, lambda out: (out[0], out[1], out[2], out[3]))

    def knearest(self, system, frames, k):
        cell = np.ascontiguousarray(system.rows)

        def run():
            idx, d2 = self.lib.knearest(frames, cell, k)
            return np.from_dlpack(idx), np.from_dlpack(d2)

        return Job(run, lambda out: (out[0].reshape(-1, k), out[1].reshape(-1, k)))

    def distances(self, system, point, points):
        cell = np.zeros(12)
        cell[:9] = system.rows.ravel()
        out = np.empty(len(points))
        point = np.ascontiguousarray(point, dtype=np.float64)
        points = np.ascontiguousarray(points, dtype=np.float64)

        def run():
            status = self.c.lx_dist2_many(cell.ctypes.data, point.ctypes.data, points.ctypes.data, len(points),
                                          out.ctypes.data)
            assert status == 0
            return out

        return Job(run, lambda out: out)


# ---------------------------------------------------------------- vesin

class Vesin(Peer):
    name = "vesin"

    def __init__(self, threads):
        import vesin
        self.vesin = vesin
        self.threads = threads

    def pairs(self, system, cutoff, half):
        nl = self.vesin.NeighborList(cutoff=cutoff, full_list=not half, n_threads=self.threads)

        def run():
            return nl.compute(points=system.xyz, box=system.rows, periodic=True, quantities="ijSd")

        return Job(run, lambda out: (out[0], out[1], out[2], out[3] ** 2))


# ---------------------------------------------------------------- matscipy

class Matscipy(Peer):
    name = "matscipy"

    def __init__(self, threads):
        from matscipy.neighbours import neighbour_list
        self.neighbour_list = neighbour_list

    def pairs(self, system, cutoff, half):
        def run():
            i, j, S, d = self.neighbour_list("ijSd", positions=system.xyz, cell=system.rows, pbc=[True] * 3,
                                             cutoff=cutoff)
            if half:
                keep = half_of(i, j, S)
                i, j, S, d = i[keep], j[keep], S[keep], d[keep]
            return i, j, S, d

        return Job(run, lambda out: (out[0], out[1], out[2], out[3] ** 2))


# ---------------------------------------------------------------- ASE

class Ase(Peer):
    name = "ase"

    def __init__(self, threads):
        import ase
        from ase.geometry import get_distances
        from ase.neighborlist import neighbor_list
        self.ase = ase
        self.neighbor_list = neighbor_list
        self.get_distances = get_distances

    def pairs(self, system, cutoff, half):
        atoms = self.ase.Atoms(positions=system.xyz, cell=system.rows, pbc=True)

        def run():
            i, j, S, d = self.neighbor_list("ijSd", atoms, cutoff)
            if half:
                keep = half_of(i, j, S)
                i, j, S, d = i[keep], j[keep], S[keep], d[keep]
            return i, j, S, d

        return Job(run, lambda out: (out[0], out[1], out[2], out[3] ** 2))

    def distances(self, system, point, points):
        def run():
            return self.get_distances(point[None, :], points, cell=system.rows, pbc=True)[1]

        return Job(run, lambda out: out.ravel() ** 2)


# ---------------------------------------------------------------- freud

class Freud(Peer):
    def __init__(self, threads, structure):
        import freud
        freud.parallel.set_num_threads(threads)
        self.freud = freud
        self.structure = structure
        self.name = "freud " + structure

    def _box_points(self, system, xyz):
        box = self.freud.box.Box.from_matrix(system.rows.T)
        centre = 0.5 * system.rows.sum(axis=0)
        return box, box.wrap(np.asarray(xyz - centre, dtype=np.float32))

    def _index(self, box, points, cell_width=None):
        """cell_width None: LinkCell picks its own, as for a k-nearest query."""
        if self.structure == "AABBQuery":
            return self.freud.locality.AABBQuery(box, points)
        if cell_width is None:
            return self.freud.locality.LinkCell(box, points)
        return self.freud.locality.LinkCell(box, points, cell_width=cell_width)

    def pairs(self, system, cutoff, half):
        if one_image_only(system, cutoff):
            return Cannot("one image only")
        box, points = self._box_points(system, system.xyz)

        def run():
            nlist = self._index(box, points, cutoff).query(
                points, dict(r_max=cutoff, exclude_ii=True)).toNeighborList()
            if half:
                nlist = nlist.filter(nlist.query_point_indices < nlist.point_indices)
            return nlist

        return Job(run, lambda nl: (nl.query_point_indices, nl.point_indices, None,
                                    nl.distances.astype(np.float64) ** 2))

    def knearest(self, system, frames, k):
        boxed = [self._box_points(system, f) for f in frames.reshape(-1, system.n, 3)]

        def run():
            out = []
            for box, points in boxed:
                q = self._index(box, points)
                out.append(q.query(points, dict(num_neighbors=k, exclude_ii=True)).toNeighborList(
                    sort_by_distance=True))
            return out

        def read(nlists):
            idx = np.concatenate([nl.point_indices.reshape(-1, k) for nl in nlists])
            d2 = np.concatenate([nl.distances.reshape(-1, k).astype(np.float64) ** 2 for nl in nlists])
            return idx, d2

        return Job(run, read)

    def distances(self, system, point, points):
        if self.structure != "AABBQuery":
            return Cannot("box function: see AABBQuery")
        box, _ = self._box_points(system, points[:1])
        p = np.asarray(point[None, :], dtype=np.float32)
        q = np.asarray(points, dtype=np.float32)

        def run():
            return box.compute_all_distances(p, q)

        return Job(run, lambda out: out.ravel().astype(np.float64) ** 2)


# ---------------------------------------------------------------- SciPy

class Scipy(Peer):
    name = "scipy cKDTree"

    def __init__(self, threads):
        from scipy.spatial import cKDTree
        self.cKDTree = cKDTree
        self.threads = threads

    def pairs(self, system, cutoff, half):
        return Cannot("k-NN only")

    def knearest(self, system, frames, k):
        if not system.ortho:
            return Cannot("boxes only")
        lengths = system.lengths
        frames = frames.reshape(-1, system.n, 3)

        def run():
            out = []
            for xyz in frames:
                d, idx = self.cKDTree(xyz, boxsize=lengths).query(xyz, k=k + 1, workers=self.threads)
                out.append((idx[:, 1:], d[:, 1:]))
            return out

        return Job(run, lambda out: (np.concatenate([o[0] for o in out]),
                                     np.concatenate([o[1] for o in out]) ** 2))


# ---------------------------------------------------------------- MDAnalysis

class MDAnalysis(Peer):
    name = "MDAnalysis"

    def __init__(self, threads):
        from MDAnalysis.lib import distances
        self.d = distances
        self.backend = "OpenMP" if threads > 1 and getattr(distances, "USED_OPENMP", False) else "serial"

    def pairs(self, system, cutoff, half):
        if one_image_only(system, cutoff):
            return Cannot("one image only")
        box = system.mda_box()

        def run():
            pairs, d = self.d.self_capped_distance(system.xyz, cutoff, box=box)
            if not half:
                pairs = np.concatenate([pairs, pairs[:, ::-1]])
                d = np.concatenate([d, d])
            return pairs, d

        return Job(run, lambda out: (out[0][:, 0], out[0][:, 1], None, out[1].astype(np.float64) ** 2))

    def distances(self, system, point, points):
        box = system.mda_box()

        def run():
            return self.d.distance_array(point[None, :], points, box=box, backend=self.backend)

        return Job(run, lambda out: out.ravel().astype(np.float64) ** 2)


def load(threads):
    """Every peer that imports; a missing one is reported, not dropped."""
    makers = [("vesin", lambda: Vesin(threads)), ("matscipy", lambda: Matscipy(threads)),
              ("ase", lambda: Ase(threads)), ("freud AABBQuery", lambda: Freud(threads, "AABBQuery")),
              ("freud LinkCell", lambda: Freud(threads, "LinkCell")), ("scipy cKDTree", lambda: Scipy(threads)),
              ("MDAnalysis", lambda: MDAnalysis(threads))]
    peers, missing = [], {}
    for name, make in makers:
        try:
            peers.append(make())
        except ImportError as e:
            missing[name] = str(e)
    return peers, missing
