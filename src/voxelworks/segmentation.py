"""From a grey-level scan to grains: ``segment(grey)`` returns a uint32 label volume
(0 = pore, grains 1..N) and a record of what was done.

The route, each step an option of ``segment``:

1. smoothing (optional): the moving average of ``sieveWorks.average`` under a
   Gaussian or box kernel; the border the window does not fit in keeps the
   grey values as they were;
2. binarisation: solid = grey > threshold (``solid="bright"``) or grey <=
   threshold (``"dark"``); Otsu's threshold is taken on an exact histogram of
   integer grey values (one bin per value) or on a fine histogram of float ones
   (``FINE_BINS`` bins between the minimum and the maximum), and is the largest
   grey value of the lower class (the upper edge of its last bin for floats);
3. solid specks and pore holes of fewer than ``min_voxels`` voxels (connected
   through faces) become pore and solid, the specks first;
4. the Euclidean distance map of the solid to the nearest pore voxel, in the
   units of ``spacing`` (``edt``, multi-threaded; the volume's faces are not pore);
5. markers: the maxima of the distance map whose dynamic is at least ``h``:
   the regional maxima (26-connected plateaus) of the morphological
   reconstruction of (distance - h) under the distance, one marker each; two
   touching spheres give two markers, a rough sphere whose bumps rise less than
   ``h`` gives one, and so do two equal peaks joined by a pass less than ``h`` below
   them; a solid component whose distance never exceeds ``h`` gets no marker and
   stays 0;
6. growth of the markers over the solid by the watershed of the negated
   distance (6-connected, ties broken as scikit-image's watershed breaks them),
   so that every solid voxel joins a grain.

A dask array in gives a lazy dask array out (the chunked path, see
``voxelworks._segment_chunked``): every chunk is processed with a halo around it;
the markers of all chunks are joined into global ones before the labels are built
and numbered 1..N by their first voxel, as the in-memory path numbers them, so a
grain cut by a chunk face has one label on both sides; a chunk whose solid leads
out of its window to no marker inside it is done again with a wider halo, so every
solid voxel that the in-memory call labels is labelled. The labels agree with the
in-memory ones up to the watershed's ties near the chunk faces (the measured
agreement is in that module's notes).

Needs the ``segment`` extra (scipy, edt); the markers and the watershed are native
(``voxelworks._chunks``) and equal, voxel for voxel, the scikit-image calls they replace.
"""

from __future__ import annotations

import importlib
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from voxelworks import _checks
from voxelworks._graph import threads

__all__ = [
    "segment",
    "check_options",
    "Segmentation",
    "otsu_threshold",
    "smoothing_kernel",
    "needs_chunks",
    "SEGMENT_STEPS",
    "CHUNKED_STEPS",
    "FINE_BINS",
]

# Bytes per voxel held on the in-memory path beyond the grey volume, as measured (25 at
# 256^3, the peak of a fresh process that loads the scan from a file): at the watershed,
# the distance map, the solid, the markers, the framed labels and values the flood works
# on, the heap of its front and the result.
BYTES_PER_VOXEL = 28


def needs_chunks(shape: Sequence[int], memory: int | str | None) -> bool:
    """Whether ``segment`` of a volume of this shape takes the chunked path under
    the memory budget (bytes, or text such as '8G' or '25%'; None: no budget)."""
    budget = None if memory is None else _checks.memory(memory, FN)
    return _checks.over_budget(_checks.voxels(shape) * BYTES_PER_VOXEL, budget)


FN = "segment"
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
# (see voxelworks._segment_chunked): done and total count the voxels of its windows' cores.
CHUNKED_STEPS = ("grey range", "smoothing", "threshold", "markers", "reach", "labels")
_SLAB = 2**22  # voxels per slab where a pass over the grey values would otherwise copy the volume


@dataclass(frozen=True)
class Segmentation:
    """What ``segment`` did: the threshold used, the counts, and the distance map's largest value
    (in the units of the spacing), and the smoothing applied before the threshold. ``halo`` is the chunked path's halo in voxels (z, y, x), else None."""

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


def _module(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(f"{FN} needs {name.split('.')[0]}: pip install 'voxelworks[segment]'") from error


# ----- argument checks -------------------------------------------------------------------------


def _check_grey(grey: Any) -> Any:
    if not hasattr(grey, "dask"):
        grey = np.asarray(grey)
    if grey.ndim != 3:
        raise ValueError(f"{FN}: grey must be a 3-D (z, y, x) volume, got {grey.ndim} dimensions, shape {grey.shape}")
    if grey.dtype == np.bool_ or not (np.issubdtype(grey.dtype, np.integer) or np.issubdtype(grey.dtype, np.floating)):
        raise ValueError(f"{FN}: grey must hold integer or float grey values, got element type {grey.dtype}")
    if 0 in grey.shape:
        raise ValueError(f"{FN}: grey is empty, shape {grey.shape}")
    return grey


def smoothing_kernel(kind: str, size: int) -> np.ndarray[Any, Any]:
    """The float32 weights of a ``size``^3 window: ones (``"box"``), or a Gaussian of
    standard deviation (size - 1) / 4 voxels normalised to sum 1 (``"gauss"``)."""
    if kind not in ("gauss", "box"):
        raise ValueError(f"{FN}: smooth must be ('gauss' or 'box', size), got kernel {kind!r}")
    if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 1 or size % 2 == 0:
        raise ValueError(f"{FN}: smooth size must be an odd number of voxels (1, 3, 5, ...), got {size!r}")
    from voxelworks.filters import kernel_weights

    return kernel_weights(kind, int(size), fn=FN)


def _check_smooth(smooth: Any) -> np.ndarray[Any, Any] | None:
    if smooth is None:
        return None
    if isinstance(smooth, str) or not isinstance(smooth, Sequence) or len(smooth) != 2:
        raise ValueError(f"{FN}: smooth must be None or ('gauss' or 'box', odd size), got {smooth!r}")
    return smoothing_kernel(smooth[0], smooth[1])


def _check_window(kernel: np.ndarray[Any, Any], shape: tuple[int, ...]) -> None:
    half = kernel.shape[0] // 2
    if any(half > n for n in shape):
        raise ValueError(
            f"{FN}: smooth size {kernel.shape[0]}: the window's half-width {half} exceeds the "
            f"volume's shape {tuple(shape)}"
        )


def _check_number(value: Any, what: str, low: float, strict: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{FN}: {what} must be a number, got {value!r}")
    v = float(value)
    if not math.isfinite(v) or v < low or (strict and v == low):
        sign = ">" if strict else ">="
        raise ValueError(f"{FN}: {what} must be finite and {sign} {low:g}, got {value!r}")
    return v


def _check_distances(space: tuple[float, float, float], shape: Sequence[int]) -> None:
    """The distance map is float32 and its squares are summed in float32: a spacing whose
    distances across the volume overflow that would turn the map to infinity."""
    across = math.sqrt(sum((float(n) * s) ** 2 for n, s in zip(shape, space, strict=True)))
    limit = math.sqrt(float(np.finfo(np.float32).max))
    if not across <= limit:
        raise _checks.ArgumentError(
            FN,
            "spacing",
            f"must keep the distances across the volume {tuple(int(n) for n in shape)} within float32's range "
            f"(a diagonal of at most {limit:.3g} units), got {space}",
        )


def _options(
    spacing: Any, threshold: Any, solid: Any, smooth: Any, h: Any, min_voxels: Any, halo: Any
) -> tuple[tuple[float, float, float], float | str, np.ndarray[Any, Any] | None, float, int, int | None]:
    space = _checks.spacing(spacing, FN)
    _check_distances(space, (1, 1, 1))
    if isinstance(threshold, str):
        if threshold != "otsu":
            raise ValueError(f"{FN}: threshold must be 'otsu' or a grey value, got {threshold!r}")
    else:
        threshold = _check_number(threshold, "threshold", -math.inf, False)
    if solid not in ("bright", "dark"):
        raise ValueError(f"{FN}: solid must be 'bright' or 'dark', got {solid!r}")
    kernel = _check_smooth(smooth)
    dynamic = _check_number(h, "h", 0.0, True)
    # The markers subtract h in float32, as the distance map is.
    if dynamic > float(np.finfo(np.float32).max) or np.float32(dynamic) == 0:
        raise ValueError(f"{FN}: h must lie within float32's range (1.4e-45 to 3.4e+38), got {h!r}")
    if isinstance(min_voxels, bool) or not isinstance(min_voxels, (int, np.integer)) or min_voxels < 0:
        raise ValueError(f"{FN}: min_voxels must be a whole number >= 0, got {min_voxels!r}")
    if halo is not None:
        if isinstance(halo, bool) or not isinstance(halo, (int, np.integer)) or halo < 1:
            raise ValueError(f"{FN}: halo must be a whole number of voxels >= 1, got {halo!r}")
        halo = int(halo)
    return space, threshold, kernel, dynamic, int(min_voxels), halo


def check_options(
    *,
    shape: Sequence[int] | None = None,
    spacing: Any = (1.0, 1.0, 1.0),
    threshold: Any = "otsu",
    solid: Any = "bright",
    smooth: Any = None,
    h: Any = 1.0,
    min_voxels: Any = 64,
    halo: Any = None,
) -> None:
    """Refuses, with the ValueError ``segment`` raises, any of its options but the grey
    volume that no volume could take: to check a command's options before reading a
    scan. With the volume's ``shape``, a smoothing window wider than it and a spacing
    whose distances across it overflow float32 are refused too; what depends on the
    voxels (a threshold outside the grey range) or on the kind of array (a halo given
    with a NumPy volume) is checked by ``segment``."""
    space, _, kernel, _, _, _ = _options(spacing, threshold, solid, smooth, h, min_voxels, halo)
    if shape is not None:
        _check_shape(space, kernel, tuple(int(n) for n in shape))


def _check_shape(
    space: tuple[float, float, float], kernel: np.ndarray[Any, Any] | None, shape: tuple[int, ...]
) -> None:
    _check_distances(space, shape)
    if kernel is not None:
        _check_window(kernel, shape)


def _check_arguments(
    grey: Any, spacing: Any, threshold: Any, solid: Any, smooth: Any, h: Any, min_voxels: Any, halo: Any
) -> tuple[Any, ...]:
    space, threshold, kernel, dynamic, min_voxels, halo = _options(
        spacing, threshold, solid, smooth, h, min_voxels, halo
    )
    grey = _check_grey(grey)
    _check_shape(space, kernel, grey.shape)
    if halo is not None and not hasattr(grey, "dask"):
        raise ValueError(f"{FN}: halo applies to the chunked path (a dask array), got a NumPy volume")
    return grey, space, threshold, kernel, dynamic, min_voxels, halo


# ----- threshold ------------------------------------------------------------------------------


def _exact_histogram(lowest: int, highest: int) -> bool:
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


def _histogram_threshold(counts: np.ndarray[Any, Any], lowest: float, highest: float, integer: bool) -> float:
    if integer:
        values = lowest + np.arange(len(counts), dtype=np.float64)
        return float(values[otsu_threshold(counts, values)])
    edges = np.linspace(lowest, highest, FINE_BINS + 1)
    centres = (edges[:-1] + edges[1:]) / 2
    return float(edges[otsu_threshold(counts, centres) + 1])


def _slab_histogram(grey: np.ndarray[Any, Any], lowest: float, highest: float, integer: bool) -> np.ndarray[Any, Any]:
    flat = grey.reshape(-1)
    if integer:
        counts = np.zeros(int(highest - lowest) + 1, np.int64)
        for start in range(0, flat.size, _SLAB):
            part = flat[start : start + _SLAB].astype(np.int64) - int(lowest)
            counts += np.bincount(part, minlength=counts.size)
        return counts
    counts = np.zeros(FINE_BINS, np.int64)
    for start in range(0, flat.size, _SLAB):
        part = flat[start : start + _SLAB].astype(np.float64)
        counts += np.histogram(part, bins=FINE_BINS, range=(lowest, highest))[0]
    return counts


def _grey_range(lowest: Any, highest: Any, dtype: np.dtype[Any]) -> tuple[float, float, bool]:
    if np.issubdtype(dtype, np.integer):
        first, last = int(lowest), int(highest)
        return first, last, _exact_histogram(first, last)
    lo, hi = float(lowest), float(highest)
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise ValueError(f"{FN}: grey holds NaN or infinite values; replace them before segmenting")
    return lo, hi, False


def _solid_of(grey: Any, threshold: float, solid: str) -> Any:
    return grey > threshold if solid == "bright" else grey <= threshold


def _check_threshold(threshold: float, lowest: float, highest: float) -> None:
    if not lowest <= threshold <= highest:
        raise ValueError(f"{FN}: threshold {threshold:g} lies outside the grey range {lowest:g} .. {highest:g}")


def _check_phases(count: int, total: int, threshold: float, solid: str, min_voxels: int | None = None) -> None:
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


def _smoothed(grey: np.ndarray[Any, Any], kernel: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    sieve = _module("sieveWorks")
    data = np.ascontiguousarray(grey, dtype=np.float32)
    out = data.copy()  # the border the window does not fit in keeps the grey values
    sieve.average(data, out, kernel)
    return out


def _remove_small(
    solid: np.ndarray[Any, Any],
    min_voxels: int,
    inner: Sequence[bool] | None = None,
    core: Sequence[slice] | None = None,
) -> tuple[int, int]:
    """Turns solid components and then pore components of fewer than ``min_voxels``
    voxels (face-connected) into the other phase, in place; returns their numbers.
    A chunk with its halo names its ``inner`` faces (z low, z high, y low, ...):
    components that touch them are kept, as the chunk cannot see them whole, and
    only those whose box starts in its ``core`` are counted."""
    if min_voxels <= 1:
        return 0, 0
    ndi = _module("scipy.ndimage")
    removed = []
    for phase in (True, False):
        comp, n = ndi.label(solid if phase else ~solid)
        if n == 0:
            removed.append(0)
            continue
        sizes = np.bincount(comp.reshape(-1), minlength=n + 1)
        small = sizes < min_voxels
        small[0] = False
        for face, cut in zip(_faces(comp), inner or [False] * 6, strict=True):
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


def _faces(volume: np.ndarray[Any, Any]) -> list[np.ndarray[Any, Any]]:
    return [volume[0], volume[-1], volume[:, 0], volume[:, -1], volume[:, :, 0], volume[:, :, -1]]


def _distance(solid: np.ndarray[Any, Any], spacing: tuple[float, float, float], threads: int) -> np.ndarray[Any, Any]:
    edt = _module("edt")
    return np.asarray(edt.edt(solid, anisotropy=spacing, black_border=False, parallel=threads), dtype=np.float32)


def _markers(
    distance: np.ndarray[Any, Any], h: float, progress: Callable[[int, int], None] | None = None
) -> tuple[np.ndarray[Any, Any], int]:
    """The int32 markers numbered 1..M in the order of their first voxels (C order), and M:
    the regional maxima (26-connected plateaus) of the reconstruction by dilation of the
    float32 (distance - h) under the distance, where distance > 0. Each maximum whose
    dynamic is below h is levelled into the plateau of a higher one (or of an equal one,
    which the residue test distance - rebuilt >= h would keep apart). The native kernel
    equals scikit-image's reconstruction and local_maxima followed by scipy's label with
    a 3x3x3 structure; ``progress(done, total)`` is called in voxels as it goes."""
    from voxelworks import _chunks

    markers, count = _chunks.distanceMarkers(np.ascontiguousarray(distance, dtype=np.float32), h, progress)
    return markers, int(count)


def _watershed(
    distance: np.ndarray[Any, Any],
    markers: np.ndarray[Any, Any],
    solid: np.ndarray[Any, Any],
    progress: Callable[[int, int], None] | None = None,
) -> np.ndarray[Any, Any]:
    """The uint32 labels of the markers (>= 0) grown over the solid by the watershed of
    -distance, 6-connected: the native kernel grows them as scikit-image's
    watershed(-distance, markers, mask=solid) does, with the same heap and so the same
    ties; ``progress(done, total)`` is called in voxels as it goes."""
    from voxelworks import _chunks

    marks = np.asarray(markers)
    if marks.dtype != np.int32:
        if marks.size and (marks.min() < 0 or marks.max() > np.iinfo(np.int32).max):
            raise ValueError(f"{FN}: markers must be numbered 0 .. 2**31 - 1, got {marks.min()} .. {marks.max()}")
        marks = marks.astype(np.int32)
    grown = _chunks.distanceWatershed(
        np.ascontiguousarray(distance, dtype=np.float32), marks, np.asarray(solid, dtype=bool), progress
    )
    return grown.view(np.uint32)


def _sequential(labels: np.ndarray[Any, Any]) -> int:
    """Numbers the labels present 1..N in increasing order, in place; returns N."""
    present = np.bincount(labels.reshape(-1)) > 0
    present[0] = False
    n = int(present.sum())
    if n and not present[1 : n + 1].all():
        table = np.zeros(present.size, np.uint32)
        table[present] = np.arange(1, n + 1, dtype=np.uint32)
        _module("regionWorks").relabel(labels, table)
    return n


# progress(step, done, total): the voxels of the step done so far, out of the volume's.
Progress = Callable[[str, int, int], None]


def _report(progress: Progress | None, step: str, total: int) -> None:
    if progress is not None:
        progress(step, 0, total)


def _inside(progress: Progress | None, step: str) -> Callable[[int, int], None] | None:
    """The callback of a native step that reports its own voxels."""
    if progress is None:
        return None
    return lambda done, total: progress(step, done, total)


# ----- the public function -------------------------------------------------------------------------


def segment(
    grey: Any,
    *,
    spacing: Any = (1.0, 1.0, 1.0),
    threshold: float | str = "otsu",
    solid: str = "bright",
    smooth: tuple[str, int] | None = None,
    h: float = 1.0,
    min_voxels: int = 64,
    halo: int | None = None,
    memory: int | str | None = None,
    progress: Progress | None = None,
) -> tuple[Any, Segmentation]:
    """Segments a grey-level volume into grains; returns (labels, record).

    ``grey``: a 3-D NumPy (or dask) volume of integer or float grey values.
    ``spacing``: the voxel size (z, y, x); distances and ``h`` are in its units.
    ``threshold``: ``"otsu"`` or a grey value inside the grey range; solid is
    grey > threshold (``solid="bright"``) or grey <= threshold (``"dark"``).
    ``smooth``: None, or ``("gauss" | "box", odd size)``: the moving average
    applied first (the threshold then applies to the smoothed values).
    ``h``: the least dynamic of a distance-map maximum that makes it a marker.
    ``min_voxels``: solid specks and pore holes smaller than this are removed.
    ``halo``: with a dask volume, the voxels added around every chunk (default:
    twice the largest distance, in voxels, plus 2, or at least 32). ``progress(step,
    done, total)`` is called with done = 0 as each step starts (names in
    ``SEGMENT_STEPS``) and, inside the markers and watershed steps of the in-memory
    path, with the voxels done so far; total is the volume's number of voxels. The
    chunked path names its passes by ``CHUNKED_STEPS`` and counts the voxels of the
    chunks each pass has done (the labels pass is lazy: only its start is reported).
    ``memory``: with a dask volume, a budget (bytes, or text such as '1G' or '25%'):
    the volume is rechunked so that one window (a chunk with its halo) per thread
    fits in it while it is segmented, and a budget too small for the halo is refused.

    Returns the uint32 labels (0 = pore, grains 1..N, numbered in the order of
    their markers' first voxels) and a ``Segmentation`` record. Bad arguments
    are refused before any work with ValueError naming the argument; a threshold
    outside the grey range or a solid phase that is empty or fills the volume is
    refused before the distance map.
    """
    grey, space, threshold, kernel, dynamic, min_voxels, halo = _check_arguments(
        grey, spacing, threshold, solid, smooth, h, min_voxels, halo
    )
    budget = None if memory is None else _checks.memory(memory, FN)
    if budget is not None and not hasattr(grey, "dask"):
        raise ValueError(f"{FN}: memory applies to the chunked path (a dask array), got a NumPy volume")
    for name in ("scipy.ndimage", "edt"):
        _module(name)
    if hasattr(grey, "dask"):
        from voxelworks._segment_chunked import segment_chunked

        how = None if smooth is None else (str(smooth[0]), int(smooth[1]))
        return segment_chunked(grey, space, threshold, solid, how, kernel, dynamic, min_voxels, halo, progress, budget)

    voxels = int(grey.size)
    _report(progress, "grey range", voxels)
    lowest, highest, exact = _grey_range(grey.min(), grey.max(), grey.dtype)
    if isinstance(threshold, float):
        _check_threshold(threshold, lowest, highest)
    values = grey
    if kernel is not None:
        _report(progress, "smoothing", voxels)
        values = _smoothed(grey, kernel)
        lowest, highest, exact = _grey_range(values.min(), values.max(), values.dtype)
    _report(progress, "threshold", voxels)
    if isinstance(threshold, str):
        counts = _slab_histogram(values, lowest, highest, exact)
        threshold = _histogram_threshold(counts, lowest, highest, exact)
    phase = _solid_of(values, threshold, solid)
    del values
    _check_phases(int(np.count_nonzero(phase)), phase.size, threshold, solid)
    _report(progress, "specks and holes", voxels)
    specks, holes = _remove_small(phase, min_voxels)
    solid_voxels = int(np.count_nonzero(phase))
    _check_phases(solid_voxels, phase.size, threshold, solid, min_voxels)
    _report(progress, "distance map", voxels)
    distance = _distance(phase, space, threads())
    largest = float(distance.max())
    _report(progress, "markers", voxels)
    markers, count = _markers(distance, dynamic, _inside(progress, "markers"))
    _report(progress, "watershed", voxels)
    labels = _watershed(distance, markers, phase, _inside(progress, "watershed"))
    del markers, distance
    _report(progress, "numbering", voxels)
    grains = _sequential(labels)
    record = Segmentation(
        threshold=float(threshold),
        solid=solid,
        solid_voxels=solid_voxels,
        specks_removed=specks,
        holes_filled=holes,
        largest_distance=largest,
        markers=count,
        grains=grains,
        smooth=None if smooth is None else (str(smooth[0]), int(smooth[1])),
    )
    return labels, record
