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
5. markers: the maxima of the distance map whose dynamic is at least ``h`` voxels
   (edges of the finest axis):
   the regional maxima (26-connected plateaus) of the morphological
   reconstruction of (distance - h) under the distance, one marker each; two
   touching spheres give two markers, a rough sphere whose bumps rise less than
   ``h`` gives one, and so do two equal peaks joined by a pass less than ``h`` below
   them; a solid component whose distance never exceeds ``h`` gets no marker and
   stays 0;
6. growth of the markers over the solid by the watershed of the negated
   distance (6-connected, ties broken as scikit-image's watershed breaks them),
   so that every solid voxel joins a grain.

With ``split="none"`` steps 4 to 6 give way to the connected components of the
cleaned solid (``connectivity`` 6, 18 or 26), numbered by their first voxels in C
order: the native pass of ``voxelworks._chunks`` that also finds the specks and holes
of step 3, equal to ``scipy.ndimage.label``. The chunked path refuses it.

A dask array in gives a lazy dask array out (the chunked path, see
``voxelworks.segmentation._chunked``): every chunk is processed with a halo around it;
the markers of all chunks are joined into global ones before the labels are built
and numbered 1..N by their first voxel, as the in-memory path numbers them, so a
grain cut by a chunk face has one label on both sides; a chunk whose solid leads
out of its window to no marker inside it is done again with a wider halo, so every
solid voxel that the in-memory call labels is labelled. The labels agree with the
in-memory ones up to the watershed's ties near the chunk faces (the measured
agreement is in that module's notes). A window sees the distance map only out to
its halo: where a grain's ridge leads out of the window to a higher top (fibres
crossing at angles), a bump of the ridge can be taken for a top of its own and the
grain split. Such a run warns (``WindowsDisagree``); a larger halo or budget narrows it.

Needs the ``segment`` extra (scipy, edt); the components, the markers and the watershed are native
(``voxelworks._chunks``) and equal, voxel for voxel, the scipy and scikit-image calls they replace.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.progress import Progress
from voxelworks._core.runtime import threads
from voxelworks.segmentation import _steps as steps
from voxelworks.segmentation._steps import FN, Options, Segmentation

SOLID = checks.SOLID
SPLITS = checks.SPLITS
CONNECTIVITIES = checks.CONNECTIVITIES


def needs_chunks(shape: Sequence[int], memory: int | str | None) -> bool:
    """Whether ``segment`` of a volume of this shape takes the chunked path under
    the memory budget (bytes, or text such as '8G' or '25%'; None: no budget)."""
    return checks.needs_chunks(shape, memory, steps.BYTES_PER_VOXEL, FN)


def smoothing_kernel(kind: str, size: int) -> np.ndarray[Any, Any]:
    """The float32 weights of a ``size``^3 window: ones (``"box"``), or a Gaussian of
    standard deviation (size - 1) / 4 voxels normalised to sum 1 (``"gauss"``)."""
    kind, size = checks.smoothing((kind, size), FN) or (kind, size)
    from voxelworks.fields import kernel_weights

    return kernel_weights(kind, size, fn=FN)


def _options(
    spacing: Any,
    threshold: Any,
    solid: Any,
    smooth: Any,
    h: Any,
    min_voxels: Any,
    halo: Any,
    split: Any = "watershed",
    connectivity: Any = 6,
    window: Any = None,
    min_distance: Any = None,
) -> Options:
    space = checks.spacing(spacing, FN)
    checks.distances(space, (1, 1, 1), FN)
    limit = checks.threshold(threshold, FN)
    side = str(checks.choice(solid, SOLID, FN, "solid"))
    how = checks.smoothing(smooth, FN)
    kernel = None if how is None else smoothing_kernel(*how)
    # h and min_distance count voxels (edges of the finest axis), so that a default means
    # the same whatever unit the scan's voxel size is given in; the routes take them in
    # the distance map's units.
    finest = min(space)
    dynamic = checks.dynamic(h, FN) * finest
    checks.dynamic(dynamic, FN, "h", f" ({h!r} voxels of {finest:g})")
    least = checks.count(min_voxels, FN, "min_voxels", 0)
    reach = None if halo is None else checks.count(halo, FN, "halo", 1, "whole number of voxels")
    parting = str(checks.choice(split, SPLITS, FN, "split"))
    neighbours = int(checks.choice(connectivity, CONNECTIVITIES, FN, "connectivity"))
    if parting == "watershed" and neighbours != 6:
        # The watershed grows through faces only: another value would be ignored.
        raise checks.ArgumentError(
            FN, "connectivity", f"applies to split='none' (the watershed grows through faces, 6), got {neighbours}"
        )
    edge = checks.local_window(window, limit, FN)
    apart = checks.marker_distance(min_distance, FN)
    if apart is not None:
        apart *= finest
    if apart is not None and parting == "none":
        raise checks.ArgumentError(FN, "min_distance", "applies to split='watershed' (split='none' makes no markers)")
    return Options(space, limit, side, how, kernel, dynamic, least, reach, parting, neighbours, edge, apart)


def _check_shape(o: Options, shape: Sequence[int]) -> None:
    checks.distances(o.spacing, shape, FN)
    if o.kernel is not None:
        checks.kernel_shape_known(o.kernel.shape[0], shape, FN, "smooth")
    if o.window is not None:
        checks.kernel_shape_known(o.window, shape, FN, "window")


def check_options(
    *,
    shape: Sequence[int] | None = None,
    spacing: Any = None,
    threshold: Any = "otsu",
    solid: Any = "bright",
    smooth: Any = None,
    h: Any = 1.0,
    min_voxels: Any = 64,
    halo: Any = None,
    split: Any = "watershed",
    connectivity: Any = 6,
    window: Any = None,
    min_distance: Any = None,
    dtype: Any = None,
) -> None:
    """Refuses, with the ValueError ``segment`` raises, any of its options but the grey
    volume that no volume could take: to check a command's options before reading a
    scan. With the volume's ``shape``, a smoothing window wider than it and a spacing
    whose distances across it overflow float32 are refused too; with its integer
    ``dtype`` (and no smoothing), a threshold outside the values that type holds.
    What depends on the voxels (a threshold outside the grey range) or on the kind of
    array (a halo given with a NumPy volume) is checked by ``segment``. ``spacing``
    None is 1 1 1 here (there is no file to record one)."""
    given = checks.DEFAULT_SPACING if spacing is None else spacing
    o = _options(given, threshold, solid, smooth, h, min_voxels, halo, split, connectivity, window, min_distance)
    if shape is not None:
        _check_shape(o, tuple(int(n) for n in shape))
    if dtype is not None and o.kernel is None and isinstance(o.threshold, float):
        kind = np.dtype(dtype)
        if np.issubdtype(kind, np.integer):
            info = np.iinfo(kind)
            if not info.min <= o.threshold <= info.max:
                raise checks.ArgumentError(
                    FN,
                    "threshold",
                    f"{o.threshold:g} lies outside the values that grey's element type {kind} holds "
                    f"({info.min} .. {info.max})",
                )


# ----- the public function -------------------------------------------------------------------------


def segment(
    grey: Any,
    *,
    spacing: Any = None,
    threshold: float | str = "otsu",
    solid: str = "bright",
    smooth: tuple[str, int] | None = None,
    h: float = 1.0,
    min_voxels: int = 64,
    halo: int | None = None,
    memory: int | str | None = None,
    progress: Progress | None = None,
    split: str = "watershed",
    connectivity: int = 6,
    window: int | None = None,
    min_distance: float | None = None,
) -> tuple[Any, Segmentation]:
    """Segments a grey-level volume into grains; returns (labels, record).

    ``grey``: a 3-D NumPy (or dask) volume of integer or float grey values, or a
    file opened by ``voxelworks.io.open_volume``: read whole, or chunk by chunk (the
    chunked path) where ``memory`` is given and the volume needs more than it.
    ``spacing``: the voxel size (z, y, x); the distance map is in its units. None (the
    default): the voxel size the opened file records, else 1 1 1; a spacing given wins
    over the file's, without a warning.
    ``h`` and ``min_distance`` count voxels, edges of the finest axis (min(spacing)), so
    that they mean the same whatever unit the voxel size is given in.
    ``threshold``: ``"otsu"`` or a grey value inside the grey range; solid is
    grey > threshold (``solid="bright"``) or grey <= threshold (``"dark"``). Or
    ``"local"``, for scans whose brightness drifts across the volume: each voxel is
    compared with the mean m and standard deviation s of the grey values in the cube
    of ``window`` (odd, >= 3) voxels a side around it, clipped at the volume's faces
    (Niblack's threshold): solid is grey > m + k s (bright) or grey <= m - k s (dark),
    k = ``LOCAL_K`` = 0.2, in float64 (the sums are defined in ``_steps.local_solid``).
    The window must be wider than the largest pore and grain, so that every window
    holds both phases: a window of one phase only splits it at its mean. The record's
    threshold is then NaN.
    ``smooth``: None, or ``("gauss" | "box", odd size)``: the moving average
    applied first (the threshold then applies to the smoothed values).
    ``h``: the least dynamic of a distance-map maximum that makes it a marker, in voxels.
    ``min_distance``: None, or a distance in voxels: markers (taken
    by ``h``) whose places, the centres of their voxels, lie closer than it to a
    higher marker's are joined to the nearest such one and grow as one grain, so that a
    long grain whose ridge holds several maxima is not split (see
    ``_steps.merge_close_markers``). Take it near the length of the longest grains'
    ridges, below the distance between the centres of neighbouring grains.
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
    ``split``: ``"watershed"`` (the route above) or ``"none"``: threshold and clean only
    (specks and holes as above), then each connected component of the solid is a grain,
    through ``connectivity`` neighbours: 6 (faces, the default, as the specks and holes
    and the watershed count them), 18 (and edges) or 26 (and corners); no distance map
    or markers are made. Any other ``connectivity`` than 6 is refused with the watershed.
    ``split="none"`` is refused for a dask volume: its components would need a global
    numbering across chunks that the chunked path does not build.

    Returns the uint32 labels (0 = pore, grains 1..N, numbered in the order of
    their markers' first voxels, or of their own first voxels with ``split="none"``)
    and a ``Segmentation`` record. Bad arguments are refused before any work naming
    the argument, with TypeError for a grey volume of another element type and
    ValueError otherwise; a threshold outside the grey range or a solid phase that
    is empty or fills the volume is refused before the distance map, and a solid
    phase in which no maximum rises ``h`` (no grain found) after the markers.
    """
    space, _ = checks.calibration(spacing, (grey,), FN)
    o = _options(space, threshold, solid, smooth, h, min_voxels, halo, split, connectivity, window, min_distance)
    budget = None if memory is None else checks.memory(memory, FN)
    # An opened file takes the chunked path where the budget is too small for it, and
    # then the options of the in-memory path only are refused as for a dask volume;
    # read whole, it leaves the chunked path's halo and budget unused.
    from_file = checks.is_opened(grey)
    received = "a file that needs more than memory" if from_file else "a dask volume"

    def usable(g: Any, fn: str, argument: str) -> None:
        _check_shape(o, checks.grey_values(g, fn, argument).shape)

    grey = checks.opened(
        grey, FN, "grey", check=usable, chunked=lambda shape: budget is not None and needs_chunks(shape, budget)
    )
    grey = checks.grey_values(grey, FN)
    _check_shape(o, grey.shape)
    lazy = hasattr(grey, "dask")
    if o.halo is not None and not lazy and not from_file:
        raise checks.ArgumentError(FN, "halo", "applies to the chunked path (a dask array), got a NumPy volume")
    if budget is not None and not lazy and not from_file:
        raise checks.ArgumentError(FN, "memory", "applies to the chunked path (a dask array), got a NumPy volume")
    if lazy and o.split == "none":
        raise checks.ArgumentError(
            FN,
            "split",
            f"'none' applies to a NumPy volume (the chunked path grows watershed markers only), got {received}",
        )
    if lazy:
        # The chunked route thresholds and marks each window on its own: a window's local
        # means and its markers' neighbours would end at the window's edge.
        for argument, given, what in (
            ("threshold", o.threshold == "local", "'local'"),
            ("min_distance", o.min_distance is not None, "a distance"),
        ):
            if given:
                raise checks.ArgumentError(
                    FN,
                    argument,
                    f"{what} applies to a NumPy volume (the chunked path does not take it), got {received}",
                )
    for name in ("scipy.ndimage", "edt"):
        steps.module(name)
    if lazy:
        from voxelworks.segmentation._chunked import segment_chunked

        labels, made = segment_chunked(grey, o, progress, budget)
        _check_found(made.markers, made.largest_distance, o)
        return labels, made
    return _segment_in_memory(grey, o, progress)


def _check_found(markers: int, largest: float, o: Options) -> None:
    """A solid phase with no marker would be written as a volume of pore: a quiet
    success with zero grains, which a caller reads as 'no grains in this scan'."""
    if markers == 0:
        finest = min(o.spacing)
        raise checks.ArgumentError(
            FN,
            "h",
            f"found no grain: no maximum of the distance map rises {o.h / finest:g} voxels "
            f"(the largest distance is {largest / finest:g} voxels); lower h",
        )


def _segment_in_memory(grey: np.ndarray[Any, Any], o: Options, progress: Progress | None) -> tuple[Any, Segmentation]:
    voxels = int(grey.size)
    reporting.start(progress, "grey range", voxels)
    lowest, highest, exact = steps.grey_range(grey.min(), grey.max(), grey.dtype)
    threshold = o.threshold
    if isinstance(threshold, float):
        steps.check_threshold(threshold, lowest, highest)
    values = grey
    if o.kernel is not None:
        reporting.start(progress, "smoothing", voxels)
        values = steps.smoothed(grey, o.kernel)
        lowest, highest, exact = steps.grey_range(values.min(), values.max(), values.dtype)
    reporting.start(progress, "threshold", voxels)
    if o.window is not None:
        phase = steps.local_solid(values, o.window, o.solid)
        threshold = math.nan
    else:
        if isinstance(threshold, str):
            counts = steps.slab_histogram(values, lowest, highest, exact)
            threshold = steps.histogram_threshold(counts, lowest, highest, exact)
        phase = steps.solid_of(values, threshold, o.solid)
    del values
    steps.check_phases(int(np.count_nonzero(phase)), phase.size, threshold, o.solid)
    reporting.start(progress, "specks and holes", voxels)
    specks, holes = steps.remove_small(phase, o.min_voxels)
    solid_voxels = int(np.count_nonzero(phase))
    steps.check_phases(solid_voxels, phase.size, threshold, o.solid, o.min_voxels)
    if o.split == "none":
        reporting.start(progress, "numbering", voxels)
        parts, grains = steps.components(phase, o.connectivity)
        return parts.view(np.uint32), steps.record(
            o,
            threshold=float(threshold),
            solid_voxels=solid_voxels,
            specks_removed=specks,
            holes_filled=holes,
            largest_distance=float("nan"),
            markers=0,
            grains=grains,
        )
    reporting.start(progress, "distance map", voxels)
    distance = steps.distance_map(phase, o.spacing, threads())
    largest = float(distance.max())
    reporting.start(progress, "markers", voxels)
    markers, count = steps.distance_markers(distance, o.h, reporting.counter(progress, "markers"))
    _check_found(count, largest, o)
    if o.min_distance is not None:
        markers, count = steps.merge_close_markers(markers, distance, o.min_distance, o.spacing)
    reporting.start(progress, "watershed", voxels)
    labels = steps.distance_watershed(distance, markers, phase, reporting.counter(progress, "watershed"))
    del markers, distance
    reporting.start(progress, "numbering", voxels)
    grains = steps.number_sequentially(labels)
    return labels, steps.record(
        o,
        threshold=float(threshold),
        solid_voxels=solid_voxels,
        specks_removed=specks,
        holes_filled=holes,
        largest_distance=largest,
        markers=count,
        grains=grains,
    )
