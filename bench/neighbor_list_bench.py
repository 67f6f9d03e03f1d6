"""nexel.neighbor_list against ASE's, vesin's and matscipy's on the same systems.

    python bench/neighbor_list_bench.py [--repeat 3] [--threads N]

Each call asks for "ijSdD" with a float cutoff, full list; best of --repeat
wall times, and each peer's time over nexel's. Every library's answer is
checked against nexel's (as sorted sets of (i, j, S)) before it is timed.
"""

import argparse
import time

import numpy as np
from ase import Atoms
from ase.build import bulk
from ase.neighborlist import neighbor_list as ase_list

import nexel


def systems():
    rng = np.random.default_rng(0)
    yield "Cu fcc 4000 atoms, rc 5", bulk("Cu", "fcc", a=3.6, cubic=True).repeat(10), 5.0
    yield "Cu fcc primitive 1000, rc 6", bulk("Cu", "fcc", a=3.6).repeat(10), 6.0
    cell = np.array([[30.0, 0, 0], [6.0, 28.0, 0], [-4.0, 5.0, 32.0]])
    frac = rng.uniform(-1.0, 2.0, (8000, 3))
    yield "random 8000 atoms outside a skewed cell, rc 4", Atoms("Ar8000", scaled_positions=frac, cell=cell,
                                                                  pbc=True), 4.0


def peers():
    found = {"ase": lambda a, rc: ase_list("ijSdD", a, rc)}
    try:
        import vesin
        found["vesin"] = lambda a, rc: vesin.ase_neighbor_list("ijSdD", a, rc)
    except ImportError:
        pass
    try:
        from matscipy.neighbours import neighbour_list
        found["matscipy"] = lambda a, rc: neighbour_list("ijSdD", a, rc)
    except ImportError:
        pass
    return found


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def keys(i, j, S):
    # Peers differ in their integer types (matscipy's are 32-bit).
    i, j, S = (np.asarray(a, dtype=np.int64) for a in (i, j, S))
    return np.sort(((i * 1_000_003 + j) * 101 + S[:, 0]) * 10_201 + S[:, 1] * 101 + S[:, 2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    nexel.set_num_threads(args.threads)
    others = peers()
    print(f"threads: {nexel.get_num_threads()}")
    print("| system | pairs | nexel (ms) | " + " | ".join(f"{p} (ms) | {p}/nexel" for p in others) + " |")
    print("|---" * (3 + 2 * len(others)) + "|")
    for name, atoms, rc in systems():
        t_ours, ours = best(lambda: nexel.neighbor_list("ijSdD", atoms, rc), args.repeat)
        row = [name, str(len(ours[0])), f"{1e3 * t_ours:.1f}"]
        for peer, fn in others.items():
            t, theirs = best(lambda: fn(atoms, rc), args.repeat)
            if not np.array_equal(keys(*ours[:3]), keys(*theirs[:3])):
                raise SystemExit(f"{peer} disagrees with nexel on {name}")
            row += [f"{1e3 * t:.1f}", f"{t / t_ours:.1f}"]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
