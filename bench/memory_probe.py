#!/usr/bin/env python3
"""Peak resident memory of one nexel pair search, measured in a process of its
own: arguments shape, n, cutoff, half (0/1), seed (JSON list). Prints JSON
with the peak growth over the search, the size of the returned columns and n."""

import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import systems  # noqa: E402


def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def main():
    shape, n, cutoff, half, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1", \
        json.loads(sys.argv[5])
    import nexel

    rng = np.random.default_rng(seed)
    system = systems.cube(n, rng) if shape == "ortho" else systems.sheared(n, rng)
    cell = np.ascontiguousarray(system.rows)
    nexel.pairs_within(system.xyz[:1000], cell, cutoff, half=half)  # starts the pool and tunes the allocator
    Path("/proc/self/clear_refs").write_text("5")  # restart the peak count from here
    before = status("VmRSS")
    columns = [np.from_dlpack(t) for t in nexel.pairs_within(system.xyz, cell, cutoff, half=half)]
    peak = status("VmHWM") - before
    print(json.dumps(dict(peak_bytes=peak, output_bytes=sum(c.nbytes for c in columns), n=n)))


if __name__ == "__main__":
    main()
