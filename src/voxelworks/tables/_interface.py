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

import functools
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
        return delayed(empty, pure=True)()
    return reduce_delayed(parts, _merge)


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


# ----- the grey along the branch vector -------------------------------------------------

# Points along a branch vector, every this many voxels: each voxel the segment
# crosses is met at least once.
_STEP = 0.5


def branch_points(
    codes: np.ndarray[Any, Any], label_sums: np.ndarray[Any, Any], shape: tuple[int, ...]
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The voxels nearest to points every half voxel along the segment between
    the two grains' centres (voxel coordinates, from exact sums) of each pair:
    (row of the pair per point, (points, 3) voxel indices). Ties round to even."""
    from voxelworks._core.layout import sum_column

    rows = label_sums[:, sum_column("label")]
    count = label_sums[:, sum_column("voxels")].astype(np.float64)
    z = sum_column("sum_z")
    centre = label_sums[:, z : z + 3] / count[:, None]
    a = centre[np.searchsorted(rows, codes >> 32)]
    b = centre[np.searchsorted(rows, codes & 0xFFFFFFFF)]
    length = np.sqrt(np.einsum("ij,ij->i", b - a, b - a))
    n = np.ceil(length / _STEP).astype(np.int64) + 1
    pair = np.repeat(np.arange(len(codes)), n)
    first = np.repeat(np.cumsum(n) - n, n)
    t = (np.arange(int(n.sum())) - first) / np.maximum(np.repeat(n, n) - 1, 1)
    points = a[pair] + t[:, None] * (b - a)[pair]
    voxel = np.clip(np.rint(points), 0, np.asarray(shape) - 1).astype(np.int64)
    return pair, voxel


def branch_minimum(
    grey: np.ndarray[Any, Any],
    origin: tuple[int, ...],
    codes: np.ndarray[Any, Any],
    label_sums: np.ndarray[Any, Any],
    shape: tuple[int, ...],
) -> np.ndarray[Any, Any]:
    """The least grey (float64) at the branch points of each pair that fall in
    the block ``grey`` at ``origin``; +inf for a pair with none there. A minimum
    does not depend on the order of the blocks."""
    pair, voxel = branch_points(codes, label_sums, shape)
    local = voxel - np.asarray(origin, np.int64)
    inside = np.all((local >= 0) & (local < np.asarray(grey.shape)), axis=1)
    out = np.full(len(codes), np.inf)
    g = np.asarray(grey)
    np.minimum.at(out, pair[inside], g[tuple(local[inside].T)].astype(np.float64))
    return out


def _block_minimum(
    grey: Any, origin: tuple[int, ...], merged: Any, label_sums: Any, shape: tuple[int, ...]
) -> np.ndarray[Any, Any]:
    return branch_minimum(np.asarray(grey), origin, merged[0], label_sums, shape)


def _least(*parts: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return np.asarray(functools.reduce(np.minimum, parts))


def chunked_minimum(grey: Any, merged: Any, label_sums: Any, shape: tuple[int, ...], chunks: Any) -> Any:
    """Delayed ``branch_minimum`` over every chunk of a dask grey volume (chunked
    as the labels), merged by the minimum."""
    import dask.array as da
    from dask.delayed import delayed

    grey = da.asarray(grey).rechunk(chunks)
    starts = chunk_starts(grey.chunks)
    blocks = grey.to_delayed()
    parts = []
    for index in np.ndindex(*grey.numblocks):
        origin = tuple(int(starts[d][i]) for d, i in enumerate(index))
        parts.append(delayed(_block_minimum, pure=True)(blocks[index], origin, merged, label_sums, shape))
    return reduce_delayed(parts, _least)


def branch_columns(minimum: np.ndarray[Any, Any], sums: GreySums) -> dict[str, np.ndarray[Any, Any]]:
    """``branch_grey_min`` and ``branch_grey_ratio`` (over the solid's mean grey)."""
    solid = sums.solid_sum / sums.solid_voxels if sums.solid_voxels else float("nan")
    minimum = np.where(np.isinf(minimum), np.nan, minimum)  # no point: an empty table's meta
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = minimum / solid if solid != 0 else np.full(len(minimum), np.nan)
    return {"branch_grey_min": minimum, "branch_grey_ratio": ratio}
