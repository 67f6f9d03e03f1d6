"""An MD-like loop: the same atoms searched at every step while they move a
little, with nexel.NeighborList, vesin's NeighborList (same skin) and ASE's
NeighborList. Each (library, size) runs in a fresh process so that its peak
resident memory is its own.

    python bench/md_loop.py [--sizes 10000 100000] [--steps 100]

Atoms: random at 0.1 atoms/A^3 in a cube; each moves 0.02 A a step along a
fixed random direction of its own (ballistic, as over a few MD steps), so
that the most-moved atom passes skin/2 = 0.5 A every 25 steps. Cutoff 5 A,
skin 1 A, full lists, quantities i, j, S, d, D for nexel and vesin. ASE's
NeighborList is timed on update(atoms), which searches or not; reading its
lists atom by atom (get_neighbors) is not timed.
"""

import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

CUTOFF, SKIN, DENSITY, MOVE = 5.0, 1.0, 0.1, 0.02


def system(n, seed=1):
    rng = np.random.default_rng(seed)
    edge = (n / DENSITY) ** (1 / 3)
    xyz = rng.random((n, 3)) * edge
    v = rng.normal(size=(n, 3))
    v *= MOVE / np.linalg.norm(v, axis=1)[:, None]
    return xyz, v, np.eye(3) * edge


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_one(library, n, steps):
    xyz, v, cell = system(n)
    base = peak_mb()
    times, rebuilds, extra = [], 0, {}
    cpu0 = time.process_time()
    if library == "nexel":
        import nexel

        nl = nexel.NeighborList(CUTOFF, skin=SKIN)
        reads, updates = [], []
        for step in range(steps):
            pos = xyz + step * v
            t0 = time.perf_counter()
            nl.update(positions=pos, cell=cell, pbc=True)
            t1 = time.perf_counter()
            out = nl.get("ijSdD")
            t2 = time.perf_counter()
            times.append(t2 - t0)
            rebuilds += nl.rebuilt
            if not nl.rebuilt and step:
                updates.append(t1 - t0)
                reads.append(t2 - t1)
        extra["update_no_rebuild_ms"] = 1e3 * float(np.median(updates))
        extra["read_ms"] = 1e3 * float(np.median(reads))
        extra["pairs"] = int(len(out[0]))
    elif library == "nexel-fresh":
        import nexel

        fresh = []
        for step in range(min(steps, 10)):
            pos = xyz + step * v
            t0 = time.perf_counter()
            out = nexel.NeighborList(CUTOFF).compute("ijSdD", positions=pos, cell=cell, pbc=True)
            fresh.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            nexel.pairs_within(pos, cell, CUTOFF)
            times.append(time.perf_counter() - t0)
        extra["fresh_list_ms"] = 1e3 * float(np.median(fresh[1:]))
        extra["pairs"] = int(len(out[0]))
        rebuilds = len(times)
    elif library == "vesin":
        import vesin

        nl = vesin.NeighborList(cutoff=CUTOFF, full_list=True, skin=SKIN)
        for step in range(steps):
            pos = xyz + step * v
            t0 = time.perf_counter()
            out = nl.compute(pos, cell, True, quantities="ijSdD")
            times.append(time.perf_counter() - t0)
        extra["pairs"] = int(len(out[0]))
        rebuilds = None
    elif library == "ase":
        import ase
        from ase.neighborlist import NeighborList, NewPrimitiveNeighborList

        atoms = ase.Atoms(positions=xyz, cell=cell, pbc=True)
        nl = NeighborList([CUTOFF / 2] * n, skin=SKIN, self_interaction=False, bothways=True,
                          primitive=NewPrimitiveNeighborList)
        for step in range(steps):
            atoms.positions = xyz + step * v
            t0 = time.perf_counter()
            rebuilds += bool(nl.update(atoms))
            times.append(time.perf_counter() - t0)
            if sum(times) > 300:
                extra["steps_run"] = step + 1
                break
    cpu = (time.process_time() - cpu0) * 1e3 / max(len(times), 1)
    t = np.array(times) * 1e3
    return {"cpu_ms_per_step": cpu, "library": library, "n": n, "mean_ms": float(t.mean()), "median_ms": float(np.median(t)),
            "first_ms": float(t[0]), "rebuilds": rebuilds, "peak_mb": peak_mb(), "start_mb": base, **extra}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--libraries", nargs="+", default=["nexel", "nexel-fresh", "vesin", "ase"])
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_one(args.one[0], int(args.one[1]), args.steps)))
        return
    rows = []
    for n in args.sizes:
        for library in args.libraries:
            done = subprocess.run([sys.executable, __file__, "--one", library, str(n), "--steps", str(args.steps)],
                                  capture_output=True, text=True)
            if done.returncode:
                print(f"{library} {n}: failed\n{done.stderr[-2000:]}", file=sys.stderr)
                continue
            row = json.loads(done.stdout.strip().splitlines()[-1])
            rows.append(row)
            print(json.dumps(row), flush=True)
    print()
    print("| atoms | library | mean ms/step | median ms/step | first step ms | CPU ms/step | rebuilds | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['n']} | {r['library']} | {r['mean_ms']:.1f} | {r['median_ms']:.1f} | {r['first_ms']:.1f} | "
              f"{r['cpu_ms_per_step']:.1f} | {r['rebuilds']} | {r['peak_mb']:.0f} |")


if __name__ == "__main__":
    main()
