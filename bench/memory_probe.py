#!/usr/bin/env python3
"""Peak resident memory of one nexel pair search, measured in a process of its
own (freed memory stays with a process for reuse, which would hide a second
peak): arguments search|fill|module, shape, n, cutoff, half (0/1), seed (JSON
list). Prints JSON: the peak growth and the size of the output, which is the
record list of the search (through the C count query) or the four columns
the Python call returns."""

import ctypes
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


def peak_of(call):
    """Growth of the resident set at its highest during call(), which keeps
    what it returns alive until the peak is read."""
    Path("/proc/self/clear_refs").write_text("5")  # restart the peak count from here
    before = status("VmRSS")
    kept = call()
    return status("VmHWM") - before, kept


def main():
    what, shape, n, cutoff, half, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), \
        sys.argv[5] == "1", json.loads(sys.argv[6])
    import nexel

    rng = np.random.default_rng(seed)
    system = systems.cube(n, rng) if shape == "ortho" else systems.sheared(n, rng)
    cell = np.ascontiguousarray(system.rows)
    xyz = np.ascontiguousarray(system.xyz)
    nexel.pairs_within(xyz[:1000], cell, cutoff, half=half)  # starts the pool and tunes the allocator

    if what == "module":
        # The Python call: the search writes the four columns it returns.
        peak, columns = peak_of(lambda: [np.from_dlpack(t) for t in nexel.pairs_within(xyz, cell, cutoff,
                                                                                       half=half)])
        print(json.dumps(dict(n=n, peak=peak, output=sum(a.nbytes for a in columns))))
        return
    c = ctypes.CDLL(str(nexel.library_path()))
    c.nx_pairs_within.restype = ctypes.c_int32
    c.nx_pairs_within.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_double,
                                  ctypes.c_void_p, ctypes.c_double, ctypes.c_int] + [ctypes.c_void_p] * 4 + \
                                 [ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    box = np.zeros(12)
    box[:9] = system.rows.ravel()
    count = ctypes.c_size_t(0)
    if what == "fill":
        # The C call filling a caller's columns (28 bytes a record), counted
        # first: the columns are made before the peak count starts, but
        # their pages come into the resident set as the search writes them.
        assert c.nx_pairs_within(xyz.ctypes.data, n, box.ctypes.data, cutoff, None, 0.0, int(half), None, None,
                                 None, None, 0, ctypes.byref(count)) == 0
        m = count.value
        columns = [np.empty(m, np.int32), np.empty(m, np.int32), np.empty((m, 3), np.int32), np.empty(m, np.float64)]
        filled = ctypes.c_size_t(0)
        fill_peak, status_code = peak_of(lambda: c.nx_pairs_within(
            xyz.ctypes.data, n, box.ctypes.data, cutoff, None, 0.0, int(half),
            *[a.ctypes.data for a in columns], m, ctypes.byref(filled)))
        assert status_code == 0 and filled.value == m
        print(json.dumps(dict(n=n, peak=fill_peak, output=sum(a.nbytes for a in columns))))
        return
    # The search itself, through the C count query: it walks the pairs and
    # stores none (the output is that of the list it would build, 40 bytes a
    # record).
    search_peak, status_code = peak_of(lambda: c.nx_pairs_within(
        xyz.ctypes.data, n, box.ctypes.data, cutoff, None, 0.0, int(half), None, None, None, None, 0,
        ctypes.byref(count)))
    assert status_code == 0
    print(json.dumps(dict(n=n, peak=search_peak, output=40 * count.value)))


if __name__ == "__main__":
    main()
