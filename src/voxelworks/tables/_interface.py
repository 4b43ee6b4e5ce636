"""The grey level across each contact, and which contacts are worth counting.

A scan's blur bridges a narrow gap between two grains with voxels brighter than
the threshold but darker than solid: the segmentation then joins the grains by a
few voxel faces, and the contacts table counts a contact that is not there. At a
true contact the voxels on both sides of the shared faces are solid; at a
bridged gap they are the gap's blurred grey. So each contact gets the mean grey
over its shared faces (each face the mean of its two voxels) and the ratio of
that to the mean grey of all the solid (the labelled voxels), and filters can
keep the contacts of enough faces, area or interface grey.

Cost: one pass over the label and grey volumes, slab by slab (or chunk by chunk
for dask), a few temporary arrays of the slab's size.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import Any, NamedTuple

import numpy as np

from voxelworks._core.graph import chunk_starts, reduce_delayed
from voxelworks._core.runtime import threads

# Planes per slab of the in-memory pass: fixed, so that the float64 sums of
# float grey are added in the same order whatever the thread count.
_SLAB = 32


class GreySums(NamedTuple):
    """Per pair code (a << 32 | b, sorted): shared faces and the sum over them of
    the two voxels' grey values; and the solid's grey sum and voxel count."""

    codes: np.ndarray[Any, Any]
    faces: np.ndarray[Any, Any]
    sums: np.ndarray[Any, Any]
    solid_sum: float
    solid_voxels: int


def _block(labels: np.ndarray[Any, Any], grey: np.ndarray[Any, Any], core: tuple[int, ...]) -> GreySums:
    """The faces whose lower voxel lies in ``core`` (z0, z1, y0, y1, x0, x1 within
    the window ``labels``, which reaches one voxel past the core on the high side
    where the volume does), and the solid voxels of the core."""
    lo, hi = core[0::2], core[1::2]
    inner = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
    lab, g = labels[inner], np.asarray(grey[inner], dtype=np.float64)
    solid = lab > 0
    codes, sums = [], []
    for axis in range(3):
        # The core's voxels that have a neighbour along this axis in the window.
        end = min(hi[axis] + 1, labels.shape[axis]) - 1
        if end <= lo[axis]:
            continue
        near = list(inner)
        near[axis] = slice(lo[axis], end)
        far = list(inner)
        far[axis] = slice(lo[axis] + 1, end + 1)
        u, v = labels[tuple(near)], labels[tuple(far)]
        meet = (u != v) & (u > 0) & (v > 0)
        a, b = u[meet].astype(np.int64), v[meet].astype(np.int64)
        codes.append((np.minimum(a, b) << 32) | np.maximum(a, b))
        sums.append(np.asarray(grey[tuple(near)], np.float64)[meet] + np.asarray(grey[tuple(far)], np.float64)[meet])
    code = np.concatenate(codes) if codes else np.zeros(0, np.int64)
    total = np.concatenate(sums) if sums else np.zeros(0)
    keys, index = np.unique(code, return_inverse=True)
    return GreySums(
        keys,
        np.bincount(index, minlength=len(keys)).astype(np.int64),
        np.bincount(index, weights=total, minlength=len(keys)),
        float(g[solid].sum()),
        int(np.count_nonzero(solid)),
    )


def empty() -> GreySums:
    return GreySums(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0), 0.0, 0)


def _merge(*parts: GreySums) -> GreySums:
    """Blocks' sums as one, added in the order of the blocks."""
    if not parts:
        return empty()
    codes = np.concatenate([p.codes for p in parts])
    keys, index = np.unique(codes, return_inverse=True)
    faces = np.zeros(len(keys), np.int64)
    sums = np.zeros(len(keys))
    start = 0
    for p in parts:  # in order: float64 additions do not commute in their last bit
        rows = index[start : start + len(p.codes)]
        faces[rows] += p.faces
        sums[rows] += p.sums
        start += len(p.codes)
    solid_sum = 0.0
    for p in parts:
        solid_sum += p.solid_sum
    return GreySums(keys, faces, sums, solid_sum, sum(p.solid_voxels for p in parts))


def in_memory(labels: np.ndarray[Any, Any], grey: Any) -> GreySums:
    """The sums of a NumPy label volume (numbered as the contacts' pair codes)
    and its grey volume, slabs of ``_SLAB`` planes on threads."""
    nz, ny, nx = labels.shape
    slabs = [(z, min(z + _SLAB, nz)) for z in range(0, nz, _SLAB)]

    def one(slab: tuple[int, int]) -> GreySums:
        a, b = slab
        stop = min(b + 1, nz)
        return _block(labels[a:stop], grey[a:stop], (0, b - a, 0, ny, 0, nx))

    if not slabs:
        return _merge()
    with ThreadPoolExecutor(max(1, min(threads(), len(slabs)))) as pool:
        return _merge(*pool.map(one, slabs))


def _window_sums(labels: Any, grey: Any, core: tuple[int, ...]) -> GreySums:
    return _block(np.asarray(labels), np.asarray(grey), core)


def chunked(labels: Any, grey: Any) -> Any:
    """Delayed sums of a dask label volume and its grey volume: each chunk read
    with the first plane, row and column of its high neighbours."""
    import dask.array as da
    from dask.delayed import delayed

    grey = da.asarray(grey).rechunk(labels.chunks)
    shape = labels.shape
    starts = chunk_starts(labels.chunks)
    parts = []
    for index in np.ndindex(*labels.numblocks):
        window, core = [], []
        for d, i in enumerate(index):
            lo, hi = int(starts[d][i]), int(starts[d][i + 1])
            window.append(slice(lo, min(int(shape[d]), hi + 1)))
            core += [0, hi - lo]
        w = tuple(window)
        parts.append(delayed(_window_sums, pure=True)(labels[w], grey[w], tuple(core)))
    if not parts:
        return delayed(_merge, pure=True)()
    return reduce_delayed(parts, _merge) if len(parts) > 1 else delayed(_merge, pure=True)(parts[0])


def columns(codes: np.ndarray[Any, Any], sums: GreySums) -> dict[str, np.ndarray[Any, Any]]:
    """``interface_grey`` and ``interface_grey_ratio`` for the pairs ``codes``
    (NaN for a pair without a shared face, and the ratio NaN where the solid's
    mean grey is 0 or there is no solid)."""
    grey = np.full(len(codes), np.nan)
    at = np.searchsorted(sums.codes, codes)
    found = at < len(sums.codes)
    found[found] = sums.codes[at[found]] == codes[found]
    grey[found] = sums.sums[at[found]] / (2.0 * sums.faces[at[found]])
    solid = sums.solid_sum / sums.solid_voxels if sums.solid_voxels else float("nan")
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = grey / solid if solid != 0 else np.full(len(codes), np.nan)
    return {"interface_grey": grey, "interface_grey_ratio": ratio}
