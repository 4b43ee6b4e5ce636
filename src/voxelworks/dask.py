"""The modules' functions on dask arrays: chunked, lazy, and runnable on a cluster.

Every function here takes dask arrays (or anything ``dask.array.asarray`` accepts,
or a file opened by ``voxelworks.io.open_volume``, read chunk by chunk), builds a graph from public dask APIs and returns lazy dask arrays; nothing is
computed until the caller asks. Each result equals the in-memory call on the
whole volume, as stated per function. Where the in-memory function writes into
an output that the caller initialised, the adapter initialises it itself: with
the ``fill`` value the caller chooses for volumes, and with zeros for the rows
of a per-label table that the in-memory function would leave untouched (row 0
and, for the inertia, the rows it skips).

How each result stays exact:

* Filters (``average``, ``variance``) and ``setVoronoi`` run the in-memory
  kernel on every chunk extended by the reach of its window: a voxel's value
  depends only on the voxels within that reach, so it comes out bit for bit
  as on the whole volume, and voxels nearer the volume's faces than the reach
  keep ``fill``. The filters build one task per chunk that copies the voxels
  of the chunk and of its neighbours within the reach and runs the very
  kernel of sieveWorks from the package's private module
  ``voxelworks._chunks``, which releases the interpreter lock, so threads
  filter chunks side by side; ``setVoronoi`` uses ``map_overlap`` with
  ``boundary="none"``.
* ``relabel`` and ``labelToFloat`` are voxel-wise maps (``map_blocks``); the
  table is one graph key, shipped once to each worker rather than inside
  every chunk's task.
* The per-label chain reads each chunk once: one native pass gives every
  label in the chunk its count, lowest and highest corner and the exact
  integer sums of its coordinates and of their six second-order products
  (128-bit where needed), in the volume's coordinates. These tables merge in
  a tree by integer addition, and every table of the chain comes from the
  merged one: boxes, counts and centres with the in-memory formulas,
  bit-identical; the inertia tensors from the exact central moments,
  decomposed by the in-memory call's own solver, equal to float32 rounding.
  Work per chunk is linear in its voxels and its labels, never in n; the
  graph has a fixed number of tasks per chunk, never one per label, and the
  same tasks serve every function and every n, so one ``dask.compute`` of
  the whole chain shares them.
* ``porosityFieldBinary`` adds, for every point, the integer sums and counts
  of its window's parts in the chunks that the window meets, then divides as
  the in-memory call does: bit-identical, and no task holds more than one
  chunk.
"""

from __future__ import annotations

import importlib
import operator
import sys
from types import ModuleType
from typing import Any, cast

import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.base import is_dask_collection, tokenize
from dask.delayed import Delayed, delayed
from dask.highlevelgraph import HighLevelGraph

import voxelworks._chunks as _chunks
from voxelworks._core import checks, graph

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

# Label values beyond this, and beyond one row per this many voxels, make the
# default tables (largest label + 1 rows) refused rather than allocated: they
# would dwarf the volume.
_DENSE_LIMIT = 1 << 20
_VOXELS_PER_ROW = 64


def _module(name: str) -> ModuleType:
    return importlib.import_module(name)


def _empty_meta(dtype: npt.DTypeLike) -> np.ndarray[Any, Any]:
    return np.empty((0, 0, 0), dtype)


def _volume(x: Any, fn: str, what: str) -> da.Array:
    x = checks.opened(x, fn, what, check=checks.volume, chunked=True)
    arr = x if isinstance(x, da.Array) else da.asarray(x)
    return checks.volume(arr, fn, what)  # type: ignore[no-any-return]


def _in_memory(x: Any, fn: str, what: str) -> np.ndarray[Any, Any]:
    if is_dask_collection(x):
        raise TypeError(f"{fn}: {what} must be an in-memory array (it is small), got a {type(x).__name__}")
    return np.asarray(x)


def _cast(x: npt.ArrayLike, dtype: npt.DTypeLike) -> np.ndarray[Any, Any]:
    """The modules' forced conversion: any element type cast, C order."""
    return np.ascontiguousarray(np.asarray(x).astype(dtype, copy=False))


def _is_future(x: Any) -> bool:
    distributed = sys.modules.get("distributed")  # a Future exists only where distributed was imported
    return distributed is not None and isinstance(x, distributed.Future)


def _joined(blocks: Any, ndim: int, dtype: npt.DTypeLike) -> np.ndarray[Any, Any]:
    return _cast(np.block(blocks) if ndim else blocks, dtype)


def _shared(table: Any, dtype: npt.DTypeLike) -> Delayed:
    """A table as one graph key, so that it travels once to each worker; a dask
    array or a distributed Future becomes that key when computed."""
    if isinstance(table, da.Array):
        # By its blocks, unoptimised, so that a table computed from the same
        # chunks (the centres for the inertia) shares their tasks.
        blocks = table.to_delayed(optimize_graph=False).tolist()
        return cast(Delayed, delayed(_joined, pure=True)(blocks, table.ndim, dtype))
    if is_dask_collection(table) or _is_future(table):
        return cast(Delayed, delayed(_cast, pure=True)(table, dtype))
    return cast(Delayed, delayed(_cast(table, dtype), pure=True))


def _index(value: Any, fn: str, what: str, low: int, high: int) -> int:
    v = operator.index(value)
    if not low <= v <= high:
        raise ValueError(f"{fn}: {what} must lie in {low} .. {high}, got {v}")
    return v


def _starts(chunks: tuple[tuple[int, ...], ...]) -> list[np.ndarray[Any, Any]]:
    return [s[:-1] for s in graph.chunk_starts(chunks)]


# ----- moving filters ----------------------------------------------------------------


def _filter_chunk(
    blocks: list[np.ndarray[Any, Any]],
    pieces: np.ndarray[Any, Any],
    shape: tuple[int, ...],
    crop: tuple[int, ...],
    kernel: np.ndarray[Any, Any],
    fill: np.float32,
    which: str,
) -> np.ndarray[Any, Any]:
    """One output chunk: the chunk and its neighbours' voxels within the kernel's
    reach copied into one array, filtered by the in-memory kernel (without the
    interpreter lock, so threads filter chunks side by side), cropped back."""
    extended = np.empty(shape, np.float32)
    for block, (a0, a1, a2, b0, b1, b2, n0, n1, n2) in zip(blocks, pieces.tolist(), strict=True):
        extended[a0 : a0 + n0, a1 : a1 + n1, a2 : a2 + n2] = block[b0 : b0 + n0, b1 : b1 + n1, b2 : b2 + n2]
    out: np.ndarray[Any, Any] = getattr(_chunks, which)(extended, kernel, fill)
    return out[crop[0] : crop[0] + crop[3], crop[1] : crop[1] + crop[4], crop[2] : crop[2] + crop[5]]


def _moving(name: str, volume: Any, kernel: npt.ArrayLike, fill: float) -> da.Array:
    fn = f"voxelworks.dask.{name}"
    vol = _volume(volume, fn, "volume")
    k = _cast(kernel, np.float32)
    checks.window(k.shape, vol.shape, fn)
    half = tuple(e // 2 for e in k.shape)

    # One task per output chunk, reading the input chunks that its extended
    # region [start - half, end + half) (clipped to the volume) meets: no
    # intermediate slices, and nothing larger than the chunk and its reach.
    out_name = f"{name}-{tokenize(vol.name, k, np.float32(fill))}"
    starts = _starts(vol.chunks)
    ends = [s + np.asarray(c, np.int64) for s, c in zip(starts, vol.chunks, strict=True)]
    graph: dict[Any, Any] = {}
    for index in np.ndindex(*vol.numblocks):
        lo = [max(int(starts[d][index[d]]) - half[d], 0) for d in range(3)]
        hi = [min(int(ends[d][index[d]]) + half[d], vol.shape[d]) for d in range(3)]
        near = [
            range(
                int(np.searchsorted(ends[d], lo[d], side="right")),
                max(int(np.searchsorted(starts[d], hi[d], side="left")), index[d] + 1),
            )
            for d in range(3)
        ]
        keys, pieces = [], []
        for other in np.ndindex(*(len(r) for r in near)):
            j = [near[d][other[d]] for d in range(3)]
            first = [max(lo[d], int(starts[d][j[d]])) for d in range(3)]
            count = [min(hi[d], int(ends[d][j[d]])) - first[d] for d in range(3)]
            if min(count) <= 0:
                continue
            keys.append((vol.name, *j))
            pieces.append(
                [first[d] - lo[d] for d in range(3)] + [first[d] - int(starts[d][j[d]]) for d in range(3)] + count
            )
        shape = tuple(hi[d] - lo[d] for d in range(3))
        crop = tuple(int(starts[d][index[d]]) - lo[d] for d in range(3)) + tuple(
            vol.chunks[d][index[d]] for d in range(3)
        )
        graph[(out_name, *index)] = (
            _filter_chunk,
            keys,
            np.array(pieces, np.int64).reshape(-1, 9),
            shape,
            crop,
            k,
            np.float32(fill),
            name,
        )
    layer = HighLevelGraph.from_collections(out_name, graph, dependencies=[cast(Any, vol)])
    return da.Array(layer, out_name, vol.chunks, dtype=np.float32, meta=_empty_meta(np.float32))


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
    return cast(
        da.Array,
        da.map_blocks(_relabel_block, vol, _shared(table, np.uint32), dtype=np.uint32, meta=_empty_meta(np.uint32)),
    )


def labelToFloat(labels: Any, values: Any, fill: float = 0.0) -> da.Array:
    """regionWorks.labelToFloat over a chunked label volume: a lazy float32 volume
    holding values[L] at voxels of label L (0 < L < n) and ``fill`` elsewhere.
    Bit-identical. Example: ``labelToFloat(labels, counts.astype(np.float32))``.
    """
    vol = _volume(labels, "voxelworks.dask.labelToFloat", "label volume")
    return cast(
        da.Array,
        da.map_blocks(
            _paint_block,
            vol,
            _shared(values, np.float32),
            np.float32(fill),
            dtype=np.float32,
            meta=_empty_meta(np.float32),
        ),
    )


# ----- per-label chain ---------------------------------------------------------------
#
# Every chunk is read once, by one native pass (_chunks.labelSums) that gives each
# label it holds a row of exact integer sums; the rows merge in a tree by integer
# addition (_chunks.mergeSums), and every table of the chain (boxes, counts,
# centres, inertia) is computed from the one merged table. The chunk tasks and
# the tree are the same graph keys whatever the function and n, so one
# dask.compute of the whole chain shares them.


def _checked_rows(n: Any, fn: str) -> int | None:
    return None if n is None else _index(n, fn, "n (rows of the per-label tables)", 0, 2**32 - 1)


def _rows_needed(merged: np.ndarray[Any, Any], n: int | None, fn: str) -> int:
    """n, or the largest label + 1 when n is None; a given n must exceed every
    label. A default n far beyond the volume's labels (sparse, large label
    values) is refused before any table is allocated."""
    top = int(merged[-1, 0]) if len(merged) else 0
    if n is None:
        voxels = int(merged[:, 1].sum())
        if top >= max(_DENSE_LIMIT, voxels // _VOXELS_PER_ROW):
            raise ValueError(
                f"{fn}: the largest label is {top}, so the per-label tables would need {top + 1} rows "
                f"({len(merged)} labels are present); renumber the labels first (to 1 .. {len(merged)}, "
                "for example with relabel), pass n, or use voxelworks.measure, which renumbers them"
            )
        return top + 1
    if top >= n:
        raise ValueError(
            f"{fn}: the per-label tables have {n} rows, but the label volume holds label {top} "
            f"(needs at least {top + 1} rows)"
        )
    return n


def _lazy_table(table: Delayed, rows: int | None, width: int | None, dtype: npt.DTypeLike) -> da.Array:
    shape = (np.nan if rows is None else rows,) + (() if width is None else (width,))
    return cast(da.Array, da.from_delayed(table, shape, dtype, meta=np.empty((0,) * len(shape), dtype)))


def _tables(
    merged: np.ndarray[Any, Any], shape: tuple[int, int, int], n: int | None, minimum: int, fn: str
) -> tuple[np.ndarray[Any, Any], ...]:
    """Boxes, 64-bit counts and centres of n rows, by the in-memory rules (native)."""
    rows = _rows_needed(merged, n, fn)
    return _chunks.labelTables(merged, rows, np.asarray(shape, np.int64), minimum)


def _boxes_table(
    merged: np.ndarray[Any, Any], shape: tuple[int, int, int], n: int | None, fn: str
) -> np.ndarray[Any, Any]:
    return _tables(merged, shape, n, 1, fn)[0]


def _volumes_table(merged: np.ndarray[Any, Any], n: int | None, fn: str) -> np.ndarray[Any, Any]:
    return checks.counts32(_tables(merged, (1, 1, 1), n, 1, fn)[1], fn)


def _centres_table(merged: np.ndarray[Any, Any], n: int | None, minimum: int, fn: str) -> np.ndarray[Any, Any]:
    return _tables(merged, (1, 1, 1), n, minimum, fn)[2]


def boundingBoxes(labels: Any, n: int | None = None) -> da.Array:
    """regionWorks.boundingBoxes of a chunked label volume: a lazy (n, 6) uint16
    table, bit-identical; row 0 is zero. n defaults to the largest label + 1
    (the table's length is then known once computed); a given n that does not
    exceed every label raises ValueError, naming the largest label, when computed.
    Example: ``boxes = boundingBoxes(labels).compute()``.
    """
    fn = "voxelworks.dask.boundingBoxes"
    vol = _volume(labels, fn, "label volume")
    rows = _checked_rows(n, fn)
    if any(d > 65536 for d in vol.shape):
        raise ValueError(
            f"{fn}: label volume has shape {vol.shape}; box coordinates are 16-bit, "
            "so each dimension must be at most 65536"
        )
    table = delayed(_boxes_table, pure=True)(graph.label_sums(vol), tuple(vol.shape), rows, fn)
    return _lazy_table(table, rows, 6, np.uint16)


def volumes(labels: Any, n: int | None = None) -> da.Array:
    """regionWorks.volumes (with the boxes of boundingBoxes) of a chunked label
    volume: a lazy (n,) uint32 table of voxel counts, bit-identical; row 0 is zero.
    n as for ``boundingBoxes``.
    """
    fn = "voxelworks.dask.volumes"
    vol = _volume(labels, fn, "label volume")
    rows = _checked_rows(n, fn)
    table = delayed(_volumes_table, pure=True)(graph.label_sums(vol), rows, fn)
    return _lazy_table(table, rows, None, np.uint32)


def centresOfMass(labels: Any, n: int | None = None, minimumCount: int = 1) -> da.Array:
    """regionWorks.centresOfMass (with the boxes of boundingBoxes) of a chunked
    label volume: a lazy (n, 3) float32 table of (z, y, x) centres, bit-identical;
    labels with fewer than ``minimumCount`` voxels, and row 0, get (0, 0, 0).
    n as for ``boundingBoxes``.
    """
    fn = "voxelworks.dask.centresOfMass"
    minimum = _index(minimumCount, fn, "minimumCount", -(2**31), 2**31 - 1)
    vol = _volume(labels, fn, "label volume")
    rows = _checked_rows(n, fn)
    table = delayed(_centres_table, pure=True)(graph.label_sums(vol), rows, minimum, fn)
    return _lazy_table(table, rows, 3, np.float32)


def _inertia_tables(
    merged: np.ndarray[Any, Any], centres: np.ndarray[Any, Any], fill: np.float32
) -> tuple[np.ndarray[Any, Any], ...]:
    values, vectors = _chunks.inertiaTables(merged, centres, float(fill))
    return values, vectors


def _known_rows(table: Any, fn: str, what: str, width: int) -> int | None:
    """The rows of an (n, width) table, None where they are known only once
    computed (a dask array of unknown length, a distributed Future)."""
    if _is_future(table):
        return None
    shape = tuple(table.shape) if hasattr(table, "shape") else np.shape(table)
    if len(shape) != 2 or shape[1] != width:
        raise ValueError(f"{fn}: {what} must be an (n, {width}) table, got shape {shape}")
    return None if np.isnan(shape[0]) else int(shape[0])


def momentOfInertia(labels: Any, centres: Any, fill: float = 0.0) -> tuple[da.Array, da.Array]:
    """regionWorks.momentOfInertia (with the boxes of boundingBoxes) of a chunked
    label volume about the given (n, 3) float32 centres (a NumPy array, the lazy
    result of ``centresOfMass``, or a distributed Future of a table): lazy (n, 3)
    eigenvalue and (n, 9) eigenvector tables. Rows with a zero centre
    coordinate, row 0 and labels of n or more (the rows the in-memory call
    leaves as the caller set them) hold ``fill``, 0 by default.

    The tensors come from each label's exact integer coordinate sums (the chunks
    are read once, for the whole chain), taken about the label's exact centre
    where the given centre is that centre rounded to float32 (as
    ``centresOfMass`` gives it), else about the given centre, and decomposed by
    the in-memory call's own solver. They agree with the in-memory call to
    float32 rounding: moments within a few float32 ulps of the row's largest
    moment, axes to about 1e-5 where moments are distinct. Moments that are
    exactly equal (a label symmetric under swapping two axes) stay exactly
    equal, and their axes come out as the solver gives them for the exactly
    tied tensor: for a diagonal tensor, the later axis first (x before y
    before z); the in-memory call, whose sums round, may give either order.
    Example: ``values, vectors = momentOfInertia(labels, centresOfMass(labels))``.
    """
    fn = "voxelworks.dask.momentOfInertia"
    vol = _volume(labels, fn, "label volume")
    rows = _known_rows(centres, fn, "centres", 3)
    result = delayed(_inertia_tables, pure=True, nout=2)(
        graph.label_sums(vol), _shared(centres, np.float32), np.float32(fill)
    )
    return _lazy_table(result[0], rows, 3, np.float32), _lazy_table(result[1], rows, 9, np.float32)


# ----- porosity at points ------------------------------------------------------------
#
# A window's result is float32(sum) / float32(count) of two integers that add up
# over any partition of the window, so each chunk tallies the parts of the
# windows that meet it and the tallies are added: no task holds more than one
# chunk, whatever the half-widths.


def _tallies(
    block: np.ndarray[Any, Any],
    origin: tuple[int, int, int],
    points: np.ndarray[Any, Any],
    halfWidths: np.ndarray[Any, Any],
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    return _chunks.windowTallies(block, origin, points, halfWidths)


def _porosity_values(
    count: int, *pieces: tuple[np.ndarray[Any, Any], tuple[np.ndarray[Any, Any], ...]]
) -> np.ndarray[Any, Any]:
    sums = np.zeros(count, np.uint64)
    counts = np.zeros(count, np.uint64)
    for where, (s, c) in pieces:
        sums[where] += s
        counts[where] += c
    return _chunks.windowQuotients(sums, counts)


def porosityFieldBinary(volume: Any, points: npt.ArrayLike, halfWidths: npt.ArrayLike) -> da.Array:
    """gaugeWorks.porosityFieldBinary of a chunked uint8 volume at N points given
    in memory as an (N, 3) int32 array of (z, y, x) rows with N half-widths: a lazy
    (N,) float32 array, bit-identical. Each chunk tallies the parts of the windows
    that meet it (integer sums and counts, added over the chunks), so no task
    holds more than one chunk however large the windows.
    Example: ``porosityFieldBinary(coded, [[10, 10, 10]], [5])``.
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
        return cast(da.Array, da.zeros((0,), np.float32))

    # Each window clipped to the volume, and the range of chunks it meets on each axis.
    centre = pts.astype(np.int64)
    reach = half.astype(np.int64)[:, None]
    lo = np.maximum(centre - reach, 0)
    hi = np.minimum(centre + reach, np.array(vol.shape, np.int64) - 1)
    meets = np.all(lo <= hi, axis=1)
    starts = _starts(vol.chunks)
    first = np.stack([np.searchsorted(starts[d], lo[:, d], side="right") - 1 for d in range(3)], axis=1)
    last = np.stack([np.searchsorted(starts[d], hi[:, d], side="right") - 1 for d in range(3)], axis=1)
    span = np.where(meets[:, None], last - first + 1, 0)

    # Every (point, chunk) pair, grouped by chunk.
    per_point = span.prod(axis=1)
    point = np.repeat(np.arange(count), per_point)
    k = np.arange(len(point)) - np.repeat(np.cumsum(per_point) - per_point, per_point)
    sy, sx = span[point, 1], span[point, 2]
    cx = first[point, 2] + k % sx
    cy = first[point, 1] + (k // sx) % sy
    cz = first[point, 0] + k // (sx * sy)
    sizes = [np.asarray(c) for c in vol.chunks]
    nonempty = (sizes[0][cz] > 0) & (sizes[1][cy] > 0) & (sizes[2][cx] > 0)
    point, cz, cy, cx = point[nonempty], cz[nonempty], cy[nonempty], cx[nonempty]
    flat = np.ravel_multi_index((cz, cy, cx), vol.numblocks)
    order = np.argsort(flat, kind="stable")
    point, flat = point[order], flat[order]
    bounds = np.flatnonzero(np.diff(flat)) + 1

    blocks = vol.to_delayed(optimize_graph=False)  # the chunks' own keys, shared with other graphs
    pieces = []
    for group, chunk in zip(np.split(point, bounds), np.split(flat, bounds), strict=True):
        if len(group) == 0:
            continue
        bz, by, bx = np.unravel_index(int(chunk[0]), vol.numblocks)
        origin = (int(starts[0][bz]), int(starts[1][by]), int(starts[2][bx]))
        tallies = delayed(_tallies, pure=True, nout=2)(blocks[bz, by, bx], origin, pts[group], half[group])
        pieces.append((group, tallies))
    result = delayed(_porosity_values, pure=True)(count, *pieces)
    return cast(da.Array, da.from_delayed(result, (count,), np.float32))


# ----- seeded assignment -------------------------------------------------------------


def _voronoi_block(
    seeds: np.ndarray[Any, Any],
    distance: np.ndarray[Any, Any],
    *,
    offsets: np.ndarray[Any, Any],
    shell: np.ndarray[Any, Any],
    fill: np.uint32,
) -> np.ndarray[Any, Any]:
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
    return cast(
        da.Array,
        da.map_overlap(
            _voronoi_block,
            s,
            dist,
            depth=depth,
            boundary="none",
            dtype=np.uint32,
            meta=_empty_meta(np.uint32),
            offsets=delayed(off, pure=True),
            shell=delayed(sh, pure=True),
            fill=np.uint32(fill),
        ),
    )
