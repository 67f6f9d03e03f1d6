"""Neighbour searches in periodic simulation cells."""

from pathlib import Path

__version__ = "0.3.8"


def library_path() -> Path:
    """Path of the C library libnexel.so shipped with this package."""
    return Path(__file__).with_name("libnexel.so")
