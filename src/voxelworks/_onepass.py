"""The table of grains in one pass: every per-label quantity of ``measure`` and
``contacts`` from one native read of the labels (and grey values), block by
block, in bounded memory.

Each block (a slab of planes in memory, a chunk on the chunked path) gives,
through ``_chunks.blockTable``, a partial table for the labels of its core:
exact integer coordinate sums and moments (the rows of ``labelSums``), grey
sums, and the pairs of labels that touch through a voxel corner with their
contact voxels (the core's voxels read their corner neighbours from a
one-voxel halo). Partial tables are sparse, one row per label present, and
merge exactly: integer sums by addition, extremes by comparison, floating
grey sums by addition in block order. No array as large as the volume is
made, and the tables are keyed by the label values themselves, so labels need
no renumbering. The tables of the regionWorks chain then follow from the
merged sums as ``voxelworks.dask`` computes them: boxes, counts and centres
bit for bit as the modules give them, inertia from the exact central moments.
"""

from __future__ import annotations

import functools
import os
from collections import deque
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, NamedTuple, cast

import numpy as np

from voxelworks import _chunks
from voxelworks._graph import reduce_keys

# progress(step, done, total): the units (voxels) of the step done so far.
Progress = Callable[[str, int, int], None]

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
    sums: np.ndarray[Any, Any]  # (K, 23) int64 rows of labelSums, ascending labels
    grey: np.ndarray[Any, Any] | None  # (K, 4) 64-bit words per row of sums: sum, squares, minimum, maximum
    codes: np.ndarray[Any, Any]  # pair codes (smaller label << 32 | larger label) as int64, ascending
    voxels: np.ndarray[Any, Any]  # contact voxels of each pair


class Merged(NamedTuple):
    names: np.ndarray[Any, Any]  # int64 label of each row; row 0 is the background (0)
    sums: np.ndarray[Any, Any]  # the merged table of sums with rows numbered 1 .. K in place of labels
    grey: tuple[np.ndarray[Any, Any], ...] | None  # (total, squares, low, high), one element per row
    codes: np.ndarray[Any, Any]  # pair codes in rows (smaller row << 32 | larger row), ascending
    voxels: np.ndarray[Any, Any]


def grey_kind(dtype: np.dtype[Any]) -> str:
    """How grey values add up: "exact" integer sums (8- and 16-bit integers),
    float64 sums of "wide" integers (kept exact in the minimum and maximum), or
    of "float" values."""
    if np.issubdtype(dtype, np.floating):
        return "float"
    return "exact" if dtype.itemsize <= 2 else "wide"


def _words(kind: str) -> tuple[np.dtype[Any], ...]:
    """The element types of the four grey words of a kind."""
    if kind == "exact":
        return np.dtype(np.int64), np.dtype(np.uint64), np.dtype(np.int64), np.dtype(np.int64)
    if kind == "wide":
        return np.dtype(np.float64), np.dtype(np.float64), np.dtype(np.int64), np.dtype(np.int64)
    return (np.dtype(np.float64),) * 4


def native_grey(block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    if np.dtype(block.dtype) in _NATIVE_GREY:
        return np.ascontiguousarray(block)
    return np.ascontiguousarray(block, dtype=np.float64)


def block_partial(
    block: np.ndarray[Any, Any],
    core: tuple[int, ...],
    origin: tuple[int, ...],
    shape: tuple[int, ...],
    grey: np.ndarray[Any, Any] | None,
    contacts: bool,
) -> Partial:
    """The partial table of the core of a label block (uint32); see blockTable."""
    sums, words, codes, voxels = _chunks.blockTable(
        block,
        np.asarray(core, np.int64),
        np.asarray(origin, np.int64),
        np.asarray(shape, np.int64),
        None if grey is None else native_grey(grey),
        contacts,
    )
    return Partial(sums, words, codes, voxels)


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


def _merge_grey(keys: np.ndarray[Any, Any], words: np.ndarray[Any, Any], kind: str) -> np.ndarray[Any, Any]:
    types = _words(kind)
    cols = [np.ascontiguousarray(words[:, j]).view(t) for j, t in enumerate(types)]
    _, reduced = _grouped(keys, [(cols[0], np.add), (cols[1], np.add), (cols[2], np.minimum), (cols[3], np.maximum)])
    out = np.empty((len(reduced[0]), 4), np.int64)
    for j, r in enumerate(reduced):
        out[:, j] = r.view(np.int64)
    return out


def merge_partials(kind: str | None, *parts: Partial) -> Partial:
    """Partial tables (in block order) merged into one."""
    sums = _chunks.mergeSums([p.sums for p in parts])
    grey = None
    if kind is not None:
        keys = np.concatenate([p.sums[:, 0] for p in parts])
        grey = _merge_grey(keys, np.concatenate([p.grey for p in parts if p.grey is not None]), kind)
    codes, (voxels,) = _grouped(
        np.concatenate([p.codes for p in parts]), [(np.concatenate([p.voxels for p in parts]), np.add)]
    )
    return Partial(sums, grey, codes, voxels)


def finish(part: Partial, kind: str | None) -> Merged:
    """The merged table in rows: row 0 the background, rows 1 .. K the labels."""
    names = np.concatenate(([0], part.sums[:, 0])).astype(np.int64)
    sums = part.sums.copy()
    sums[:, 0] = np.arange(1, len(sums) + 1)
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


def _threads() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def _slab(labels: np.ndarray[Any, Any], grey: np.ndarray[Any, Any] | None, z0: int, z1: int, contacts: bool) -> Partial:
    nz = labels.shape[0]
    a, b = max(z0 - 1, 0), min(z1 + 1, nz)
    block = np.ascontiguousarray(labels[a:b], dtype=np.uint32)
    core = (z0 - a, 0, 0, z1 - a, labels.shape[1], labels.shape[2])
    return block_partial(block, core, (a, 0, 0), labels.shape, None if grey is None else grey[z0:z1], contacts)


def empty(grey: bool) -> Partial:
    z = np.zeros(0, np.int64)
    return Partial(np.zeros((0, 23), np.int64), np.zeros((0, 4), np.int64) if grey else None, z, z)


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
    workers = _threads()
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
    return boxes, counts32(counts, "voxelworks.measure"), centres, moments, axes


def counts32(counts: np.ndarray[Any, Any], fn: str) -> np.ndarray[Any, Any]:
    """64-bit voxel counts as the 32-bit volume table, refused where one does not fit."""
    if counts.max(initial=0) > 0xFFFFFFFF:
        L = int(np.argmax(counts))
        raise ValueError(f"{fn}: the volume table is 32-bit, but label {L} has {counts[L]} voxels")
    return counts.astype(np.uint32)


# ----- chunked --------------------------------------------------------------------------
#
# One task per chunk reads the chunk and the one-voxel layer around it that its
# neighbours hold (the corner neighbours of its voxels), and gives the chunk's
# partial table; the partial tables merge in a tree. Keys follow from the
# collections' names, so nothing is hashed per chunk and no task or key holds
# the volume itself (a memory-mapped input is read a chunk at a time).

TABLE_PREFIX = "voxel-table-"


def _chunk_partial(
    blocks: list[np.ndarray[Any, Any]],
    pieces: np.ndarray[Any, Any],
    shape: tuple[int, ...],
    core: tuple[int, ...],
    origin: tuple[int, ...],
    volume: tuple[int, ...],
    grey: np.ndarray[Any, Any] | None,
    contacts: bool,
) -> Partial:
    if len(blocks) == 1 and tuple(shape) == tuple(blocks[0].shape):
        block = np.ascontiguousarray(blocks[0], dtype=np.uint32)
    else:
        block = np.empty(shape, np.uint32)
        for b, (a0, a1, a2, b0, b1, b2, n0, n1, n2) in zip(blocks, pieces.tolist(), strict=True):
            block[a0 : a0 + n0, a1 : a1 + n1, a2 : a2 + n2] = b[b0 : b0 + n0, b1 : b1 + n1, b2 : b2 + n2]
    return block_partial(block, core, origin, volume, grey, contacts)


def _read_partial(
    source: Any,
    region: tuple[slice, ...],
    core: tuple[int, ...],
    origin: tuple[int, ...],
    volume: tuple[int, ...],
    grey: Any,
    grey_region: tuple[slice, ...] | None,
    contacts: bool,
) -> Partial:
    """The partial table of a chunk read with its halo straight from the source,
    so that no task holds a neighbour's chunk."""
    block = np.ascontiguousarray(source[region], dtype=np.uint32)
    if grey is not None and grey_region is not None:
        grey = grey[grey_region]
    return block_partial(block, core, origin, volume, grey, contacts)


def direct_source(array: Any) -> Any:
    """The object a dask array reads its chunks from, where the package made it
    (see from_mapped): chunks with their halos are then read from it directly."""
    return getattr(array, "_voxelworks_source", None)


def _merge_task(kind: str | None, *parts: Partial) -> Partial:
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
    reach = 1 if contacts else 0
    volume = tuple(int(s) for s in labels.shape)
    starts = [np.cumsum((0,) + tuple(c))[:-1] for c in labels.chunks]
    ends = [s + np.asarray(c, np.int64) for s, c in zip(starts, labels.chunks, strict=True)]
    graph: dict[Any, Any] = {}
    level: list[tuple[str, int, int]] = []
    source, grey_source = direct_source(labels), None if grey is None else direct_source(grey)
    if source is not None:
        graph[(name, "source")] = source
    if grey_source is not None:
        graph[(name, "grey")] = grey_source
    for i, index in enumerate(np.ndindex(*labels.numblocks)):
        first = [int(starts[d][index[d]]) for d in range(3)]
        last = [int(ends[d][index[d]]) for d in range(3)]
        if min(b - a for a, b in zip(first, last, strict=True)) <= 0:
            continue
        lo = [max(first[d] - reach, 0) for d in range(3)]
        hi = [min(last[d] + reach, volume[d]) for d in range(3)]
        core = tuple(first[d] - lo[d] for d in range(3)) + tuple(last[d] - lo[d] for d in range(3))
        if source is not None:
            region = tuple(slice(lo[d], hi[d]) for d in range(3))
            grey_region = tuple(slice(first[d], last[d]) for d in range(3))
            grey_arg = None if grey is None else (name, "grey") if grey_source is not None else (grey.name, *index)
            graph[(name, 0, i)] = (
                _read_partial,
                (name, "source"),
                region,
                core,
                tuple(lo),
                volume,
                grey_arg,
                grey_region if grey_source is not None else None,
                contacts,
            )
            level.append((name, 0, i))
            continue
        near = [
            range(
                int(np.searchsorted(ends[d], lo[d], side="right")), int(np.searchsorted(starts[d], hi[d], side="left"))
            )
            for d in range(3)
        ]
        keys, pieces = [], []
        for other in np.ndindex(*(len(r) for r in near)):
            j = [near[d][other[d]] for d in range(3)]
            a = [max(lo[d], int(starts[d][j[d]])) for d in range(3)]
            count = [min(hi[d], int(ends[d][j[d]])) - a[d] for d in range(3)]
            if min(count) <= 0:
                continue
            keys.append((labels.name, *j))
            pieces.append([a[d] - lo[d] for d in range(3)] + [a[d] - int(starts[d][j[d]]) for d in range(3)] + count)
        shape = tuple(hi[d] - lo[d] for d in range(3))
        grey_key = None if grey is None else (grey.name, *index)
        graph[(name, 0, i)] = (
            _chunk_partial,
            keys,
            np.array(pieces, np.int64).reshape(-1, 9),
            shape,
            core,
            tuple(lo),
            volume,
            grey_key,
            contacts,
        )
        level.append((name, 0, i))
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


# ----- memory-mapped inputs -------------------------------------------------------------


def _reopen(filename: str, dtype: Any, offset: int, shape: tuple[int, ...], fortran: bool) -> np.memmap[Any, Any]:
    return np.memmap(filename, dtype=dtype, mode="r", offset=offset, shape=shape, order="F" if fortran else "C")


class MappedSlices:
    """A memory-mapped array read a slice at a time: each slice is copied out and
    the mapped pages are handed back, so that a volume larger than memory passes
    through in chunks and never stays resident (nor is copied whole, as dask's
    from_array copies any array that has a ``copy`` method). Pickles as its file
    name, not its data."""

    def __init__(self, array: np.memmap[Any, Any]) -> None:
        self.array = array
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim

    def __getitem__(self, index: Any) -> np.ndarray[Any, Any]:
        out = np.array(self.array[index])
        mapping = getattr(self.array, "_mmap", None)
        if mapping is not None and hasattr(mapping, "madvise"):
            import mmap

            try:
                mapping.madvise(mmap.MADV_DONTNEED)
            except (OSError, ValueError):  # pragma: no cover - a mapping that keeps its pages
                pass
        return out

    def __reduce__(self) -> Any:
        a = self.array
        fortran = bool(a.flags.f_contiguous and not a.flags.c_contiguous)
        return MappedSlices, (_reopen(str(a.filename), a.dtype, int(a.offset), a.shape, fortran),)


def from_mapped(array: Any, chunks: Any = "auto") -> Any:
    """A dask array over ``array``: a memory-mapped one (np.memmap with a file) is
    read chunk by chunk without a copy of the whole (see MappedSlices); any other
    goes to dask.array.from_array as it is."""
    import dask.array as da
    from dask.base import tokenize

    if (
        not isinstance(array, np.memmap)
        or getattr(array, "filename", None) is None
        or not (array.flags.c_contiguous or array.flags.f_contiguous)
    ):
        return da.from_array(array, chunks=chunks)
    filename = str(array.filename)
    name = "mapped-" + tokenize(
        filename, os.path.getmtime(filename), int(array.offset), array.shape, str(array.dtype), chunks
    )
    source = MappedSlices(array)
    result = da.from_array(
        source, chunks=chunks, name=name, asarray=True, meta=np.empty((0,) * array.ndim, array.dtype)
    )
    result._voxelworks_source = source
    return result
