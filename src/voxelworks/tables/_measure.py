"""The table of grains, built from the one pass over the labels (in memory, or
chunk by chunk for dask arrays) with the same columns on both paths: see
``measure``."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks, graph
from voxelworks._core.graph import is_dask
from voxelworks._core.layout import SUM_WIDTH, sum_column
from voxelworks._core.progress import Progress
from voxelworks._core.runtime import trim_memory
from voxelworks.tables import _onepass
from voxelworks.tables._labels import ContactOverflow, Labels, pandas
from voxelworks.tables._schema import (
    AXES,
    BOX_COLUMNS,
    COLUMNS,
    GREY_COLUMNS,
    PHYSICAL_AXIS_COLUMNS,
    column_list,
)

# Bytes per voxel that the in-memory path holds: labels as read, as uint32 and
# their uint32 contact volume (measure); without the table of sums (contacts).
BYTES_PER_VOXEL = {"measure": 12, "contacts": 8}


def needs_chunks(shape: Sequence[int], memory: int | str | None, *, grey: bool = False, job: str = "measure") -> bool:
    """Whether ``measure`` (or ``contacts``, ``job="contacts"``) of a label volume
    of this shape, with a grey volume or not, takes the chunked path under the
    memory budget (bytes, or text such as '8G' or '25%')."""
    return checks.needs_chunks(shape, memory, BYTES_PER_VOXEL[job] * (2 if grey else 1), f"voxelworks.{job}")


# ----- contacts -------------------------------------------------------------------------


def _overflow(rows: np.ndarray[Any, Any], names: np.ndarray[Any, Any] | None) -> ContactOverflow:
    return ContactOverflow([int(v) for v in (names[rows] if names is not None else rows)[:5]])


def _coordination_from_pairs(
    codes: np.ndarray[Any, Any], n: int, names: np.ndarray[Any, Any] | None
) -> np.ndarray[Any, Any]:
    ends = np.concatenate([codes >> 32, codes & 0xFFFFFFFF])
    coordination = np.bincount(ends, minlength=n)
    if np.max(coordination, initial=0) > 255:
        raise _overflow(np.flatnonzero(coordination > 255), names)
    return coordination.astype(np.uint8)


# ----- grey statistics ------------------------------------------------------------------


def _grey_columns(
    sums: tuple[np.ndarray[Any, Any], ...], counts: np.ndarray[Any, Any], dtype: np.dtype[Any], kind: str
) -> dict[str, np.ndarray[Any, Any]]:
    """The grey columns from the merged grey words (see _onepass.grey_kind)."""
    shift, total, spread, low, high = sums
    c = counts.astype(np.float64)
    deviations = _exact_deviations(total, spread, counts) if kind == "exact" else spread
    with np.errstate(invalid="ignore"):
        mean = shift.astype(np.float64) + total.astype(np.float64) / c
        variance = deviations / c
    return {
        "grey_mean": mean,
        "grey_std": np.sqrt(variance),
        "grey_min": low.astype(dtype),
        "grey_max": high.astype(dtype),
    }


def _exact_deviations(
    total: np.ndarray[Any, Any], squares: np.ndarray[Any, Any], counts: np.ndarray[Any, Any]
) -> np.ndarray[Any, Any]:
    """The sum of squared deviations from the mean of 8- and 16-bit values, from
    their exact sums S and sums of squares Q over N voxels, with one rounding
    in place of the cancellation of Q/N - (S/N)^2. About m = floor(S/N), with
    S = m N + r: D = Q - 2 m S + N m^2 = sum (x - m)^2, an integer below 2^64
    (N < 2^32 voxels of values below 2^16), so uint64 arithmetic that wraps gets
    it exactly; the deviations are D - r^2 / N."""
    n = np.maximum(counts, 1).astype(np.int64)
    s = total.astype(np.int64)
    m = s // n
    r = (s - m * n).astype(np.uint64)
    u = m.astype(np.uint64)
    with np.errstate(over="ignore"):
        d = squares.astype(np.uint64) - np.uint64(2) * u * s.astype(np.uint64) + n.astype(np.uint64) * u * u
    deviations: np.ndarray[Any, Any] = np.maximum(d.astype(np.float64) - (r * r).astype(np.float64) / n, 0.0)
    return deviations


# ----- the table ------------------------------------------------------------------------


# One sign rule for every axis, on every path: an axis has no sense, so each is
# turned to the side where z + 2y + 4x > 0 (a direction no axis of a voxel grid
# or its diagonals is perpendicular to), or where its first non-zero component
# is positive when that sum is exactly 0.
_SIGN_WEIGHTS = np.array([1.0, 2.0, 4.0])


def _canonical(axes: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Axes (..., 3) turned by the sign rule (NaN rows stay NaN, zero rows zero)."""
    v = np.asarray(axes)
    side = v.astype(np.float64) @ _SIGN_WEIGHTS
    nonzero = v != 0
    first = np.take_along_axis(v, np.argmax(nonzero, axis=-1)[..., None], axis=-1)[..., 0]
    flip = (side < 0) | ((side == 0) & (first < 0))
    return np.where(flip[..., None], -v, v).astype(v.dtype)


def _exact_rank(words: np.ndarray[Any, Any]) -> int:
    """The rank of the symmetric 3x3 integer matrix of one label's central
    numerators, given as (low, high) 64-bit words of zz, yy, xx, zy, zx, yx."""
    zz, yy, xx, zy, zx, yx = (int(lo) % 2**64 + int(hi) * 2**64 for lo, hi in words.tolist())
    m = [[zz, zy, zx], [zy, yy, yx], [zx, yx, xx]]
    if not any(any(r) for r in m):
        return 0
    minors = [
        m[i][p] * m[j][q] - m[i][q] * m[j][p]
        for i in range(3)
        for j in range(i + 1, 3)
        for p in range(3)
        for q in range(p + 1, 3)
    ]
    if not any(minors):
        return 1
    det = zz * (yy * xx - yx * yx) - zy * (zy * xx - yx * zx) + zx * (zy * yx - yy * zx)
    return 2 if det == 0 else 3


def _shapes(sums: np.ndarray[Any, Any], n: int, spacing: tuple[float, float, float]) -> dict[str, np.ndarray[Any, Any]]:
    """Per row of the tables (n rows): the physical principal moments and axes,
    elongation and flatness, from each label's exact integer sums. The central
    moments C (exact numerators, one rounding) are scaled to physical space as
    D C D (D the diagonal of the spacing) and decomposed in float64: both paths
    merge the same exact sums, so these columns agree bit for bit. A moment
    matrix that is exactly singular (a flat grain, a line of voxels, one voxel)
    gets exact zero second moments in the missing directions, so elongation
    and flatness become inf or NaN rather than ratios of rounding errors."""
    import voxelworks._chunks as _chunks

    labels, _, c6, words = _chunks.centralMoments(sums)
    k = len(labels)
    c = np.empty((k, 3, 3))
    for j, (p, q) in enumerate([(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]):
        c[:, p, q] = c[:, q, p] = c6[:, j]
    d = np.asarray(spacing)
    with np.errstate(over="ignore", invalid="ignore"):
        scatter = c * d[None, :, None] * d[None, None, :]
    finite = np.all(np.isfinite(scatter), axis=(1, 2))
    s = np.full((k, 3), np.nan)  # ascending: short, middle, long
    v = np.full((k, 3, 3), np.nan)  # columns: the axis of each
    if finite.any():
        s[finite], v[finite] = np.linalg.eigh(scatter[finite])
    with np.errstate(invalid="ignore"):
        suspect = np.flatnonzero(finite & ~(s[:, 0] > 1e-9 * np.abs(s[:, 2])))
    for r in suspect:
        s[r, : 3 - _exact_rank(words[r])] = 0.0
    s = np.where(s < 0, 0.0, s)
    columns: dict[str, np.ndarray[Any, Any]] = {}
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        # The scatter is already summed over the voxels: I = tr(S) - s along each axis.
        moments = s.sum(axis=1, keepdims=True) - s  # largest first
        axes = _canonical(np.swapaxes(v, 1, 2))  # rows: the axis of moment 0 (short), 1, 2 (long)
        elongation = np.sqrt(s[:, 2] / s[:, 1])
        flatness = np.sqrt(s[:, 1] / s[:, 0])
    for kk in range(3):
        columns[f"moment_{kk}_phys"] = _dense_rows(labels, moments[:, kk], n)
        for j, a in enumerate(AXES):
            columns[f"axis_{kk}_{a}_phys"] = _dense_rows(labels, axes[:, kk, j], n)
    columns["elongation"] = _dense_rows(labels, elongation, n)
    columns["flatness"] = _dense_rows(labels, flatness, n)
    return columns


def _dense_rows(labels: np.ndarray[Any, Any], values: np.ndarray[Any, Any], n: int) -> np.ndarray[Any, Any]:
    out = np.full(n, np.nan)
    out[labels] = values
    return out


def _table(
    rows: np.ndarray[Any, Any],
    names: np.ndarray[Any, Any] | None,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    boxes: np.ndarray[Any, Any],
    counts: np.ndarray[Any, Any],
    centres: np.ndarray[Any, Any],
    moments: np.ndarray[Any, Any],
    axes: np.ndarray[Any, Any],
    shapes: dict[str, np.ndarray[Any, Any]],
    coordination: np.ndarray[Any, Any],
    grey: dict[str, np.ndarray[Any, Any]] | None,
) -> Any:
    pd = pandas()
    label = (names[rows] if names is not None else rows).astype(np.int64)
    cols: dict[str, Any] = {"label": label, "voxels": counts[rows]}
    cols["volume"] = counts[rows].astype(np.float64) * (spacing[0] * spacing[1] * spacing[2])
    for j, name in enumerate(BOX_COLUMNS):
        cols[name] = boxes[rows, j]
    for j, a in enumerate(AXES):
        cols[f"centre_{a}"] = centres[rows, j]
    for j, a in enumerate(AXES):
        cols[f"centre_{a}_phys"] = centres[rows, j].astype(np.float64) * spacing[j]
    m = moments[rows]
    v = _canonical(axes[rows].reshape(-1, 3, 3)).reshape(-1, 9)
    for k in range(3):
        cols[f"moment_{k}"] = m[:, k]
    for k in range(3):
        for j, a in enumerate(AXES):
            cols[f"axis_{k}_{a}"] = v[:, 3 * k + j]
    for name in PHYSICAL_AXIS_COLUMNS:
        cols[name] = shapes[name][rows]
    cols["equivalent_diameter"] = np.cbrt(6.0 * cols["volume"] / math.pi)
    cols["elongation"], cols["flatness"] = shapes["elongation"][rows], shapes["flatness"][rows]
    b = boxes[rows]
    top = np.array(shape) - 1
    cols["touches_border"] = (
        (b[:, 0] == 0)
        | (b[:, 2] == 0)
        | (b[:, 4] == 0)
        | (b[:, 1] == top[0])
        | (b[:, 3] == top[1])
        | (b[:, 5] == top[2])
    )
    cols["coordination"] = coordination[rows]
    if grey is not None:
        for name, values in grey.items():
            cols[name] = values[rows]
    return pd.DataFrame({name: cols[name] for name in COLUMNS + GREY_COLUMNS if name in cols})


def _grey_extremes(grey_dtype: np.dtype[Any]) -> np.dtype[Any]:
    """The element type of grey_min and grey_max: the grey values' own for
    floating-point grey, else int64, or uint64 for uint64 grey (whose values
    above 2^63 int64 cannot hold); integer extremes stay exact."""
    if not np.issubdtype(grey_dtype, np.integer):
        return grey_dtype
    return np.dtype(np.uint64 if grey_dtype == np.uint64 else np.int64)


def _empty_grey(dtype: np.dtype[Any]) -> dict[str, np.ndarray[Any, Any]]:
    return {
        "grey_mean": np.zeros(0),
        "grey_std": np.zeros(0),
        "grey_min": np.zeros(0, dtype),
        "grey_max": np.zeros(0, dtype),
    }


def _finish(
    lab: Labels,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    boxes: Any,
    counts: Any,
    centres: Any,
    moments: Any,
    axes: Any,
    label_sums: Any,
    coordination: Any,
    grey_sums: Any,
    grey_dtype: np.dtype[Any] | None,
    with_contacts: bool = True,
    unit: str | None = None,
) -> Any:
    rows = np.flatnonzero(counts)
    rows = rows[rows > 0]
    grey = None
    if grey_dtype is not None:
        out = _grey_extremes(grey_dtype)
        grey = (
            _grey_columns(grey_sums, np.maximum(counts, 1), out, _onepass.grey_kind(grey_dtype))
            if grey_sums is not None
            else _empty_grey(out)
        )
    shapes = _shapes(label_sums, len(counts), spacing)
    table = _table(rows, lab.names, shape, spacing, boxes, counts, centres, moments, axes, shapes, coordination, grey)
    return checks.recorded(table if with_contacts else table.drop(columns="coordination"), spacing, unit)


def measure(
    labels: Any,
    grey: Any = None,
    *,
    spacing: float | Sequence[float] | None = None,
    compute: bool = False,
    coordination: bool = True,
    progress: Progress | None = None,
) -> Any:
    """A table with one row per label present in ``labels`` (0 is background).

    ``labels``: a 3-D integer volume (NumPy, anything array-like, dask, or a
    file opened by ``voxelworks.io.open_volume``, read whole); labels need not
    be sequential, and n is found for you. ``grey``: an optional volume on the
    same grid (any of those kinds), adding ``grey_mean``, ``grey_std``
    (population), ``grey_min`` and ``grey_max``. ``spacing``: the voxel size
    (z, y, x), or one number, in the unit of your choice; None (the default):
    the voxel size the opened ``labels`` records, else the opened ``grey``'s,
    else 1 1 1. A spacing given wins over a file's, without a warning. The
    table's ``attrs`` hold the ``spacing`` used and its ``unit`` (the file's
    where its voxel size is used, else None). NumPy input gives a pandas DataFrame;
    dask input gives a lazy dask DataFrame of one partition, or the pandas
    DataFrame with ``compute=True``. ``coordination=False`` leaves out the
    contacts. ``progress``, if given, is called as ``progress(step, done,
    total)`` with the voxels measured so far (on dask input with
    ``compute=True``, as each chunk is done).

    Every column comes from one pass over the labels (and the grey values),
    block by block on every core, whose memory beyond the inputs is a few
    blocks and a row of sums per label. Columns that equal a module's result
    (same element type, same bits): the box, ``voxels``, the centre in voxels
    and ``coordination`` (how many labels a label touches through a voxel
    corner, as ``labelContacts`` counts them). The voxel-space moments and axes
    are those of the inertia tensor that ``momentOfInertia`` defines, taken from
    each label's exact integer coordinate moments (one rounding per tensor
    element, then its solver) rather than from float32 offsets summed in
    double: they agree with the module to float32 rounding, a label symmetric
    under swapping two axes gets exactly equal moments, and rows the module
    skips (a grain with a centre coordinate of 0) hold NaN. The ``_phys``
    moments and axes, elongation and flatness come from the same exact sums,
    scaled by the spacing: inf or NaN where a grain is flat, a line or one
    voxel. Every axis is turned by one sign rule: z + 2y + 4x > 0 (or, where
    that is 0, its first non-zero component positive). The columns, from
    ``SCHEMA``, are listed below.

    The chunked path gives the same table bit for bit, except the grey mean
    and deviation of floating-point or 32- and 64-bit integer grey values. The
    grey statistics of 8- and 16-bit integer grey values come from exact integer
    sums (the deviation with one rounding). Otherwise each block keeps its
    float64 sum and its sum of squared deviations from its own mean (taken
    about the grain's first value in the block, so a small spread about a large
    mean is not lost to cancellation), and blocks merge as groups of values
    combine; the order of the blocks differs between the paths, so these agree
    to float64 rounding (the tests hold both to 1e-7 of np.std, relative, for
    a spread of 1e-8 of the mean). Grey values in either byte order are read as the values they
    hold. The boxes are boundingBoxes' uint16 corners, except on a volume
    longer than 65,536 voxels along an axis (which boundingBoxes refuses),
    where they are uint32.
    Raises ContactOverflow when a label touches more than 255 others.

    Example: ``table = voxelworks.measure(labels, grey, spacing=(2.0, 0.5, 0.5))``.
    """
    fn = "voxelworks.measure"
    space, unit = checks.calibration(spacing, (labels, grey), fn)
    labels = checks.labels(checks.opened(labels, fn, "labels", check=checks.labels), fn)
    shape = tuple(int(s) for s in labels.shape)
    grey = checks.opened(grey, fn, "grey", check=lambda g, f, a: checks.same_grid(g, shape, f, a, "labels"))
    grey_arr = None if grey is None else checks.same_grid(grey, shape, fn, "grey", "labels")
    grey_dtype = None if grey_arr is None else _onepass.native_order(grey_arr.dtype)
    if is_dask(labels) or is_dask(grey_arr):
        return _measure_chunked(labels, grey_arr, shape, space, unit, grey_dtype, compute, coordination, progress)

    arr = np.asarray(labels)
    _check_values(arr, fn)
    one = _onepass.in_memory(arr, None if grey_arr is None else np.asarray(grey_arr), coordination, progress)
    return _table_from(one, shape, space, grey_dtype, coordination, unit)


def _check_values(labels: np.ndarray[Any, Any], fn: str) -> None:
    """Label values beyond 0 .. 2**32 - 1 refused (a pass over the volume only
    for element types that can hold them)."""
    dtype = np.dtype(labels.dtype)
    if labels.size == 0 or (dtype.kind == "u" and dtype.itemsize <= 4):
        return
    low = int(labels.min()) if dtype.kind == "i" else 0
    checks.label_range(low, int(labels.max()), dtype, fn)


def _table_from(
    one: Any,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    grey_dtype: np.dtype[Any] | None,
    with_contacts: bool,
    unit: str | None = None,
) -> Any:
    """The table from the merged one-pass tables (``_onepass.Merged``)."""
    n = len(one.names)
    lab = Labels(None, n, one.names)
    boxes, counts, centres, moments, axes = _onepass.chain(one.sums, shape, n)
    if max(shape, default=0) > _BOX_LIMIT:
        boxes = _wide_boxes(one.sums, n)
    coordination = _coordination_from_pairs(one.codes, n, one.names) if with_contacts else np.zeros(n, np.uint8)
    return _finish(
        lab,
        shape,
        spacing,
        boxes,
        counts,
        centres,
        moments,
        axes,
        one.sums,
        coordination,
        one.grey,
        grey_dtype,
        with_contacts,
        unit,
    )


def _measure_chunked(
    labels: Any,
    grey: Any,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    unit: str | None,
    grey_dtype: np.dtype[Any] | None,
    compute: bool,
    with_contacts: bool,
    progress: Progress | None,
) -> Any:
    import dask.array as da
    from dask.delayed import delayed

    fn = "voxelworks.measure"
    labels = labels if is_dask(labels) else da.from_array(labels, chunks="auto")
    if grey is not None and not is_dask(grey):
        grey = da.from_array(grey, chunks=labels.chunks)
    _check_values_chunked(labels, fn)
    merged = _onepass.chunked(labels, grey, with_contacts)
    table = delayed(_table_from, pure=True)(merged, shape, spacing, grey_dtype, with_contacts, unit)
    if compute:
        if progress is None:
            result = graph.compute(merged)[0]
        else:
            with _onepass.voxel_callback(progress, "measuring (chunked)", labels):
                result = graph.compute(merged)[0]
        trim_memory()
        frame = _table_from(result, shape, spacing, grey_dtype, with_contacts, unit)
        del result
        trim_memory()
        return frame
    return _lazy_frame(table, _meta_table(grey_dtype, with_contacts, _box_dtype(shape)))


# boundingBoxes' table is uint16: it refuses volumes longer than this along an
# axis, and the table's boxes of such a volume are uint32 instead.
_BOX_LIMIT = 1 << 16


def _box_dtype(shape: tuple[int, ...]) -> np.dtype[Any]:
    return np.dtype(np.uint32 if max(shape, default=0) > _BOX_LIMIT else np.uint16)


def _wide_boxes(sums: np.ndarray[Any, Any], n: int) -> np.ndarray[Any, Any]:
    """The boxes of an n-row table of merged sums (rows 1 .. K) as uint32, in
    boundingBoxes' column order (zmin, zmax, ymin, ymax, xmin, xmax)."""
    boxes = np.zeros((n, 6), np.uint32)
    boxes[sums[:, sum_column("label")]] = sums[:, [sum_column(f"{a}_{e}") for a in AXES for e in ("min", "max")]]
    return boxes


def _check_values_chunked(labels: Any, fn: str) -> None:
    dtype = np.dtype(labels.dtype)
    if labels.size == 0 or (dtype.kind == "u" and dtype.itemsize <= 4):
        return
    high, low = graph.compute(labels.max(), labels.min() if dtype.kind == "i" else 0)
    checks.label_range(int(low), int(high), dtype, fn)


def _meta_table(grey_dtype: np.dtype[Any] | None, with_contacts: bool, box_dtype: np.dtype[Any]) -> Any:
    lab = Labels(np.zeros((1, 1, 1), np.uint32), 1, None)
    z = np.zeros
    return _finish(
        lab,
        (1, 1, 1),
        (1.0, 1.0, 1.0),
        z((1, 6), box_dtype),
        z(1, np.uint32),
        z((1, 3), np.float32),
        z((1, 3), np.float32),
        z((1, 9), np.float32),
        z((0, SUM_WIDTH), np.int64),
        z(1, np.uint8),
        None,
        grey_dtype,
        with_contacts,
    )


def _lazy_frame(table: Any, meta: Any) -> Any:
    import dask.dataframe as dd

    return dd.from_delayed([table], meta=meta, verify_meta=False)


if measure.__doc__:  # None under python -OO
    measure.__doc__ += "\n    Columns:\n\n" + column_list(("grain", "grey")) + "\n"
