"""The steps of ``segment``, each a plain function over NumPy arrays, shared by
the in-memory route (``_segment``) and the chunked one (``_chunked``), which runs
them on windows of the volume; and the record both routes return."""

from __future__ import annotations

import importlib
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np

from voxelworks._core import checks

# Bytes per voxel held on the in-memory path beyond the grey volume, as measured (25 at
# 256^3, the peak of a fresh process that loads the scan from a file): at the watershed,
# the distance map, the solid, the markers, the framed labels and values the flood works
# on, the queue of its front and the result.
BYTES_PER_VOXEL = 28
FN = "voxelworks.segment"
# Bins of the histogram of float grey values that Otsu's threshold is taken on.
FINE_BINS = 4096
# Integer grey values spanning at most this many values get one bin each.
EXACT_BINS = 2**20
SEGMENT_STEPS = (
    "grey range",
    "smoothing",
    "threshold",
    "specks and holes",
    "distance map",
    "markers",
    "watershed",
    "numbering",
)
# The steps the chunked path reports, each pass over the windows under its own name
# (see voxelworks.segmentation._chunked): done and total count the voxels of its windows' cores.
CHUNKED_STEPS = ("grey range", "smoothing", "threshold", "markers", "reach", "labels")
SLAB = 2**22  # voxels per slab where a pass over the grey values would otherwise copy the volume


@dataclass(frozen=True)
class Segmentation:
    """What ``segment`` did: the threshold used, the counts, and the distance map's largest value
    (in the units of the spacing), and the smoothing applied before the threshold. ``halo`` is the chunked path's halo in voxels (z, y, x), else None.
    With ``threshold="local"``, ``threshold`` is NaN (each voxel has its own) and
    ``window`` the edge of the cubic window; ``min_distance`` is the marker distance
    below which peaks were merged (None: not used).
    ``split`` is how the solid was parted into grains: ``"watershed"`` (markers grown
    6-connected) or ``"none"`` (each connected component of the solid a grain, through
    ``connectivity`` neighbours; no distance map is made, so ``largest_distance`` is NaN
    and ``markers`` 0).
    ``input_digest``: on the chunked path, a digest of the grey values read (their bytes
    and places, with the element type and shape), which a resumed run compares with its
    first run's to refuse an input rewritten in place; None in memory."""

    threshold: float
    solid: str
    solid_voxels: int
    specks_removed: int
    holes_filled: int
    largest_distance: float
    markers: int
    grains: int
    halo: tuple[int, int, int] | None = None
    smooth: tuple[str, int] | None = None
    split: str = "watershed"
    connectivity: int = 6
    window: int | None = None
    min_distance: float | None = None
    input_digest: str | None = None


class Options(NamedTuple):
    """segment's options as checked: what the routes work with."""

    spacing: tuple[float, float, float]
    threshold: float | str
    solid: str
    smooth: tuple[str, int] | None
    kernel: np.ndarray[Any, Any] | None
    h: float
    min_voxels: int
    halo: int | None
    split: str = "watershed"
    connectivity: int = 6
    window: int | None = None
    min_distance: float | None = None


def record(o: Options, **counts: Any) -> Segmentation:
    """The one record of a run, from what its route counted (the fields of
    ``Segmentation`` but the options) and the options it ran with."""
    return Segmentation(
        solid=o.solid,
        smooth=o.smooth,
        split=o.split,
        connectivity=o.connectivity,
        window=o.window,
        min_distance=o.min_distance,
        **counts,
    )


def module(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(f"{FN} needs {name.split('.')[0]}: pip install 'voxelworks[segment]'") from error


# ----- threshold -------------------------------------------------------------------------------


def exact_histogram(lowest: int, highest: int) -> bool:
    return highest - lowest < EXACT_BINS


def otsu_threshold(counts: np.ndarray[Any, Any], values: np.ndarray[Any, Any]) -> int:
    """The index i of the histogram split (bins 0..i against i+1..) that maximises the
    between-class variance w1 w2 (m1 - m2)^2, written (s1 W - S w1)^2 / (w1 w2) in
    float64 from the counts and the bins' values; the first index on ties."""
    c = np.asarray(counts, dtype=np.float64)
    w1 = np.cumsum(c)[:-1]
    s1 = np.cumsum(c * np.asarray(values, dtype=np.float64))[:-1]
    total, weighted = float(c.sum()), float((c * values).sum())
    w2 = total - w1
    with np.errstate(divide="ignore", invalid="ignore"):
        score = (s1 * total - weighted * w1) ** 2 / (w1 * w2)
    score[(w1 == 0) | (w2 == 0)] = -1.0
    if score.size == 0:
        return 0
    return int(np.argmax(score))


def histogram_threshold(counts: np.ndarray[Any, Any], lowest: float, highest: float, integer: bool) -> float:
    if integer:
        values = lowest + np.arange(len(counts), dtype=np.float64)
        return float(values[otsu_threshold(counts, values)])
    edges = np.linspace(lowest, highest, FINE_BINS + 1)
    centres = (edges[:-1] + edges[1:]) / 2
    return float(edges[otsu_threshold(counts, centres) + 1])


def slab_histogram(grey: np.ndarray[Any, Any], lowest: float, highest: float, integer: bool) -> np.ndarray[Any, Any]:
    flat = grey.reshape(-1)
    if integer:
        counts = np.zeros(int(highest - lowest) + 1, np.int64)
        for start in range(0, flat.size, SLAB):
            part = flat[start : start + SLAB].astype(np.int64) - int(lowest)
            counts += np.bincount(part, minlength=counts.size)
        return counts
    counts = np.zeros(FINE_BINS, np.int64)
    for start in range(0, flat.size, SLAB):
        part = flat[start : start + SLAB].astype(np.float64)
        counts += np.histogram(part, bins=FINE_BINS, range=(lowest, highest))[0]
    return counts


def grey_range(lowest: Any, highest: Any, dtype: np.dtype[Any]) -> tuple[float, float, bool]:
    if np.issubdtype(dtype, np.integer):
        first, last = int(lowest), int(highest)
        return first, last, exact_histogram(first, last)
    lo, hi = float(lowest), float(highest)
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise checks.ArgumentError(FN, "grey", "holds NaN or infinite values; replace them before segmenting")
    return lo, hi, False


def solid_of(grey: Any, threshold: float, solid: str) -> Any:
    return grey > threshold if solid == "bright" else grey <= threshold


# ----- the local threshold ---------------------------------------------------------------------

# Niblack's weight of the local standard deviation: solid is grey > m + LOCAL_K * s
# (bright) or grey <= m - LOCAL_K * s (dark), so that a voxel joins the solid only where
# it stands out from its window's mean towards the solid's side.
LOCAL_K = 0.2
# Planes (for the sums along y and x) or rows (for the sums along z) per block of the
# local threshold: each block is a whole number of complete lines along the axis summed,
# so the blocks change the memory held, never a sum.
_LOCAL_BLOCK = 2**21


def _line_sums(values: np.ndarray[Any, Any], half: int, axis: int) -> np.ndarray[Any, Any]:
    """The float64 sums of ``values`` over the window i - half .. i + half along ``axis``,
    clipped to the volume: C[min(i + half, n - 1)] - C[i - half - 1] (0 before the first)
    of the running sums C along the whole axis (np.cumsum, in order)."""
    n = values.shape[axis]
    running = np.cumsum(values, axis=axis, dtype=np.float64)
    index = np.arange(n)
    sums: np.ndarray[Any, Any] = np.take(running, np.minimum(index + half, n - 1), axis=axis)
    below = index - half - 1
    start = int(np.searchsorted(below, 0))  # the first window with a line before it
    ahead = [slice(None)] * values.ndim
    ahead[axis] = slice(start, None)
    sums[tuple(ahead)] -= np.take(running, below[start:], axis=axis)
    return sums


def _clipped_counts(n: int, half: int) -> np.ndarray[Any, Any]:
    index = np.arange(n)
    return (np.minimum(index + half, n - 1) - np.maximum(index - half, 0) + 1).astype(np.float64)


def local_solid(grey: np.ndarray[Any, Any], window: int, solid: str) -> np.ndarray[Any, Any]:
    """The solid of Niblack's local threshold over a cubic window of ``window`` (odd)
    voxels a side, clipped to the volume at its faces. With v = grey - min(grey) in
    float64, S1 and S2 the sums of v and v * v over the window of a voxel (the line sums
    of ``_line_sums`` along x, then y, then z) and n its voxel count: m = S1 / n,
    s = sqrt(max(S2 / n - m * m, 0)), and solid is v > m + LOCAL_K * s (bright) or
    v <= m - LOCAL_K * s (dark), each operation one float64 rounding. For integer grey
    values every running sum is an integer below 2**53 (so S1 and S2 are the exact
    window sums) when edge * window**2 * range**2 < 2**53 for every edge: uint16 scans
    of their full range up to 2048 voxels a side with windows up to 31, say."""
    half = window // 2
    nz, ny, nx = (int(n) for n in grey.shape)
    lowest = grey.min()
    first: np.ndarray[Any, Any] = np.empty(grey.shape, np.float64)
    second: np.ndarray[Any, Any] = np.empty(grey.shape, np.float64)
    planes = max(1, _LOCAL_BLOCK // max(1, ny * nx))
    for z in range(0, nz, planes):
        v = grey[z : z + planes].astype(np.float64) - float(lowest)
        first[z : z + planes] = _line_sums(_line_sums(v, half, 2), half, 1)
        second[z : z + planes] = _line_sums(_line_sums(v * v, half, 2), half, 1)
    count_yx = np.multiply.outer(_clipped_counts(ny, half), _clipped_counts(nx, half))
    count_z = _clipped_counts(nz, half)
    out = np.empty(grey.shape, bool)
    rows = max(1, _LOCAL_BLOCK // max(1, nz * nx))
    for y in range(0, ny, rows):
        part = (slice(None), slice(y, y + rows))
        n = count_z[:, None, None] * count_yx[None, y : y + rows]
        mean = _line_sums(first[part], half, 0) / n
        spread = np.sqrt(np.maximum(_line_sums(second[part], half, 0) / n - mean * mean, 0.0))
        v = grey[part].astype(np.float64) - float(lowest)
        if solid == "bright":
            out[part] = v > mean + LOCAL_K * spread
        else:
            out[part] = v <= mean - LOCAL_K * spread
    return out


def check_threshold(threshold: float, lowest: float, highest: float) -> None:
    checks.threshold_in(threshold, lowest, highest, FN)


def check_phases(count: int, total: int, threshold: float, solid: str, min_voxels: int | None = None) -> None:
    where = "above" if solid == "bright" else "at or below"
    # NaN stands for the local threshold, one value a voxel.
    named = "the local threshold" if math.isnan(threshold) else f"the threshold {threshold:g}"
    at = "the local threshold" if math.isnan(threshold) else f"threshold {threshold:g}"
    after = (
        "" if min_voxels is None else f" once specks and holes of fewer than min_voxels={min_voxels} voxels are removed"
    )
    if count == 0:
        raise ValueError(
            f"{FN}: the solid phase is empty{after}: no grey value lies {where} {named} (solid={solid!r})"
            if not after
            else f"{FN}: the solid phase is empty{after} ({at}, solid={solid!r})"
        )
    if count == total:
        raise ValueError(
            f"{FN}: the solid phase fills the volume{after}: every grey value lies {where} {named} (solid={solid!r})"
            if not after
            else f"{FN}: the solid phase fills the volume{after} ({at}, solid={solid!r})"
        )


# ----- the steps, on one volume in memory ---------------------------------------------------------


def smoothed(grey: np.ndarray[Any, Any], kernel: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    sieve = module("sieveWorks")
    data = np.ascontiguousarray(grey, dtype=np.float32)
    out = data.copy()  # the border the window does not fit in keeps the grey values
    sieve.average(data, out, kernel)
    return out


def remove_small(
    solid: np.ndarray[Any, Any],
    min_voxels: int,
    inner: Sequence[bool] | None = None,
    core: Sequence[slice] | None = None,
) -> tuple[int, int]:
    """Turns solid components and then pore components of fewer than ``min_voxels``
    voxels (face-connected, labelled by the native pass) into the other phase, in place; returns their numbers.
    A chunk with its halo names its ``inner`` faces (z low, z high, y low, ...):
    components that touch them are kept, as the chunk cannot see them whole, and
    only those whose box starts in its ``core`` are counted."""
    if min_voxels <= 1:
        return 0, 0
    removed = []
    for phase in (True, False):
        comp, sizes = components_sized(solid, 6, invert=not phase)
        n = sizes.size - 1
        if n == 0:
            removed.append(0)
            continue
        small = sizes < min_voxels
        small[0] = False
        for face, cut in zip(faces(comp), inner or [False] * 6, strict=True):
            if cut:
                small[np.unique(face)] = False
        if small.any():
            gone = small[comp]
            removed.append(int(small.sum()) if core is None else _starting_in(comp, gone, small, core))
            solid[gone] = not phase
            del gone
        else:
            removed.append(0)
        del comp  # before the other phase's labels are made
    return removed[0], removed[1]


def components(mask: np.ndarray[Any, Any], connectivity: int = 6) -> tuple[np.ndarray[Any, Any], int]:
    """The int32 labels 1..N of the connected components of a bool mask (6, 18 or 26
    neighbours), numbered by their first voxels in C order, and N: the native pass,
    equal to scipy.ndimage.label with the matching structure."""
    import voxelworks._chunks as _chunks

    labels, count = _chunks.components(mask, connectivity)
    return labels, int(count)


def components_sized(
    mask: np.ndarray[Any, Any], connectivity: int = 6, invert: bool = False
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """``components`` of the mask (of its False voxels if ``invert``) with each label's
    int64 voxel count (index 0: the voxels not labelled), without a bincount."""
    import voxelworks._chunks as _chunks

    return _chunks.componentSizes(mask, connectivity, invert)


def _starting_in(
    comp: np.ndarray[Any, Any], gone: np.ndarray[Any, Any], small: np.ndarray[Any, Any], core: Sequence[slice]
) -> int:
    """The number of ``small`` components whose box starts in ``core``, from their
    own few voxels (``gone``): find_objects would scan the whole chunk once more."""
    at = np.flatnonzero(gone)
    which = comp.reshape(-1)[at]
    inside = small.copy()
    for axis, c in zip(np.unravel_index(at, comp.shape), core, strict=True):
        first = np.full(small.size, np.iinfo(np.int64).max, np.int64)
        np.minimum.at(first, which, axis)
        inside &= (first >= c.start) & (first < c.stop)
    return int(inside.sum())


def faces(volume: np.ndarray[Any, Any]) -> list[np.ndarray[Any, Any]]:
    return [volume[0], volume[-1], volume[:, 0], volume[:, -1], volume[:, :, 0], volume[:, :, -1]]


def distance_map(
    solid: np.ndarray[Any, Any], spacing: tuple[float, float, float], threads: int
) -> np.ndarray[Any, Any]:
    edt = module("edt")
    return np.asarray(edt.edt(solid, anisotropy=spacing, black_border=False, parallel=threads), dtype=np.float32)


def distance_markers(
    distance: np.ndarray[Any, Any], h: float, progress: Callable[[int, int], None] | None = None
) -> tuple[np.ndarray[Any, Any], int]:
    """The int32 markers numbered 1..M in the order of their first voxels (C order), and M:
    the regional maxima (26-connected plateaus) of the reconstruction by dilation of the
    float32 (distance - h) under the distance, where distance > 0. Each maximum whose
    dynamic is below h is levelled into the plateau of a higher one (or of an equal one,
    which the residue test distance - rebuilt >= h would keep apart). The native kernel
    equals scikit-image's reconstruction and local_maxima followed by scipy's label with
    a 3x3x3 structure; ``progress(done, total)`` is called in voxels as it goes."""
    import voxelworks._chunks as _chunks

    markers, count = _chunks.distanceMarkers(np.ascontiguousarray(distance, dtype=np.float32), h, progress)
    return markers, int(count)


def merge_close_markers(
    markers: np.ndarray[Any, Any],
    distance: np.ndarray[Any, Any],
    min_distance: float,
    spacing: tuple[float, float, float],
) -> tuple[np.ndarray[Any, Any], int]:
    """The markers with every peak closer than ``min_distance`` (in the units of
    ``spacing``) to a higher one joined to it, renumbered 1..K by their first voxels
    (C order); and K. A marker's place is the float64 mean of its voxels' centres
    (z, y, x times the spacing), its height the largest distance on it. Markers are
    taken from the highest down (equal heights: lowest number first); each joins the
    nearest marker kept before it whose place is closer than ``min_distance``
    (Euclidean, float64; equal distances: the lowest number), or is kept. A joined
    marker's voxels take the number of the one it joined, so the watershed grows both
    as one grain: a long grain whose ridge holds several maxima stays one."""
    flat = np.flatnonzero(markers)
    ids = markers.reshape(-1)[flat].astype(np.intp)
    top = int(np.max(ids, initial=0))
    if top < 2:
        return markers, top
    size = np.bincount(ids, minlength=top + 1).astype(np.float64)
    size[0] = 1.0
    place = np.stack(
        [
            np.bincount(ids, weights=axis.astype(np.float64) * step, minlength=top + 1) / size
            for axis, step in zip(np.unravel_index(flat, markers.shape), spacing, strict=True)
        ],
        axis=1,
    )
    height = np.full(top + 1, -np.inf)
    np.maximum.at(height, ids, distance.reshape(-1)[flat].astype(np.float64))
    number = np.arange(1, top + 1)
    order = number[np.lexsort((number, -height[1:]))]
    # Candidate pairs a little beyond the reach, then the exact test below.
    pairs = (
        module("scipy.spatial")
        .cKDTree(place[1:])
        .query_pairs(min_distance * (1 + 1e-9) + 1e-300, output_type="ndarray")
        + 1
    )
    ends = np.concatenate([pairs, pairs[:, ::-1]]) if pairs.size else np.zeros((0, 2), np.intp)
    ends = ends[np.lexsort((ends[:, 1], ends[:, 0]))]
    starts = np.searchsorted(ends[:, 0], np.arange(top + 2))
    owner = np.zeros(top + 1, np.intp)  # 0: not yet taken
    for m in order:
        near = ends[starts[m] : starts[m + 1], 1]
        near = near[owner[near] == near]  # kept markers only (taken before m)
        if near.size:
            gap = np.sqrt(((place[near] - place[m]) ** 2).sum(axis=1))
            close = gap < min_distance
            if close.any():
                near, gap = near[close], gap[close]
                owner[m] = near[np.lexsort((near, gap))[0]]
                continue
        owner[m] = m
    joined = owner[ids]
    # Renumber 1..K by first voxel: flat is ascending, so the first index of each is its first voxel.
    kept, first = np.unique(joined, return_index=True)
    table = np.zeros(top + 1, np.int32)
    table[kept[np.argsort(first)]] = np.arange(1, kept.size + 1, dtype=np.int32)
    out = np.zeros(markers.shape, np.int32)
    out.reshape(-1)[flat] = table[joined]
    return out, int(kept.size)


def distance_watershed(
    distance: np.ndarray[Any, Any],
    markers: np.ndarray[Any, Any],
    solid: np.ndarray[Any, Any],
    progress: Callable[[int, int], None] | None = None,
) -> np.ndarray[Any, Any]:
    """The uint32 labels of the markers (>= 0) grown over the solid by the watershed of
    -distance, 6-connected: the native kernel grows them as scikit-image's
    watershed(-distance, markers, mask=solid) does, its ties falling the same way (its
    heap until the last marker has left it, a bucket per value after);
    ``progress(done, total)`` is called in voxels as it goes."""
    import voxelworks._chunks as _chunks

    marks = np.asarray(markers)
    if marks.dtype != np.int32:
        if marks.size and (marks.min() < 0 or marks.max() > np.iinfo(np.int32).max):
            raise checks.ArgumentError(
                FN, "markers", f"must be numbered 0 .. 2**31 - 1, got {marks.min()} .. {marks.max()}"
            )
        marks = marks.astype(np.int32)
    grown = _chunks.distanceWatershed(
        np.ascontiguousarray(distance, dtype=np.float32), marks, np.asarray(solid, dtype=bool), progress
    )
    return grown.view(np.uint32)


def number_sequentially(labels: np.ndarray[Any, Any]) -> int:
    """Numbers the labels present 1..N in increasing order, in place; returns N."""
    present = np.bincount(labels.reshape(-1)) > 0
    present[0] = False
    n = int(present.sum())
    if n and not present[1 : n + 1].all():
        table = np.zeros(present.size, np.uint32)
        table[present] = np.arange(1, n + 1, dtype=np.uint32)
        module("regionWorks").relabel(labels, table)
    return n
