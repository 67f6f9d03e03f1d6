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

For nexel each step is timed in parts, wall and CPU (all threads): the
update (check, and search or decide), getting the five arrays, and reading
them once (a sum over each: the least any use of the answer costs), and
beside them the time of writing the five arrays' bytes to fresh memory once
(the floor of any step that hands out new arrays). The
fresh rows are nexel.neighbor_list("ijSdD") at the cutoff and at cutoff +
skin (what a rebuild searches). The ratios compare medians of one run: the
machine may be shared, so compare runs side by side, not across sessions.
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


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    now = clocks()
    return now[0] - start[0], now[1] - start[1]


def medians(parts):
    """Median wall and CPU milliseconds of (wall, cpu) pairs."""
    if not parts:
        return float("nan"), float("nan")
    return 1e3 * float(np.median([p[0] for p in parts])), 1e3 * float(np.median([p[1] for p in parts]))


def run_one(library, n, steps):
    xyz, v, cell = system(n)
    base = peak_mb()
    times, rebuilds, extra = [], 0, {}
    cpu0 = time.process_time()
    if library == "nexel":
        import nexel

        nl = nexel.NeighborList(CUTOFF, skin=SKIN)
        updates, gets, reads, rebuild_steps, step_cpu = [], [], [], [], []
        for step in range(steps):
            pos = xyz + step * v
            t0 = clocks()
            nl.update(positions=pos, cell=cell, pbc=True)
            update = since(t0)
            t1 = clocks()
            out = nl.get("ijSdD")
            get = since(t1)
            t2 = clocks()
            for column in out:
                column.sum()
            reads.append(since(t2))
            times.append(update[0] + get[0])
            step_cpu.append(update[1] + get[1])
            rebuilds += nl.rebuilt
            if nl.rebuilt:
                rebuild_steps.append((update[0] + get[0], update[1] + get[1]))
            elif step:
                updates.append(update)
                gets.append(get)
            del out
        extra["update_ms"], extra["update_cpu_ms"] = medians(updates)
        extra["get_ms"], extra["get_cpu_ms"] = medians(gets)
        extra["step_ms"], extra["step_cpu_ms"] = medians([(u[0] + g[0], u[1] + g[1]) for u, g in zip(updates, gets)])
        extra["read_once_ms"], extra["read_once_cpu_ms"] = medians(reads)
        extra["rebuild_step_ms"], extra["rebuild_step_cpu_ms"] = medians(rebuild_steps)
        extra["pairs"] = int(nl.get("i").size)
        # The floor of a step that hands out new columns: writing their bytes once.
        from compare import fresh_write
        nbytes = sum(column.nbytes for column in nl.get("ijSdD"))
        extra["write_once_ms"] = 1e3 * fresh_write(np, nbytes, 9)
        # The reads are not part of the step.
        cpu0 = time.process_time() - sum(step_cpu)
    elif library == "nexel-fresh":
        import nexel

        fresh, fresh_skin = [], []
        for step in range(min(steps, 6)):
            pos = xyz + step * v
            t0 = clocks()
            out = nexel.neighbor_list("ijSdD", positions=pos, cell=cell, pbc=True, cutoff=CUTOFF)
            fresh.append(since(t0))
            times.append(fresh[-1][0])
            del out
            t0 = clocks()
            out = nexel.neighbor_list("ijSdD", positions=pos, cell=cell, pbc=True, cutoff=CUTOFF + SKIN)
            fresh_skin.append(since(t0))
            del out
        extra["fresh_ms"], extra["fresh_cpu_ms"] = medians(fresh[1:])
        extra["fresh_skin_ms"], extra["fresh_skin_cpu_ms"] = medians(fresh_skin[1:])
        rebuilds = len(times)
    elif library == "vesin":
        import vesin

        nl = vesin.NeighborList(cutoff=CUTOFF, full_list=True, skin=SKIN)
        for step in range(steps):
            pos = xyz + step * v
            t0 = time.perf_counter()
            out = nl.compute(pos, cell, True, quantities="ijSdD")
            times.append(time.perf_counter() - t0)
            if step == steps - 1:
                extra["pairs"] = int(len(out[0]))
            del out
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
    print()
    print("nexel's steps in parts, medians in ms as wall / CPU (all threads):")
    print("| atoms | update, no search | get ijSdD | update + get | read once | step with search | "
          "fresh list | fresh at cutoff + skin |")
    print("|---|---|---|---|---|---|---|---|")
    by = {(r["n"], r["library"]): r for r in rows}
    for n in args.sizes:
        ours, fresh = by.get((n, "nexel")), by.get((n, "nexel-fresh"), {})
        if not ours:
            continue
        pair = lambda r, key: f"{r.get(key + '_ms', float('nan')):.1f} / {r.get(key + '_cpu_ms', float('nan')):.1f}"
        print(f"| {n} | {pair(ours, 'update')} | {pair(ours, 'get')} | {pair(ours, 'step')} | "
              f"{pair(ours, 'read_once')} | {pair(ours, 'rebuild_step')} | {pair(fresh, 'fresh')} | "
              f"{pair(fresh, 'fresh_skin')} |")
    print()
    print("Ratios (wall; CPU in brackets):")
    for n in args.sizes:
        ours, fresh = by.get((n, "nexel")), by.get((n, "nexel-fresh"))
        if not ours:
            continue
        ratio = lambda a, b: f"{a[0] / b[0]:.2f} [{a[1] / b[1]:.2f}]"
        get = lambda r, key: (r[key + "_ms"], r[key + "_cpu_ms"])
        line = [f"{n} atoms:"]
        if fresh:
            line.append(f"update/fresh {ratio(get(ours, 'update'), get(fresh, 'fresh'))},")
            line.append(f"update+get/fresh {ratio(get(ours, 'step'), get(fresh, 'fresh'))},")
            line.append(f"step with search/fresh at cutoff+skin "
                        f"{ratio(get(ours, 'rebuild_step'), get(fresh, 'fresh_skin'))},")
        line.append(f"update/read once {ratio(get(ours, 'update'), get(ours, 'read_once'))},")
        line.append(f"update+get/read once {ratio(get(ours, 'step'), get(ours, 'read_once'))},")
        line.append(f"update+get/writing its output to fresh memory "
                    f"{ours['step_ms'] / ours['write_once_ms']:.2f} ({ours['write_once_ms']:.1f} ms)")
        for peer in ("vesin", "ase"):
            theirs = by.get((n, peer))
            if theirs:
                line.append(f", {peer}/nexel mean per step {theirs['mean_ms'] / ours['mean_ms']:.1f} "
                            f"[{theirs['cpu_ms_per_step'] / ours['cpu_ms_per_step']:.1f}]")
        print(" ".join(line))


if __name__ == "__main__":
    main()
