"""The two-point correlation function of a grey-level volume: ``voxelworks.correlation``."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.graph import is_dask
from voxelworks._core.progress import Progress

__all__ = ["correlation", "levels", "check_budget", "COLUMNS"]

COLUMNS = ("distance", "correlation")
# Bytes per voxel held: the volume as float32 (the tables are small).
BYTES_PER_VOXEL = 4
# The module's distance list holds at most 65535 lengths.
MAX_ROWS = 65534


def check_budget(shape: Sequence[int], memory: int | str | None, fn: str = "voxelworks.correlation") -> None:
    """Refuses a volume of this shape that needs more than the memory budget."""
    budget = None if memory is None else checks.memory(memory, fn)
    checks.within_budget(checks.voxels(shape) * BYTES_PER_VOXEL, budget, fn, "the correlation")


def correlation(
    grey: Any,
    rows: int = 100,
    step: int = 1,
    threads: int = 0,
    *,
    memory: int | str | None = None,
    progress: Progress | None = None,
) -> Any:
    """Two-point correlation of ``grey``: for each of the ``rows`` shortest
    distinct offset lengths d (in voxels), the mean of f(p)·f(p + δ) over the
    offsets δ of that length and centre voxels p every ``step`` voxels along
    each axis (``gaugeWorks.computeCorrelationFunction``, bit for bit), on
    ``threads`` threads (0: all). A pandas DataFrame with the columns
    ``distance`` and ``correlation`` (float64).

    There is no chunked path: a dask volume, or a file opened by
    ``voxelworks.io.open_volume``, is read into memory, and a volume needing
    more than ``memory`` (bytes, or '8G', '25%') is refused before it is read.
    ``progress(step, done, total)``, if given, is called as each step starts.

    Example: ``voxelworks.correlation(grey, rows=50, step=2)``.
    """
    fn = "voxelworks.correlation"
    rows = checks.integer(rows, fn, "rows", 1, MAX_ROWS)
    step = checks.integer(step, fn, "step", 1, checks.INT32_MAX)
    threads = checks.integer(threads, fn, "threads", 0, checks.INT32_MAX)

    def within(g: Any, fn: str, argument: str) -> None:
        checks.numeric(g, fn, argument)
        check_budget(g.shape, memory, fn)

    grey = checks.opened(grey, fn, "grey", check=within)
    grey = checks.numeric(grey, fn, "grey")
    check_budget(grey.shape, memory, fn)
    if is_dask(grey):
        reporting.start(progress, "reading", checks.voxels(grey.shape))
        grey = grey.compute()
    import pandas as pd

    import gaugeWorks

    data = np.ascontiguousarray(grey, dtype=np.float32)
    table = np.zeros((rows, 2), np.float64)
    reporting.start(progress, f"correlation at {rows} distances, step {step}", rows)
    gaugeWorks.computeCorrelationFunction(data, table, step, threads)
    return pd.DataFrame({COLUMNS[0]: table[:, 0], COLUMNS[1]: table[:, 1]})


def levels(
    grey: Any, rows: int, step: int, *, fn: str = "voxelworks.fields.correlation_levels", argument: str = "grey"
) -> tuple[float, float]:
    """Mean and variance (float64) of the centre voxels that ``correlation`` of
    ``rows`` distances with ``step`` averages over, chosen by the module's own
    radius search: C(0) is their mean square, so mean² + variance is C(0), and
    mean² the level of values uncorrelated with each other. (NaN, NaN) where
    there is no centre. ``grey`` may be any sliceable volume (memory-mapped, dask;
    a file opened by ``voxelworks.io.open_volume`` is read whole, in its own type):
    the centres are read a plane at a time, twice (the mean, then the squares about
    it), since a float64 copy of them all would take 8 bytes a voxel."""
    import math

    import voxelworks._chunks as _chunks

    grey = checks.opened(grey, fn, argument, check=checks.numeric)
    v = grey if all(hasattr(grey, a) for a in ("shape", "dtype", "__getitem__")) else np.asarray(grey)
    if len(v.shape) != 3:
        raise checks.ArgumentError(fn, argument, f"must be a 3-D (z, y, x) volume, got shape {tuple(v.shape)}")
    checks.numeric(v[:1, :1, :1], fn, argument)  # its element type
    rows = checks.integer(rows, fn, "rows", 1, MAX_ROWS)
    step = checks.integer(step, fn, "step", 1, checks.INT32_MAX)
    (z0, nz, sz), (y0, ny, sy), (x0, nx, sx) = _chunks.correlationCentres(
        np.asarray(v.shape, np.int64), rows, step
    ).tolist()
    count = nz * ny * nx
    if count == 0:
        return math.nan, math.nan

    def planes() -> Any:
        for z in range(z0, z0 + nz * sz, sz):
            yield np.asarray(v[z, y0 : y0 + ny * sy : sy, x0 : x0 + nx * sx : sx], dtype=np.float64)

    mean = math.fsum(float(p.sum()) for p in planes()) / count
    return mean, math.fsum(float(np.square(p - mean).sum()) for p in planes()) / count
