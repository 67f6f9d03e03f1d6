#!/usr/bin/env python3
"""Batches, open boundaries and sparse systems, timed side by side in one run.

Sections (each can be picked with --only):
  fixed   the fixed cost of one call from Python (2 atoms)
  sparse  2, 100 and 1,000 atoms in boxes of 20-200 A against the same atoms
          in a box just large enough to hold them (no extra pairs across it)
  batch   many small systems in one call against a loop of nexel's own single
          calls and a loop of vesin calls, full and half lists (medians of
          interleaved repeats, since the batch's gain is in wall time)
  open    a slab, fcc(111), 6 layers, 15 A of vacuum, ~10,000 atoms, pbc
          (T, T, F), and a cluster in vacuum, no periodic axis, 1,000 and
          10,000 atoms, against vesin, ASE and matscipy

Every time is the best of several repeats (the machine may be shared); each
ratio is measured within this run. Prints a Markdown table.
"""

import argparse
import os
import sys
import time
import timeit

import numpy as np

from nexel import _lib

HAS_PBC = "pbc" in (_lib.pairs_within.__doc__ or "")
HAS_BATCH = hasattr(_lib, "pairs_within_batch")


def best(run, repeats=7, budget=5.0):
    run()
    times = []
    start = time.perf_counter()
    while len(times) < repeats and (not times or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def row(*cells):
    print("| " + " | ".join(str(c) for c in cells) + " |", flush=True)


def cluster(n, rng, spacing=2.2):
    """n atoms at about liquid spacing in a cube, none closer than 1 A."""
    side = spacing * n ** (1 / 3)
    return rng.uniform(0, side, (n, 3)), side


def pairs(xyz, cell, cutoff, **kw):
    return _lib.pairs_within(np.ascontiguousarray(xyz), np.asarray(cell, dtype=float), cutoff, **kw)


# ------------------------------------------------------------------ fixed

def section_fixed(args):
    xyz = np.array([[0.0, 0, 0], [0.5, 0, 0]])
    box = np.array([20.0, 20, 20])
    print("\n### Fixed cost of a call (2 atoms, 20 Å box, cutoff 3)\n")
    # On a shared machine the mean counts the time the process waits for a
    # core; the best single call is the cost of the call itself, and the CPU
    # time of a run of calls what they cost on average without the waits.
    row("call", "best single call", "mean of 2,000 (best, median of 15)", "CPU per call (best, median of 15)")
    row("---", "---", "---", "---")
    for label, fn in [("_lib.pairs_within", lambda: _lib.pairs_within(xyz, box, 3.0)),
                      ("_lib.knearest k=1", lambda: _lib.knearest(xyz, box, 1))]:
        walls, cpus = [], []
        for _ in range(15):
            wall, cpu = timed(lambda: [fn() for _ in range(2000)])
            walls.append(wall / 2000)
            cpus.append(cpu / 2000)
        single = min(timeit.repeat(fn, number=1, repeat=20000))
        row(label, fmt(single), f"{fmt(min(walls))}, {fmt(np.median(walls))}",
            f"{fmt(min(cpus))}, {fmt(np.median(cpus))}")


# ------------------------------------------------------------------ sparse

def section_sparse(args):
    rng = np.random.default_rng(5)
    print("\n### Sparse systems against the same atoms in a tight box\n")
    row("atoms", "box", "cutoff", "sparse", "tight box", "sparse / tight")
    row("---", "---", "---", "---", "---", "---")
    for n in (2, 100, 1000):
        xyz, side = cluster(n, rng)
        for box in (20, 50, 200):
            if box < side + 10:
                continue
            for cutoff in (1.0, 3.0, 5.0):
                placed = xyz + 5.0
                tight = xyz.max(0) - xyz.min(0) + cutoff + 1e-6
                shifted = xyz - xyz.min(0)
                t_sparse = best(lambda: pairs(placed, [box] * 3, cutoff))
                t_tight = best(lambda: pairs(shifted, tight, cutoff))
                row(n, f"{box} Å", cutoff, fmt(t_sparse), fmt(t_tight), f"{t_sparse / t_tight:.2f}")


# ------------------------------------------------------------------ batch

def liquid_systems(count, n, rng):
    """count systems of n atoms, each in its own random box at ~0.085 atoms/A^3."""
    systems = []
    for _ in range(count):
        L = (n / 0.085) ** (1 / 3) * rng.uniform(0.9, 1.1, 3)
        systems.append((rng.uniform(0, 1, (n, 3)) * L, np.diag(L)))
    return systems


def timed(run):
    """Wall and CPU time of one run (CPU summed over all threads)."""
    w0, c0 = time.perf_counter(), time.process_time()
    run()
    return time.perf_counter() - w0, time.process_time() - c0


def interleaved(runs, repeats):
    """Each run timed `repeats` times, the runs taking turns, so that a change
    in the machine's load falls on all of them alike. Per run: the lists of
    wall and CPU times."""
    for run in runs:
        run()
    walls = [[] for _ in runs]
    cpus = [[] for _ in runs]
    for _ in range(repeats):
        for k, run in enumerate(runs):
            w, c = timed(run)
            walls[k].append(w)
            cpus[k].append(c)
    return walls, cpus


def section_batch(args):
    import vesin

    rng = np.random.default_rng(7)
    print("\n### Batches (cutoff 5, "
          f"{len(os.sched_getaffinity(0))} cores; medians of {args.batch_repeats} interleaved repeats, "
          "ratios per repeat)\n")
    row("systems", "list", "batch call", "loop of nexel calls", "loop of vesin calls", "nexel loop / batch",
        "vesin loop / batch", "CPU: batch, nexel loop")
    row("---", "---", "---", "---", "---", "---", "---", "---")
    for count, n in ((1000, 64), (100, 1000)):
        systems = liquid_systems(count, n, rng)
        xyz = np.concatenate([s[0] for s in systems])
        cells = np.stack([s[1] for s in systems])
        counts = [n] * count
        cutoff = 5.0
        kw = {"shifts": "given"} if HAS_PBC else {}
        for half in (False, True):

            def batch():
                return _lib.pairs_within_batch(xyz, counts, cells, cutoff, half=half)

            def own_loop():
                return [_lib.pairs_within(p, c, cutoff, half=half, **kw) for p, c in systems]

            nl = vesin.NeighborList(cutoff=cutoff, full_list=not half)

            def vesin_loop():
                return [nl.compute(points=p, box=c, periodic=True, quantities="ijS") for p, c in systems]

            # The same records, system by system.
            got = [np.from_dlpack(a) for a in batch()]
            total = sum(len(np.from_dlpack(r[0])) for r in own_loop())
            assert len(got[0]) == total == got[4][-1], (len(got[0]), total)
            (w_batch, w_own), (c_batch, c_own) = interleaved([batch, own_loop], args.batch_repeats)
            (w_vesin,), _ = interleaved([vesin_loop], 3)
            own_ratio = np.median(np.array(w_own) / np.array(w_batch))
            vesin_ratio = np.median(w_vesin) / np.median(w_batch)
            row(f"{count} × {n}", "half" if half else "full", fmt(np.median(w_batch)), fmt(np.median(w_own)),
                fmt(np.median(w_vesin)), f"{own_ratio:.2f}", f"{vesin_ratio:.1f}",
                f"{fmt(np.median(c_batch))}, {fmt(np.median(c_own))}")

    # CPU per record of the last batch (100 × 1000) against one search over
    # as many atoms at the same density: the batch's own overhead, apart from
    # what every record costs.
    side = (count * n / 0.085) ** (1 / 3)
    whole = rng.uniform(0, side, (count * n, 3))
    print(f"\n| list | CPU per record: batch {count} × {n} | one search of {count * n:,} atoms | loop of vesin calls |")
    print("| --- | --- | --- | --- |")
    for half in (False, True):
        batch = lambda: _lib.pairs_within_batch(xyz, counts, cells, 5.0, half=half)
        one = lambda: pairs(whole, [side] * 3, 5.0, half=half)
        nl = vesin.NeighborList(cutoff=cutoff, full_list=not half)
        vesin_loop = lambda: [nl.compute(points=p, box=c, periodic=True, quantities="ijS") for p, c in systems]
        records = [len(np.from_dlpack(f()[0])) for f in (batch, one)]
        _, (c_batch, c_one) = interleaved([batch, one], args.batch_repeats)
        _, (c_vesin,) = interleaved([vesin_loop], 3)
        row("half" if half else "full", f"{np.median(c_batch) / records[0] * 1e9:.1f} ns",
            f"{np.median(c_one) / records[1] * 1e9:.1f} ns", f"{np.median(c_vesin) / records[0] * 1e9:.1f} ns")


# ------------------------------------------------------------------ open boundaries

def peers_open(xyz, cell, pbc, cutoff):
    """Runners for the peers on the same positions and periodicity."""
    runs = {}
    try:
        import vesin

        nl = vesin.NeighborList(cutoff=cutoff, full_list=True)
        if all(pbc) or not any(pbc):
            runs["vesin"] = lambda: nl.compute(points=xyz, box=cell if any(pbc) else np.zeros((3, 3)),
                                               periodic=bool(any(pbc)), quantities="ijS")
        else:
            try:
                nl.compute(points=xyz[:2], box=cell, periodic=list(pbc), quantities="ijS")
                runs["vesin"] = lambda: nl.compute(points=xyz, box=cell, periodic=list(pbc), quantities="ijS")
            except Exception as err:  # one flag for all axes only
                runs["vesin"] = str(err).splitlines()[0][:60]
    except ImportError:
        pass
    try:
        import ase
        from ase.neighborlist import neighbor_list

        atoms = ase.Atoms(positions=xyz, cell=cell, pbc=pbc)
        runs["ASE"] = lambda: neighbor_list("ijS", atoms, cutoff)
    except ImportError:
        pass
    try:
        from matscipy.neighbours import neighbour_list

        mcell = cell if np.linalg.det(cell) != 0 else np.diag(xyz.max(0) - xyz.min(0) + 2 * cutoff)
        runs["matscipy"] = lambda: neighbour_list("ijS", positions=xyz, cell=mcell, pbc=list(pbc), cutoff=cutoff)
    except ImportError:
        pass
    return runs


WITHOUT = set()


def compare_open(label, xyz, cell, pbc, cutoff):
    run_nexel = lambda: pairs(xyz, cell, cutoff, pbc=list(pbc), shifts="given")
    count = len(np.from_dlpack(run_nexel()[0]))
    t_nexel = best(run_nexel)
    cells = [label, len(xyz), count, fmt(t_nexel)]
    for name, run in peers_open(xyz, cell, pbc, cutoff).items():
        if name.lower() in WITHOUT:
            cells.append(f"{name}: not run")
            continue
        if isinstance(run, str):
            cells.append(f"{name}: n/a ({run})")
            continue
        out = run()
        found = len(out[0])
        t = best(run, repeats=3)
        agree = "" if found == count else f", {found} pairs"
        cells.append(f"{name} {fmt(t)} ({t / t_nexel:.1f}×{agree})")
    row(*cells)


def section_open(args):
    if not HAS_PBC:
        print("\n(open boundaries need the pbc argument)")
        return
    from ase.build import fcc111

    print("\n### Open boundaries (cutoff 5, full lists; peer time and ratio peer / nexel)\n")
    row("system", "atoms", "pairs", "nexel", "peers", "", "")
    row("---", "---", "---", "---", "---", "---", "---")
    slab = fcc111("Cu", size=(41, 41, 6), vacuum=7.5)
    if not args.no_slab:
        compare_open("slab fcc(111) 6 layers, 15 Å vacuum, pbc TTF", slab.positions, np.array(slab.cell),
                     (True, True, False), 5.0)
    rng = np.random.default_rng(3)
    for n in args.cluster_sizes:
        xyz, _ = cluster(n, rng)
        compare_open(f"cluster in vacuum, pbc FFF", xyz, np.zeros((3, 3)), (False, False, False), 5.0)


SECTIONS = {"fixed": section_fixed, "sparse": section_sparse, "batch": section_batch, "open": section_open}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", nargs="*", choices=sorted(SECTIONS), default=None)
    parser.add_argument("--without", nargs="*", default=[], help="peers to leave out of the open cases")
    parser.add_argument("--cluster-sizes", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--no-slab", action="store_true")
    parser.add_argument("--batch-repeats", type=int, default=9)
    args = parser.parse_args()
    WITHOUT.update(name.lower() for name in args.without)
    print(f"nexel {_lib.__version__}, {len(os.sched_getaffinity(0))} cores, load average "
          f"{os.getloadavg()[0]:.1f}")
    for name in args.only or SECTIONS:
        SECTIONS[name](args)


if __name__ == "__main__":
    main()
