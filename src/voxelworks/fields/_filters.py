"""Moving average and variance of a grey-level volume: ``voxelworks.smooth``."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.checks import KERNELS
from voxelworks._core.graph import from_array, is_dask
from voxelworks._core.progress import Progress

__all__ = ["smooth", "kernel_weights", "needs_chunks", "KERNELS"]

# Bytes per voxel held on the in-memory path: the volume as float32 and the
# float32 result.
BYTES_PER_VOXEL = 8


def needs_chunks(shape: Sequence[int], memory: int | str | None) -> bool:
    """Whether ``smooth`` of a volume of this shape takes the chunked path under
    the memory budget (bytes, or text such as '8G' or '25%'; None: no budget)."""
    return checks.needs_chunks(shape, memory, BYTES_PER_VOXEL, "voxelworks.smooth")


def kernel_weights(
    kind: str, size: int, sigma: float | None = None, *, fn: str = "voxelworks.fields.kernel_weights"
) -> np.ndarray[Any, Any]:
    """The float32 weights of a cubic window of ``size`` voxels (odd): ``box``,
    all ones, or ``gauss``, exp(-r^2 / (2 sigma^2)) normalised to sum 1, with
    sigma = (size - 1) / 4 voxels unless given."""
    if kind not in KERNELS:
        raise checks.ArgumentError(
            fn, "kernel", f"must be one of {', '.join(KERNELS)} or an array of weights, got {kind!r}"
        )
    size = checks.odd_size(size, fn)
    if kind == "box":
        return np.ones((size,) * 3, np.float32)
    s = (size - 1) / 4 if sigma is None else checks.positive(sigma, fn, "sigma")
    if s == 0:  # size 1: the one weight
        return np.ones((1, 1, 1), np.float32)
    r = np.arange(size) - size // 2
    with np.errstate(over="ignore", under="ignore", divide="ignore", invalid="ignore"):
        g = np.exp(-(r[:, None, None] ** 2 + r[None, :, None] ** 2 + r[None, None, :] ** 2) / (2 * s * s))
        total = g.sum()
        k = (g / total).astype(np.float32)
    if not (math.isfinite(total) and total > 0 and np.all(np.isfinite(k)) and k.sum(dtype=np.float64) > 0):
        raise checks.ArgumentError(
            fn, "sigma", f"gives a gauss kernel that is not finite or sums to zero in float32, got {s:g}"
        )
    return k


def smooth(
    grey: Any,
    kernel: Any = "box",
    size: int = 3,
    *,
    sigma: float | None = None,
    variance: bool = False,
    fill: float = math.nan,
    memory: int | str | None = None,
    progress: Progress | None = None,
) -> Any:
    """The moving average (or, with ``variance=True``, the moving variance) of
    the grey-level volume ``grey`` under a window, as float32: the window's
    weighted mean Σw·x / Σw at every voxel where it fits whole, ``fill`` in the
    border of half the window where it does not (``sieveWorks.average`` and
    ``sieveWorks.variance``, bit for bit).

    ``kernel``: ``"box"`` or ``"gauss"`` (a cube of ``size`` voxels, see
    ``kernel_weights``; ``sigma`` for the gauss one), or a 3-D array of weights
    with odd extents. NumPy input gives a NumPy volume; dask input, or NumPy
    input needing more than ``memory`` (bytes, or '8G', '25%'), gives a lazy
    dask volume computed chunk by chunk with the same bits. A file opened by
    ``voxelworks.io.open_volume`` is read whole, or chunk by chunk (a lazy
    result) where it needs more than ``memory``. ``progress(step,
    done, total)``, if given, is called as the in-memory pass starts (step
    "average" or "variance", total the volume's voxels).

    Refuses (ValueError naming the argument) a window larger than the volume, a
    kernel that is not finite or sums to zero, a size that is not odd.

    Example: ``voxelworks.smooth(grey, "gauss", 5)``.
    """
    fn = "voxelworks.smooth"
    grey = checks.opened(grey, fn, "grey", check=checks.numeric, chunked=lambda shape: needs_chunks(shape, memory))
    grey = checks.numeric(grey, fn, "grey")
    shape = tuple(int(n) for n in grey.shape)
    if isinstance(kernel, str):
        size = checks.odd_size(size, fn)
        checks.kernel_shape_known(size, shape, fn)  # before the kernel, which may be large, is built
        weights = kernel_weights(kernel, size, sigma, fn=fn)
    else:
        weights = checks.weights(kernel, fn)
        checks.window(weights.shape, shape, fn)
    weights = checks.weights(weights, fn)
    name = "variance" if variance else "average"
    if is_dask(grey) or needs_chunks(shape, memory):
        import voxelworks.dask as vd

        source = grey if is_dask(grey) else from_array(grey)
        return getattr(vd, name)(source, weights, fill=fill)

    import sieveWorks

    reporting.start(progress, name, checks.voxels(shape))
    data = np.ascontiguousarray(grey, dtype=np.float32)
    result = np.full(shape, fill, np.float32)
    getattr(sieveWorks, name)(data, result, weights)
    return result
