"""Ctrl-C during a long search: KeyboardInterrupt while the search is
still working, nothing returned, nothing kept, and the process usable after.

The searches run in a child process that the test sends SIGINT, as a
terminal does. Each is made slow on purpose (points crowded into few bins)
and would run for minutes; the child is given far less than that to answer,
which is a bound on a hang, not a measure of speed."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from nexel import _lib

    import ctypes
    libc = ctypes.CDLL("libc.so.6")

    def resident_bytes():
        # Freed memory that the allocator keeps in its arenas is not a leak:
        # hand it back first, so that only what is still held counts.
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    cell = np.array([10.0, 10.0, 10.0])
    # 200,000 points in one bin: minutes of work for the walk of each search.
    cluster = 5.0 + np.random.default_rng(1).uniform(0.0, 0.01, (200_000, 3))
    frames = np.stack([cluster, cluster])
    # 1,760,000 points in 125 bins and a cutoff that finds almost no pair:
    # each bin is half a minute of scanning its neighbours.
    spread = np.random.default_rng(1).uniform(0.0, 10.0, (1_760_000, 3))
    searches = {
        "knearest": lambda: _lib.knearest(cluster, cell, 4),
        "knearest_frames": lambda: _lib.knearest(frames, cell, 4),
        "pairs_within": lambda: _lib.pairs_within(spread, cell, 0.01, cell_hint=2.0),
    }
    search = searches[sys.argv[1]]
    rounds = int(sys.argv[2])
    resident = []
    for _ in range(rounds):
        print("searching", flush=True)
        try:
            result = search()
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        resident.append(resident_bytes())
    # Still usable: a small search against brute force.
    xyz = np.random.default_rng(2).uniform(0.0, 10.0, (50, 3))
    idx, d2 = map(np.from_dlpack, _lib.knearest(xyz, cell, 3))
    diff = xyz[None, :, :] - xyz[:, None, :]
    diff -= 10.0 * np.round(diff / 10.0)
    dist2 = (diff ** 2).sum(-1)
    np.fill_diagonal(dist2, np.inf)
    assert np.allclose(np.sort(dist2, axis=1)[:, :3], d2)
    print("usable", resident[-1] - resident[1], flush=True)
""")

# Far below what one search takes unmended, far above what a stop takes.
ANSWER_WITHIN = 60.0


def interrupt_rounds(search, rounds):
    """Runs the child, sends SIGINT once each search has begun, and returns
    the child's answers, its last line and its error output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(Path(__file__).parent),
                                                                     os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen([sys.executable, "-c", CHILD, search, str(rounds)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.strip()) for line in child.stdout], daemon=True).start()

    def next_line():
        try:
            return lines.get(timeout=ANSWER_WITHIN)
        except queue.Empty:
            child.kill()
            pytest.fail(f"the child gave no answer within {ANSWER_WITHIN} s: the search did not stop")

    try:
        answers = []
        for _ in range(rounds):
            assert next_line() == "searching"
            time.sleep(0.5)  # into the walk; a signal that comes sooner is raised before the call
            child.send_signal(signal.SIGINT)
            answers.append(next_line())
        last = next_line()
        child.wait(timeout=ANSWER_WITHIN)
        return answers, last, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc")
@pytest.mark.parametrize("search", ["knearest", "knearest_frames", "pairs_within"])
def test_sigint_stops_a_long_search(search):
    answers, last, err = interrupt_rounds(search, 4)
    assert answers == ["interrupted"] * 4, err
    usable, grown = last.split()
    assert usable == "usable"
    # Stopped searches keep nothing: each would leave at least 15 MB.
    assert int(grown) < 8 * 2**20, f"resident memory grew by {int(grown) / 2**20:.0f} MiB"
