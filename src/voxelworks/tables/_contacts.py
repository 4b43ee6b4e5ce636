"""Which labels touch, and the geometry of each contact: its centre, its normal,
its area and the branch vector between the two grains' centres.

A contact is any voxel face, edge or corner shared (26-connectivity; 6 and 18
are options): one native pass (``_chunks.contactSums``) lists every touching
pair with exact integer sums, on the whole volume or chunk by chunk with a
one-voxel halo; chunks' sums add up to the whole volume's, so both paths give
the same table. (``regionWorks.labelContacts``, the module function, keeps its
own rule: corner neighbours only, at most 255 contacts per label; ``measure``'s
``coordination`` column follows it.)

The contact normal is the normal of the plane fitted by least squares to the
midpoints of the voxel faces shared by the two grains, oriented from a to b by
the faces' own orientation. A plane needs faces that spread over two
directions: where there are fewer than ``MIN_FACES``, or their midpoints lie
along a line, or spread about as much across the plane as along it, the
normal is NaN and ``normal_note`` says which. A plane whose normal lies far
from the sum of the faces' oriented areas (``DISAGREE_DEGREES``) is not
trusted either: NaN, "faces disagree".
"""

from __future__ import annotations

from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, NamedTuple

import numpy as np

import voxelworks._chunks as _chunks
from voxelworks._core import checks, graph
from voxelworks._core import progress as reporting
from voxelworks._core.graph import chunk_starts, is_dask, label_sums, reduce_delayed
from voxelworks._core.layout import CONTACT_WIDTH, SUM_WIDTH, contact_column, sum_column
from voxelworks._core.progress import Progress
from voxelworks._core.runtime import threads
from voxelworks.tables import _interface
from voxelworks.tables._labels import Contacts, dask_labels, numpy_labels, pandas
from voxelworks.tables._schema import AXES, PAIR_COLUMNS, column_list

__all__ = ["contacts", "CONNECTIVITIES", "NOTES", "MIN_FACES"]

CONNECTIVITIES = checks.CONNECTIVITIES
# A plane through fewer faces than this is left undefined: three faces span a
# plane only by the accident of where they lie, and the grid turns them by tens
# of degrees.
MIN_FACES = 6
# The spreads (variances) of the face midpoints, smallest s0 to largest s2: the
# plane is defined when they spread across two directions (s1 > LINE * s2) and
# far less across the plane than along it (s0 < FLAT * s1).
LINE = 0.01
FLAT = 0.5
# The sum of the shared faces' oriented areas is a second, coarser estimate of
# the normal (the planes fitted on the balls of the tests lie within 11 degrees
# of it): a plane further than this from it was fitted to faces that do not
# lie along the contact (a strip whose spread across is the grid's steps, not
# the contact's), and on small Voronoi contacts such planes lay up to 107
# degrees from the true normal.
DISAGREE_DEGREES = 30.0
NOTES = {
    "fitted": "the normal is defined",
    "no shared face": "the grains meet only along voxel edges or at corners",
    "too few faces": f"fewer than {MIN_FACES} shared faces",
    "faces in a line": "the shared faces lie along one line",
    "not flat": "the shared faces spread about as much across any plane as along it",
    "faces disagree": f"the fitted plane's normal lies more than {DISAGREE_DEGREES:g} degrees from the sum of "
    "the shared faces' oriented areas (or that sum is 0)",
}
# Where the rows of exact sums per pair (contactSums) and per label hold what is read here.
_ZONE, _ZONE_SUM, _FACES = contact_column("zone_voxels"), contact_column("zone_sum_z"), contact_column("faces_z")
_SIGNED, _MID, _MID2 = contact_column("signed_z"), contact_column("mid2_sum_z"), contact_column("mid2_sum_zz")
_COUNT, _SUM_Z = sum_column("voxels"), sum_column("sum_z")


# ----- sums -----------------------------------------------------------------------------


def _merge(*parts: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]) -> tuple[np.ndarray[Any, Any], ...]:
    """Pair codes and sums of several blocks as one table: integer addition, so
    the result does not depend on the blocks or their order (int64 additions
    wrap like the kernel's words; _check_bounds tells whether they could have)."""
    codes = np.concatenate([p[0] for p in parts])
    sums = np.concatenate([p[1] for p in parts])
    if len(parts) == 1:
        return codes, sums
    order = np.argsort(codes, kind="stable")
    codes, sums = codes[order], sums[order]
    if len(codes) == 0:
        return codes, sums
    start = np.flatnonzero(np.concatenate(([True], codes[1:] != codes[:-1])))
    with np.errstate(over="ignore"):
        return codes[start], np.add.reduceat(sums, start, axis=0)


def _check_bounds(sums: np.ndarray[Any, Any], shape: tuple[int, ...], fn: str) -> None:
    """The sums of a pair are below its count times the largest term: where that
    bound stays below 2^63, no sum can have wrapped."""
    side = 2 * max(shape) + 1
    limit = float(2**62)
    faces = sums[:, _FACES : _FACES + 3].sum(axis=1).astype(np.float64)
    if np.any(faces * side * side >= limit) or np.any(sums[:, _ZONE].astype(np.float64) * side >= limit):
        raise ValueError(f"{fn}: a contact of this volume of shape {tuple(shape)} is too large for 64-bit sums")


def _slabs(nz: int, parts: int) -> list[tuple[int, int]]:
    bounds = np.linspace(0, nz, parts + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:], strict=True) if b > a]


def _threads(nz: int, voxels: int) -> int:
    return max(1, min(threads(), nz, voxels // (1 << 20) + 1))


def _in_memory(
    volume: np.ndarray[Any, Any], connectivity: int, geometry: bool
) -> tuple[tuple[np.ndarray[Any, Any], ...], np.ndarray[Any, Any] | None]:
    """Pair sums of the whole volume and, with geometry, the merged label sums: z
    slabs side by side on threads (the native passes release the interpreter lock)."""
    nz, ny, nx = volume.shape
    if volume.size == 0:
        return (np.zeros(0, np.int64), np.zeros((0, CONTACT_WIDTH), np.int64)), (
            np.zeros((0, SUM_WIDTH), np.int64) if geometry else None
        )
    slabs = _slabs(nz, _threads(nz, volume.size))

    def pairs(slab: tuple[int, int]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
        return _chunks.contactSums(volume, (0, 0, 0), (slab[0], slab[1], 0, ny, 0, nx), connectivity, geometry)

    def labels(slab: tuple[int, int]) -> np.ndarray[Any, Any]:
        return _chunks.labelSums(volume[slab[0] : slab[1]], (slab[0], 0, 0))

    with ThreadPoolExecutor(len(slabs)) as pool:
        merged = _merge(*pool.map(pairs, slabs))
        sums = _chunks.mergeSums(list(pool.map(labels, slabs))) if geometry else None
    return merged, sums


def _block_sums(
    block: np.ndarray[Any, Any], origin: tuple[int, ...], core: tuple[int, ...], connectivity: int, geometry: bool
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    return _chunks.contactSums(np.ascontiguousarray(block, dtype=np.uint32), origin, core, connectivity, geometry)


def _chunked(volume: Any, connectivity: int, geometry: bool) -> tuple[Any, Any]:
    """Delayed pair sums and (with geometry) label sums of a dask volume: each chunk
    read with a one-voxel halo, its core's sums merged in a tree. Each window is
    sliced from the volume as it is chunked, so a task reads its chunk and thin
    slabs of its neighbours, and no task holds a neighbour's whole chunk (as an
    overlapped copy of the volume would)."""
    from dask.delayed import delayed

    shape = volume.shape
    starts = chunk_starts(volume.chunks)
    parts = []
    for index in np.ndindex(*volume.numblocks):
        window, origin, core = [], [], []
        for d, i in enumerate(index):
            lo, hi = int(starts[d][i]), int(starts[d][i + 1])
            a, b = max(0, lo - 1), min(int(shape[d]), hi + 1)
            window.append(slice(a, b))
            origin.append(a)
            core += [lo - a, hi - a]
        parts.append(
            delayed(_block_sums, pure=True)(volume[tuple(window)], tuple(origin), tuple(core), connectivity, geometry)
        )
    merged = reduce_delayed(parts, _merge) if len(parts) > 1 else delayed(_merge, pure=True)(parts[0])
    return merged, (label_sums(volume) if geometry else None)


# ----- the table ------------------------------------------------------------------------


def _normals(sums: np.ndarray[Any, Any], spacing: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], ...]:
    """Unit normals (physical, a towards b) of the planes fitted to the shared
    faces' midpoints, and the note of each pair as its index in NOTES (0, "fitted",
    where defined)."""
    k = len(sums)
    faces = sums[:, _FACES : _FACES + 3].sum(axis=1)
    notes = np.where(faces == 0, 1, np.where(faces < MIN_FACES, 2, 0)).astype(np.int8)
    normal = np.full((k, 3), np.nan)
    rows = np.flatnonzero(notes == 0)  # only these need a plane
    f = faces[rows].astype(np.float64)[:, None]
    # Moments in float64 about the mean, in physical units (midpoints are doubled coordinates).
    mean = sums[rows, _MID : _MID + 3] / f
    second = sums[rows, _MID2 : _MID2 + 6] / f
    cov = np.zeros((len(rows), 3, 3))
    for j, (p, q) in enumerate([(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]):
        c = (second[:, j] - mean[:, p] * mean[:, q]) * (spacing[p] * spacing[q] / 4)
        cov[:, p, q] = c
        cov[:, q, p] = c
    values, vectors = _chunks.symmetricEigen(cov)  # ascending values, vectors as columns
    values = np.maximum(values, 0.0)
    line = values[:, 1] <= LINE * values[:, 2]
    thick = ~line & (values[:, 0] >= FLAT * values[:, 1])
    notes[rows[line]] = 3
    notes[rows[thick]] = 4
    fitted = ~line & ~thick
    n = vectors[fitted, :, 0]
    # Orientation: the sum of the faces' oriented areas points from a to b.
    area = np.array([spacing[1] * spacing[2], spacing[0] * spacing[2], spacing[0] * spacing[1]])
    vector_area = sums[rows[fitted], _SIGNED : _SIGNED + 3] * area
    along = np.einsum("ij,ij->i", n, vector_area)
    n[along < 0] *= -1
    size = np.sqrt(np.einsum("ij,ij->i", vector_area, vector_area))
    agree = np.abs(along) > np.cos(np.radians(DISAGREE_DEGREES)) * size
    notes[rows[fitted][~agree]] = list(NOTES).index("faces disagree")
    normal[rows[fitted][agree]] = n[agree]
    return normal, notes


def _pair_frame(
    codes: np.ndarray[Any, Any],
    sums: np.ndarray[Any, Any],
    label_sums: np.ndarray[Any, Any] | None,
    names: np.ndarray[Any, Any] | None,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    fn: str,
) -> Any:
    pd = pandas()
    a, b = codes >> 32, codes & 0xFFFFFFFF
    first, second, zone = PAIR_COLUMNS
    cols: dict[str, Any] = {}
    cols[first] = (names[a] if names is not None else a).astype(np.int64)
    cols[second] = (names[b] if names is not None else b).astype(np.int64)
    cols[zone] = sums[:, _ZONE].astype(np.int64)
    if label_sums is None:
        return pd.DataFrame(cols)
    _check_bounds(sums, shape, fn)
    d = np.asarray(spacing, np.float64)
    faces = sums[:, _FACES : _FACES + 3]
    cols["faces"] = faces.sum(axis=1).astype(np.int64)
    cols["area"] = faces @ np.array([d[1] * d[2], d[0] * d[2], d[0] * d[1]])
    zone = np.maximum(sums[:, _ZONE], 1).astype(np.float64)[:, None]
    centre = sums[:, _ZONE_SUM : _ZONE_SUM + 3] / zone
    for j, ax in enumerate(AXES):
        cols[f"centre_{ax}"] = centre[:, j]
    for j, ax in enumerate(AXES):
        cols[f"centre_{ax}_phys"] = centre[:, j] * d[j]
    normal, notes = _normals(sums, d)
    for j, ax in enumerate(AXES):
        cols[f"normal_{ax}"] = normal[:, j]
    cols["normal_note"] = pd.Categorical.from_codes(notes, categories=list(NOTES))
    # Grain centres: the means of their voxel coordinates, from exact sums.
    rows = label_sums[:, sum_column("label")]
    grain = label_sums[:, _SUM_Z : _SUM_Z + 3] / label_sums[:, _COUNT : _COUNT + 1].astype(np.float64)
    branch = (grain[np.searchsorted(rows, b)] - grain[np.searchsorted(rows, a)]) * d if len(codes) else np.zeros((0, 3))
    for j, ax in enumerate(AXES):
        cols[f"branch_{ax}"] = branch[:, j]
    length = np.sqrt(np.einsum("ij,ij->i", branch, branch))
    cols["branch_length"] = length
    with np.errstate(invalid="ignore", divide="ignore"):
        cosine = np.abs(np.einsum("ij,ij->i", branch, normal)) / length
    cols["branch_angle"] = np.degrees(np.arccos(np.clip(cosine, 0.0, 1.0)))
    return pd.DataFrame(cols)


def _coordination(
    codes: np.ndarray[Any, Any],
    n: int,
    names: np.ndarray[Any, Any] | None,
    label_sums: np.ndarray[Any, Any] | None,
    rows: np.ndarray[Any, Any] | None = None,
) -> Any:
    """Every label's coordination, 0 for a label that touches nothing, where the
    labels present are known (``rows``, the label sums, or a renumbering); else
    the labels that touch something."""
    pd = pandas()
    counts = np.bincount(np.concatenate([codes >> 32, codes & 0xFFFFFFFF]), minlength=n)
    if rows is not None:
        present = rows
    elif label_sums is not None:
        present = np.unique(label_sums[:, 0][label_sums[:, 0] > 0])
    elif names is not None:
        present = np.arange(1, n)
    else:
        present = np.flatnonzero(counts)
    index = names[present] if names is not None else present
    return pd.Series(
        counts[present].astype(np.int64), index=pd.Index(index.astype(np.int64), name="label"), name="coordination"
    )


class Filters(NamedTuple):
    """The contacts worth counting: at least ``min_faces`` shared faces, ``min_area``
    of shared area, and (where not None) an interface grey ratio of at least
    ``min_interface_grey`` and a branch grey ratio of at least ``min_branch_grey``."""

    min_faces: int = 0
    min_area: float = 0.0
    min_interface_grey: float | None = None
    min_branch_grey: float | None = None


def _finish(
    n: int,
    names: np.ndarray[Any, Any] | None,
    shape: tuple[int, ...],
    spacing: tuple[float, float, float],
    merged: Any,
    label_sums: Any,
    fn: str,
    rows: np.ndarray[Any, Any] | None = None,
    grey: _interface.GreySums | None = None,
    keep: Filters | None = None,
    minimum: np.ndarray[Any, Any] | None = None,
    unit: str | None = None,
) -> Contacts:
    codes, sums = merged
    frame = _pair_frame(codes, sums, label_sums, names, shape, spacing, fn)
    if grey is not None and minimum is not None:
        for name, values in _interface.columns(codes, grey).items():
            frame[name] = values
        for name, values in _interface.branch_columns(minimum, grey).items():
            frame[name] = values
    if keep is not None and keep != Filters():
        kept = np.ones(len(frame), bool)
        if keep.min_faces:
            kept &= frame["faces"].to_numpy() >= keep.min_faces
        if keep.min_area:
            kept &= frame["area"].to_numpy() >= keep.min_area
        if keep.min_interface_grey is not None:  # NaN (no shared face) is not kept
            kept &= frame["interface_grey_ratio"].to_numpy() >= keep.min_interface_grey
        if keep.min_branch_grey is not None:
            kept &= frame["branch_grey_ratio"].to_numpy() >= keep.min_branch_grey
        frame = frame[kept].reset_index(drop=True)
        codes = codes[kept]
    coordination = _coordination(codes, n, names, label_sums, rows)
    return Contacts(checks.recorded(frame, spacing, unit), checks.recorded(coordination, spacing, unit))


def contacts(
    labels: Any,
    *,
    spacing: float | Sequence[float] | None = None,
    connectivity: int = 26,
    geometry: bool = True,
    compute: bool = False,
    progress: Progress | None = None,
    grey: Any = None,
    min_faces: int = 0,
    min_area: float = 0.0,
    min_interface_grey: float | None = None,
    min_branch_grey: float | None = None,
) -> Contacts:
    """The pairs of labels that touch, the geometry of each contact, and how many
    labels each label touches.

    Two labels touch when a voxel of one has a neighbour of the other: any face,
    edge or corner shared (``connectivity=26``), faces and edges (18) or faces
    only (6). Returns ``Contacts(pairs, coordination)``: ``pairs`` a DataFrame with
    one row per touching pair, ``label_a < label_b``, sorted, and ``voxels``, the
    voxels of the contact zone (voxels of either label with a neighbour of the
    other); ``coordination`` a Series (int64) indexed by label with the number of
    labels that each touching label touches. There is no limit on that number.
    ``labels`` and ``grey`` may be NumPy, dask, or files opened by
    ``voxelworks.io.open_volume`` (read whole). ``spacing``: the voxel size (z,
    y, x, or one number); None (the default): the one the opened ``labels``
    records, else the opened ``grey``'s, else 1 1 1; a spacing given wins over
    a file's, without a warning. Both results' ``attrs`` hold the ``spacing``
    used and its ``unit`` (the file's where its voxel size is used, else None).

    With ``geometry`` (the default) the pairs also hold, in float64: ``faces``
    (int64), the voxel faces the two share, and ``area``, their area in the units
    of ``spacing`` (z, y, x, or one number); ``centre_z`` … ``centre_x``, the
    mean of the contact zone's voxel coordinates, and ``centre_*_phys``, scaled
    by the spacing; ``normal_z`` … ``normal_x``, the unit normal from a towards b
    in physical space, fitted to the shared faces (NaN where they define no
    plane, with the reason in ``normal_note``: "no shared face", "too few faces",
    "faces in a line", "not flat" or "faces disagree", where the fitted plane's
    normal lies more than 30 degrees from the sum of the faces' oriented areas;
    "fitted" where defined); ``branch_z`` …
    ``branch_x``, the physical vector from a's centre to b's (centres as in
    ``measure``), ``branch_length`` and ``branch_angle``, the angle in degrees
    between the branch vector and the normal's axis (0 to 90).

    With ``grey``, a grey-level volume on the same grid, the pairs also hold
    ``interface_grey``, the mean grey over the shared faces (each face the mean of
    its two voxels; NaN without a shared face), and ``interface_grey_ratio``, that
    over the mean grey of the solid (every labelled voxel): near 1 at a true
    contact, lower where the scan's blur bridged a gap between two grains; and
    ``branch_grey_min``, the least grey along the segment between the two
    grains' centres (the voxels nearest to points every half voxel), with
    ``branch_grey_ratio``, that over the solid's mean grey.

    Filters, applied before anything is counted (the pairs, the coordination
    numbers and so the fabric): ``min_faces``, the shared faces a contact needs
    (a bridged gap often shares one); ``min_area``, the shared area in the
    spacing's unit²; ``min_interface_grey``, the interface grey ratio a contact
    needs (with ``grey``; a contact without a shared face has none and goes);
    ``min_branch_grey``, the branch grey ratio it needs (with ``grey``).
    ``min_faces``, ``min_area`` and ``grey`` need ``geometry``.

    Dask input gives lazy results (``compute=True``: pandas ones) with the same
    values: the sums are exact integers, merged across chunks by addition.
    ``progress(step, done, total)``, if given, is called with done = 0 as each
    step starts, total being the volume's voxels (see ``voxelworks._core.progress``).

    Example: ``pairs, coordination = voxelworks.contacts(labels, spacing=(2.0, 0.5, 0.5))``.
    """
    fn = "voxelworks.contacts"
    space, unit = checks.calibration(spacing, (labels, grey), fn)
    conn = int(checks.choice(connectivity, CONNECTIVITIES, fn, "connectivity"))
    keep = _filters(fn, geometry, grey is not None, min_faces, min_area, min_interface_grey, min_branch_grey)
    labels = checks.labels(checks.opened(labels, fn, "labels", check=checks.labels), fn)
    shape = tuple(int(s) for s in labels.shape)
    grey = checks.opened(grey, fn, "grey", check=lambda g, f, a: checks.same_grid(g, shape, f, a, "labels"))
    grey = None if grey is None else checks.same_grid(grey, shape, fn, "grey", "labels")
    voxels = checks.voxels(shape)
    if not is_dask(labels):
        reporting.start(progress, "numbering labels", voxels)
        lab = numpy_labels(labels, fn)
        reporting.start(progress, "contacts", voxels)
        merged, label_sums = _in_memory(lab.volume, conn, geometry)
        across, minimum = None, None
        if grey is not None and label_sums is not None:  # grey comes with geometry (_filters)
            reporting.start(progress, "interface grey", voxels)
            grey = np.asarray(grey.compute() if is_dask(grey) else grey)
            across = _interface.in_memory(lab.volume, grey)
            minimum = _interface.branch_minimum(grey, (0, 0, 0), merged[0], label_sums, shape)
        reporting.start(progress, "table", voxels)
        rows = None
        if label_sums is None and lab.names is None and lab.volume.size:  # the labels present, for coordination
            rows = np.flatnonzero(np.bincount(lab.volume.reshape(-1), minlength=lab.n)[1:]) + 1
        return _finish(lab.n, lab.names, shape, space, merged, label_sums, fn, rows, across, keep, minimum, unit)

    from dask.delayed import delayed

    reporting.start(progress, "numbering labels", voxels)
    lab = dask_labels(labels, fn)
    if lab.volume.size:
        merged, label_sums = _chunked(lab.volume, conn, geometry)
    else:
        merged = (np.zeros(0, np.int64), np.zeros((0, CONTACT_WIDTH), np.int64))
        label_sums = np.zeros((0, SUM_WIDTH), np.int64) if geometry else None

    across, minimum = None, None
    if grey is not None:
        across = _interface.chunked(lab.volume, grey)
        minimum = _interface.chunked_minimum(grey, merged, label_sums, shape, lab.volume.chunks)
    n, names = lab.n, lab.names  # the task closes over these, never over the volume

    def assemble(merged: Any, label_sums: Any, across: Any, minimum: Any) -> Contacts:
        return _finish(n, names, shape, space, merged, label_sums, fn, None, across, keep, minimum, unit)

    result = delayed(assemble, pure=True, nout=2)(merged, label_sums, across, minimum)
    if compute:
        reporting.start(progress, "contacts (chunked)", voxels)
        return Contacts(*graph.compute(result)[0])
    import dask.dataframe as dd

    empty = _finish(
        1,
        None,
        (1, 1, 1),
        space,
        (np.zeros(0, np.int64), np.zeros((0, CONTACT_WIDTH), np.int64)),
        np.zeros((0, SUM_WIDTH), np.int64) if geometry else None,
        fn,
        grey=None if grey is None else _interface.empty(),
        minimum=None if grey is None else np.zeros(0),
    )
    return Contacts(
        dd.from_delayed([result[0]], meta=empty.pairs, verify_meta=False),
        dd.from_delayed([result[1]], meta=empty.coordination, verify_meta=False),
    )


def _filters(
    fn: str, geometry: bool, grey: bool, min_faces: Any, min_area: Any, min_interface_grey: Any, min_branch_grey: Any
) -> Filters:
    def ratio(value: Any, argument: str) -> float | None:
        if value is None:
            return None
        if not grey:
            raise checks.ArgumentError(fn, argument, "needs a grey volume (grey=...), got none")
        return checks.number(value, fn, argument, 0.0, False)

    keep = Filters(
        checks.count(min_faces, fn, "min_faces", 0),
        checks.number(min_area, fn, "min_area", 0.0, strict=False),
        ratio(min_interface_grey, "min_interface_grey"),
        ratio(min_branch_grey, "min_branch_grey"),
    )
    if not geometry and (keep.min_faces or keep.min_area):
        which = "min_faces" if keep.min_faces else "min_area"
        raise checks.ArgumentError(fn, which, "needs geometry=True (the shared faces and area), got geometry=False")
    if grey and not geometry:
        raise checks.ArgumentError(fn, "grey", "needs geometry=True (the grains' centres), got geometry=False")
    return keep


if contacts.__doc__:  # None under python -OO
    contacts.__doc__ += "\n    Columns of ``pairs``:\n\n" + column_list(("pair", "geometry", "interface")) + "\n"
