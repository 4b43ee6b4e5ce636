"""The dask helpers of the package, each written once: "is this lazy?", where each
chunk starts, the tree reduction of per-chunk partial results, and the dense
numbering of label values.

Nothing here imports dask at module level: the package imports with NumPy alone.
"""

from __future__ import annotations

import sys
import weakref
from collections.abc import Callable, Hashable, Sequence
from typing import Any, cast

import numpy as np

# Partial results are merged this many at a time, so a reduction of c parts has
# about c / (MERGE_WIDTH - 1) tasks and depth log(c) / log(MERGE_WIDTH).
MERGE_WIDTH = 8


def is_dask(x: Any) -> bool:
    """True for a dask collection (array, DataFrame, Delayed); False without dask."""
    if "dask" not in sys.modules:  # no collection exists before dask is imported: importing it costs 0.1 s
        return False
    try:
        from dask.base import is_dask_collection
    except ImportError:
        return False
    return bool(is_dask_collection(x))


def chunk_starts(chunks: Sequence[Sequence[int]]) -> list[np.ndarray[Any, Any]]:
    """The first index of every chunk along each axis, and one past the last
    chunk's end (int64): chunk i of an axis spans ``starts[i] .. starts[i + 1]``."""
    return [np.concatenate(([0], np.cumsum(np.asarray(c, np.int64)))).astype(np.int64) for c in chunks]


# The sources that dask arrays made by the package read their chunks from, by
# the array's name (a token of the file, its shape, type and chunks). A source
# lives as long as the array's graph that holds it, and no longer here: an
# array sliced, rechunked or converted has another name, and no source.
_SOURCES: weakref.WeakValueDictionary[str, Any] = weakref.WeakValueDictionary()


def with_source(array: Any, source: Any) -> Any:
    """Records that the dask ``array`` reads its chunks from ``source`` (an object
    that slices as the array does, such as a memory-mapped file's reader), so
    that a graph built over the array can read its chunks from the source
    directly; returns the array."""
    _SOURCES[array.name] = source
    return array


def direct_source(array: Any) -> Any:
    """The source the dask ``array`` reads its chunks from where ``with_source``
    recorded one, else None: the first tasks of a pass then read their chunks
    from it, so that no chunk is read before its task can run."""
    name = getattr(array, "name", None)
    return None if name is None else _SOURCES.get(name)


def compute(*collections: Any) -> tuple[Any, ...]:
    """dask.compute of several collections in one pass (sharing their tasks)."""
    import dask

    return tuple(cast(Any, dask).compute(*collections))


def from_array(volume: Any, chunks: Any = "auto") -> Any:
    """A NumPy volume as a dask array of chunks of dask's configured size."""
    import dask.array as da

    return cast(Any, da).from_array(volume, chunks=chunks)


def reduce_keys(graph: dict[Any, Any], name: str, keys: list[Hashable], merge: Callable[..., Any]) -> Hashable:
    """Adds to ``graph`` a tree of ``merge`` tasks over ``keys`` (named
    (name, depth, i), so that equal inputs give equal keys) and returns the
    key of its root; a single key is merged once, so the root is always a
    merge task."""
    level, depth = list(keys), 0
    while True:
        depth += 1
        merged: list[Hashable] = []
        for j in range(0, len(level), MERGE_WIDTH):
            key = (name, depth, len(merged))
            graph[key] = (merge, *level[j : j + MERGE_WIDTH])
            merged.append(key)
        level = merged
        if len(level) == 1:
            return level[0]


def reduce_delayed(parts: list[Any], merge: Callable[..., Any]) -> Any:
    """The tree reduction of a list of Delayed partial results by ``merge``, which
    takes two or more parts (``merge(*parts)``): a lone part, at any level of the
    tree, is passed on as it is, never merged alone (``max`` of one number fails)."""
    from dask.delayed import delayed

    if not parts:
        raise ValueError("reduce_delayed: parts must hold at least one partial result, got none")
    while len(parts) > 1:
        parts = [
            delayed(merge, pure=True)(*parts[i : i + MERGE_WIDTH]) if len(parts[i : i + MERGE_WIDTH]) > 1 else parts[i]
            for i in range(0, len(parts), MERGE_WIDTH)
        ]
    return parts[0]


def dense_ranks(values: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """(names, ranks): the distinct values of a label array in ascending order,
    0 always first (the background keeps row 0), and each voxel's row in that
    list as uint32, in the array's shape."""
    names, inverse = np.unique(values, return_inverse=True)
    if len(names) == 0 or names[0] != 0:
        names, inverse = np.concatenate((np.zeros(1, names.dtype), names)), inverse + 1
    return names, inverse.reshape(values.shape).astype(np.uint32)


def _rank_block(block: np.ndarray[Any, Any], names: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return np.searchsorted(names, block).astype(np.uint32)


def rank_blocks(labels: Any, names: np.ndarray[Any, Any]) -> Any:
    """A dask label volume renumbered by ``names`` (sorted, holding every value
    of the volume): each voxel's row in names, as a lazy uint32 volume."""
    return labels.map_blocks(_rank_block, names, dtype=np.uint32)


def lazy_names(labels: Any) -> np.ndarray[Any, Any]:
    """The distinct values of a dask label volume, 0 first, computed now."""
    import dask.array as da

    return np.union1d([0], da.unique(labels).compute()).astype(np.int64)


def _sums(block: np.ndarray[Any, Any], origin: tuple[int, int, int]) -> np.ndarray[Any, Any]:
    import voxelworks._chunks as _chunks

    return _chunks.labelSums(block, origin)


def _merge_sums(*tables: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    import voxelworks._chunks as _chunks

    return _chunks.mergeSums(list(tables))


def label_sums(vol: Any) -> Any:
    """The merged table of per-label sums of a dask label volume (see
    ``_chunks/functions.hpp``), as one Delayed. Its keys follow from the
    volume's name alone, so every caller (and every n) builds the same graph,
    and one compute of several tables reads each chunk once."""
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    name = "label-sums-" + vol.name
    starts = chunk_starts(vol.chunks)
    graph: dict[Any, Any] = {}
    keys: list[Hashable] = []
    for i, index in enumerate(np.ndindex(*vol.numblocks)):
        origin = tuple(int(starts[d][index[d]]) for d in range(3))
        graph[(name, 0, i)] = (_sums, (vol.name, *index), origin)
        keys.append((name, 0, i))
    root = reduce_keys(graph, name, keys, _merge_sums)
    return cast(Any, Delayed)(root, HighLevelGraph.from_collections(name, graph, dependencies=[vol]), layer=name)
