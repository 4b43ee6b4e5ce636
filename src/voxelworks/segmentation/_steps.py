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
# on, the heap of its front and the result.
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
    ``split`` is how the solid was parted into grains: ``"watershed"`` (markers grown
    6-connected) or ``"none"`` (each connected component of the solid a grain, through
    ``connectivity`` neighbours; no distance map is made, so ``largest_distance`` is NaN
    and ``markers`` 0)."""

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


def record(o: Options, **counts: Any) -> Segmentation:
    """The one record of a run, from what its route counted (the fields of
    ``Segmentation`` but the options) and the options it ran with."""
    return Segmentation(solid=o.solid, smooth=o.smooth, split=o.split, connectivity=o.connectivity, **counts)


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


def check_threshold(threshold: float, lowest: float, highest: float) -> None:
    checks.threshold_in(threshold, lowest, highest, FN)


def check_phases(count: int, total: int, threshold: float, solid: str, min_voxels: int | None = None) -> None:
    where = "above" if solid == "bright" else "at or below"
    after = (
        "" if min_voxels is None else f" once specks and holes of fewer than min_voxels={min_voxels} voxels are removed"
    )
    if count == 0:
        raise ValueError(
            f"{FN}: the solid phase is empty{after}: no grey value lies {where} the threshold "
            f"{threshold:g} (solid={solid!r})"
            if not after
            else f"{FN}: the solid phase is empty{after} (threshold {threshold:g}, solid={solid!r})"
        )
    if count == total:
        raise ValueError(
            f"{FN}: the solid phase fills the volume{after}: every grey value lies {where} the "
            f"threshold {threshold:g} (solid={solid!r})"
            if not after
            else f"{FN}: the solid phase fills the volume{after} (threshold {threshold:g}, solid={solid!r})"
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


def distance_watershed(
    distance: np.ndarray[Any, Any],
    markers: np.ndarray[Any, Any],
    solid: np.ndarray[Any, Any],
    progress: Callable[[int, int], None] | None = None,
) -> np.ndarray[Any, Any]:
    """The uint32 labels of the markers (>= 0) grown over the solid by the watershed of
    -distance, 6-connected: the native kernel grows them as scikit-image's
    watershed(-distance, markers, mask=solid) does, with the same heap and so the same
    ties; ``progress(done, total)`` is called in voxels as it goes."""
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
