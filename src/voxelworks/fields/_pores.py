"""Local porosity at points of a binary volume: ``voxelworks.porosity``."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.graph import compute, from_array, is_dask
from voxelworks._core.progress import Progress

__all__ = ["porosity", "grid_points", "code_binary", "needs_chunks", "COLUMNS"]

COLUMNS = ("z", "y", "x", "half_width", "porosity")
# Bytes per voxel held on the in-memory path: the 8-bit coding of the volume.
BYTES_PER_VOXEL = 1


def needs_chunks(shape: Sequence[int], memory: int | str | None) -> bool:
    """Whether ``porosity`` of a volume of this shape takes the chunked path
    under the memory budget (bytes, or text such as '8G' or '25%')."""
    return checks.needs_chunks(shape, memory, BYTES_PER_VOXEL, "voxelworks.porosity")


def grid_points(shape: Sequence[int], step: int, *, fn: str = "voxelworks.fields.grid_points") -> np.ndarray[Any, Any]:
    """(N, 3) int32 points every ``step`` voxels along each axis, starting half a
    step in."""
    step = checks.integer(step, fn, "grid", 1, checks.INT32_MAX)
    axes = [np.arange(step // 2, n, step) for n in shape]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.int32)


def code_binary(volume: Any, *, fn: str = "voxelworks.fields.code_binary") -> Any:
    """The volume as the module's 8-bit coding: true/false as 100/0, integers
    0 .. 255 as they are (a dask volume stays lazy; its range is computed now; a
    file opened by ``voxelworks.io.open_volume`` is read whole)."""
    volume = checks.binary(checks.opened(volume, fn, "binary", check=checks.binary), fn)
    if volume.dtype == np.bool_:
        return volume.astype(np.uint8) * np.uint8(100)
    if volume.size:
        high, low = volume.max(), volume.min()
        if is_dask(volume):
            high, low = compute(high, low)
        checks.binary_range(int(low), int(high), fn)
    return volume.astype(np.uint8)


def porosity(
    binary: Any,
    points: Any = None,
    *,
    grid: int | None = None,
    half_width: int,
    memory: int | str | None = None,
    progress: Progress | None = None,
) -> Any:
    """Local porosity of ``binary`` at points: the mean of the voxel values,
    each limited to 100, in the cube of half-width ``half_width`` around each
    point, clipped to the volume, leaving out voxels of value 255
    (``gaugeWorks.porosityFieldBinary``, bit for bit). Code pores as 100 and
    solid as 0 for a percentage; a true/false volume is read as 100/0.

    ``points``: (N, 3) whole (z, y, x) voxel coordinates; or ``grid``: a point
    every ``grid`` voxels along each axis. A pandas DataFrame with the columns
    ``z``, ``y``, ``x``, ``half_width`` and ``porosity`` (float32). Dask input,
    or NumPy input needing more than ``memory`` (bytes, or '8G', '25%'), is
    measured chunk by chunk, with the same bits; so is a file opened by
    ``voxelworks.io.open_volume`` that needs more than ``memory`` (else it is
    read whole). ``progress(step, done, total)``,
    if given, is called as each step starts (total: the volume's voxels, then the
    points).

    Example: ``voxelworks.porosity(pores, grid=8, half_width=4)``.
    """
    fn = "voxelworks.porosity"
    binary = checks.opened(binary, fn, "binary", check=checks.binary, chunked=lambda shape: needs_chunks(shape, memory))
    binary = checks.binary(binary, fn)
    shape = tuple(int(n) for n in binary.shape)
    half = checks.integer(half_width, fn, "half_width", 0, checks.INT32_MAX)
    if (points is None) == (grid is None):
        raise checks.ArgumentError(fn, "points", "or grid: give one of them, not both or neither")
    pts = checks.points(points, fn) if grid is None else grid_points(shape, grid, fn=fn)
    halves = np.full(len(pts), half, np.int32)
    import pandas as pd

    chunked = is_dask(binary) or needs_chunks(shape, memory)
    reporting.start(progress, "coding the volume", checks.voxels(shape))
    coded = code_binary(binary if not chunked or is_dask(binary) else from_array(binary), fn=fn)
    reporting.start(progress, f"porosity at {len(pts)} points", len(pts))
    if chunked:
        import voxelworks.dask as vd

        values = compute(vd.porosityFieldBinary(coded, pts, halves))[0]
    else:
        import gaugeWorks

        values = np.zeros(len(pts), np.float32)
        gaugeWorks.porosityFieldBinary(np.ascontiguousarray(coded), pts, halves, values)
    return pd.DataFrame(dict(zip(COLUMNS, (pts[:, 0], pts[:, 1], pts[:, 2], halves, values), strict=True)))
