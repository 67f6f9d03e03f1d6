"""The thread limit: set, read, from the environment, and no effect on results."""

import os
import subprocess
import sys

import numpy as np
import pytest

import nexel


@pytest.fixture
def restore_threads():
    yield
    nexel.set_num_threads(0)


def test_set_and_get(restore_threads):
    default = nexel.get_num_threads()
    assert default == len(os.sched_getaffinity(0))
    nexel.set_num_threads(1)
    assert nexel.get_num_threads() == 1
    nexel.set_num_threads(0)
    assert nexel.get_num_threads() == default
    with pytest.raises(ValueError, match="n must be 0"):
        nexel.set_num_threads(-2)
    with pytest.raises(TypeError, match="n must be an int"):
        nexel.set_num_threads(1.5)
    with pytest.raises(TypeError, match="n must be an int"):
        nexel.set_num_threads(True)


def test_results_do_not_depend_on_thread_count(restore_threads):
    rng = np.random.default_rng(5)
    positions, cell = rng.uniform(0, 20, (3000, 3)), np.eye(3) * 20
    nexel.set_num_threads(1)
    one = nexel.neighbor_list("ijSd", positions=positions, cell=cell, pbc=True, cutoff=3.0)
    nexel.set_num_threads(0)
    many = nexel.neighbor_list("ijSd", positions=positions, cell=cell, pbc=True, cutoff=3.0)
    for a, b in zip(one, many):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("value, expected", [("1", "1"), ("", "default"), ("x", "ValueError")])
def test_environment_variable_read_at_import(value, expected):
    code = ("import os, nexel\n"
            "n = nexel.get_num_threads()\n"
            "print('default' if n == len(os.sched_getaffinity(0)) and os.environ['NEXEL_NUM_THREADS'] != '1' else n)")
    run = subprocess.run([sys.executable, "-c", code], env={**os.environ, "NEXEL_NUM_THREADS": value},
                         capture_output=True, text=True)
    assert expected in (run.stdout + run.stderr)
