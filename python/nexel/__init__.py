"""Neighbour searches in periodic simulation cells.

Arrays go in and come out through DLPack: pass NumPy arrays (or any object
with __dlpack__) and read the results with numpy.from_dlpack.
"""

from pathlib import Path

from ._lib import HostDlpack, StreamDlpack, __version__, gpu_available, knearest, pairs_within

__all__ = ["HostDlpack", "StreamDlpack", "__version__", "gpu_available", "knearest", "library_path",
           "pairs_within"]


def library_path() -> Path:
    """Path of the C library libnexel.so shipped with this package."""
    return Path(__file__).with_name("libnexel.so")
