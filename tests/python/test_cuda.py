"""The CUDA path, in fresh processes whose library path puts the test
builds of the CUDA libraries first: the host emulation, and stubs that the
loader rejects. Both come from the C++ test build (build/tests/support)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SUPPORT = Path(os.environ.get("NEXEL_TEST_SUPPORT_DIR", HERE.parents[1] / "build" / "tests" / "support"))


@pytest.mark.parametrize("libraries, checks", [
    ("emu", "cuda_emulated_checks.py"),
    ("stubs/missing", "cuda_unavailable_checks.py"),
])
def test_cuda_path(libraries, checks):
    directory = SUPPORT / libraries
    if not directory.is_dir():
        pytest.skip(f"{directory} is not built (build the C++ tests first)")
    paths = [str(directory), os.environ.get("LD_LIBRARY_PATH", "")]
    env = dict(os.environ, LD_LIBRARY_PATH=os.pathsep.join(p for p in paths if p))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", checks],
                         cwd=HERE, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]
