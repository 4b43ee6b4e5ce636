"""The chunked path of ``voxelworks.segment``: a dask volume in, a lazy dask label volume out.

Every chunk is segmented with a halo of voxels around it by the in-memory steps.
A voxel's distance is exact when its nearest pore lies within the halo, and a
grain's marker is found alike by every chunk whose halo holds the grain and its
surroundings; a marker is named by the position of its first voxel (C order) in
the whole volume. Three passes read the volume: the grey range and histogram
(the threshold), then the markers (every chunk lists the names of the markers
that start in it, its largest distance and its counts), both computed when
``segment`` is called; the labels are the lazy third pass, in which each marker
is numbered by the rank of its name, so a grain cut by chunk faces has one label
everywhere and the grains are numbered 1..N in the order of their first voxels,
as on the whole volume. Without a given halo, one more pass first finds the
largest distance with a halo of ``FIRST_HALO`` voxels (growing it until the
distances are exact) and the halo becomes twice that distance, in voxels, plus 2.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any, cast

import numpy as np

import voxelworks.segmentation as seg
from voxelworks._graph import compute, reduce_delayed

FIRST_HALO = 16


def _tree(parts: list[Any], merge: Callable[..., Any]) -> Any:
    """The tree reduction of the partial results (a lone part as it is)."""
    return reduce_delayed(parts, merge) if len(parts) > 1 else parts[0]


def _add(*tables: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    total = tables[0].copy()
    for t in tables[1:]:
        total += t
    return total


def _smoothed_block(block: np.ndarray[Any, Any], kernel: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return seg._smoothed(block, kernel)


def _windows(
    shape: tuple[int, ...], chunks: tuple[tuple[int, ...], ...], halo: tuple[int, int, int]
) -> list[tuple[tuple[int, ...], tuple[slice, ...], tuple[slice, ...], list[bool]]]:
    """For each chunk: its block index, its window with the halo (clipped to the volume),
    its core inside that window, and which faces of the window lie inside the volume."""
    starts = [np.concatenate([[0], np.cumsum(c)]) for c in chunks]
    out = []
    for index in np.ndindex(*[len(c) for c in chunks]):
        window, core, inner = [], [], []
        for axis, i in enumerate(index):
            lo, hi = int(starts[axis][i]), int(starts[axis][i + 1])
            a, b = max(0, lo - halo[axis]), min(shape[axis], hi + halo[axis])
            window.append(slice(a, b))
            core.append(slice(lo - a, hi - a))
            inner += [a > 0, b < shape[axis]]
        out.append((index, tuple(window), tuple(core), inner))
    return out


def _phase(
    block: np.ndarray[Any, Any],
    threshold: float,
    solid: str,
    min_voxels: int,
    inner: list[bool],
    core: tuple[slice, ...],
) -> tuple[np.ndarray[Any, Any], int, int]:
    phase = np.ascontiguousarray(seg._solid_of(block, threshold, solid))
    specks, holes = seg._remove_small(phase, min_voxels, inner, core)
    return phase, specks, holes


def _largest(
    block: np.ndarray[Any, Any],
    threshold: float,
    solid: str,
    min_voxels: int,
    inner: list[bool],
    core: tuple[slice, ...],
    spacing: tuple[float, float, float],
) -> float:
    phase, _, _ = _phase(block, threshold, solid, min_voxels, inner, core)
    return float(seg._distance(phase, spacing, 1)[core].max())


def _block_markers(
    block: np.ndarray[Any, Any],
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    threshold: float,
    solid: str,
    min_voxels: int,
    inner: list[bool],
    core: tuple[slice, ...],
    spacing: tuple[float, float, float],
    h: float,
) -> tuple[Any, ...]:
    """The phase, distance and markers of a window, and each marker's name: the
    position of its first voxel in the whole volume (C order)."""
    phase, specks, holes = _phase(block, threshold, solid, min_voxels, inner, core)
    distance = seg._distance(phase, spacing, 1)
    markers, count = seg._markers(distance, h)
    flat = np.flatnonzero(markers)
    _, first = np.unique(markers.reshape(-1)[flat], return_index=True)
    local = np.unravel_index(flat[first], markers.shape)
    names = np.ravel_multi_index(tuple(p + o for p, o in zip(local, origin, strict=True)), shape).astype(np.int64)
    owned = np.ones(count, bool)
    for p, c in zip(local, core, strict=True):
        owned &= (p >= c.start) & (p < c.stop)
    return phase, distance, markers, names, owned, specks, holes


def _marker_table(
    block: np.ndarray[Any, Any],
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    threshold: float,
    solid: str,
    min_voxels: int,
    inner: list[bool],
    core: tuple[slice, ...],
    spacing: tuple[float, float, float],
    h: float,
) -> tuple[np.ndarray[Any, Any], float, int, int, int]:
    phase, distance, _, names, owned, specks, holes = _block_markers(
        block, origin, shape, threshold, solid, min_voxels, inner, core, spacing, h
    )
    return (names[owned], float(distance[core].max()), int(np.count_nonzero(phase[core])), specks, holes)


def _merge_tables(
    *parts: tuple[np.ndarray[Any, Any], float, int, int, int],
) -> tuple[np.ndarray[Any, Any], float, int, int, int]:
    return (
        np.concatenate([p[0] for p in parts]),
        max(p[1] for p in parts),
        sum(p[2] for p in parts),
        sum(p[3] for p in parts),
        sum(p[4] for p in parts),
    )


def _block_labels(
    block: np.ndarray[Any, Any],
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    threshold: float,
    solid: str,
    min_voxels: int,
    inner: list[bool],
    core: tuple[slice, ...],
    spacing: tuple[float, float, float],
    h: float,
    table: np.ndarray[Any, Any],
) -> np.ndarray[Any, Any]:
    phase, distance, markers, names, _, _, _ = _block_markers(
        block, origin, shape, threshold, solid, min_voxels, inner, core, spacing, h
    )
    rank = np.searchsorted(table, names)
    known = (rank < table.size) & (table[np.minimum(rank, table.size - 1)] == names)
    # A marker cut by the window's outer face is not one of the listed ones: it
    # still bounds its neighbours' growth under a number above every grain's.
    numbers = np.where(known, rank + 1, table.size + 1 + np.arange(names.size)).astype(np.int64)
    lookup = np.concatenate([[0], numbers])
    grown = seg._watershed(distance, lookup[markers], phase).astype(np.int64)[core]
    grown[grown > table.size] = 0
    return grown.astype(np.uint32)


def segment_chunked(
    grey: Any,
    spacing: tuple[float, float, float],
    threshold: float | str,
    solid: str,
    smooth: tuple[str, int] | None,
    kernel: np.ndarray[Any, Any] | None,
    h: float,
    min_voxels: int,
    halo: int | None,
    progress: seg.Progress | None,
) -> tuple[Any, seg.Segmentation]:
    import dask.array as da
    from dask.delayed import delayed

    shape = tuple(int(n) for n in grey.shape)
    voxels = int(np.prod(shape, dtype=np.int64))
    seg._report(progress, "grey range", voxels)
    low, high = compute(grey.min(), grey.max())
    lowest, highest, exact = seg._grey_range(low, high, grey.dtype)
    if isinstance(threshold, float):
        seg._check_threshold(threshold, lowest, highest)
    values = grey
    if kernel is not None:
        seg._report(progress, "smoothing", voxels)
        half = kernel.shape[0] // 2
        values = cast(Any, da).map_overlap(
            _smoothed_block,
            grey,
            kernel=kernel,
            depth=half,
            boundary="none",
            dtype=np.float32,
            meta=np.empty((0, 0, 0), np.float32),
        )
        low, high = compute(values.min(), values.max())
        lowest, highest, exact = seg._grey_range(low, high, values.dtype)
    seg._report(progress, "threshold", voxels)
    if isinstance(threshold, str):
        parts = [delayed(seg._slab_histogram)(b, lowest, highest, exact) for b in values.to_delayed().ravel()]
        counts = _tree(parts, _add).compute()
        threshold = seg._histogram_threshold(counts, lowest, highest, exact)
    count = int(seg._solid_of(values, threshold, solid).sum().compute())
    seg._check_phases(count, int(np.prod(shape, dtype=np.int64)), threshold, solid)

    def largest_of(reach: tuple[int, int, int]) -> float:
        parts = [
            delayed(_largest)(values[window], threshold, solid, min_voxels, inner, core, spacing)
            for _, window, core, inner in _windows(shape, values.chunks, reach)
        ]
        return float(_tree(parts, max).compute())

    def markers_of(reach: tuple[int, int, int]) -> tuple[np.ndarray[Any, Any], float, int, int, int]:
        parts = [
            delayed(_marker_table)(
                values[window],
                tuple(w.start for w in window),
                shape,
                threshold,
                solid,
                min_voxels,
                inner,
                core,
                spacing,
                h,
            )
            for _, window, core, inner in _windows(shape, values.chunks, reach)
        ]
        return cast("tuple[np.ndarray[Any, Any], float, int, int, int]", _tree(parts, _merge_tables).compute())

    seg._report(progress, "distance map", voxels)
    if halo is None:
        first = FIRST_HALO
        while True:
            reach = (first,) * 3
            largest = largest_of(reach)
            exact_within = min(r * s for r, s in zip(reach, spacing, strict=True))
            if largest <= exact_within or all(r >= n for r, n in zip(reach, shape, strict=True)):
                break
            first *= 2
        margins = tuple(int(math.ceil(2 * largest / s)) + 2 for s in spacing)
    else:
        margins = (halo,) * 3
    reach = (margins[0], margins[1], margins[2])
    seg._report(progress, "markers", voxels)
    names, largest, solid_voxels, specks, holes = markers_of(reach)
    seg._check_phases(solid_voxels, int(np.prod(shape, dtype=np.int64)), threshold, solid, min_voxels)
    table = np.sort(names)
    shared = delayed(table, pure=True)
    seg._report(progress, "watershed", voxels)
    blocks: dict[tuple[int, ...], Any] = {}
    for index, window, core, inner in _windows(shape, values.chunks, reach):
        origin = tuple(w.start for w in window)
        task = delayed(_block_labels, pure=True)(
            values[window], origin, shape, threshold, solid, min_voxels, inner, core, spacing, h, shared
        )
        size = tuple(c.stop - c.start for c in core)
        blocks[index] = cast(Any, da).from_delayed(task, size, np.uint32)
    grid = [len(c) for c in values.chunks]

    def nest(prefix: tuple[int, ...]) -> Any:
        if len(prefix) == 3:
            return blocks[prefix]
        return [nest(prefix + (i,)) for i in range(grid[len(prefix)])]

    labels = cast(Any, da).block(nest(()))
    record = seg.Segmentation(
        threshold=float(threshold),
        solid=solid,
        solid_voxels=solid_voxels,
        specks_removed=specks,
        holes_filled=holes,
        largest_distance=largest,
        markers=int(table.size),
        grains=int(table.size),
        halo=reach,
        smooth=smooth,
    )
    return labels, record
