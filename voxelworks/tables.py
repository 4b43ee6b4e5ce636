"""Tables of grains and of their contacts, built from the regionWorks chain (in
memory) or from ``voxelworks.dask`` (chunked), with the same columns: see
``measure`` and ``contacts``."""

from __future__ import annotations

import importlib
import math
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np

from voxelworks import _onepass

__all__ = ["measure", "contacts", "Contacts", "COLUMNS", "GREY_COLUMNS", "PAIR_COLUMNS", "ContactOverflow"]

AXES = "zyx"
BOX_COLUMNS = ["zmin", "zmax", "ymin", "ymax", "xmin", "xmax"]
COLUMNS = (
    ["label", "voxels", "volume"]
    + BOX_COLUMNS
    + [f"centre_{a}" for a in AXES]
    + [f"centre_{a}_phys" for a in AXES]
    + ["moment_0", "moment_1", "moment_2"]
    + [f"axis_{k}_{a}" for k in range(3) for a in AXES]
    + ["equivalent_diameter", "elongation", "flatness", "touches_border", "coordination"]
)
GREY_COLUMNS = ["grey_mean", "grey_std", "grey_min", "grey_max"]
PAIR_COLUMNS = ["label_a", "label_b", "voxels"]

# Contacts per label tried before the largest table the 8-bit counts allow:
# grains rarely touch more than a few dozen others, and the tables grow with it.
CAPACITIES = (32, 96, 255)
# Marks contact-volume voxels the module never wrote; 0 means a dropped contact.
_UNWRITTEN = np.uint32(0xFFFFFFFF)
# Label values beyond both of these are renumbered (in order) first, so that the
# per-label tables (a few hundred bytes a row with the contact tables) stay
# about as small as the label volume itself: a row per 64 voxels at most.
_DENSE_LIMIT = 1 << 20
_VOXELS_PER_ROW = 64
# Partial tables of chunks are merged this many at a time.
MERGE_WIDTH = 8
# Voxels per bincount when summing grey values: 2**20 squares of 16-bit values
# stay below 2**53, so the float64 partial sums of such values are exact.
_SLAB = 1 << 20


class ContactOverflow(ValueError):
    """A label touches more labels than the contact counts (8-bit) can hold."""


class Contacts(NamedTuple):
    pairs: Any  # DataFrame: label_a < label_b, voxels; sorted by (label_a, label_b)
    coordination: Any  # Series indexed by label: number of labels each touches


def _module(name: str) -> Any:
    return importlib.import_module(name)


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("voxelworks.measure needs pandas: pip install 'voxelworks[tables]'") from error
    return pandas


def _is_dask(x: Any) -> bool:
    try:
        from dask.base import is_dask_collection
    except ImportError:
        return False
    return bool(is_dask_collection(x))


# ----- argument checks ------------------------------------------------------------------


def _check_volume(x: Any, fn: str, what: str) -> Any:
    if not _is_dask(x):
        x = np.asarray(x)
    if x.ndim != 3:
        raise ValueError(f"{fn}: {what} must be a 3-D (z, y, x) volume, got shape {tuple(x.shape)}")
    return x


def _check_labels(labels: Any, fn: str) -> Any:
    labels = _check_volume(labels, fn, "labels")
    dtype = np.dtype(labels.dtype)
    if not np.issubdtype(dtype, np.integer):
        raise TypeError(f"{fn}: labels must be an integer label volume (0 = background), got element type {dtype}")
    return labels


def _check_range(low: int, high: int, dtype: np.dtype[Any], fn: str) -> None:
    if low < 0:
        raise ValueError(f"{fn}: labels must not be negative, got {low} ({dtype})")
    if high > 0xFFFFFFFF:
        raise ValueError(f"{fn}: labels must fit in 32 bits (at most 4294967295), got {high} ({dtype})")


def _check_grey(grey: Any, shape: tuple[int, ...], fn: str) -> Any:
    grey = _check_volume(grey, fn, "grey")
    if tuple(grey.shape) != tuple(shape):
        raise ValueError(f"{fn}: grey has shape {tuple(grey.shape)}, but labels have shape {tuple(shape)}; "
                         "both must be on the same grid")
    dtype = np.dtype(grey.dtype)
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise TypeError(f"{fn}: grey must hold integer or floating-point values, got element type {dtype}")
    return grey


def _check_spacing(spacing: Any, fn: str) -> tuple[float, float, float]:
    try:
        values = np.asarray(spacing, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{fn}: spacing must be one number or three (z, y, x), got {spacing!r}") from None
    if values.ndim == 0:
        values = np.repeat(values, 3)
    if values.shape != (3,):
        raise ValueError(f"{fn}: spacing must be one number or three (z, y, x), got {spacing!r}")
    if not np.all(np.isfinite(values)) or np.any(values <= 0):
        raise ValueError(f"{fn}: spacing must be positive and finite, got {tuple(float(v) for v in values)}")
    return tuple(float(v) for v in values)  # type: ignore[return-value]


# ----- label values ---------------------------------------------------------------------


class _Labels(NamedTuple):
    volume: Any  # uint32, numbered 0 .. n - 1 (NumPy C-contiguous or dask)
    n: int  # rows of the per-label tables
    names: np.ndarray[Any, Any] | None  # original label of each row when renumbered, else None


def _numpy_labels(labels: np.ndarray[Any, Any], fn: str) -> _Labels:
    if labels.size == 0:
        return _Labels(np.zeros(labels.shape, np.uint32), 1, None)
    high = int(labels.max())
    low = int(labels.min()) if np.issubdtype(labels.dtype, np.signedinteger) else 0
    _check_range(low, high, labels.dtype, fn)
    if high < max(_DENSE_LIMIT, labels.size // _VOXELS_PER_ROW):
        return _Labels(np.ascontiguousarray(labels, dtype=np.uint32), high + 1, None)
    names, inverse = np.unique(labels, return_inverse=True)
    if names[0] != 0:
        names, inverse = np.concatenate(([0], names)), inverse + 1
    return _Labels(inverse.reshape(labels.shape).astype(np.uint32), len(names), names.astype(np.int64))


def _rank_block(block: np.ndarray[Any, Any], names: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    return np.searchsorted(names, block).astype(np.uint32)


def _dask_labels(labels: Any, fn: str) -> _Labels:
    import dask
    import dask.array as da

    if labels.size == 0:
        return _Labels(labels.astype(np.uint32), 1, None)
    signed = np.issubdtype(labels.dtype, np.signedinteger)
    high, low = dask.compute(labels.max(), labels.min() if signed else 0)
    _check_range(int(low), int(high), labels.dtype, fn)
    if int(high) < max(_DENSE_LIMIT, labels.size // _VOXELS_PER_ROW):
        return _Labels(labels.astype(np.uint32), int(high) + 1, None)
    names = np.union1d([0], da.unique(labels).compute()).astype(np.int64)
    ranked = labels.map_blocks(_rank_block, names, dtype=np.uint32)
    return _Labels(ranked, len(names), names)


# ----- contacts -------------------------------------------------------------------------


def _contact_tables(labels: np.ndarray[Any, Any], n: int, present: int | None = None,
                    names: np.ndarray[Any, Any] | None = None) -> tuple[np.ndarray[Any, Any], ...]:
    """labelContacts on a whole (uint32) volume with tables as small as will do.
    Returns the contact volume (unwritten voxels marked), the counts and the pairs
    (rows 1 .. K). ``present``: the number of labels present, if known;
    ``names``: the label of each row where the labels were renumbered.
    Raises ContactOverflow when a label touches more than 255."""
    labelContacts = _module("regionWorks").labelContacts
    if present is None:
        present = int(np.count_nonzero(np.bincount(labels.reshape(-1), minlength=n)[1:])) if labels.size else 0
    for capacity in CAPACITIES:
        contact = np.full(labels.shape, _UNWRITTEN, np.uint32)
        counts = np.zeros(n, np.uint8)
        table = np.zeros((n, 2 * capacity), np.uint32)
        # Every contact takes a place in the rows of two present labels.
        pairs = np.zeros((present * capacity // 2 + 2, 2), np.uint32)
        labelContacts(labels, contact, counts, table, pairs)
        if not np.any(contact == 0):  # nothing dropped: the result does not depend on the capacity
            found = int(np.count_nonzero(pairs[1:, 0]))
            return contact, counts, pairs[1 : found + 1]
    raise _overflow(np.flatnonzero(counts >= 255), names)


def _overflow(rows: np.ndarray[Any, Any], names: np.ndarray[Any, Any] | None) -> ContactOverflow:
    labels = (names[rows] if names is not None else rows)[:5].tolist()
    return ContactOverflow(f"labels {labels} touch more than 255 other labels; the contact counts of "
                           "labelContacts are 8-bit (measure with coordination=False to leave them out)")


def _contact_partial(block: np.ndarray[Any, Any], core: tuple[slice, ...], n: int,
                     names: np.ndarray[Any, Any] | None) -> tuple[np.ndarray[Any, Any], ...]:
    """Pairs (as int64 codes a * 2**32 + b) and the contact voxels of each within
    the block's core, for a block extended by one voxel where it has neighbours."""
    labels = np.ascontiguousarray(block, dtype=np.uint32)
    local = None
    if n > max(4096, labels.size // 32):
        # Tables of n rows would outweigh the chunk: number its own labels in
        # order, which keeps every contact and which label of a pair is smaller.
        local, inverse = np.unique(labels, return_inverse=True)
        if local[0] != 0:
            local, inverse = np.concatenate(([0], local)), inverse + 1
        labels = inverse.reshape(labels.shape).astype(np.uint32)
        names = local if names is None else names[local]
    rows = n if local is None else len(local)
    contact, _, pairs = _contact_tables(labels, rows, None if local is None else rows - 1, names)
    if local is not None:
        pairs = local[pairs]
    codes = pairs[:, 0].astype(np.int64) << 32 | pairs[:, 1].astype(np.int64)
    inner = contact[core].reshape(-1)
    voxels = np.bincount(inner[inner != _UNWRITTEN], minlength=len(pairs) + 1)[1:]
    return codes, voxels.astype(np.int64)


def _merge_contacts(*parts: tuple[np.ndarray[Any, Any], ...]) -> tuple[np.ndarray[Any, Any], ...]:
    codes = np.concatenate([p[0] for p in parts])
    voxels = np.concatenate([p[1] for p in parts])
    unique, inverse = np.unique(codes, return_inverse=True)
    return unique, np.bincount(inverse.reshape(-1), weights=voxels, minlength=len(unique)).astype(np.int64)


def _pairs_in_memory(labels: np.ndarray[Any, Any], n: int,
                     names: np.ndarray[Any, Any] | None) -> tuple[np.ndarray[Any, Any], ...]:
    """Sorted pair codes, contact voxels per pair and the module's counts per label."""
    contact, counts, pairs = _contact_tables(labels, n, names=names)
    written = contact.reshape(-1)
    voxels = np.bincount(written[written != _UNWRITTEN], minlength=len(pairs) + 1)[1:].astype(np.int64)
    codes = pairs[:, 0].astype(np.int64) << 32 | pairs[:, 1].astype(np.int64)
    order = np.argsort(codes)
    return codes[order], voxels[order], counts


def _pairs_chunked(volume: Any, n: int, names: np.ndarray[Any, Any] | None) -> Any:
    """A Delayed of (sorted pair codes, contact voxels per pair): each chunk with a
    one-voxel halo, so every voxel sees its corner neighbours as on the whole volume."""
    import dask.array as da
    from dask.delayed import delayed

    depth = {d: 1 if s > 1 else 0 for d, s in enumerate(volume.shape)}
    ext = da.overlap.overlap(volume, depth=depth, boundary="none")
    blocks = ext.to_delayed()
    counts = [len(c) for c in ext.chunks]
    shared = delayed(names, pure=True)
    parts = []
    for index in np.ndindex(*blocks.shape):
        core = tuple(slice(depth[d] if i > 0 else 0, -depth[d] if (i < counts[d] - 1 and depth[d]) else None)
                     for d, i in enumerate(index))
        parts.append(delayed(_contact_partial, pure=True)(blocks[index], core, n, shared))
    while len(parts) > 1:
        parts = [delayed(_merge_contacts, pure=True)(*parts[i : i + MERGE_WIDTH])
                 for i in range(0, len(parts), MERGE_WIDTH)]
    return delayed(_merge_contacts, pure=True)(parts[0])


def _coordination_from_pairs(codes: np.ndarray[Any, Any], n: int,
                             names: np.ndarray[Any, Any] | None) -> np.ndarray[Any, Any]:
    ends = np.concatenate([codes >> 32, codes & 0xFFFFFFFF])
    coordination = np.bincount(ends, minlength=n)
    if coordination.max(initial=0) > 255:
        raise _overflow(np.flatnonzero(coordination > 255), names)
    return coordination.astype(np.uint8)


# ----- grey statistics ------------------------------------------------------------------


def _exact_grey(dtype: np.dtype[Any]) -> bool:
    return np.issubdtype(dtype, np.integer) and dtype.itemsize <= 2


def _grey_partial(labels: np.ndarray[Any, Any], grey: np.ndarray[Any, Any], n: int) -> tuple[np.ndarray[Any, Any], ...]:
    """Per-label sum, sum of squares, minimum and maximum of the grey values."""
    exact = _exact_grey(grey.dtype)
    total = np.zeros(n, np.int64 if exact else np.float64)
    squares = np.zeros(n, np.uint64 if exact else np.float64)
    kind = grey.dtype if np.issubdtype(grey.dtype, np.floating) else np.dtype(np.int64)
    low = np.full(n, np.inf if kind.kind == "f" else np.iinfo(np.int64).max, kind)
    high = np.full(n, -np.inf if kind.kind == "f" else np.iinfo(np.int64).min, kind)
    flat_l = np.asarray(labels).reshape(-1)
    flat_g = np.asarray(grey).reshape(-1)
    for start in range(0, flat_l.size, _SLAB):
        lab = flat_l[start : start + _SLAB]
        value = flat_g[start : start + _SLAB]
        wide = value.astype(np.float64)
        s = np.bincount(lab, weights=wide, minlength=n)
        q = np.bincount(lab, weights=wide * wide, minlength=n)
        if exact:  # integer partial sums below 2**53: exact, so converted without loss
            total += s.astype(np.int64)
            squares += q.astype(np.uint64)
        else:
            total += s
            squares += q
        np.minimum.at(low, lab, value.astype(kind, copy=False))
        np.maximum.at(high, lab, value.astype(kind, copy=False))
    return total, squares, low, high


def _merge_grey(*parts: tuple[np.ndarray[Any, Any], ...]) -> tuple[np.ndarray[Any, Any], ...]:
    total, squares, low, high = (np.array(a, copy=True) for a in parts[0])
    for p in parts[1:]:
        total += p[0]
        squares += p[1]
        np.minimum(low, p[2], out=low)
        np.maximum(high, p[3], out=high)
    return total, squares, low, high


def _grey_chunked(labels: Any, grey: Any, n: int) -> Any:
    from dask.delayed import delayed

    grey = grey.rechunk(labels.chunks)
    lb, gb = labels.to_delayed().reshape(-1), grey.to_delayed().reshape(-1)
    parts = [delayed(_grey_partial, pure=True)(a, b, n) for a, b in zip(lb, gb)]
    while len(parts) > 1:
        parts = [delayed(_merge_grey, pure=True)(*parts[i : i + MERGE_WIDTH])
                 for i in range(0, len(parts), MERGE_WIDTH)]
    return parts[0]


def _grey_columns(sums: tuple[np.ndarray[Any, Any], ...], counts: np.ndarray[Any, Any],
                  dtype: np.dtype[Any]) -> dict[str, np.ndarray[Any, Any]]:
    total, squares, low, high = sums
    c = counts.astype(np.float64)
    mean = total.astype(np.float64) / c
    variance = np.maximum(squares.astype(np.float64) / c - mean * mean, 0.0)
    return {"grey_mean": mean, "grey_std": np.sqrt(variance),
            "grey_min": low.astype(dtype), "grey_max": high.astype(dtype)}


# ----- the table ------------------------------------------------------------------------


def _shape_moments(moments: np.ndarray[Any, Any], axes: np.ndarray[Any, Any], spacing: tuple[float, float, float]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Elongation and flatness from the inertia moments (largest first) and axes.
    The scatter matrix S of a label's voxel offsets and its inertia tensor T share
    axes, with s_k = tr(T) / 2 - t_k; in physical units S becomes D S D, D the
    diagonal of the spacing, which needs the tensor itself unless D is a multiple
    of the identity."""
    t = moments.astype(np.float64)
    s = t.sum(axis=1, keepdims=True) / 2 - t  # ascending along the row: short, middle, long axis
    if spacing[0] != spacing[1] or spacing[1] != spacing[2]:
        v = axes.astype(np.float64).reshape(-1, 3, 3)  # rows: axes of moment 0, 1, 2
        scatter = np.einsum("nki,nk,nkj->nij", v, s, v)
        d = np.asarray(spacing)
        scatter = scatter * d[None, :, None] * d[None, None, :]
        ok = np.all(np.isfinite(scatter), axis=(1, 2))
        s = np.full_like(s, np.nan)
        if ok.any():
            s[ok] = np.linalg.eigvalsh(scatter[ok])  # ascending
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.maximum(s, 0.0)
        elongation = np.sqrt(s[:, 2] / s[:, 1])
        flatness = np.sqrt(s[:, 1] / s[:, 0])
    return elongation, flatness


def _table(rows: np.ndarray[Any, Any], names: np.ndarray[Any, Any] | None, shape: tuple[int, ...],
           spacing: tuple[float, float, float], boxes: np.ndarray[Any, Any], counts: np.ndarray[Any, Any],
           centres: np.ndarray[Any, Any], moments: np.ndarray[Any, Any], axes: np.ndarray[Any, Any],
           coordination: np.ndarray[Any, Any], grey: dict[str, np.ndarray[Any, Any]] | None) -> Any:
    pd = _pandas()
    label = (names[rows] if names is not None else rows).astype(np.int64)
    cols: dict[str, Any] = {"label": label, "voxels": counts[rows]}
    cols["volume"] = counts[rows].astype(np.float64) * (spacing[0] * spacing[1] * spacing[2])
    for j, name in enumerate(BOX_COLUMNS):
        cols[name] = boxes[rows, j]
    for j, a in enumerate(AXES):
        cols[f"centre_{a}"] = centres[rows, j]
    for j, a in enumerate(AXES):
        cols[f"centre_{a}_phys"] = centres[rows, j].astype(np.float64) * spacing[j]
    m = moments[rows].copy()
    v = axes[rows].copy()
    skipped = ~np.all(centres[rows] != 0, axis=1)  # rows momentOfInertia does not write
    m[skipped] = np.nan
    v[skipped] = np.nan
    for k in range(3):
        cols[f"moment_{k}"] = m[:, k]
    for k in range(3):
        for j, a in enumerate(AXES):
            cols[f"axis_{k}_{a}"] = v[:, 3 * k + j]
    cols["equivalent_diameter"] = np.cbrt(6.0 * cols["volume"] / math.pi)
    cols["elongation"], cols["flatness"] = _shape_moments(m, v, spacing)
    b = boxes[rows]
    top = np.array(shape) - 1
    cols["touches_border"] = (b[:, 0] == 0) | (b[:, 2] == 0) | (b[:, 4] == 0) | \
        (b[:, 1] == top[0]) | (b[:, 3] == top[1]) | (b[:, 5] == top[2])
    cols["coordination"] = coordination[rows]
    if grey is not None:
        for name, values in grey.items():
            cols[name] = values[rows]
    return pd.DataFrame(cols)


def _empty_grey(dtype: np.dtype[Any]) -> dict[str, np.ndarray[Any, Any]]:
    return {"grey_mean": np.zeros(0), "grey_std": np.zeros(0), "grey_min": np.zeros(0, dtype),
            "grey_max": np.zeros(0, dtype)}


def _finish(lab: _Labels, shape: tuple[int, ...], spacing: tuple[float, float, float], boxes: Any, counts: Any,
            centres: Any, moments: Any, axes: Any, coordination: Any, grey_sums: Any,
            grey_dtype: np.dtype[Any] | None, with_contacts: bool = True) -> Any:
    rows = np.flatnonzero(counts)
    rows = rows[rows > 0]
    grey = None
    if grey_dtype is not None:
        grey = _grey_columns(grey_sums, np.maximum(counts, 1), grey_dtype) if grey_sums is not None \
            else _empty_grey(grey_dtype)
    table = _table(rows, lab.names, shape, spacing, boxes, counts, centres, moments, axes, coordination, grey)
    return table if with_contacts else table.drop(columns="coordination")


def _finish_pairs(lab: _Labels, codes: np.ndarray[Any, Any], voxels: np.ndarray[Any, Any],
                  coordination: np.ndarray[Any, Any]) -> Contacts:
    pd = _pandas()
    a, b = codes >> 32, codes & 0xFFFFFFFF
    if lab.names is not None:
        a, b = lab.names[a], lab.names[b]
    pairs = pd.DataFrame(dict(zip(PAIR_COLUMNS, (a.astype(np.int64), b.astype(np.int64), voxels))))
    present = np.flatnonzero(coordination)
    index = lab.names[present] if lab.names is not None else present
    series = pd.Series(coordination[present], index=pd.Index(index.astype(np.int64), name="label"),
                       name="coordination")
    return Contacts(pairs, series)


def _report(progress: Callable[[str], None] | None, step: str) -> None:
    if progress is not None:
        progress(step)


def measure(labels: Any, grey: Any = None, *, spacing: float | Sequence[float] = (1, 1, 1), compute: bool = False,
            coordination: bool = True, progress: _onepass.Progress | None = None) -> Any:
    """A table with one row per label present in ``labels`` (0 is background).

    ``labels``: a 3-D integer volume (NumPy, anything array-like, or dask);
    labels need not be sequential, and n is found for you. ``grey``: an optional
    volume on the same grid, adding ``grey_mean``, ``grey_std`` (population),
    ``grey_min`` and ``grey_max``. ``spacing``: the voxel size (z, y, x), or one
    number, in the unit of your choice. NumPy input gives a pandas DataFrame;
    dask input gives a lazy dask DataFrame of one partition, or the pandas
    DataFrame with ``compute=True``. ``coordination=False`` leaves out the
    contacts. ``progress``, if given, is called as ``progress(step, done,
    total)`` with the voxels measured so far (on dask input with
    ``compute=True``, as each chunk is done).

    Every column comes from one pass over the labels (and the grey values),
    block by block on every core, whose memory beyond the inputs is a few
    blocks and a row of sums per label. Columns that equal a module's result
    (same element type, same bits): the box ``zmin`` … ``xmax`` (uint16,
    inclusive) of ``boundingBoxes``, ``voxels`` (uint32) of ``volumes``, the
    centre in voxels ``centre_z``, ``centre_y``, ``centre_x`` (float32) of
    ``centresOfMass``, and ``coordination`` (uint8, how many labels a label
    touches through a voxel corner, as ``labelContacts`` counts them). The
    principal moments ``moment_0`` (largest) … ``moment_2`` and axes
    ``axis_k_z``, ``axis_k_y``, ``axis_k_x`` of moment k (so ``axis_2_*`` is the
    long axis), in voxel units (float32), are those of the inertia tensor that
    ``momentOfInertia`` defines, taken from each label's exact integer
    coordinate moments (one rounding per tensor element, then its solver)
    rather than from its float32 offsets summed in double: they agree with the
    module to float32 rounding, a label symmetric under swapping two axes gets
    exactly equal moments, and they do not depend on how the volume is chunked.
    Rows that ``momentOfInertia`` skips (a centre coordinate of 0: a grain lying
    in a face plane) hold NaN in the moment, axis, elongation and flatness
    columns. Derived in float64: ``volume`` and ``centre_*_phys`` scaled by the
    spacing, ``equivalent_diameter`` of the sphere of that volume,
    ``elongation`` and ``flatness``, the square roots of the ratios of the
    principal second moments in physical space (long to middle, middle to
    short; 1 for a sphere), and ``touches_border`` (bool: the box reaches a face).

    The chunked path gives the same table bit for bit, except the grey mean
    and deviation of floating-point or 32- and 64-bit integer grey values: grey
    statistics are exact integer sums for 8- and 16-bit integer grey values,
    and float64 sums otherwise (in an order that depends on the blocks, so
    equal to float64 rounding across the two paths).
    Raises ContactOverflow when a label touches more than 255 others.

    Example: ``table = voxelworks.measure(labels, grey, spacing=(2.0, 0.5, 0.5))``.
    """
    fn = "voxelworks.measure"
    labels = _check_labels(labels, fn)
    shape = tuple(int(s) for s in labels.shape)
    grey_arr = None if grey is None else _check_grey(grey, shape, fn)
    space = _check_spacing(spacing, fn)
    grey_dtype = None if grey_arr is None else np.dtype(grey_arr.dtype)
    if grey_dtype is not None and np.issubdtype(grey_dtype, np.integer):
        grey_dtype = np.dtype(np.int64)  # the minimum and maximum of integer grey values, as exact integers
    if _is_dask(labels) or _is_dask(grey_arr):
        return _measure_chunked(labels, grey_arr, shape, space, grey_dtype, compute, coordination, progress)

    arr = np.asarray(labels)
    _check_values(arr, fn)
    one = _onepass.in_memory(arr, None if grey_arr is None else np.asarray(grey_arr), coordination, progress)
    return _table_from(one, shape, space, grey_dtype, coordination)


def _check_values(labels: np.ndarray[Any, Any], fn: str) -> None:
    """Label values beyond 0 .. 2**32 - 1 refused (a pass over the volume only
    for element types that can hold them)."""
    dtype = np.dtype(labels.dtype)
    if labels.size == 0 or (dtype.kind == "u" and dtype.itemsize <= 4):
        return
    low = int(labels.min()) if dtype.kind == "i" else 0
    _check_range(low, int(labels.max()), dtype, fn)


def _table_from(one: Any, shape: tuple[int, ...], spacing: tuple[float, float, float],
                grey_dtype: np.dtype[Any] | None, with_contacts: bool) -> Any:
    """The table from the merged one-pass tables (voxelworks._onepass.Merged)."""
    n = len(one.names)
    lab = _Labels(None, n, one.names)
    boxes, counts, centres, moments, axes = _onepass.chain(one.sums, shape, n)
    coordination = _coordination_from_pairs(one.codes, n, one.names) if with_contacts else np.zeros(n, np.uint8)
    return _finish(lab, shape, spacing, boxes, counts, centres, moments, axes, coordination, one.grey, grey_dtype,
                   with_contacts)


def _measure_chunked(labels: Any, grey: Any, shape: tuple[int, ...], spacing: tuple[float, float, float],
                     grey_dtype: np.dtype[Any] | None, compute: bool, with_contacts: bool,
                     progress: _onepass.Progress | None) -> Any:
    import dask
    import dask.array as da
    from dask.delayed import delayed

    fn = "voxelworks.measure"
    labels = labels if _is_dask(labels) else da.from_array(labels, chunks="auto")
    if grey is not None and not _is_dask(grey):
        grey = da.from_array(grey, chunks=labels.chunks)
    _check_values_chunked(labels, fn)
    merged = _onepass.chunked(labels, grey, with_contacts)
    table = delayed(_table_from, pure=True)(merged, shape, spacing, grey_dtype, with_contacts)
    if compute:
        if progress is None:
            return dask.compute(table)[0]
        with _onepass.voxel_callback(progress, "measuring (chunked)", labels):
            return dask.compute(table)[0]
    return _lazy_frame(table, _meta_table(grey_dtype, with_contacts))


def _check_values_chunked(labels: Any, fn: str) -> None:
    dtype = np.dtype(labels.dtype)
    if labels.size == 0 or (dtype.kind == "u" and dtype.itemsize <= 4):
        return
    import dask

    high, low = dask.compute(labels.max(), labels.min() if dtype.kind == "i" else 0)
    _check_range(int(low), int(high), dtype, fn)


def _meta_table(grey_dtype: np.dtype[Any] | None, with_contacts: bool) -> Any:
    lab = _Labels(np.zeros((1, 1, 1), np.uint32), 1, None)
    z = np.zeros
    return _finish(lab, (1, 1, 1), (1.0, 1.0, 1.0), z((1, 6), np.uint16), z(1, np.uint32), z((1, 3), np.float32),
                   z((1, 3), np.float32), z((1, 9), np.float32), z(1, np.uint8), None, grey_dtype, with_contacts)


def _lazy_frame(table: Any, meta: Any) -> Any:
    import dask.dataframe as dd

    return dd.from_delayed([table], meta=meta, verify_meta=False)


def contacts(labels: Any, *, compute: bool = False, progress: _onepass.Progress | None = None) -> Contacts:
    """The pairs of labels that touch, and how many labels each touches.

    Returns ``Contacts(pairs, coordination)``: ``pairs`` a DataFrame with one row
    per touching pair, ``label_a < label_b``, sorted, and ``voxels``, the number
    of voxels that ``labelContacts`` assigns to the pair in its contact volume
    (a voxel touching several labels through its corners goes to the last of
    them in its neighbour order; voxels of the volume's outer layer are not
    counted); ``coordination`` a Series indexed by label with the number of
    labels each touching label touches (the module's contact counts). Two labels
    touch when a voxel of one has a corner neighbour (dz, dy, dx all ±1) of the
    other. Dask input gives lazy results (``compute=True``: pandas ones).
    ``progress`` as for ``measure``.
    Raises ContactOverflow when a label touches more than 255 others.

    Example: ``pairs, coordination = voxelworks.contacts(labels)``.
    """
    fn = "voxelworks.contacts"
    labels = _check_labels(labels, fn)
    if not _is_dask(labels):
        arr = np.asarray(labels)
        _check_values(arr, fn)
        return _pairs_from(_onepass.in_memory(arr, None, True, progress, "finding contacts"))

    import dask

    _check_values_chunked(labels, fn)
    result = _delayed_pairs(_onepass.chunked(labels, None, True))
    if compute:
        if progress is None:
            return Contacts(*dask.compute(result)[0])
        with _onepass.voxel_callback(progress, "finding contacts (chunked)", labels):
            return Contacts(*dask.compute(result)[0])
    import dask.dataframe as dd

    empty = _finish_pairs(_Labels(None, 1, None), np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(1, np.uint8))
    return Contacts(dd.from_delayed([result[0]], meta=empty.pairs, verify_meta=False),
                    dd.from_delayed([result[1]], meta=empty.coordination, verify_meta=False))


def _pairs_from(one: Any) -> Contacts:
    n = len(one.names)
    lab = _Labels(None, n, one.names)
    return _finish_pairs(lab, one.codes, one.voxels, _coordination_from_pairs(one.codes, n, one.names))


def _delayed_pairs(merged: Any) -> Any:
    from dask.delayed import delayed

    return delayed(_pairs_from, pure=True, nout=2)(merged)
