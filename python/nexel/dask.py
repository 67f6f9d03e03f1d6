"""nexel's searches over the frames of a Dask array.

A trajectory of (n_frames, n_atoms, 3) positions, chunked by frames, is
searched one frame chunk per task: each task calls nexel in the worker that
holds the chunk, so the searches spread over whatever Dask scheduler runs
them (threads, processes, or a ``dask.distributed`` cluster of machines) with
no scheduling or transport of nexel's own.

    import dask.array as da
    import nexel.dask

    xyz = da.from_array(positions, chunks=(100, -1, -1))  # (n_frames, n, 3)
    indices, dist2 = nexel.dask.knearest(xyz, box, k=8)   # lazy (n_frames, n, k)
    frames = nexel.dask.pairs_within(xyz, box, cutoff=3.0, half=True)
    i, j, S, d2 = frames[0].compute()                     # one frame's pairs

Needs the optional dependencies: ``pip install nexel[dask]``.
"""

from __future__ import annotations

from typing import Callable, Sequence

import dask
import dask.array as da
import numpy as np

import nexel

__all__ = ["from_reader", "knearest", "pairs_within"]

# Axis of the frames in a trajectory array; the only axis that may be chunked.
FRAME_AXIS = 0


def from_reader(read: Callable[[int, int], np.ndarray], n_frames: int, n_atoms: int,
                frames_per_chunk: int) -> da.Array:
    """A lazy (n_frames, n_atoms, 3) float64 trajectory read chunk by chunk.

    read(start, stop) returns frames start..stop-1 as an array of shape
    (stop - start, n_atoms, 3). It runs in the worker that needs the chunk,
    so a file is opened where it is read and positions never pass through the
    client. Each call's result is checked for that shape.
    """
    if n_frames < 1 or n_atoms < 1 or frames_per_chunk < 1:
        raise ValueError("n_frames, n_atoms and frames_per_chunk must be at least 1")
    chunks = []
    for start in range(0, n_frames, frames_per_chunk):
        stop = min(start + frames_per_chunk, n_frames)
        block = dask.delayed(_read_checked, pure=True)(read, start, stop, n_atoms)
        chunks.append(da.from_delayed(block, shape=(stop - start, n_atoms, 3), dtype=np.float64))
    return da.concatenate(chunks, axis=FRAME_AXIS)


def knearest(xyz, cell, k: int, mask=None, cell_hint: float | None = None) -> tuple[da.Array, da.Array]:
    """k nearest neighbours of every atom of every frame, as lazy Dask arrays.

    xyz: (n_frames, n, 3) positions, a Dask array (or anything da.asarray
    takes) chunked along the frames; other chunkings are rechunked to whole
    frames. cell: one cell for every frame, as nexel.knearest takes it ((3,),
    (3, 3) or (4, 3)), or a cell per frame as an (n_frames, 3, 3) or
    (n_frames, 4, 3) array. mask and cell_hint as in nexel.knearest.

    Returns (indices, dist2): int32 and float64 Dask arrays of shape
    (n_frames, n, k), chunked like xyz along the frames. Computing both
    together (dask.compute(indices, dist2)) runs each search once.
    """
    xyz = _frames(xyz)
    k = int(k)
    if k < 1:
        raise ValueError("k must be at least 1")
    n = xyz.shape[1]
    indices, dist2 = [], []
    for block, cells, frames in _blocks(xyz, cell):
        result = dask.delayed(_knearest_block, pure=True, nout=2)(block, cells, k, mask, cell_hint)
        indices.append(da.from_delayed(result[0], shape=(frames, n, k), dtype=np.int32))
        dist2.append(da.from_delayed(result[1], shape=(frames, n, k), dtype=np.float64))
    return da.concatenate(indices, axis=FRAME_AXIS), da.concatenate(dist2, axis=FRAME_AXIS)


def pairs_within(xyz, cell, cutoff: float, mask=None, cell_hint: float | None = None,
                 half: bool = False) -> list:
    """The cutoff pairs of every frame, as one lazy result per frame.

    xyz and cell as in knearest; cutoff, mask, cell_hint and half as in
    nexel.pairs_within. Returns a list of n_frames dask.delayed objects; frame
    f's computes to the NumPy arrays (i, j, S, dist2) that nexel.pairs_within
    gives for that frame. The frames of one chunk are searched in one task;
    dask.compute(*frames) gathers them all, frames[a:b] a stretch.
    """
    xyz = _frames(xyz)
    cutoff = float(cutoff)
    frames_out = []
    for block, cells, frames in _blocks(xyz, cell):
        result = dask.delayed(_pairs_block, pure=True)(block, cells, cutoff, mask, cell_hint, bool(half))
        frames_out.extend(result[f] for f in range(frames))
    return frames_out


def _frames(xyz) -> da.Array:
    xyz = da.asarray(xyz)
    if xyz.ndim != 3 or xyz.shape[2] != 3:
        raise ValueError(f"xyz must have shape (n_frames, n, 3), not {xyz.shape}")
    if any(np.isnan(extent) for extent in xyz.shape):
        raise ValueError("xyz must have known chunk sizes (compute_chunk_sizes() first)")
    if len(xyz.chunks[1]) != 1 or len(xyz.chunks[2]) != 1:
        xyz = xyz.rechunk({1: -1, 2: -1})
    return xyz


def _blocks(xyz: da.Array, cell):
    """(block, cells, frames) per frame chunk: cells is the shared cell or
    that chunk's per-frame cells."""
    per_frame = np.ndim(cell) == 3
    if per_frame:
        if not isinstance(cell, da.Array):
            cell = np.asarray(cell, dtype=np.float64)
        if cell.shape[0] != xyz.shape[0]:
            raise ValueError(f"a cell per frame needs {xyz.shape[0]} cells, not {cell.shape[0]}")
        cells = da.asarray(cell).rechunk((xyz.chunks[0],) + tuple((s,) for s in cell.shape[1:]))
        cell_blocks = cells.to_delayed().ravel()
    blocks = xyz.to_delayed().ravel()
    for index, (block, frames) in enumerate(zip(blocks, xyz.chunks[0])):
        yield block, (cell_blocks[index] if per_frame else cell), frames


def _per_frame_cells(cells, frames: int) -> bool:
    return np.ndim(cells) == 3 and len(cells) == frames


def _options(mask, cell_hint) -> dict:
    """The optional arguments the caller gave, for the in-process call."""
    options = {}
    if mask is not None:
        options["mask"] = np.asarray(mask)
        if not options["mask"].flags.writeable or not options["mask"].flags.c_contiguous:
            options["mask"] = np.array(options["mask"])
    if cell_hint is not None:
        options["cell_hint"] = cell_hint
    return options


def _writable(block) -> np.ndarray:
    """The block as contiguous float64 that DLPack may export: NumPy will not
    export a read-only array (a memory-mapped file, a broadcast chunk)."""
    block = np.ascontiguousarray(block, dtype=np.float64)
    return block if block.flags.writeable else block.copy()


def _knearest_block(block, cells, k, mask, cell_hint):
    block = _writable(block)
    options = _options(mask, cell_hint)
    if not _per_frame_cells(cells, len(block)):
        indices, dist2 = nexel.knearest(block, _writable(cells), k, **options)
        # A chunk of one frame comes back without its frame axis.
        shape = block.shape[:2] + (k,)
        return np.from_dlpack(indices).reshape(shape), np.from_dlpack(dist2).reshape(shape)
    indices = np.empty(block.shape[:2] + (k,), dtype=np.int32)
    dist2 = np.empty(block.shape[:2] + (k,), dtype=np.float64)
    for f, (frame, frame_cell) in enumerate(zip(block, cells)):
        i, d = nexel.knearest(frame, _writable(frame_cell), k, **options)
        indices[f], dist2[f] = np.from_dlpack(i), np.from_dlpack(d)
    return indices, dist2


def _pairs_block(block, cells, cutoff, mask, cell_hint, half) -> Sequence[tuple]:
    block = _writable(block)
    per_frame = _per_frame_cells(cells, len(block))
    shared = None if per_frame else _writable(cells)
    options = _options(mask, cell_hint)
    out = []
    for f, frame in enumerate(block):
        frame_cell = _writable(cells[f]) if per_frame else shared
        out.append(tuple(np.from_dlpack(a) for a in
                         nexel.pairs_within(frame, frame_cell, cutoff, half=half, **options)))
    return out


def _read_checked(read, start: int, stop: int, n_atoms: int) -> np.ndarray:
    frames = np.ascontiguousarray(read(start, stop), dtype=np.float64)
    if frames.shape != (stop - start, n_atoms, 3):
        raise ValueError(f"read({start}, {stop}) gave shape {frames.shape}, "
                         f"expected {(stop - start, n_atoms, 3)}")
    return frames
