"""What a pair search holds at its peak besides the list it returns, measured
in a process of its own (freed memory stays with a process for reuse, which
would hide a second peak)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="needs Linux peak counters")

# Every buffer under 32 MiB comes from the heap and nothing freed is ever
# given back: what the search frees stays counted, so a peak holds both
# the buffers alive at once and any room freed but not reused, whatever
# the allocator's own history in the child would otherwise make of them.
HEAP_ONLY = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(1 << 40)}

PEAK_CHILD = r"""
import sys
from pathlib import Path
import numpy as np
import nexel

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

n, threads, half, quantities = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
nexel.set_num_threads(threads)
side = (n / 0.1) ** (1 / 3)  # a liquid's density, 0.1 atoms per cubic Angstrom
xyz = np.random.default_rng(5).uniform(0.0, side, (n, 3))
cell = np.array([side, side, side])

def search(xyz):
    # pairs_within's four columns, or neighbor_list's arrays for the letters.
    if quantities == "pairs":
        return [np.from_dlpack(column) for column in nexel.pairs_within(xyz, cell, 5.0, half=half)]
    return nexel.neighbor_list(quantities, positions=xyz, cell=cell, cutoff=5.0, half=half)

search(xyz[:1000])  # the pools settle
Path("/proc/self/clear_refs").write_text("5")
before = status("VmRSS")
found = search(xyz)
peak = status("VmHWM") - before
print(peak, sum(array.nbytes for array in found))
"""


def peak_and_output(n, threads, half, quantities):
    run = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(n), str(threads), "1" if half else "0", quantities],
                         capture_output=True, text=True, check=True, env=dict(os.environ, **HEAP_ONLY))
    peak, output = map(int, run.stdout.split())
    assert output > 0
    return peak, output


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("half", [True, False], ids=["half", "full"])
def test_pair_search_peak_is_its_list_and_little_per_atom(threads, half):
    """The search's working buffers (the atoms in bin order, the mesh, the
    partner table, the walk's candidates) are a few tens of bytes an atom:
    those only the binning reads are freed before the ones that live
    through the walk are made, which take their room instead of adding to
    it. The list itself is the four columns, written once."""
    n = 50_000
    peak, output = peak_and_output(n, threads, half, "pairs")
    assert peak <= output + 100 * n, (peak, output, (peak - output) / n)


@pytest.mark.parametrize("half", [True, False], ids=["half", "full"])
def test_neighbor_list_holds_no_distances_it_was_not_asked_for(half):
    """i, j and S take 40 bytes a record; the records' order holds 8 more
    while they are written (and the search's columns, 28 bytes a record,
    before), but not the search's distances when d is not asked for."""
    peak, output = peak_and_output(50_000, 2, half, "ijS")
    assert peak <= 1.45 * output, (peak, output, peak / output)
