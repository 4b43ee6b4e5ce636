"""The chunked path of ``voxelworks.segment``: a dask volume in, a lazy dask label volume out.

The volume is first rechunked so that no chunk edge is below ``MIN_EDGE`` voxels
(or the whole axis) nor below the halo: the tasks then grow with the number of
windows, not with the caller's or a zarr store's chunks. Every chunk (its *core*)
is segmented in a *window*: the core with a halo of voxels around it.

The passes, each reading every window once:

1. grey range, histogram and solid count (no halo), as on the whole volume;
2. **markers**: each window's phase, distance map and markers; it hands back the
   marker voxels of its core (flat positions in the whole volume with their marker
   in the window), its largest distance, its counts, and what its reach check needs.
   Without a given halo this pass runs with a halo of ``FIRST_HALO`` voxels (doubled
   while the distances in the cores are not exact); when twice the largest distance
   (in voxels, plus 2) exceeds it, the pass runs again with that halo. The driver
   joins the marker voxels that are 26-adjacent, across chunk faces too, or one
   marker in a window, into global markers, numbered 1..N in the order of their
   first voxels (C order), as the in-memory path numbers them;
3. **reach**: a core solid voxel is labelled by a window's watershed only if its
   solid component inside the window (6-connected) holds a global marker. A window
   whose core holds a component that holds none and leaves the window is done again
   with its halo doubled, as often as needed, up to the whole volume; a component
   that lies wholly in a window is seen exactly there, and its markers, if the
   other windows missed them, are added to the global ones. Only these windows are
   read again. A solid component with no marker anywhere stays 0, as in memory;
4. **labels** (lazy): each window paints the global markers inside it with their
   numbers, runs the watershed and keeps its core: one output block per core, the
   blocks of ``labels.chunks``. A block's labels depend on its window's grey values
   and the global markers alone, so each block is the same whichever other blocks
   are computed (a writer may skip the blocks it has already written).

Every solid voxel that the watershed of the global markers reaches is labelled,
none dropped. The labels equal the in-memory ones where the windows see the same
distances, markers and ties; the watershed's order of ties near a window face can
differ from the whole volume's (exact equality would need one global flood), and
so can a marker that a window's halo cuts. Measured in tests/test_segment_chunked.py
(share of solid voxels whose label is the one most of their grain's voxels have on
the other path, both ways; in every case no voxel is labelled on one path and 0 on
the other): fibres along z in chunks of 32 planes and boxes whose ridges the chunk
faces cut, 100 %; long ellipsoids (aspect 3) in 16^3 chunks with a halo of 6, random
balls at spacing (2, 1, 0.5) with the default halo, 99.99 %; a lattice of 64 touching
spheres in 16^3 chunks, 100 % with the default halo (the windows then span it) and
99.57 % with a halo of 15 (99.47 % before the markers were global); the same balls
with a halo of 4 given, far below their reach, 96.1 % and 98.6 %.

The limit of the markers: a marker is the component of {distance >= its top - h}
around its top, and a window sees only its part of it. A ridge of the distance map
that leads out of a window to a higher top (fibres crossing at angles: each fibre's
ridge, bumpy on the voxel grid, rises to the crossing) is levelled on the whole
volume but taken for a top of its own in a window that misses the crossing: that
window's core gets a marker of its own, and the fibre splits (four crossing fibres
in 32^3 cores with a halo of 16: 4 grains where memory finds 1; with the default
halo, whose windows hold the crossing, the same labels). Exact markers would need the
reconstruction of the distance map across every window (a flood of the whole
volume). The windows' disagreement is found, not guessed: each core's window records
its markers' heights and their voxels just outside the core, and after the join a
global marker whose parts have different heights, or whose voxels outside a core are
not that core's voxels of the same marker, is counted; where none is, every global
marker is the whole volume's. When some are, ``WindowsDisagree`` (a UserWarning)
says how many: a larger halo or budget (larger windows) narrows it.

The grey range pass also makes ``input_digest``: one mixed 64-bit word per voxel
(its bytes and its place) summed modulo 2**64, the same whatever the chunks; a
resumed write (``io.write_zarr_resumable``, ``content=``) compares it with the first
run's, since an input rewritten in place can keep its size and time. It costs about
0.4 s on a 256^3 uint16 volume (2 shared cores), some 3 % of a chunked run of it.

Progress: ``progress(step, done, total)`` with the names of ``steps.CHUNKED_STEPS``;
``done`` and ``total`` count the cores' voxels of the windows of that pass (the
markers pass restarts from 0 when it runs again with a larger halo). The markers
and reach passes report each window as it finishes under dask's local schedulers
(threads, processes, synchronous); a distributed client reports their start only.
The labels pass is lazy: it is reported once, with done = 0, when the lazy volume
is built; its progress is whoever computes it.
"""

from __future__ import annotations

import math
import threading
import warnings
from collections.abc import Sequence
from typing import Any, NamedTuple, cast

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.graph import chunk_starts, compute, direct_source, reduce_delayed
from voxelworks._core.progress import Progress
from voxelworks.segmentation import _steps as steps
from voxelworks.segmentation._steps import FN, Options

# The first halo, in voxels, of the markers pass when the caller gives none: grains of
# radius up to (FIRST_HALO - 2) / 2 voxels are then segmented in a single pass.
FIRST_HALO = 32
# The least chunk edge (or the whole axis) the windows are built on.
MIN_EDGE = 64


class WindowsDisagree(UserWarning):
    """The chunked labels may differ from the in-memory ones: some markers were seen
    differently by the windows they span."""


# The 13 neighbours that follow a voxel in C order among its 26.
_FORWARD = [o for o in np.ndindex(3, 3, 3) if (o[0] - 1, o[1] - 1, o[2] - 1) > (0, 0, 0)]


def _add(*tables: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    total = tables[0].copy()
    for t in tables[1:]:
        total += t
    return total


# The input's digest: a sum modulo 2**64 of one mixed word per voxel, made of its bytes
# and its place in the volume, so that it is the same however the volume is chunked
# (chunks follow the budget) and costs one more look at each chunk the grey range reads.
_GOLDEN, _MIX1, _MIX2 = np.uint64(0x9E3779B97F4A7C15), np.uint64(0xBF58476D1CE4E5B9), np.uint64(0x94D049BB133111EB)
_DIGEST_SLAB = 2**20  # voxels mixed at once: a few 8-byte words each


def _block_digest(block: np.ndarray[Any, Any], start: tuple[int, ...], shape: tuple[int, ...]) -> int:
    """The sum of the mixed words of a chunk's voxels (splitmix64's finaliser of
    place * golden + the voxel's bytes as an unsigned word)."""
    block = np.ascontiguousarray(block)
    words = block.view(f"u{block.dtype.itemsize}")
    nz, ny, nx = block.shape
    plane = ny * nx
    rows = (np.arange(start[1], start[1] + ny, dtype=np.uint64) * np.uint64(shape[2]))[:, None]
    place = (rows + np.arange(start[2], start[2] + nx, dtype=np.uint64)[None, :]).reshape(-1)
    total = 0
    step = max(1, _DIGEST_SLAB // max(1, plane))
    for z in range(0, nz, step):
        depth = min(step, nz - z)
        first = np.arange(start[0] + z, start[0] + z + depth, dtype=np.uint64) * np.uint64(shape[1] * shape[2])
        h = (first[:, None] + place[None, :]).reshape(-1)
        h *= _GOLDEN
        h += words[z : z + depth].reshape(-1).astype(np.uint64)
        t = h >> np.uint64(30)
        h ^= t
        h *= _MIX1
        np.right_shift(h, np.uint64(27), out=t)
        h ^= t
        h *= _MIX2
        np.right_shift(h, np.uint64(31), out=t)
        h ^= t
        total += int(h.sum(dtype=np.uint64))
    return total % 2**64


def _sum_digests(*parts: int) -> int:
    return sum(parts) % 2**64


def input_digest(grey: Any) -> Any:
    """A lazy digest of a dask volume's grey values (their bytes and places), with its
    element type and shape: a text that changes when any voxel does, whatever the
    chunks; ``segment`` records it (``Segmentation.input_digest``) for a resumed run
    to tell an input rewritten in place (same size and time) from the one it began on."""
    from dask.delayed import delayed

    shape = tuple(int(n) for n in grey.shape)
    starts = chunk_starts(grey.chunks)
    blocks = grey.to_delayed()
    parts = [
        delayed(_block_digest, pure=True)(blocks[index], tuple(int(starts[a][i]) for a, i in enumerate(index)), shape)
        for index in np.ndindex(*grey.numblocks)
    ]
    head = f"{np.dtype(grey.dtype).str} {'x'.join(map(str, shape))} "
    return delayed(lambda total: f"{head}{total:016x}", pure=True)(reduce_delayed(parts, _sum_digests))


def _smoothed_block(block: np.ndarray[Any, Any], kernel: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return steps.smoothed(block, kernel)


def sensible_chunks(volume: Any, edge: int) -> Any:
    """``volume`` rechunked along each axis whose chunks are below ``edge`` voxels
    (the last one excepted) to chunks of ``edge`` (at most the axis)."""
    target = []
    for sizes, n in zip(volume.chunks, volume.shape, strict=True):
        least = min(int(n), edge)
        if max(sizes) < least or any(s < least for s in sizes[:-1]):
            target.append(least)
        else:
            target.append(sizes)
    return volume.rechunk(tuple(target)) if tuple(target) != tuple(volume.chunks) else volume


# Bytes a window holds per voxel while it is segmented, beyond its grey values: the
# steps' own, as on the whole volume, and the pieces of the chunks a window is
# gathered from (about one more copy of its grey values).
WINDOW_BYTES_PER_VOXEL = steps.BYTES_PER_VOXEL


def _window_edge(shape: Sequence[int], reach: Sequence[int], itemsize: int, budget: int, workers: int) -> int:
    """The largest core edge whose windows (the core and ``reach`` on each side,
    clipped to the volume), one per worker, fit in ``budget`` bytes."""
    per = budget // max(1, workers)
    each = WINDOW_BYTES_PER_VOXEL + 2 * itemsize

    def need(edge: int) -> int:
        return each * math.prod(min(int(n), edge + 2 * r) for n, r in zip(shape, reach, strict=True))

    lo, hi = 0, max(int(n) for n in shape)
    while lo < hi:  # the last edge that fits
        mid = (lo + hi + 1) // 2
        if need(mid) <= per:
            lo = mid
        else:
            hi = mid - 1
    least = min(max(reach), max(int(n) for n in shape))
    if lo < least:
        raise checks.ArgumentError(
            FN,
            "memory",
            f"{checks.size_text(budget)} holds no window of a halo of {tuple(reach)} voxels on "
            f"{workers} threads: a core of {least} voxels a side needs about {checks.size_text(need(least) * workers)}; "
            "raise the budget",
        )
    return lo


def fitted_chunks(volume: Any, reach: Sequence[int], budget: int | None) -> Any:
    """``volume`` rechunked for windows of ``reach``: without a budget, no chunk edge
    below ``MIN_EDGE`` or the reach (``sensible_chunks``); with one, cubic cores of the
    largest edge whose windows fit in it, one per thread."""
    if budget is None:
        return sensible_chunks(volume, max(MIN_EDGE, *reach))
    from voxelworks._core.runtime import threads

    edge = _window_edge(volume.shape, reach, volume.dtype.itemsize, budget, threads())
    target = tuple(_balanced(int(n), edge, max(reach)) for n in volume.shape)
    return volume if volume.chunksize == target and _regular(volume.chunks) else volume.rechunk(target)


def _balanced(n: int, edge: int, least: int) -> int:
    """The core edge along an axis of ``n`` voxels: as many cores as ``edge`` needs,
    made alike, so that no thin last core costs a window of halo for a sliver of
    voxels (2048 voxels at an edge of 325: seven cores of 293, not six and 98)."""
    count = -(-n // edge)
    even = -(-n // count)
    return even if even >= min(least, n) else min(n, edge)


def _regular(chunks: tuple[tuple[int, ...], ...]) -> bool:
    return all(len(set(c[:-1])) <= 1 and c[-1] <= c[0] for c in chunks)


class _Window(NamedTuple):
    """A core (the chunk at ``block``, from ``lo`` to ``hi``) and its halo, in voxels along each axis."""

    block: tuple[int, ...]
    lo: tuple[int, ...]
    hi: tuple[int, ...]
    reach: tuple[int, ...]

    def frame(self, shape: Sequence[int]) -> tuple[tuple[slice, ...], tuple[slice, ...], list[bool]]:
        """The window in the volume (clipped), the core inside the window, and
        which faces of the window (z low, z high, y low, ...) lie inside the volume."""
        window, core, inner = [], [], []
        for lo, hi, r, n in zip(self.lo, self.hi, self.reach, shape, strict=True):
            a, b = max(0, lo - r), min(int(n), hi + r)
            window.append(slice(a, b))
            core.append(slice(lo - a, hi - a))
            inner += [a > 0, b < n]
        return tuple(window), tuple(core), inner

    def whole(self, shape: Sequence[int]) -> bool:
        return not any(self.frame(shape)[2])

    def grown(self, shape: Sequence[int]) -> _Window:
        return self._replace(reach=tuple(min(2 * r, int(n)) for r, n in zip(self.reach, shape, strict=True)))

    def voxels(self) -> int:
        return math.prod(h - lo for lo, h in zip(self.lo, self.hi, strict=True))


def _windows(chunks: tuple[tuple[int, ...], ...], reach: tuple[int, ...]) -> list[_Window]:
    starts = chunk_starts(chunks)
    return [
        _Window(
            tuple(index),
            tuple(int(starts[a][i]) for a, i in enumerate(index)),
            tuple(int(starts[a][i + 1]) for a, i in enumerate(index)),
            reach,
        )
        for index in np.ndindex(*[len(c) for c in chunks])
    ]


class _Options(NamedTuple):
    shape: tuple[int, ...]
    threshold: float
    solid: str
    min_voxels: int
    spacing: tuple[float, float, float]
    h: float


def _phase(
    block: np.ndarray[Any, Any], o: _Options, inner: list[bool], core: tuple[slice, ...]
) -> tuple[np.ndarray[Any, Any], int, int]:
    phase = np.ascontiguousarray(steps.solid_of(block, o.threshold, o.solid))
    specks, holes = steps.remove_small(phase, o.min_voxels, inner, core)
    return phase, specks, holes


def _in_box(coords: Sequence[np.ndarray[Any, Any]], box: Sequence[slice]) -> np.ndarray[Any, Any]:
    inside = np.ones(coords[0].shape, bool)
    for p, c in zip(coords, box, strict=True):
        inside &= (p >= c.start) & (p < c.stop)
    return inside


class _Reach(NamedTuple):
    """What a window's reach check needs: the solid components that meet its core and
    are not known to hold a global marker (``open``, with whether each touches an inner
    face of the window), and the positions of the window's markers in them (``at``, in
    the whole volume) with their component (``comp``)."""

    open: np.ndarray[Any, Any]
    touching: np.ndarray[Any, Any]
    at: np.ndarray[Any, Any]
    comp: np.ndarray[Any, Any]


class _Seen(NamedTuple):
    """How a window saw the markers of its core, for the check that the windows agree:
    each marker's first voxel in the core (``first``, in the whole volume) and its
    height (the largest distance on it, float32); and the marker's voxels just outside
    the core (``ring``, in the whole volume) with the index of their marker in ``first``
    (``ring_part``): another core's window must have found them in the same marker."""

    first: np.ndarray[Any, Any]
    height: np.ndarray[Any, Any]
    ring: np.ndarray[Any, Any]
    ring_part: np.ndarray[Any, Any]


class _Found(NamedTuple):
    at: np.ndarray[Any, Any]  # the core's marker voxels, flat in the core (sorted)
    marker: np.ndarray[Any, Any]  # their marker in the window (int32)
    largest: float
    solid_voxels: int
    specks: int
    holes: int
    reach: _Reach
    seen: _Seen | None = None


def _window_markers(
    block: np.ndarray[Any, Any],
    origin: tuple[int, ...],
    o: _Options,
    inner: list[bool],
    core: tuple[slice, ...],
    trust_core: bool,
) -> _Found:
    """The markers of a window's core and its reach check. With ``trust_core`` the core's
    markers are global ones (the markers pass), so a component holding one is reached."""
    phase, specks, holes = _phase(block, o, inner, core)
    distance = steps.distance_map(phase, o.spacing, 1)
    largest = float(distance[core].max())
    markers, _ = steps.distance_markers(distance, o.h)
    flat = np.flatnonzero(markers)
    local = np.unravel_index(flat, markers.shape)
    at = np.ravel_multi_index(tuple(p + s for p, s in zip(local, origin, strict=True)), o.shape).astype(np.int64)
    in_core = _in_box(local, core)
    size = tuple(c.stop - c.start for c in core)
    own = np.ravel_multi_index(tuple(p[in_core] - c.start for p, c in zip(local, core, strict=True)), size)
    marker = markers.reshape(-1)[flat]
    seen = _seen(local, at, marker, distance.reshape(-1)[flat], in_core, core)
    del markers, local, distance

    comp, n = steps.components(phase, 6)
    meets = np.bincount(comp[core].reshape(-1), minlength=n + 1) > 0
    touching = np.zeros(n + 1, bool)
    for face, cut in zip(steps.faces(comp), inner, strict=True):
        if cut:
            touching[face.reshape(-1)] = True
    marker_comp = comp.reshape(-1)[flat]
    del comp
    known = np.zeros(n + 1, bool)
    if trust_core:
        known[marker_comp[in_core]] = True
    holds = np.zeros(n + 1, bool)
    holds[marker_comp] = True
    # A component with no marker in the window and no way out of it has none anywhere.
    open_ = meets & ~known & (holds | touching)
    open_[0] = False
    ids = np.flatnonzero(open_)
    keep = open_[marker_comp]
    reach = _Reach(ids, touching[ids], at[keep], marker_comp[keep])
    return _Found(
        own.astype(_flat_type(size)),
        marker[in_core],
        largest,
        int(np.count_nonzero(phase[core])),
        specks,
        holes,
        reach,
        seen if trust_core else None,
    )


def _seen(
    local: tuple[np.ndarray[Any, Any], ...],
    at: np.ndarray[Any, Any],
    marker: np.ndarray[Any, Any],
    height: np.ndarray[Any, Any],
    in_core: np.ndarray[Any, Any],
    core: tuple[slice, ...],
) -> _Seen:
    """A window's markers of its core, as ``_Seen`` holds them. A marker is the
    component of {distance >= its height - h} around its top: when it leaves the
    window, what lies beyond (a higher top along a ridge) may level it or lower it,
    and then the core's window and its neighbours' disagree on it."""
    ids = np.unique(marker[in_core])
    tops = np.full(int(marker.max(initial=0)) + 1, -np.inf, np.float32)
    np.maximum.at(tops, marker, height)
    part = np.full(tops.size, -1, np.int64)
    part[ids] = np.arange(ids.size)
    # The first voxel in the core of each of its markers (at is in C order of the window,
    # and so of the volume, within the core).
    inside = np.flatnonzero(in_core)
    _, first = np.unique(marker[inside], return_index=True)
    ringed = _in_box(local, tuple(slice(c.start - 1, c.stop + 1) for c in core))
    ringed &= ~in_core & (part[marker] >= 0)
    return _Seen(at[inside[first]], tops[ids], at[ringed], part[marker[ringed]])


def _disagreeing(seen: Sequence[_Seen], known: _Markers) -> int:
    """The number of global markers that the windows saw differently: a marker whose
    voxels just outside a core are no marker voxels of the same global marker in the
    core they lie in, or whose parts have different heights (found at different levels).
    Where no marker disagrees, every global marker is the whole volume's marker."""
    number_of, height_of = [], []
    bad: list[np.ndarray[Any, Any]] = []
    for s in seen:
        number = known.number(s.first)
        number_of.append(number)
        height_of.append(s.height)
        got = known.number(s.ring)
        bad.append(number[s.ring_part[got != number[s.ring_part]]])
    numbers = np.concatenate(number_of) if number_of else np.zeros(0, np.int64)
    heights = np.concatenate(height_of) if height_of else np.zeros(0, np.float32)
    if numbers.size:
        top = int(np.max(numbers)) + 1
        low = np.full(top, np.inf, np.float32)
        high = np.full(top, -np.inf, np.float32)
        np.minimum.at(low, numbers, heights)
        np.maximum.at(high, numbers, heights)
        bad.append(np.flatnonzero(low < high))
    found = np.unique(np.concatenate(bad)) if bad else np.zeros(0, np.int64)
    return int(np.count_nonzero(found > 0))


def _flat_type(size: Sequence[int]) -> Any:
    """The element type of flat positions in a box of ``size``: four bytes where they fit."""
    return np.uint32 if math.prod(size) <= np.iinfo(np.uint32).max else np.int64


def _member(values: np.ndarray[Any, Any], sorted_at: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    if sorted_at.size == 0:
        return np.zeros(values.shape, bool)
    k = np.minimum(np.searchsorted(sorted_at, values), sorted_at.size - 1)
    return np.asarray(sorted_at[k] == values)


class _Markers:
    """The marker voxels of every core, kept per core as flat positions in the core
    (sorted) with one int32 each: the marker of the core's window until ``join``,
    its global number after. The driver holds about eight bytes a marker voxel
    (a few tens a grain), never a copy of them all in one array: the joins and
    lookups work a core at a time, and across cores only on the cores' faces."""

    def __init__(self, found: Sequence[_Found], cores: tuple[tuple[int, ...], ...], shape: tuple[int, ...]) -> None:
        self.shape = shape
        self.starts = chunk_starts(cores)
        self.grid = tuple(len(c) for c in cores)
        self.at = [f.at for f in found]
        self.marker = [f.marker for f in found]
        self.extra = np.zeros(0, np.int64)  # sorted global positions, outside every core's markers

    def box(self, i: int) -> tuple[tuple[int, ...], tuple[int, ...]]:
        block = [int(b) for b in np.unravel_index(i, self.grid)]
        lo = tuple(int(self.starts[a][b]) for a, b in enumerate(block))
        hi = tuple(int(self.starts[a][b + 1]) for a, b in enumerate(block))
        return lo, hi

    def _by_core(self, coords: Sequence[np.ndarray[Any, Any]]) -> np.ndarray[Any, Any]:
        index = tuple(np.searchsorted(s, p, side="right") - 1 for s, p in zip(self.starts, coords, strict=True))
        return np.ravel_multi_index(index, self.grid)

    def _find(self, q: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
        """For global positions ``q``: whether each is a core's marker voxel, and (where
        it is) its core and its index in that core's arrays."""
        found = np.zeros(q.size, bool)
        where = np.zeros((2, q.size), np.int64)
        if q.size == 0:
            return found, where
        coords = np.unravel_index(q, self.shape)
        core = self._by_core(coords)
        order = np.argsort(core, kind="stable")
        bounds = np.searchsorted(core[order], np.arange(len(self.at) + 1))
        for i in (int(j) for j in np.flatnonzero(np.diff(bounds))):
            pick = order[bounds[i] : bounds[i + 1]]
            lo, hi = self.box(i)
            size = tuple(b - a for a, b in zip(lo, hi, strict=True))
            local = np.ravel_multi_index(tuple(c[pick] - a for c, a in zip(coords, lo, strict=True)), size)
            at = self.at[i]
            if at.size == 0:
                continue
            k = np.minimum(np.searchsorted(at, local), at.size - 1)
            hit = at[k] == local
            found[pick[hit]] = True
            where[0, pick[hit]] = i
            where[1, pick[hit]] = k[hit]
        return found, where

    def number(self, q: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        """The global number of each core marker voxel among global positions ``q``
        (after ``join``), 0 where there is none."""
        found, where = self._find(q)
        out = np.zeros(q.size, np.int64)
        for i in np.unique(where[0, found]):
            sel = found & (where[0] == i)
            out[sel] = self.marker[int(i)][where[1, sel]]
        return out

    def contains(self, q: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        return np.asarray(self._find(q)[0] | _member(q, self.extra))

    def add(self, q: np.ndarray[Any, Any]) -> None:
        """Marker voxels seen exactly in a grown window, beyond the cores' ones."""
        q = np.unique(q)
        self.extra = np.union1d(self.extra, q[~self.contains(q)])

    def join(self) -> int:
        """Numbers the global markers 1..N in the order of their first voxels (C order),
        as the in-memory path does: a marker of a window is one (its voxels in the core
        are 26-connected through the window), markers meet where their voxels are
        26-adjacent across a core's face, and each added voxel joins its neighbours."""
        csgraph = steps.module("scipy.sparse.csgraph")
        sparse = steps.module("scipy.sparse")
        first_node, nodes, firsts = [], 0, []
        node_of: list[np.ndarray[Any, Any]] = []
        face_at, face_node = [], []
        for i, (at, marker) in enumerate(zip(self.at, self.marker, strict=True)):
            lo, hi = self.box(i)
            size = tuple(b - a for a, b in zip(lo, hi, strict=True))
            ids, first, inverse = np.unique(marker, return_index=True, return_inverse=True)
            first_node.append(nodes)
            node = (nodes + inverse).astype(np.int64)
            node_of.append(node)
            nodes += ids.size
            coords = np.unravel_index(at, size)
            firsts.append(
                np.ravel_multi_index(tuple(c[first] + a for c, a in zip(coords, lo, strict=True)), self.shape)
            )
            # Only voxels on a face the core shares with another core can meet another core's.
            face = np.zeros(at.size, bool)
            for c, a, b, n in zip(coords, lo, hi, self.shape, strict=True):
                if a > 0:
                    face |= c == 0
                if b < n:
                    face |= c == b - a - 1
            face_at.append(
                np.ravel_multi_index(tuple(c[face] + a for c, a in zip(coords, lo, strict=True)), self.shape)
            )
            face_node.append(node[face])
            del coords
        extra_node = nodes + np.arange(self.extra.size, dtype=np.int64)
        nodes += self.extra.size
        first_at = np.concatenate([*firsts, self.extra]) if nodes else np.zeros(0, np.int64)
        if nodes == 0:
            return 0
        # Face voxels against face voxels (13 forward neighbours cover each pair once),
        # and added voxels against every marker voxel (all 26, since they lie anywhere).
        points = np.concatenate([*face_at, self.extra])
        point_node = np.concatenate([*face_node, extra_node])
        order = np.argsort(points, kind="stable")
        points, point_node = points[order], point_node[order]
        rows, cols = [], []
        for offset, targets in self._neighbours(points, _FORWARD):
            hit = _member(targets, points)
            k = np.searchsorted(points, targets[hit])
            rows.append(point_node[offset[hit]])
            cols.append(point_node[k])
        if self.extra.size:
            everywhere = [o for o in np.ndindex(3, 3, 3) if o != (1, 1, 1)]
            for offset, targets in self._neighbours(self.extra, everywhere):
                inside, where = self._find(targets)
                for core in np.unique(where[0, inside]):
                    sel = inside & (where[0] == core)
                    rows.append(extra_node[offset[sel]])
                    cols.append(node_of[int(core)][where[1, sel]])
        r, c = (np.concatenate(rows), np.concatenate(cols)) if rows else (np.zeros(0, np.int64),) * 2
        graph = sparse.coo_matrix((np.ones(r.size, np.int8), (r, c)), shape=(nodes, nodes))
        count, comp = csgraph.connected_components(graph, directed=False)
        if count > np.iinfo(np.int32).max:
            raise ValueError(f"{FN}: {count} markers exceed the 2**31 - 1 that the watershed numbers")
        # A global marker's first voxel is the least first voxel of its parts.
        by_first = np.argsort(first_at, kind="stable")
        _, lead = np.unique(comp[by_first], return_index=True)
        rank = np.empty(count, np.int32)
        rank[np.argsort(lead, kind="stable")] = np.arange(1, count + 1, dtype=np.int32)
        number = rank[comp]
        self.marker = [number[node] for node in node_of]
        self.extra_number = number[extra_node]
        self._place_extra()
        return int(count)

    def _neighbours(self, points: np.ndarray[Any, Any], offsets: Sequence[tuple[int, ...]]) -> Any:
        """(indices into ``points``, their neighbour's flat position) for each offset, inside the volume."""
        coords = np.unravel_index(points, self.shape)
        for offset in offsets:
            moved = [p + (d - 1) for p, d in zip(coords, offset, strict=True)]
            valid = np.ones(points.size, bool)
            for p, m in zip(moved, self.shape, strict=True):
                valid &= (p >= 0) & (p < m)
            yield np.flatnonzero(valid), np.ravel_multi_index(tuple(p[valid] for p in moved), self.shape)

    def _place_extra(self) -> None:
        """Moves the added voxels into the arrays of the cores they lie in."""
        if self.extra.size == 0:
            return
        coords = np.unravel_index(self.extra, self.shape)
        core = self._by_core(coords)
        for i in np.unique(core):
            pick = core == i
            lo, hi = self.box(int(i))
            size = tuple(b - a for a, b in zip(lo, hi, strict=True))
            local = np.ravel_multi_index(tuple(c[pick] - a for c, a in zip(coords, lo, strict=True)), size)
            at = np.concatenate([self.at[i], local.astype(self.at[i].dtype)])
            number = np.concatenate([self.marker[i], self.extra_number[pick]])
            order = np.argsort(at, kind="stable")
            self.at[i], self.marker[i] = at[order], number[order]
        self.extra = np.zeros(0, np.int64)

    def cores_in(self, window: tuple[slice, ...]) -> list[tuple[tuple[int, ...], tuple[int, ...], int]]:
        """The cores that meet a window, as (lo, hi, index)."""
        spans = []
        for s, w in zip(self.starts, window, strict=True):
            a = int(np.searchsorted(s, w.start, side="right")) - 1
            b = int(np.searchsorted(s, w.stop, side="left"))
            spans.append(range(a, b))
        out = []
        for block in np.ndindex(*[len(r) for r in spans]):
            index = tuple(r[k] for r, k in zip(spans, block, strict=True))
            i = int(np.ravel_multi_index(index, self.grid))
            out.append((*self.box(i), i))
        return out


def _painted(
    phase: np.ndarray[Any, Any], window: tuple[slice, ...], parts: Sequence[tuple[Any, Any, Any, Any]]
) -> np.ndarray[Any, Any]:
    """The int32 markers of a window: the global marker voxels of the cores that meet
    it, save those on a hole this window cannot fill."""
    markers = np.zeros(phase.shape, np.int32)
    for lo, hi, at, number in parts:
        size = tuple(b - a for a, b in zip(lo, hi, strict=True))
        coords = np.unravel_index(at, size)
        glob = tuple(c + a for c, a in zip(coords, lo, strict=True))
        keep = _in_box(glob, window)
        local = tuple(p[keep] - w.start for p, w in zip(glob, window, strict=True))
        solid = phase[local]
        markers[tuple(p[solid] for p in local)] = number[keep][solid]
    return markers


def _window_labels(
    block: np.ndarray[Any, Any],
    o: _Options,
    inner: list[bool],
    core: tuple[slice, ...],
    window: tuple[slice, ...],
    parts: Sequence[tuple[Any, Any, Any, Any]],
) -> np.ndarray[Any, Any]:
    """The core's labels: the global markers inside the window grown over its solid."""
    phase, _, _ = _phase(block, o, inner, core)
    distance = steps.distance_map(phase, o.spacing, 1)
    markers = _painted(phase, window, parts)
    grown = steps.distance_watershed(distance, markers, phase)
    return np.ascontiguousarray(grown[core])


def _unreached(check: _Reach, known: _Markers) -> tuple[bool, np.ndarray[Any, Any]]:
    """Whether the window must grow (a component meets its core, holds no global
    marker and leaves the window), and the markers of the components that lie wholly
    inside it and hold no global marker: these are exact and join the global ones."""
    if check.open.size == 0:
        return False, np.zeros(0, np.int64)
    reached = np.isin(check.open, check.comp[known.contains(check.at)])
    missing = ~reached
    grow = bool((missing & check.touching).any())
    exact = check.open[missing & ~check.touching]
    return grow, check.at[np.isin(check.comp, exact)]


def _run(parts: list[Any], sizes: list[int], progress: Progress | None, step: str) -> tuple[Any, ...]:
    """compute(*parts), reporting the voxels of each part as it finishes."""
    total = sum(sizes)
    reporting.start(progress, step, total)
    if progress is None or not parts:
        return compute(*parts)
    from dask.callbacks import Callback

    voxels = {p.key: s for p, s in zip(parts, sizes, strict=True)}
    done = [0]
    lock = threading.Lock()

    def finished(key: Any, *_: Any) -> None:
        if key in voxels:
            with lock:
                done[0] += voxels.pop(key)
                now = done[0]
            progress(step, now, total)

    with Callback(posttask=finished):
        return compute(*parts)


def _read(source: Any, window: tuple[slice, ...]) -> np.ndarray[Any, Any]:
    return np.asarray(source[window])


def _window_of(values: Any, source: Any, window: tuple[slice, ...]) -> Any:
    """A window's voxels for a task: read straight from the volume's source where it
    has one, one task a window; sliced out of the dask values otherwise. A chunk of
    the values is held until the last window over it is done, so that the windows
    sliced out of a whole volume hold many chunks at once, not one window each."""
    if source is None:
        return values[window]
    from dask.base import tokenize
    from dask.delayed import delayed

    key = f"window-{tokenize(values.name, tuple((s.start, s.stop) for s in window))}"
    return delayed(_read, pure=False)(source, window, dask_key_name=key)


def _markers_pass(
    values: Any,
    source: Any,
    windows: list[_Window],
    o: _Options,
    trust_core: bool,
    progress: Progress | None,
    step: str,
) -> tuple[Any, ...]:
    from dask.delayed import delayed

    parts = []
    for w in windows:
        window, core, inner = w.frame(o.shape)
        origin = tuple(s.start for s in window)
        voxels = _window_of(values, source, window)
        parts.append(delayed(_window_markers, pure=True)(voxels, origin, o, inner, core, trust_core))
    return _run(parts, [w.voxels() for w in windows], progress, step)


def segment_chunked(
    grey: Any, options: Options, progress: Progress | None, budget: int | None = None
) -> tuple[Any, steps.Segmentation]:
    """The labels of a dask grey volume, lazily, and what the passes counted."""
    spacing, threshold, solid, _, kernel, h, min_voxels, halo = options[:8]
    import dask.array as da
    from dask.delayed import delayed

    # Unsmoothed windows are read from the volume's own source, where it has one.
    source = direct_source(grey) if kernel is None else None
    grey = sensible_chunks(grey, max(MIN_EDGE, halo or 0))
    shape = tuple(int(n) for n in grey.shape)
    voxels = int(np.prod(shape, dtype=np.int64))
    reporting.start(progress, "grey range", voxels)
    low, high, digest = compute(grey.min(), grey.max(), input_digest(grey))
    lowest, highest, exact = steps.grey_range(low, high, grey.dtype)
    if isinstance(threshold, float):
        steps.check_threshold(threshold, lowest, highest)
    values = grey
    if kernel is not None:
        reporting.start(progress, "smoothing", voxels)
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
        lowest, highest, exact = steps.grey_range(low, high, values.dtype)
    reporting.start(progress, "threshold", voxels)
    if isinstance(threshold, str):
        parts = [delayed(steps.slab_histogram)(b, lowest, highest, exact) for b in values.to_delayed().ravel()]
        counts = reduce_delayed(parts, _add).compute()
        threshold = steps.histogram_threshold(counts, lowest, highest, exact)
    count = int(steps.solid_of(values, threshold, solid).sum().compute())
    steps.check_phases(count, voxels, threshold, solid)
    o = _Options(shape, float(threshold), solid, min_voxels, spacing, h)

    # The markers, with the halo given or, without one, a first halo that is kept
    # when it covers twice the largest distance (else the pass runs again with that).
    reach: tuple[int, ...] = (halo or FIRST_HALO,) * 3
    while True:
        # The cores' grid; each window is read from the values as they are chunked,
        # so that a read is of the window alone and no chunk is held for its neighbours.
        cores = fitted_chunks(values, reach, budget).chunks
        windows = _windows(cores, reach)
        found = cast("list[_Found]", _markers_pass(values, source, windows, o, True, progress, "markers"))
        largest = max(f.largest for f in found)
        if halo is not None:
            break
        covered = all(r >= n for r, n in zip(reach, shape, strict=True))
        if largest > min(r * s for r, s in zip(reach, spacing, strict=True)) and not covered:
            reach = tuple(2 * r for r in reach)  # distances in the cores not yet exact
        else:
            needed = tuple(int(math.ceil(2 * largest / s)) + 2 for s in spacing)
            if covered or all(n <= r for n, r in zip(needed, reach, strict=True)):
                break
            reach = tuple(max(n, r) for n, r in zip(needed, reach, strict=True))
        values = sensible_chunks(values, max(MIN_EDGE, *reach))
    solid_voxels = sum(f.solid_voxels for f in found)
    steps.check_phases(solid_voxels, voxels, threshold, solid, min_voxels)

    # The global markers so far: the cores' markers, one group per marker of a window.
    known = _Markers(found, cores, shape)
    views = [f.seen for f in found if f.seen is not None]
    checks_of = [f.reach for f in found]
    specks, holes = sum(f.specks for f in found), sum(f.holes for f in found)
    del found

    # The reach: windows whose core meets a component without a global marker grow.
    pending: list[tuple[_Window, _Reach]] = list(zip(windows, checks_of, strict=True))
    del checks_of
    final = {w.block: w for w in windows}
    while pending:
        grow, seen = [], []
        for w, check in pending:
            more, seen_whole = _unreached(check, known)
            seen.append(seen_whole)
            if more and not w.whole(shape):
                grow.append(w.grown(shape))
        known.add(np.concatenate(seen))
        if not grow:
            break
        for w in grow:
            final[w.block] = w
        again = cast("list[_Found]", _markers_pass(values, source, grow, o, False, progress, "reach"))
        pending = list(zip(grow, (f.reach for f in again), strict=True))
        del again
    grains = known.join()
    disagree = _disagreeing(views, known)
    del views
    if disagree:
        warnings.warn(
            f"{FN}: {disagree} of the {grains} markers reach beyond the windows that found them (halo "
            f"{reach[0]} voxels): where a ridge of the distance map leads out of a window to a higher top, the "
            "windows level it differently, and the grains along it may be split or joined otherwise than on a "
            "NumPy volume; a larger halo or memory (larger windows) narrows this",
            WindowsDisagree,
            stacklevel=3,
        )

    reporting.start(progress, "labels", voxels)
    # Each core's markers enter the graph once, shared by the windows that meet it.
    held = [
        delayed((lo, hi, at, number), pure=True)
        for (lo, hi), at, number in zip(
            (known.box(i) for i in range(len(known.at))), known.at, known.marker, strict=True
        )
    ]
    blocks: dict[tuple[int, ...], Any] = {}
    for w in final.values():
        window, core, inner = w.frame(shape)
        parts = [held[i] for _, _, i in known.cores_in(window)]
        voxels_of = _window_of(values, source, window)
        task = delayed(_window_labels, pure=True)(voxels_of, o, inner, core, window, parts)
        size = tuple(c.stop - c.start for c in core)
        blocks[w.block] = cast(Any, da).from_delayed(task, size, np.uint32)
    grid = [len(c) for c in cores]

    def nest(prefix: tuple[int, ...]) -> Any:
        if len(prefix) == 3:
            return blocks[prefix]
        return [nest(prefix + (i,)) for i in range(grid[len(prefix)])]

    labels = cast(Any, da).block(nest(()))
    return labels, steps.record(
        options,
        threshold=float(threshold),
        solid_voxels=solid_voxels,
        specks_removed=specks,
        holes_filled=holes,
        largest_distance=largest,
        markers=grains,
        grains=grains,
        halo=(reach[0], reach[1], reach[2]),
        input_digest=digest,
    )
