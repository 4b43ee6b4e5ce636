"""The modules' functions on dask arrays: chunked, lazy, and runnable on a cluster.

Every function here takes dask arrays (or anything ``dask.array.asarray`` accepts),
builds a graph from public dask APIs and returns lazy dask arrays; nothing is
computed until the caller asks. Each result equals the in-memory call on the
whole volume, as stated per function. Where the in-memory function writes into
an output that the caller initialised, the adapter initialises it itself: with
the ``fill`` value the caller chooses for volumes, and with zeros for the rows
of a per-label table that the in-memory function would leave untouched (row 0
and, for the inertia, the rows it skips).

How each result stays exact:

* Filters (``average``, ``variance``) and ``setVoronoi`` run the in-memory
  function on every chunk extended by the reach of its window
  (``map_overlap`` with ``boundary="none"``): a voxel's value depends only on
  the voxels within that reach, so it comes out bit for bit as on the whole
  volume, and voxels nearer the volume's faces than the reach keep ``fill``.
* ``relabel`` and ``labelToFloat`` are voxel-wise maps (``map_blocks``); the
  table is one graph key, shipped once to each worker rather than inside
  every chunk's task.
* The per-label chain reduces each chunk to a short table of the labels it
  holds (count, lowest and highest corner, exact integer coordinate sums in
  the volume's coordinates), merges those tables in a tree, and finishes with
  the in-memory formulas: boxes, counts and centres are bit-identical. The
  inertia tensors are summed per chunk about the merged centres, each term
  as the in-memory function forms it, and decomposed by the same iterative
  solver; only the order of the double-precision sums differs, so results
  agree to float32 rounding. Work is linear in voxels; the graph has a fixed
  number of tasks per chunk, never one per label.
* ``porosityFieldBinary`` evaluates each point in the one chunk that holds it
  (points outside the volume go to the nearest chunk), extended by the
  largest half-width, so every window is complete: bit-identical.
"""

from __future__ import annotations

import importlib
import operator
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import Any, NamedTuple

import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.base import is_dask_collection
from dask.delayed import Delayed, delayed

from voxelworks._symmetric3 import eigh3

__all__ = [
    "average",
    "variance",
    "relabel",
    "labelToFloat",
    "boundingBoxes",
    "volumes",
    "centresOfMass",
    "momentOfInertia",
    "porosityFieldBinary",
    "setVoronoi",
]

# Partial tables are merged this many at a time, so the reduction has
# about chunks / (MERGE_WIDTH - 1) tasks and depth log(chunks) / log(MERGE_WIDTH).
MERGE_WIDTH = 8


def _module(name: str) -> ModuleType:
    return importlib.import_module(name)


def _empty_meta(dtype: npt.DTypeLike) -> np.ndarray[Any, Any]:
    return np.empty((0, 0, 0), dtype)


def _volume(x: Any, fn: str, what: str) -> da.Array:
    arr = x if isinstance(x, da.Array) else da.asarray(x)
    if arr.ndim != 3:
        raise ValueError(f"{fn}: {what} must be a 3-D (z, y, x) array, got shape {arr.shape}")
    if any(np.isnan(c) for axis in arr.chunks for c in axis):
        raise ValueError(f"{fn}: {what} has unknown chunk sizes; call compute_chunk_sizes() first")
    return arr


def _in_memory(x: Any, fn: str, what: str) -> np.ndarray[Any, Any]:
    if is_dask_collection(x):
        raise TypeError(f"{fn}: {what} must be an in-memory array (it is small), got a {type(x).__name__}")
    return np.asarray(x)


def _cast(x: npt.ArrayLike, dtype: npt.DTypeLike) -> np.ndarray[Any, Any]:
    """The modules' forced conversion: any element type cast, C order."""
    return np.ascontiguousarray(np.asarray(x).astype(dtype, copy=False))


def _shared(table: Any, dtype: npt.DTypeLike) -> Delayed:
    """A table as one graph key, so that it travels once to each worker."""
    if is_dask_collection(table):
        return delayed(_cast, pure=True)(table, dtype)
    return delayed(_cast(table, dtype), pure=True)


def _index(value: Any, fn: str, what: str, low: int, high: int) -> int:
    v = operator.index(value)
    if not low <= v <= high:
        raise ValueError(f"{fn}: {what} must lie in {low} .. {high}, got {v}")
    return v


def _starts(chunks: tuple[tuple[int, ...], ...]) -> list[np.ndarray[Any, Any]]:
    return [np.cumsum((0,) + tuple(c))[:-1] for c in chunks]


def _blocks(x: da.Array) -> list[tuple[Delayed, tuple[int, int, int]]]:
    """Every chunk as a Delayed with the volume coordinates of its first voxel."""
    starts = _starts(x.chunks)
    delayed = x.to_delayed()
    return [(delayed[i], (int(starts[0][i[0]]), int(starts[1][i[1]]), int(starts[2][i[2]])))
            for i in np.ndindex(*x.numblocks)]


def _tree(parts: list[Delayed], merge: Callable[..., Any]) -> Delayed:
    while len(parts) > 1:
        parts = [delayed(merge, pure=True)(*parts[i : i + MERGE_WIDTH])
                 for i in range(0, len(parts), MERGE_WIDTH)]
    return parts[0]


# ----- moving filters ----------------------------------------------------------------


def _filter_block(block: np.ndarray[Any, Any], *, kernel: np.ndarray[Any, Any], fill: np.float32,
                  which: str) -> np.ndarray[Any, Any]:
    # The module writes every voxel at least a half-width from the block's faces;
    # only the band outside that needs the fill value.
    out = np.empty(block.shape, np.float32)
    for axis, half in enumerate(k // 2 for k in kernel.shape):
        band = [slice(None)] * 3
        band[axis] = slice(0, min(half, block.shape[axis]))
        out[tuple(band)] = fill
        band[axis] = slice(max(block.shape[axis] - half, 0), None)
        out[tuple(band)] = fill
    getattr(_module("sieveWorks"), which)(block, out, kernel)
    return out


def _moving(name: str, volume: Any, kernel: npt.ArrayLike, fill: float) -> da.Array:
    fn = f"voxelworks.dask.{name}"
    vol = _volume(volume, fn, "volume")
    k = _cast(kernel, np.float32)
    if k.ndim != 3 or any(e % 2 == 0 for e in k.shape):
        raise ValueError(f"{fn}: kernel must be 3-D with an odd extent on every axis, got shape {k.shape}")
    half = tuple(e // 2 for e in k.shape)
    if any(h > n for h, n in zip(half, vol.shape)):
        raise ValueError(f"{fn}: kernel half-widths {half} exceed the volume's shape {vol.shape}")
    return vol.map_overlap(_filter_block, depth=dict(enumerate(half)), boundary="none", dtype=np.float32,
                           meta=_empty_meta(np.float32), kernel=k, fill=np.float32(fill), which=name)


def average(volume: Any, kernel: npt.ArrayLike, fill: float = 0.0) -> da.Array:
    """sieveWorks.average over a chunked volume, as a lazy float32 volume.

    Voxels at least the kernel's half-width from every face equal the in-memory
    call bit for bit; the others (where the in-memory call writes nothing) hold
    ``fill``. Example: ``voxelworks.dask.average(grey, np.ones((5, 5, 5))).compute()``.
    """
    return _moving("average", volume, kernel, fill)


def variance(volume: Any, kernel: npt.ArrayLike, fill: float = 0.0) -> da.Array:
    """sieveWorks.variance over a chunked volume, as a lazy float32 volume (see ``average``)."""
    return _moving("variance", volume, kernel, fill)


# ----- label maps --------------------------------------------------------------------


def _relabel_block(block: np.ndarray[Any, Any], table: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    out = np.array(block, dtype=np.uint32, order="C", copy=True)  # never write into the caller's chunk
    _module("regionWorks").relabel(out, table)
    return out


def _paint_block(block: np.ndarray[Any, Any], values: np.ndarray[Any, Any], fill: np.float32) -> np.ndarray[Any, Any]:
    out = np.full(block.shape, fill, np.float32)
    _module("regionWorks").labelToFloat(block, values, out)
    return out


def relabel(labels: Any, table: Any) -> da.Array:
    """regionWorks.relabel over a chunked label volume, as a new lazy uint32 volume
    (the input is not changed). Bit-identical. ``table`` (n entries) may be a NumPy
    or dask array; it is one graph key. Example: ``relabel(labels, np.arange(n)[::-1])``.
    """
    vol = _volume(labels, "voxelworks.dask.relabel", "label volume")
    return vol.map_blocks(_relabel_block, _shared(table, np.uint32), dtype=np.uint32, meta=_empty_meta(np.uint32))


def labelToFloat(labels: Any, values: Any, fill: float = 0.0) -> da.Array:
    """regionWorks.labelToFloat over a chunked label volume: a lazy float32 volume
    holding values[L] at voxels of label L (0 < L < n) and ``fill`` elsewhere.
    Bit-identical. Example: ``labelToFloat(labels, counts.astype(np.float32))``.
    """
    vol = _volume(labels, "voxelworks.dask.labelToFloat", "label volume")
    return vol.map_blocks(_paint_block, _shared(values, np.float32), np.float32(fill), dtype=np.float32,
                          meta=_empty_meta(np.float32))


# ----- per-label chain ---------------------------------------------------------------


class _Partial(NamedTuple):
    """What a chunk (or a merged group of chunks) knows about its labels."""

    labels: np.ndarray[Any, Any]  # int64 (K,), ascending, no 0
    values: tuple[np.ndarray[Any, Any], ...]  # per-label columns, each (K, ...)


def _no_labels(*widths: int, dtype: npt.DTypeLike = np.int64) -> _Partial:
    return _Partial(np.zeros(0, np.int64), tuple(np.zeros((0, w), dtype) for w in widths))


def _runs(b: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], ...]:
    """Maximal runs of one label along x within the rows of a chunk: (label, flat
    start, length). Compact labels hold few runs per row, so the per-label work is
    done per run rather than per voxel; finding the runs is one comparison pass."""
    nx = b.shape[2]
    flat = b.reshape(-1)
    change = np.empty(flat.size, bool)
    change[0] = True
    np.not_equal(flat[1:], flat[:-1], out=change[1:])
    change[::nx] = True
    start = np.flatnonzero(change)
    return flat[start], start, np.diff(start, append=flat.size)


def _place(start: np.ndarray[Any, Any], shape: tuple[int, ...]) -> tuple[np.ndarray[Any, Any], ...]:
    row, x = np.divmod(start, shape[2])
    z, y = np.divmod(row, shape[1])
    return z, y, x


def _codes(labels: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Small integer codes for the labels of some runs, and the label of each code.
    A histogram as long as the largest label costs no more than the runs when that
    label is small next to their number; otherwise the labels are sorted once."""
    top = int(labels.max())
    if top <= 4 * labels.size + 4096:
        return labels, np.arange(top + 1, dtype=np.int64)
    names, inverse = np.unique(labels, return_inverse=True)
    return inverse.reshape(-1), names.astype(np.int64)


def _chain_partial(block: np.ndarray[Any, Any], origin: tuple[int, int, int], n: int) -> _Partial:
    b = _cast(block, np.uint32)
    top = int(b.max()) if b.size else 0
    if top >= n:
        raise ValueError(f"voxelworks.dask: the per-label tables have {n} rows, but the label volume holds "
                         f"label {top} (needs at least {top + 1} rows)")
    if top == 0:
        return _no_labels(1, 3, 3, 3)
    label, start, length = _runs(b)
    keep = label != 0
    label, start, length = label[keep], start[keep], length[keep]
    z, y, x = _place(start, b.shape)
    idx, names = _codes(label)
    size = len(names)
    # Integer sums as float64 bincounts of integer weights: exact while every
    # partial sum stays below 2**53, far beyond any chunk.
    weights = (length, z * length, y * length, (2 * x + length - 1) * length // 2)
    sums = [np.bincount(idx, weights=w, minlength=size) for w in weights]
    present = np.flatnonzero(sums[0])
    c = sums[0][present].astype(np.int64)
    o = np.asarray(origin, np.int64)
    total = np.stack([s[present] for s in sums[1:]], axis=1).astype(np.int64) + c[:, None] * o

    # Box corners: the least and greatest run coordinates of each label.
    lo, hi = [], []
    for low, high in ((z, z), (y, y), (x, x + length - 1)):
        least = np.full(size, np.iinfo(np.int64).max)
        greatest = np.full(size, -1, np.int64)
        np.minimum.at(least, idx, low)
        np.maximum.at(greatest, idx, high)
        lo.append(least[present])
        hi.append(greatest[present])
    lo, hi = np.stack(lo, axis=1), np.stack(hi, axis=1)
    return _Partial(names[present], (c[:, None], lo + o, hi + o, total))


def _merge(parts: Sequence[_Partial], reducers: Sequence[Callable[..., Any]]) -> _Partial:
    nonempty = [p for p in parts if len(p.labels)]
    if len(nonempty) <= 1:
        return nonempty[0] if nonempty else parts[0]
    parts = nonempty
    labels = np.concatenate([p.labels for p in parts])
    order = np.argsort(labels, kind="stable")
    labels = labels[order]
    starts = np.flatnonzero(np.concatenate(([True], labels[1:] != labels[:-1])))
    values = tuple(reduce.reduceat(np.concatenate([p.values[j] for p in parts])[order], starts, axis=0)
                   for j, reduce in enumerate(reducers))
    return _Partial(labels[starts], values)


def _merge_chain(*parts: _Partial) -> _Partial:
    return _merge(parts, (np.add, np.minimum, np.maximum, np.add))


def _merge_sums(*parts: _Partial) -> _Partial:
    return _merge(parts, (np.add,))


def _chain(labels: Any, n: Any, fn: str) -> tuple[da.Array, int, Delayed]:
    vol = _volume(labels, fn, "label volume")
    rows = _index(n, fn, "n (rows of the per-label tables)", 0, 2**32 - 1)
    parts = [delayed(_chain_partial, pure=True)(block, origin, rows) for block, origin in _blocks(vol)]
    return vol, rows, _tree(parts, _merge_chain)


def _dense(merged: _Partial, n: int, column: int) -> np.ndarray[Any, Any]:
    values = merged.values[column]
    out = np.zeros((n,) + values.shape[1:], values.dtype)
    out[merged.labels] = values
    return out


def _boxes_table(merged: _Partial, shape: tuple[int, int, int], n: int) -> np.ndarray[Any, Any]:
    nz, ny, nx = shape
    boxes = np.zeros((n, 6), np.uint16)
    boxes[1:] = [(nz - 1) & 0xFFFF, 0, (ny - 1) & 0xFFFF, 0, (nx - 1) & 0xFFFF, 0]
    _, lo, hi, _ = merged.values
    boxes[merged.labels, 0::2] = lo
    boxes[merged.labels, 1::2] = hi
    return boxes


def _volumes_table(merged: _Partial, n: int) -> np.ndarray[Any, Any]:
    counts = _dense(merged, n, 0)[:, 0]
    counts[0] = 0
    if counts.max(initial=0) > 0xFFFFFFFF:
        L = int(np.argmax(counts))
        raise ValueError(f"voxelworks.dask.volumes: the volume table is 32-bit, but label {L} has {counts[L]} voxels")
    return counts.astype(np.uint32)


def _centres_table(merged: _Partial, n: int, minimum: int) -> np.ndarray[Any, Any]:
    counts = _dense(merged, n, 0)[:, 0]
    sums = _dense(merged, n, 3)
    with np.errstate(invalid="ignore"):
        centres = (sums.astype(np.float64) / counts.astype(np.float64)[:, None]).astype(np.float32)
    centres[counts < minimum] = 0
    centres[:1] = 0
    return centres


def boundingBoxes(labels: Any, n: int) -> da.Array:
    """regionWorks.boundingBoxes of a chunked label volume: a lazy (n, 6) uint16
    table, bit-identical; row 0 is zero. A label of n or more raises ValueError
    when computed. Example: ``boxes = boundingBoxes(labels, n).compute()``.
    """
    fn = "voxelworks.dask.boundingBoxes"
    vol, rows, merged = _chain(labels, n, fn)
    if any(d > 65536 for d in vol.shape):
        raise ValueError(f"{fn}: label volume has shape {vol.shape}; box coordinates are 16-bit, "
                         "so each dimension must be at most 65536")
    table = delayed(_boxes_table, pure=True)(merged, tuple(vol.shape), rows)
    return da.from_delayed(table, (rows, 6), np.uint16)


def volumes(labels: Any, n: int) -> da.Array:
    """regionWorks.volumes (with the boxes of boundingBoxes) of a chunked label
    volume: a lazy (n,) uint32 table of voxel counts, bit-identical; row 0 is zero.
    """
    _, rows, merged = _chain(labels, n, "voxelworks.dask.volumes")
    table = delayed(_volumes_table, pure=True)(merged, rows)
    return da.from_delayed(table, (rows,), np.uint32)


def centresOfMass(labels: Any, n: int, minimumCount: int = 1) -> da.Array:
    """regionWorks.centresOfMass (with the boxes of boundingBoxes) of a chunked
    label volume: a lazy (n, 3) float32 table of (z, y, x) centres, bit-identical;
    labels with fewer than ``minimumCount`` voxels, and row 0, get (0, 0, 0).
    """
    fn = "voxelworks.dask.centresOfMass"
    minimum = _index(minimumCount, fn, "minimumCount", -(2**31), 2**31 - 1)
    _, rows, merged = _chain(labels, n, fn)
    table = delayed(_centres_table, pure=True)(merged, rows, minimum)
    return da.from_delayed(table, (rows, 3), np.float32)


def _measured(centres: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Rows whose tensor is computed: three non-zero coordinates (NaN counts as
    non-zero), and never the background."""
    ok = np.all(centres != 0, axis=1)
    ok[:1] = False
    return ok


def _inertia_partial(block: np.ndarray[Any, Any], origin: tuple[int, int, int],
                     centres: np.ndarray[Any, Any]) -> _Partial:
    b = _cast(block, np.uint32)
    n = len(centres)
    if b.size == 0:
        return _no_labels(6, dtype=np.float64)
    measured = np.zeros(n + 1, bool)  # the last entry stands for every label of n or more
    measured[:n] = _measured(centres)
    label, start, length = _runs(b)
    keep = measured[np.minimum(label, n)]
    label, start, length = label[keep], start[keep], length[keep]
    if label.size == 0:
        return _no_labels(6, dtype=np.float64)
    z, y, x = _place(start, b.shape)

    # Every offset from the centre as the in-memory function forms it: the float32
    # coordinate minus the float32 centre, widened to double. dz and dy are fixed
    # along a run. Along x, where the run's two ends are exact float32 differences
    # every voxel between is too, and the sums over the run of dx and dx**2 follow
    # in closed form from its middle m: L*(m - cx) exactly, and L*(m - cx)**2 plus
    # L*(L*L - 1)/12. Other runs (rare: a centre tiny next to the run's reach) are
    # summed voxel by voxel.
    c = centres[label]
    dz = ((z + origin[0]).astype(np.float32) - c[:, 0]).astype(np.float64)
    dy = ((y + origin[1]).astype(np.float32) - c[:, 1]).astype(np.float64)
    xa = (x + origin[2]).astype(np.float64)
    xb = xa + (length - 1)
    cx = c[:, 2].astype(np.float64)
    ends = (xa - cx, xb - cx)
    with np.errstate(invalid="ignore"):
        exact = (ends[0].astype(np.float32) == ends[0]) & (ends[1].astype(np.float32) == ends[1])
    span = length.astype(np.float64)
    d = (xa + xb) * 0.5 - cx
    sx = span * d
    sxx = span * (d * d) + span * (span * span - 1.0) / 12.0
    slow = np.flatnonzero(~exact)
    if len(slow):
        lengths = length[slow]
        first = np.concatenate(([0], np.cumsum(lengths)[:-1]))
        xs = np.arange(int(lengths.sum())) - np.repeat(first - xa[slow].astype(np.int64), lengths)
        dx = (xs.astype(np.float32) - np.repeat(c[slow, 2], lengths)).astype(np.float64)
        sx[slow] = np.add.reduceat(dx, first)
        sxx[slow] = np.add.reduceat(dx * dx, first)
    terms = (span * (dz * dz), span * (dy * dy), sxx, span * (dz * dy), dz * sx, dy * sx)
    idx, names = _codes(label)
    size = len(names)
    szz, syy, sxx, szy, szx, syx = (np.bincount(idx, weights=t, minlength=size) for t in terms)
    present = np.flatnonzero(np.bincount(idx, minlength=size))
    tensor = np.stack([syy + sxx, szz + sxx, szz + syy, -szy, -szx, -syx], axis=1)[present]
    return _Partial(names[present], (tensor,))


def _inertia_tables(merged: _Partial, centres: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], ...]:
    n = len(centres)
    values = np.zeros((n, 3), np.float32)
    vectors = np.zeros((n, 9), np.float32)
    rows = np.flatnonzero(_measured(centres))
    if len(rows) == 0:
        return values, vectors
    t = _dense(merged, n, 0)[rows]  # labels without voxels keep a zero tensor
    tensors = np.zeros((len(rows), 3, 3))
    tensors[:, 0, 0], tensors[:, 1, 1], tensors[:, 2, 2] = t[:, 0], t[:, 1], t[:, 2]
    tensors[:, 1, 0] = tensors[:, 0, 1] = t[:, 3]
    tensors[:, 2, 0] = tensors[:, 0, 2] = t[:, 4]
    tensors[:, 2, 1] = tensors[:, 1, 2] = t[:, 5]
    lam, vec = eigh3(tensors)
    v = lam[:, ::-1].astype(np.float32)
    axes = vec[:, :, ::-1].transpose(0, 2, 1).reshape(-1, 9).astype(np.float32)
    axes[~np.any(v != 0, axis=1)] = 0
    values[rows] = v
    vectors[rows] = axes
    return values, vectors


def momentOfInertia(labels: Any, centres: Any) -> tuple[da.Array, da.Array]:
    """regionWorks.momentOfInertia (with the boxes of boundingBoxes) of a chunked
    label volume about the given (n, 3) float32 centres (a NumPy array, or the lazy
    result of ``centresOfMass``): lazy (n, 3) eigenvalue and (n, 9) eigenvector
    tables, equal to the in-memory call to float32 rounding. Rows with a zero
    centre coordinate, and row 0, are zero.
    Example: ``values, vectors = momentOfInertia(labels, centresOfMass(labels, n))``.
    """
    fn = "voxelworks.dask.momentOfInertia"
    vol = _volume(labels, fn, "label volume")
    shape = tuple(centres.shape) if hasattr(centres, "shape") else np.shape(centres)
    if len(shape) != 2 or shape[1] != 3 or np.isnan(shape[0]):
        raise ValueError(f"{fn}: centres must be an (n, 3) table, got shape {shape}")
    rows = int(shape[0])
    table = _shared(centres, np.float32)
    parts = [delayed(_inertia_partial, pure=True)(block, origin, table) for block, origin in _blocks(vol)]
    result = delayed(_inertia_tables, pure=True, nout=2)(_tree(parts, _merge_sums), table)
    return da.from_delayed(result[0], (rows, 3), np.float32), da.from_delayed(result[1], (rows, 9), np.float32)


# ----- porosity at points ------------------------------------------------------------


def _porosity_block(block: np.ndarray[Any, Any], points: np.ndarray[Any, Any],
                    halfWidths: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    out = np.empty(len(points), np.float32)
    _module("gaugeWorks").porosityFieldBinary(block, points, halfWidths, out)
    return out


def _gather(count: int, *pieces: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]) -> np.ndarray[Any, Any]:
    out = np.empty(count, np.float32)
    for where, values in pieces:
        out[where] = values
    return out


def porosityFieldBinary(volume: Any, points: npt.ArrayLike, halfWidths: npt.ArrayLike) -> da.Array:
    """gaugeWorks.porosityFieldBinary of a chunked uint8 volume at N points given
    in memory as an (N, 3) int32 array of (z, y, x) rows with N half-widths: a lazy
    (N,) float32 array, bit-identical. Each point is evaluated in the one chunk that
    holds it (the nearest chunk for a point outside the volume), extended by the
    largest half-width. Example: ``porosityFieldBinary(coded, [[10, 10, 10]], [5])``.
    """
    fn = "voxelworks.dask.porosityFieldBinary"
    vol = _volume(volume, fn, "volume")
    pts = _cast(_in_memory(points, fn, "points"), np.int32)
    half = _cast(_in_memory(halfWidths, fn, "halfWidths"), np.int32).reshape(-1)
    if pts.ndim != 2 or pts.shape[1] != 3:
        raise ValueError(f"{fn}: points must be an (N, 3) array of (z, y, x) rows, got shape {pts.shape}")
    count = len(pts)
    if half.size < count:
        raise ValueError(f"{fn}: halfWidths holds {half.size} elements, needs at least {count} (one per point)")
    half = half[:count]
    if count == 0:
        return da.zeros((0,), np.float32)
    if 0 in vol.shape:  # no voxel: every window is empty, as the in-memory call decides
        empty = delayed(_porosity_block, pure=True)(np.zeros(vol.shape, np.uint8), pts, half)
        return da.from_delayed(empty, (count,), np.float32)

    reach = max(int(half.max()), 0)
    depth = {d: min(reach, n - 1) for d, n in enumerate(vol.shape)}
    ext = da.overlap.overlap(vol, depth=depth, boundary="none")
    # The chunks that the overlap was built on (it may have merged chunks
    # smaller than the depth): each extended chunk minus the depth on every
    # side that has a neighbour.
    base = []
    for d, sizes in enumerate(ext.chunks):
        k = len(sizes)
        base.append(tuple(s - depth[d] * ((i > 0) + (i < k - 1)) for i, s in enumerate(sizes)))
    starts = _starts(tuple(base))
    where = np.stack([np.searchsorted(starts[d], np.clip(pts[:, d].astype(np.int64), 0, vol.shape[d] - 1),
                                      side="right") - 1 for d in range(3)], axis=1)
    order = np.lexsort(where.T[::-1])
    blocks = ext.to_delayed()
    pieces = []
    bounds = np.flatnonzero(np.any(np.diff(where[order], axis=0) != 0, axis=1)) + 1
    for group in np.split(order, bounds):
        i, j, k = (int(v) for v in where[group[0]])
        corner = np.array([starts[0][i] - (depth[0] if i else 0), starts[1][j] - (depth[1] if j else 0),
                           starts[2][k] - (depth[2] if k else 0)], np.int64)
        local = (pts[group].astype(np.int64) - corner).astype(np.int32)
        values = delayed(_porosity_block, pure=True)(blocks[i, j, k], local, half[group])
        pieces.append((group, values))
    result = delayed(_gather, pure=True)(count, *pieces)
    return da.from_delayed(result, (count,), np.float32)


# ----- seeded assignment -------------------------------------------------------------


def _voronoi_block(seeds: np.ndarray[Any, Any], distance: np.ndarray[Any, Any], *, offsets: np.ndarray[Any, Any],
                   shell: np.ndarray[Any, Any], fill: np.uint32) -> np.ndarray[Any, Any]:
    out = np.full(seeds.shape, fill, np.uint32)
    _module("regionWorks").setVoronoi(seeds, distance, out, offsets, shell)
    return out


def setVoronoi(seeds: Any, distance: Any, offsets: npt.ArrayLike, shell: npt.ArrayLike, fill: int = 0) -> da.Array:
    """regionWorks.setVoronoi over chunked seed labels and distance field: a lazy
    uint32 volume, bit-identical to the in-memory call on an output filled with
    ``fill`` (voxels within the margin k = len(shell) - 1 of a face, and voxels the
    call leaves unwritten, hold ``fill``). The offset list and shell index are in
    memory and travel once. Example: ``setVoronoi(seeds, dist, offsets, shell)``.
    """
    fn = "voxelworks.dask.setVoronoi"
    s = _volume(seeds, fn, "seed label volume")
    dist = _volume(distance, fn, "distance field")
    if dist.shape != s.shape:
        raise ValueError(f"{fn}: distance field has shape {dist.shape}, the seed label volume {s.shape}")
    off = _cast(_in_memory(offsets, fn, "offsets"), np.int32)
    sh = _cast(_in_memory(shell, fn, "shell"), np.int32)
    m = sh.shape[0] if sh.ndim else 0
    if not 1 <= m <= 65536:
        raise ValueError(f"{fn}: shell must hold between 1 and 65536 entries, got {m}")
    margin = m - 1
    depth = {d: min(margin, n) for d, n in enumerate(s.shape)}
    return da.map_overlap(_voronoi_block, s, dist, depth=depth, boundary="none", dtype=np.uint32,
                          meta=_empty_meta(np.uint32), offsets=delayed(off, pure=True),
                          shell=delayed(sh, pure=True), fill=np.uint32(fill))
