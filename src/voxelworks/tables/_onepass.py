"""The table of grains in one pass: every per-label quantity of ``measure`` and
``contacts`` from one native read of the labels (and grey values), block by
block, in bounded memory.

Each block (a slab of planes in memory, a chunk on the chunked path) gives,
through ``_chunks.blockTable``, a partial table for the labels of its core:
exact integer coordinate sums and moments (the rows of ``labelSums``), grey
sums, and the pairs of labels that touch through a voxel corner with their
contact voxels (in memory, a slab's voxels read their corner neighbours from
a one-plane halo; on the chunked path, from thin slabs of the neighbouring
chunks, see below). Partial tables are sparse, one row per label present, and
merge exactly: integer sums by addition, extremes by comparison, floating
grey sums by addition in block order. No array as large as the volume is
made, and the tables are keyed by the label values themselves, so labels need
no renumbering. The tables of the regionWorks chain then follow from the
merged sums as ``voxelworks.dask`` computes them: boxes, counts and centres
bit for bit as the modules give them, inertia from the exact central moments.
"""

from __future__ import annotations

import functools
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, NamedTuple, cast

import numpy as np

import voxelworks._chunks as _chunks
from voxelworks._core import checks
from voxelworks._core.graph import chunk_starts, direct_source, reduce_keys
from voxelworks._core.layout import SUM_WIDTH, sum_column
from voxelworks._core.progress import Progress
from voxelworks._core.runtime import threads, trim_memory

# Voxels per slab of the in-memory pass: enough to hide the cost of a call, few
# enough that both cores share the work evenly and a slab's tables stay small.
SLAB_VOXELS = 1 << 21
# Partial tables merged at a time while the pass runs.
MERGE_EVERY = 16
# Grey element types the native pass reads as they are; others are read as float64.
_NATIVE_GREY = {
    np.dtype(t)
    for t in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64, np.float32, np.float64)
}


class Partial(NamedTuple):
    sums: np.ndarray[Any, Any]  # (K, SUM_WIDTH) int64 rows of labelSums, ascending labels
    # (K, GREY_WORDS) 64-bit words per row of sums: shift, sum of differences from it,
    # spread (the exact sum of squares, "exact" kind, or the sum of squared deviations:
    # see grey_kind), minimum, maximum
    grey: np.ndarray[Any, Any] | None
    codes: np.ndarray[Any, Any]  # pair codes (smaller label << 32 | larger label) as int64, ascending
    voxels: np.ndarray[Any, Any]  # contact voxels of each pair


class Merged(NamedTuple):
    names: np.ndarray[Any, Any]  # int64 label of each row; row 0 is the background (0)
    sums: np.ndarray[Any, Any]  # the merged table of sums with rows numbered 1 .. K in place of labels
    grey: tuple[np.ndarray[Any, Any], ...] | None  # (shift, total, spread, low, high), one element per row
    codes: np.ndarray[Any, Any]  # pair codes in rows (smaller row << 32 | larger row), ascending
    voxels: np.ndarray[Any, Any]


def native_order(dtype: Any) -> np.dtype[Any]:
    """The element type in the machine's byte order: the native passes read
    values as the machine stores them, so big-endian volumes (from a TIFF or a
    .npy written elsewhere) are converted a block at a time."""
    native: np.dtype[Any] = np.dtype(dtype).newbyteorder("=")
    return native


def grey_kind(dtype: np.dtype[Any]) -> str:
    """How grey values add up: "exact" integer sums (8- and 16-bit integers),
    float64 sums of "wide" integers or of "unsigned" 64-bit ones (kept exact in
    the minimum and maximum), or of "float" values. Every kind but "exact" keeps
    each block's sum of squared deviations from its mean instead of a sum of
    squares, which cancellation would ruin for a small spread about a large mean."""
    dtype = native_order(dtype)
    if np.issubdtype(dtype, np.floating):
        return "float"
    if dtype.itemsize <= 2:
        return "exact"
    return "unsigned" if dtype == np.uint64 else "wide"


_LABEL, _COUNT = sum_column("label"), sum_column("voxels")  # columns of the rows of sums
GREY_WORDS = 5  # per row of sums: shift, sum of differences from it, spread, minimum, maximum


def _words(kind: str) -> tuple[np.dtype[Any], ...]:
    """The element types of the grey words of a kind."""
    if kind == "exact":
        i8 = np.dtype(np.int64)
        return i8, i8, np.dtype(np.uint64), i8, i8
    extreme = {"wide": np.dtype(np.int64), "unsigned": np.dtype(np.uint64)}.get(kind, np.dtype(np.float64))
    f8 = np.dtype(np.float64)
    return extreme, f8, f8, extreme, extreme


def native_grey(block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    dtype = native_order(block.dtype)
    return np.ascontiguousarray(block, dtype=dtype if dtype in _NATIVE_GREY else np.float64)


def block_partial(
    block: np.ndarray[Any, Any],
    core: tuple[int, ...],
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    grey: np.ndarray[Any, Any] | None,
    visit: tuple[int, ...] | None,
) -> Partial:
    """The partial table of the core of a label block (uint32), with the corner
    contacts of the voxels of ``visit`` (block coordinates; None: no contacts);
    see blockTable."""
    sums, words, codes, voxels = _chunks.blockTable(
        block,
        np.asarray(core, np.int64),
        np.asarray(origin, np.int64),
        np.asarray(shape, np.int64),
        None if grey is None else native_grey(grey),
        None if visit is None else np.asarray(visit, np.int64),
    )
    return Partial(sums, words, codes, voxels)


def interior(lo: Any, hi: Any, shape: tuple[int, ...]) -> tuple[list[int], list[int]]:
    """The box [lo, hi) (volume coordinates) cut to the volume's interior, where
    voxels have all their corner neighbours: 1 .. extent - 2 on every axis."""
    return [max(int(a), 1) for a in lo], [min(int(b), s - 1) for b, s in zip(hi, shape, strict=True)]


def _box(lo: list[int], hi: list[int], origin: Any) -> tuple[int, ...]:
    return tuple(a - int(o) for a, o in zip(lo, origin, strict=True)) + tuple(
        b - int(o) for b, o in zip(hi, origin, strict=True)
    )


def _grouped(
    keys: np.ndarray[Any, Any], columns: list[tuple[np.ndarray[Any, Any], Any]]
) -> tuple[np.ndarray[Any, Any], list[np.ndarray[Any, Any]]]:
    """Unique keys, ascending, and each column reduced over the rows of a key in
    the order the rows come (a stable sort keeps it)."""
    if len(keys) == 0:
        return keys, [c for c, _ in columns]
    order = np.argsort(keys, kind="stable")
    k = keys[order]
    starts = np.flatnonzero(np.concatenate(([True], k[1:] != k[:-1])))
    return k[starts], [op.reduceat(c[order], starts) for c, op in columns]


def _merge_grey(
    keys: np.ndarray[Any, Any], counts: np.ndarray[Any, Any], words: np.ndarray[Any, Any], kind: str
) -> np.ndarray[Any, Any]:
    """Grey words of the rows of each key merged: extremes by comparison; exact
    sums ("exact" kind) by addition; otherwise each group of values (n_i, mean
    m_i, sum of squared deviations M2_i) about a common shift, the least of the
    groups' shifts R, as groups combine (Chan, Golub and LeVeque): sum of
    differences sum n_i (m_i - R), M2 = sum M2_i + sum n_i (m_i - m)^2."""
    types = _words(kind)
    cols = [np.ascontiguousarray(words[:, j]).view(t) for j, t in enumerate(types)]
    if kind == "exact" or len(keys) == 0:
        ops = [np.minimum, np.add, np.add, np.minimum, np.maximum]
        _, reduced = _grouped(keys, list(zip(cols, ops, strict=True)))
    else:
        order = np.argsort(keys, kind="stable")
        k = keys[order]
        change = np.concatenate(([False], k[1:] != k[:-1]))
        starts = np.flatnonzero(np.concatenate(([True], change[1:])))
        group = np.cumsum(change)
        shift, total, spread, low, high = (c[order] for c in cols)
        n = counts[order].astype(np.float64)
        least = np.minimum.reduceat(shift, starts)
        with np.errstate(invalid="ignore", over="ignore"):
            if kind == "float":
                apart = shift - least[group]
            else:  # exact in 64-bit words that wrap: every shift is at least the least
                apart = (shift.view(np.uint64) - least[group].view(np.uint64)).astype(np.float64)
            offset = apart + total / n  # each group's mean less R
            summed = np.add.reduceat(n * offset, starts)
            mean = summed / np.add.reduceat(n, starts)
            gap = offset - mean[group]
            merged = np.add.reduceat(spread + n * gap * gap, starts)
        reduced = [
            least,
            summed,
            merged,
            np.minimum.reduceat(low, starts),
            np.maximum.reduceat(high, starts),
        ]
    out = np.empty((len(reduced[0]), GREY_WORDS), np.int64)
    for j, r in enumerate(reduced):
        out[:, j] = np.ascontiguousarray(r, dtype=types[j]).view(np.int64)
    return out


def merge_partials(kind: str | None, *parts: Partial) -> Partial:
    """Partial tables (in block order) merged into one."""
    sums = _chunks.mergeSums([p.sums for p in parts])
    grey = None
    if kind is not None:
        keys = np.concatenate([p.sums[:, _LABEL] for p in parts])
        counts = np.concatenate([p.sums[:, _COUNT] for p in parts])
        grey = _merge_grey(keys, counts, np.concatenate([p.grey for p in parts if p.grey is not None]), kind)
    codes, (voxels,) = _grouped(
        np.concatenate([p.codes for p in parts]), [(np.concatenate([p.voxels for p in parts]), np.add)]
    )
    return Partial(sums, grey, codes, voxels)


def finish(part: Partial, kind: str | None) -> Merged:
    """The merged table in rows: row 0 the background, rows 1 .. K the labels.
    Takes over the merged partial table: its sums are renumbered in place (at
    10^6 labels a copy would be 0.2 GiB at the peak of the chunked path)."""
    names = np.concatenate(([0], part.sums[:, _LABEL])).astype(np.int64)
    sums = part.sums
    sums[:, _LABEL] = np.arange(1, len(sums) + 1)
    grey = None
    if kind is not None and part.grey is not None:
        grey = tuple(
            np.concatenate((np.zeros(1, t), np.ascontiguousarray(part.grey[:, j]).view(t)))
            for j, t in enumerate(_words(kind))
        )
    labels = part.codes.view(np.uint64)  # labels of 2**31 and more make negative int64 codes
    ends = np.searchsorted(names, labels >> 32), np.searchsorted(names, labels & 0xFFFFFFFF)
    codes = ends[0].astype(np.int64) << 32 | ends[1].astype(np.int64)
    order = np.argsort(codes, kind="stable")
    return Merged(names, sums, grey, codes[order], part.voxels[order])


# ----- in memory ------------------------------------------------------------------------


def _slabs(nz: int, plane: int) -> list[tuple[int, int]]:
    step = max(1, SLAB_VOXELS // max(plane, 1))
    return [(z, min(z + step, nz)) for z in range(0, nz, step)]


def _slab(labels: np.ndarray[Any, Any], grey: np.ndarray[Any, Any] | None, z0: int, z1: int, contacts: bool) -> Partial:
    nz = labels.shape[0]
    a, b = max(z0 - 1, 0), min(z1 + 1, nz)
    block = np.ascontiguousarray(labels[a:b], dtype=np.uint32)
    core = (z0 - a, 0, 0, z1 - a, labels.shape[1], labels.shape[2])
    visit = _box(*interior((z0, 0, 0), (z1,) + labels.shape[1:], labels.shape), (a, 0, 0)) if contacts else None
    return block_partial(block, core, (a, 0, 0), labels.shape, None if grey is None else grey[z0:z1], visit)


def empty(grey: bool) -> Partial:
    z = np.zeros(0, np.int64)
    return Partial(np.zeros((0, SUM_WIDTH), np.int64), np.zeros((0, GREY_WORDS), np.int64) if grey else None, z, z)


def in_memory(
    labels: np.ndarray[Any, Any],
    grey: np.ndarray[Any, Any] | None,
    contacts: bool,
    progress: Progress | None = None,
    step: str = "measuring",
) -> Merged:
    """The merged table of a whole volume in memory, slab by slab on every core.
    Labels must lie in 0 .. 2**32 - 1 (checked by the caller); other integer
    types than uint32 are converted a slab at a time. Slabs depend on the shape
    alone, so floating-point grey sums do not depend on the number of cores."""
    kind = None if grey is None else grey_kind(np.dtype(grey.dtype))
    nz, ny, nx = labels.shape
    total = int(labels.size)
    if progress is not None:
        progress(step, 0, total)
    if total == 0:
        return finish(empty(grey is not None), kind)
    slabs = iter(_slabs(nz, ny * nx))
    workers = threads()
    parts: list[Partial] = []
    done = 0
    with ThreadPoolExecutor(max_workers=workers) as pool:
        # A window of slabs ahead of the merge, so that partial tables never pile up.
        queue: deque[tuple[int, Future[Partial]]] = deque()

        def submit() -> None:
            for z0, z1 in slabs:
                queue.append(((z1 - z0) * ny * nx, pool.submit(_slab, labels, grey, z0, z1, contacts)))
                return

        for _ in range(2 * workers):
            submit()
        while queue:
            voxels, future = queue.popleft()
            parts.append(future.result())
            submit()
            done += voxels
            if progress is not None:
                progress(step, done, total)
            if len(parts) > MERGE_EVERY:
                parts = [merge_partials(kind, *parts)]
    return finish(merge_partials(kind, *parts), kind)


# ----- the regionWorks chain from merged sums -----------------------------------------


def chain(sums: np.ndarray[Any, Any], shape: tuple[int, ...], n: int) -> tuple[np.ndarray[Any, Any], ...]:
    """Boxes, counts, centres (bit for bit as the modules give them), inertia
    moments and axes (from the exact central moments; NaN in the rows that
    momentOfInertia skips) of an n-row table, by the modules' own native rules."""
    boxes, counts, centres = _chunks.labelTables(sums, n, np.asarray(shape[:3], np.int64), 1)
    moments, axes = _chunks.inertiaTables(sums, centres, float("nan"))
    return boxes, checks.counts32(counts, "voxelworks.measure"), centres, moments, axes


# ----- chunked --------------------------------------------------------------------------
#
# Two tasks per chunk, so that no task holds a neighbour's chunk and a chunk is
# released as soon as it is read. The first reads the chunk alone: the sums of
# its labels, the contacts of its voxels whose corner neighbours all lie in it,
# and its outer layers (two voxels deep) as thin slabs. The second reads the
# contacts of the chunk's outer layer from its own slabs and its neighbours'.
# The partial tables merge in a tree. Slabs stay allocated until the last of
# their readers is done: the first tasks wait behind the shell tasks about a
# layer of chunks earlier, so that the slabs held are those of about a layer of
# chunks (12 planes a chunk) whatever order dask would choose. Re-reading a
# one-voxel halo instead would decode up to 27 compressed chunks per chunk.
# Keys follow from the collections' names, so nothing is hashed per chunk and
# no task or key holds the volume itself (a memory-mapped or zarr input is read
# a chunk at a time, by the task that needs it).

TABLE_PREFIX = "voxel-table-"

# A piece of a chunk's outer layers: its lowest corner (volume coordinates) and its voxels.
Piece = tuple[tuple[int, ...], np.ndarray[Any, Any]]


def _outer_layers(block: np.ndarray[Any, Any], first: tuple[int, ...], depth: int = 2) -> list[Piece]:
    """The six outer slabs of a chunk, ``depth`` voxels deep (fewer in a thinner chunk)."""
    pieces: list[Piece] = []
    for d in range(3):
        n = block.shape[d]
        for start in sorted({0, max(n - depth, 0)}):
            index = [slice(None)] * 3
            index[d] = slice(start, min(start + depth, n))
            corner = list(first)
            corner[d] += start
            pieces.append((tuple(corner), block[tuple(index)].copy()))  # a copy: a view would keep the chunk
    return pieces


def _chunk_inner(
    block: Any,
    region: tuple[slice, ...] | None,
    first: tuple[int, ...],
    volume: tuple[int, ...],
    grey: Any,
    grey_region: tuple[slice, ...] | None,
    contacts: bool,
    *gate: Any,
) -> tuple[Partial, list[Piece]]:
    """The first task of a chunk: ``block`` is the chunk, or the source it is read
    from at ``region`` (and the same for the grey values). ``gate`` is the result
    of an earlier shell task, only there to hold this task back (see chunked)."""
    if region is not None:
        block = block[region]
    if grey is not None and grey_region is not None:
        grey = grey[grey_region]
    block = np.ascontiguousarray(block, dtype=np.uint32)
    last = tuple(a + n for a, n in zip(first, block.shape, strict=True))
    core = (0, 0, 0) + tuple(block.shape)
    visit = None
    if contacts:
        lo, hi = interior([a + 1 for a in first], [b - 1 for b in last], volume)
        visit = _box(lo, [max(a, b) for a, b in zip(lo, hi, strict=True)], first)
    partial = block_partial(block, core, first, volume, grey, visit)
    return partial, (_outer_layers(block, first) if contacts else [])


def _shell_boxes(
    first: tuple[int, ...], last: tuple[int, ...], volume: tuple[int, ...]
) -> list[tuple[list[int], list[int]]]:
    """The voxels of a chunk in the volume's interior that the first task left out
    (those one voxel from the chunk's faces), as at most six disjoint boxes."""
    lo, hi = interior(first, last, volume)  # the chunk's voxels in the interior
    inner_lo, inner_hi = interior([a + 1 for a in first], [b - 1 for b in last], volume)
    inner_hi = [max(a, b) for a, b in zip(inner_lo, inner_hi, strict=True)]
    boxes: list[tuple[list[int], list[int]]] = []
    for d in range(3):
        low_end = min(inner_lo[d], hi[d])
        for a, b in ((lo[d], low_end), (max(inner_hi[d], low_end), hi[d])):
            if b <= a:
                continue
            # Axes before d keep to the inner range, axes after it span the chunk.
            box_lo = inner_lo[:d] + [a] + lo[d + 1 :]
            box_hi = inner_hi[:d] + [b] + hi[d + 1 :]
            if all(q > p for p, q in zip(box_lo, box_hi, strict=True)):
                boxes.append((box_lo, box_hi))
    return boxes


def _chunk_shell(
    first: tuple[int, ...], last: tuple[int, ...], volume: tuple[int, ...], kind: str | None, *inners: Any
) -> Partial:
    """The contacts of a chunk's outer voxels, read from the outer slabs of the
    chunk and of its neighbours (the first tasks' results)."""
    pieces = [piece for _, layers in inners for piece in layers]
    codes, voxels = [], []
    for box_lo, box_hi in _shell_boxes(first, last, volume):
        lo = [a - 1 for a in box_lo]
        hi = [b + 1 for b in box_hi]
        block = np.empty([b - a for a, b in zip(lo, hi, strict=True)], np.uint32)
        for corner, data in pieces:
            a = [max(p, c) for p, c in zip(lo, corner, strict=True)]
            b = [min(q, c + n) for q, c, n in zip(hi, corner, data.shape, strict=True)]
            if all(y > x for x, y in zip(a, b, strict=True)):
                block[tuple(slice(x - p, y - p) for x, y, p in zip(a, b, lo, strict=True))] = data[
                    tuple(slice(x - c, y - c) for x, y, c in zip(a, b, corner, strict=True))
                ]
        part = block_partial(block, (0,) * 6, tuple(lo), volume, None, _box(box_lo, box_hi, lo))
        codes.append(part.codes)
        voxels.append(part.voxels)
    z = np.zeros(0, np.int64)
    shell = Partial(
        np.zeros((0, SUM_WIDTH), np.int64),
        None if kind is None else np.zeros((0, GREY_WORDS), np.int64),
        np.concatenate(codes) if codes else z,
        np.concatenate(voxels) if voxels else z,
    )
    return merge_partials(kind, shell)


def _inner_partial(result: tuple[Partial, list[Piece]]) -> Partial:
    return result[0]


def _merge_task(kind: str | None, *parts: Partial) -> Partial:
    # The merges near the root are the chunked path's peak: memory freed by the
    # chunks read so far is handed back first, rather than left in the allocator.
    trim_memory()
    return merge_partials(kind, *parts)


def chunked(labels: Any, grey: Any, contacts: bool) -> Any:
    """A Delayed of the Merged table of a dask label volume (values 0 .. 2**32 - 1,
    checked by the caller) and of an optional grey volume on its grid."""
    from dask.base import tokenize
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    kind = None if grey is None else grey_kind(np.dtype(grey.dtype))
    if grey is not None:
        grey = grey.rechunk(labels.chunks)
    name = TABLE_PREFIX + tokenize(labels.name, None if grey is None else grey.name, contacts)
    volume = tuple(int(s) for s in labels.shape)
    bounds = chunk_starts(labels.chunks)
    starts, ends = [b[:-1] for b in bounds], [b[1:] for b in bounds]
    graph: dict[Any, Any] = {}
    level: list[Any] = []
    source, grey_source = direct_source(labels), None if grey is None else direct_source(grey)
    if source is not None:
        graph[(name, "source")] = source
    if grey_source is not None:
        graph[(name, "grey")] = grey_source
    numbered = {index: i for i, index in enumerate(np.ndindex(*labels.numblocks))}
    boxes: dict[int, tuple[tuple[int, ...], tuple[int, ...]]] = {}
    for index, i in numbered.items():
        first = tuple(int(starts[d][index[d]]) for d in range(3))
        last = tuple(int(ends[d][index[d]]) for d in range(3))
        if min(b - a for a, b in zip(first, last, strict=True)) > 0:
            boxes[i] = (first, last)
    # The shell task of chunk j reads the first tasks of chunks up to a z layer,
    # a row and a chunk ahead of it. The first task of chunk i waits for the shell
    # task of chunk i - lag, so that at most about lag chunks' slabs are held,
    # whatever order dask's scheduler would choose.
    numblocks = labels.numblocks
    lag = numblocks[1] * numblocks[2] + numblocks[2] + 2
    shells = {i for i, (first, last) in boxes.items() if contacts and _shell_boxes(first, last, volume)}
    for index, i in numbered.items():
        if i not in boxes:
            continue
        first, last = boxes[i]
        region = tuple(slice(a, b) for a, b in zip(first, last, strict=True))
        gate = ((name, "shell", i - lag),) if i - lag in shells else ()
        if source is not None:
            block_arg, region_arg = (name, "source"), region
        else:
            block_arg, region_arg = (labels.name, *index), None
        if grey is None:
            grey_arg, grey_region = None, None
        elif grey_source is not None:
            grey_arg, grey_region = (name, "grey"), region
        else:
            grey_arg, grey_region = (grey.name, *index), None
        graph[(name, "inner", i)] = (
            _chunk_inner,
            block_arg,
            region_arg,
            first,
            volume,
            grey_arg,
            grey_region,
            contacts,
            *gate,
        )
        graph[(name, 0, i)] = (_inner_partial, (name, "inner", i))
        level.append((name, 0, i))
    for index, i in numbered.items():
        if i not in shells:
            continue
        first, last = boxes[i]
        around = (tuple(index[d] + step[d] - 1 for d in range(3)) for step in np.ndindex(3, 3, 3))
        near = [numbered[j] for j in around if j in numbered and numbered[j] in boxes]
        graph[(name, "shell", i)] = (_chunk_shell, first, last, volume, kind) + tuple((name, "inner", j) for j in near)
        level.append((name, "shell", i))
    if not level:
        graph[(name, 0, 0)] = (empty, grey is not None)
        level.append((name, 0, 0))
    root = reduce_keys(graph, name, list(level), functools.partial(_merge_task, kind))
    graph[(name, "finish")] = (finish, root, kind)
    deps = [labels] if grey is None else [labels, grey]
    return Delayed((name, "finish"), HighLevelGraph.from_collections(name, graph, dependencies=deps), layer=name)


def voxel_callback(progress: Progress, step: str, labels: Any) -> Any:
    """A dask callback that reports the voxels of the chunks whose tables are done."""
    from dask.callbacks import Callback

    starts = [np.asarray(c, np.int64) for c in labels.chunks]
    sizes = [int(starts[0][i]) * int(starts[1][j]) * int(starts[2][k]) for i, j, k in np.ndindex(*labels.numblocks)]
    total = int(labels.size)

    class Voxels(Callback):
        done = 0

        def _start(self, dsk: Any) -> None:
            progress(step, 0, total)

        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            if isinstance(key, tuple) and len(key) == 3 and str(key[0]).startswith(TABLE_PREFIX) and key[1] == 0:
                self.done += sizes[key[2]]
                progress(step, self.done, total)

    return cast(Any, Voxels)()  # dask's Callback.__init__ is unannotated
