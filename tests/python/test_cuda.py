"""The CUDA path, in fresh processes whose library path puts the test
builds of the CUDA libraries first: the host emulation, and stubs that the
loader rejects. Both come from the C++ test build (build/tests/support)."""

import ctypes
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SUPPORT = Path(os.environ.get("NEXEL_TEST_SUPPORT_DIR", HERE.parents[1] / "build" / "tests" / "support"))


def run_checks(checks, library_dir=None):
    paths = [str(library_dir) if library_dir else "", os.environ.get("LD_LIBRARY_PATH", "")]
    env = dict(os.environ, LD_LIBRARY_PATH=os.pathsep.join(p for p in paths if p))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", checks],
                         cwd=HERE, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]


@pytest.mark.parametrize("libraries, checks", [
    ("emu", "cuda_emulated_checks.py"),
    ("stubs/missing", "cuda_unavailable_checks.py"),
    # The emulated runtime and NVRTC without a driver: no search can run.
    ("emu_nodriver", "cuda_unavailable_checks.py"),
])
def test_cuda_path(libraries, checks):
    directory = SUPPORT / libraries
    if not directory.is_dir():
        pytest.skip(f"{directory} is not built (build the C++ tests first)")
    run_checks(checks, directory)


def loads(name):
    try:
        ctypes.CDLL(name)
        return True
    except OSError:
        return False


def test_machine_libraries_without_a_driver():
    """NVIDIA's own runtime and NVRTC, where no driver is installed: the GPU
    is not available."""
    if not (loads("libcudart.so") and loads("libnvrtc.so")) or loads("libcuda.so"):
        pytest.skip("needs the CUDA runtime and NVRTC without a driver on the library path")
    run_checks("cuda_unavailable_checks.py")
