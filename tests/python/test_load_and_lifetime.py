"""Many threads searching at once, errors among them, and the lifetime of
result objects: nothing disturbed, nothing lost, nothing kept."""

import os
import threading

import numpy as np
import pytest

from nexel import _lib

THREADS = 8
ROUNDS = 4


def rows_of(kind, seed):
    rng = np.random.default_rng(seed)
    if kind == "box":
        return np.diag(rng.uniform(9.0, 12.0, 3))
    h = np.diag(rng.uniform(9.0, 11.0, 3))
    h[1, 0], h[2, 0], h[2, 1] = rng.uniform(-3.0, 3.0, 3)
    return h


def job(slot):
    """One thread's searches: a different cell, size and mask per slot; one
    slot in four asks for a search that must fail."""
    rng = np.random.default_rng(100 + slot)
    cell = rows_of("box" if slot % 2 else "tri", slot)
    xyz = rng.uniform(0.0, 1.0, (300 + 40 * slot, 3)) @ cell
    mask = (np.arange(len(xyz)) % (slot + 2) != 0).astype(np.int32)
    bad = slot % 4 == 3

    def run():
        if bad:
            with pytest.raises(ValueError) as info:
                _lib.knearest(xyz, np.zeros((3, 3)), 4)
            return str(info.value)
        idx, d2 = (np.from_dlpack(r).copy() for r in _lib.knearest(xyz, cell, 5 + slot % 3, mask=mask))
        i, j, S, pd2 = (np.from_dlpack(r) for r in _lib.pairs_within(xyz, cell, 2.5, half=bool(slot % 2)))
        order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
        return idx, d2, np.column_stack([i, j, S])[order], pd2[order]

    return run


def same(a, b):
    if isinstance(a, str):
        return a == b
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


def test_threads_at_once_match_single_threaded_runs():
    runs = [job(slot) for slot in range(THREADS)]
    expected = [run() for run in runs]
    assert expected[0][0].shape != expected[2][0].shape, "the slots must differ"
    failures = [[] for _ in range(THREADS)]
    start = threading.Barrier(THREADS)

    def work(slot):
        start.wait()
        for _ in range(ROUNDS):
            if not same(runs[slot](), expected[slot]):
                failures[slot].append("differs")

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [[] for _ in range(THREADS)]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_dropped_results_release_their_memory():
    """100,000 result objects, half of them exported to NumPy: resident memory
    stays flat once the allocator has warmed up. A result that kept its 4 kB
    of rows would grow it by hundreds of megabytes."""
    rng = np.random.default_rng(9)
    xyz = rng.uniform(0.0, 10.0, (64, 3))
    cell = np.array([10.0, 10.0, 10.0])

    def churn(count):
        for step in range(count // 6):
            idx, d2 = _lib.knearest(xyz, cell, 4)
            i, j, S, pd2 = _lib.pairs_within(xyz, cell, 2.0)
            if step % 2:
                np.from_dlpack(idx), np.from_dlpack(d2), np.from_dlpack(S), np.from_dlpack(pd2)

    churn(6_000)
    before = rss_bytes()
    churn(100_000)
    grown = rss_bytes() - before
    assert grown < 8 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"
