"""Neighbour searches in periodic simulation cells.

Arrays go in and come out through DLPack: pass NumPy arrays (or any object
with __dlpack__, read-only ones included) and read the results with
numpy.from_dlpack. A result can be imported any number of times; the imports
share its one buffer, which lives while any of them does. Ctrl-C stops a long
search with KeyboardInterrupt.
"""

from pathlib import Path

from ._lib import HostDlpack, StreamDlpack, __version__, gpu_available, knearest, pairs_within
from .batch import knearest_batch, pairs_within_batch

__all__ = ["HostDlpack", "StreamDlpack", "__version__", "gpu_available", "knearest", "library_path",
           "pairs_within"]


def library_path() -> Path:
    """Path of the C library libnexel.so shipped with this package."""
    return Path(__file__).with_name("libnexel.so")
