#!/usr/bin/env python3
"""nexel beside the neighbour-search libraries users pick today.

One run times every case on the same inputs with the same thread count for
every library, after checking that each library agrees with nexel on the
answer. Each time is the median of several repeats; each ratio is the peer's
time over nexel's, so above 1 means nexel is faster. A library that cannot
do a case says why. Run it through bench/run, which sets up the libraries.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The O(n) part allowed in a pair search's peak memory beyond 1.5 times its
# output: the mesh, the positions in bin order and the partner table.
PER_ATOM = 256
sys.path.insert(0, str(HERE))


@dataclass
class Outcome:
    seconds: float = None
    repeats: int = 0
    note: str = ""  # why not timed, or what the agreement check allowed
    agrees: bool = True


@dataclass
class Case:
    kind: str  # pairs, knearest, distances
    label: str
    n: int
    build: object  # rng -> (system, extra)
    params: dict
    nexel: Outcome = None
    peers: dict = field(default_factory=dict)
    memory: dict = None
    fresh: float = None  # seconds to write nexel's output bytes to fresh memory


def load_history(path):
    if not path.exists():
        return {}
    return {tuple(json.loads(k)): tuple(v) for k, v in json.loads(path.read_text()).items()}


def save_history(path, history):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({json.dumps(list(k)): list(v) for k, v in history.items()}))


def pin_threads(threads):
    """Every library sees the same cores: the thread pools size themselves
    from the affinity mask, OpenMP from its variable."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    os.environ["OMP_NUM_THREADS"] = str(threads)


def timed(run, repeats, budget):
    """The first run (warm-up, whose output is kept for the agreement check),
    then up to `repeats` timed runs while they fit in the budget."""
    start = time.perf_counter()
    first = run()
    warm = time.perf_counter() - start
    times = []
    while len(times) < repeats and warm + sum(times) < budget:
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return first, (statistics.median(times) if times else warm), max(len(times), 1)


def expected_records(n, cutoff, half, density):
    return 4 / 3 * math.pi * cutoff ** 3 * density * n * (0.5 if half else 1.0)


def pair_cases(args, systems):
    cases = []
    for shape in ("ortho", "triclinic"):
        for n in args.sizes:
            for cutoff in (5.0, 8.0):
                for half in (False, True):
                    make = systems.cube if shape == "ortho" else systems.sheared
                    label = f"{shape} n={n:,} rc={cutoff:g} {'half' if half else 'full'}"
                    cases.append(Case("pairs", label, n, lambda rng, make=make, n=n: make(n, rng),
                                      dict(cutoff=cutoff, half=half, shape=shape)))
    for half in (False, True):
        cases.append(Case("pairs", f"small cell n=20 edge 6 rc=10 {'half' if half else 'full'}", 20,
                          lambda rng: systems.small_cube(rng), dict(cutoff=10.0, half=half, shape="small")))
    return cases


# The lead k-nearest must keep on SciPy's cKDTree and freud, one thread
# against one thread (--threads 1).
KNN_LEAD = 5


def knearest_cases(args, systems):
    cases = []
    for shape in ("ortho", "triclinic"):
        for n in [n for n in args.sizes if n >= 10_000]:
            for frames in (1, 10):
                make = systems.cube if shape == "ortho" else systems.sheared
                cases.append(Case("knearest", f"{shape} n={n:,} k=16 frames={frames}", n,
                                  lambda rng, make=make, n=n: make(n, rng), dict(k=16, frames=frames, shape=shape)))
    return cases


def distance_cases(args, systems):
    n = 1_000_000
    return [Case("distances", f"box, 1 point to {n:,} points", n, lambda rng: systems.cube(n, rng), {})]


def seed_of(case):
    return [case.n, hash(case.params.get("shape", "")) % 1000, 7]


def prepare(case, systems, np):
    rng = np.random.default_rng(seed_of(case))
    system = case.build(rng)
    if case.kind == "knearest" and case.params["frames"] > 1:
        frames = systems.frames_of(system, case.params["frames"], rng)
    else:
        frames = system.xyz
    return system, frames


def job_of(lib, case, system, frames):
    p = case.params
    if case.kind == "pairs":
        return lib.pairs(system, p["cutoff"], p["half"])
    if case.kind == "knearest":
        return lib.knearest(system, frames, p["k"])
    return lib.distances(system, system.xyz[0], system.xyz)


def check(case, ours, theirs, lib, agree):
    tol = agree.SINGLE if lib.name.startswith(("freud", "MDAnalysis")) else agree.EXACT
    p = case.params
    if case.kind == "pairs":
        return agree.pairs(ours, theirs, case.n, p["cutoff"], p["half"], tol)
    if case.kind == "knearest":
        return agree.knearest(ours, theirs, tol)
    return agree.distances(ours, theirs, tol)


def known_n(history, key):
    """The size a peer's time is known for; estimates scale from the largest."""
    return history[key][0] if key in history else 0


def run_case(case, nexel, peers, args, systems, agree, np, history):
    system, frames = prepare(case, systems, np)
    job = job_of(nexel, case, system, frames)
    out, seconds, repeats = timed(job.run, args.repeats, args.time_budget)
    ours = job.read(out)
    if case.kind == "pairs":
        written = sum(a.nbytes for a in ours)
        case.fresh = fresh_write(np, written, args.repeats)
    del out
    case.nexel = Outcome(seconds, repeats)
    family = (case.kind, case.params.get("shape"), case.params.get("cutoff"), case.params.get("half"),
              case.params.get("frames"))
    for lib in peers:
        peer_job = job_of(lib, case, system, frames)
        if not hasattr(peer_job, "run"):
            case.peers[lib.name] = Outcome(note=peer_job.reason)
            continue
        known = history.get((lib.name,) + family)
        if known and known[1] * case.n / known[0] > args.longest:
            estimate = known[1] * case.n / known[0]
            case.peers[lib.name] = Outcome(note=f"not run: ~{estimate:.0f} s")
            continue
        try:
            out, peer_seconds, peer_repeats = timed(peer_job.run, args.repeats, args.time_budget)
        except Exception as e:  # a library that refuses the input says so here
            case.peers[lib.name] = Outcome(note=f"fails: {type(e).__name__}: {str(e)[:60]}")
            continue
        print(f"  {lib.name}: {peer_seconds * 1e3:.3g} ms", file=sys.stderr, flush=True)
        ok, note = check(case, ours, peer_job.read(out), lib, agree)
        del out
        if case.n >= known_n(history, (lib.name,) + family):
            history[(lib.name,) + family] = (case.n, peer_seconds)
        case.peers[lib.name] = Outcome(peer_seconds, peer_repeats, note, ok)
    del ours


def fresh_write(np, nbytes, repeats):
    """Median seconds to write `nbytes` to memory fresh from the system: an
    anonymous mapping of its own (never the allocator's reused memory),
    filled once and unmapped."""
    import mmap
    times = []
    for _ in range(max(repeats, 1)):
        start = time.perf_counter()
        m = mmap.mmap(-1, max(nbytes, 8) // 8 * 8)
        a = np.frombuffer(m, dtype=np.float64)
        a.fill(1.0)
        del a
        m.close()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def probe_memory(case, args):
    """nexel's peak resident memory over one pair search, in a fresh process."""
    p = case.params
    out = {}
    for what in ("search", "fill", "module"):
        command = [sys.executable, str(HERE / "memory_probe.py"), what, p["shape"], str(case.n), str(p["cutoff"]),
                   "1" if p["half"] else "0", json.dumps(seed_of(case))]
        out[what] = json.loads(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    return out


def cell_text(outcome, nexel_seconds):
    if outcome is None:
        return "missing"
    if outcome.seconds is None:
        return f"— ({outcome.note})"
    text = f"{outcome.seconds * 1e3:.3g} ms ×{outcome.seconds / nexel_seconds:.2f}"
    if not outcome.agrees:
        return f"DISAGREES ({outcome.note}) {text}"
    return text


def table(cases, names):
    lines = ["| case | nexel | " + " | ".join(names) + " |", "|---" * (len(names) + 2) + "|"]
    for c in cases:
        cells = [cell_text(c.peers.get(name), c.nexel.seconds) for name in names]
        lines.append(f"| {c.label} | {c.nexel.seconds * 1e3:.3g} ms | " + " | ".join(cells) + " |")
    return lines


def fastest_peer(case, names=None):
    timed_peers = [(o.seconds, name) for name, o in case.peers.items()
                   if o.seconds is not None and o.agrees and (names is None or name in names)]
    return min(timed_peers) if timed_peers else None


def summary(cases, bandwidth, memory_rows):
    lines = []
    pairs = [c for c in cases if c.kind == "pairs"]
    for c in pairs:
        best = fastest_peer(c)
        if best is None:
            continue
        ratio = best[0] / c.nexel.seconds
        slowest = min(o.seconds / c.nexel.seconds for o in c.peers.values() if o.seconds is not None and o.agrees)
        need = 1.5 if c.n >= 10_000 else 1.0
        met = ratio >= need and slowest >= 1.0
        lines.append(f"| pairs {c.label} | ×{ratio:.2f} vs {best[1]} | ≥ ×{need} | {'met' if met else 'MISSED'} |")
    for c in (c for c in pairs if c.fresh and c.n >= 10_000):
        ratio = c.nexel.seconds / c.fresh
        lines.append(f"| pairs {c.label} | {ratio:.2f}× the time of writing its output to fresh memory "
                     f"({c.fresh * 1e3:.3g} ms) | ≤ 2× | {'met' if ratio <= 2 else 'MISSED'} |")
    halves = {c.label: c for c in pairs if c.params.get("half")}
    for c in (c for c in pairs if not c.params.get("half")):
        h = halves.get(c.label[:-len("full")] + "half")
        if h is None or c.n < 10_000:
            continue
        ratio = c.nexel.seconds / h.nexel.seconds
        lines.append(f"| pairs {c.label} | {ratio:.2f}× the half list | ≤ 2.2× | {'met' if ratio <= 2.2 else 'MISSED'} |")
    for c in (c for c in cases if c.kind == "knearest"):
        for name in ("scipy cKDTree", "freud AABBQuery", "freud LinkCell"):
            o = c.peers.get(name)
            if o is None or o.seconds is None or not o.agrees:
                continue
            ratio = o.seconds / c.nexel.seconds
            lines.append(f"| k-NN {c.label} | ×{ratio:.2f} vs {name} | ≥ ×{KNN_LEAD} | "
                         f"{'met' if ratio >= KNN_LEAD else 'MISSED'} |")
    for c in (c for c in cases if c.kind == "distances"):
        moved = c.n * 32  # 24 bytes read and 8 written per point
        floor = moved / bandwidth
        ratio = c.nexel.seconds / floor
        lines.append(f"| distances {c.label} | {ratio:.2f}× the time of a copy moving the same bytes "
                     f"({bandwidth / 1e9:.1f} GB/s) | ≤ 1.5× | {'met' if ratio <= 1.5 else 'MISSED'} |")
    for label, m in memory_rows:
        # The calls that return a list, through C (caller's columns) and
        # through Python: peak at most 1.2 times the output.
        for what, kind in (("fill", "caller's columns"), ("module", "columns")):
            peak, out = m[what]["peak"], m[what]["output"]
            ratio = peak / max(out, 1)
            lines.append(f"| memory, {'C call' if what == 'fill' else 'Python call'}, {label} | peak "
                         f"{peak / 1e6:.0f} MB = {ratio:.2f}× its {kind} ({out / 1e6:.0f} MB) | ≤ 1.2× | "
                         f"{'met' if ratio <= 1.2 else 'MISSED'} |")
        for what, kind in (("search", "record list"), ("module", "columns")):
            peak, out, n = m[what]["peak"], m[what]["output"], m[what]["n"]
            beyond = (peak - 1.5 * out) / n
            lines.append(f"| memory, {'search' if what == 'search' else 'Python call'}, {label} | peak "
                         f"{peak / 1e6:.0f} MB = {peak / max(out, 1):.2f}× its {kind} ({out / 1e6:.0f} MB); "
                         f"{beyond:+.0f} B/atom beyond 1.5× | ≤ 1.5× + {PER_ATOM} B/atom | "
                         f"{'met' if beyond <= PER_ATOM else 'MISSED'} |")
    return ["| target | measured | wanted | |", "|---|---|---|---|"] + lines


def copy_bandwidth(np, run, moved, repeats=15):
    """Bytes read plus bytes written per second by a plain copy of as many
    bytes as the distance kernel moves, timed in turn with the kernel so that
    both see the same load on the machine. Returns the bandwidth and the
    kernel's median time over the same turns."""
    src = np.ones(moved // 16)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    run()
    copies, kernel = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        np.copyto(dst, src)
        copies.append(time.perf_counter() - start)
        start = time.perf_counter()
        run()
        kernel.append(time.perf_counter() - start)
    return moved / statistics.median(copies), statistics.median(kernel)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 10_000, 100_000, 1_000_000])
    parser.add_argument("--quick", action="store_true", help="sizes up to 100,000 atoms")
    parser.add_argument("--only", choices=["pairs", "knearest", "distances"], nargs="+")
    parser.add_argument("--match", nargs="+", help="run only the cases whose label holds one of these texts")
    parser.add_argument("--peers", nargs="+",
                        help="time only the peers whose name holds one of these texts (e.g. vesin cKDTree)")
    parser.add_argument("--time-budget", type=float, default=30.0,
                        help="seconds of repeats one library may spend on one case (its first run always "
                             "completes)")
    parser.add_argument("--longest", type=float, default=60.0,
                        help="seconds: a library whose run is estimated to take longer (from its time on a "
                             "smaller case of the same kind) is not run on that case")
    parser.add_argument("--memory-budget", type=float, default=8.0,
                        help="GB: pair cases whose lists would need more are not run")
    parser.add_argument("--no-memory", action="store_true", help="skip nexel's peak-memory probes")
    parser.add_argument("--matched-records", type=int, default=None,
                        help="match at most about this many pair records one by one (the records of the "
                             "first atoms; counts are always compared in full); default "
                             "agree.MATCHED_RECORDS")
    parser.add_argument("--out", type=Path, help="write the tables here as Markdown")
    parser.add_argument("--history", type=Path, default=HERE.parent / "build" / "bench-times.json",
                        help="peer times kept between runs, from which the time a larger case would take "
                             "is estimated")
    args = parser.parse_args()
    if args.quick:
        args.sizes = [n for n in args.sizes if n <= 100_000]
    pin_threads(args.threads)

    import numpy as np

    import agree
    import peers as peer_adapters
    import systems

    if args.matched_records:
        agree.MATCHED_RECORDS = args.matched_records

    nexel = peer_adapters.Nexel(args.threads)
    peers, missing = peer_adapters.load(args.threads)
    if args.peers:
        peers = [p for p in peers if any(text in p.name for text in args.peers)]
    names = [p.name for p in peers]
    kinds = args.only or ["pairs", "knearest", "distances"]
    cases = []
    if "pairs" in kinds:
        cases += pair_cases(args, systems)
    if "knearest" in kinds:
        cases += knearest_cases(args, systems)
    if "distances" in kinds:
        cases += distance_cases(args, systems)

    if args.match:
        cases = [c for c in cases if any(m in c.label for m in args.match)]
    skipped, history, memory_rows = [], load_history(args.history), []
    for case in cases:
        if case.kind == "pairs":
            records = expected_records(case.n, case.params["cutoff"], case.params["half"], systems.DENSITY)
            if records * 100 > args.memory_budget * 1e9:
                skipped.append(f"{case.label}: about {records / 1e6:.0f} M records, over the "
                               f"{args.memory_budget:g} GB budget (--memory-budget)")
                continue
        print(f"{case.label} ...", file=sys.stderr, flush=True)
        run_case(case, nexel, peers, args, systems, agree, np, history)
        save_history(args.history, history)
        if case.kind == "pairs" and case.n >= 10_000 and not args.no_memory:
            memory_rows.append((case.label, probe_memory(case, args)))
        if args.out:  # so far, so that a run cut short still leaves its table
            args.out.write_text(report(args, cases, names, nexel, np, systems, memory_rows, skipped, missing,
                                       final=False))
    text = report(args, cases, names, nexel, np, systems, memory_rows, skipped, missing, final=True)
    print(text)
    if args.out:
        args.out.write_text(text)


def report(args, cases, names, nexel, np, systems, memory_rows, skipped, missing, final):
    # The distance case is timed once more at the end, in turn with its copy.
    done = [c for c in cases if c.nexel is not None and (final or c.kind != "distances")]
    bandwidth = None
    for case in (c for c in done if c.kind == "distances"):
        system, _ = prepare(case, systems, np)
        bandwidth, case.nexel.seconds = copy_bandwidth(np, job_of(nexel, case, system, None).run, case.n * 32)

    out = [f"Threads: {args.threads} for every library; median of up to {args.repeats} repeats after a "
           f"warm-up run; ×r = peer time / nexel time (above 1: nexel faster).", ""]
    for kind, title in (("pairs", "Cutoff pairs"), ("knearest", "k nearest neighbours"),
                        ("distances", "Minimum-image distances")):
        chosen = [c for c in done if c.kind == kind]
        if chosen:
            out += [f"### {title}", ""] + table(chosen, names) + [""]
    out += ["### Targets", ""] + summary(done, bandwidth, memory_rows) + [""]
    if skipped or missing:
        out += ["Not run:", ""] + [f"- {s}" for s in skipped] + [f"- {k}: not importable ({v})" for k, v in
                                                                   missing.items()] + [""]
    return "\n".join(out)


if __name__ == "__main__":
    main()
