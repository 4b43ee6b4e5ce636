"""Grains through time: how each grain of a first scan moved and turned by a
second scan of the same sample on the same grid.

``track(labels, grey0, grey1)`` gives one row per grain of ``labels``: the
displacement of its centre, its rotation, the correlation of its grey levels
after the match and whether the match can be trusted. The work per grain runs
in ``voxelworks._chunks.grainMotion`` (every core, interpreter lock released);
here are the checks, the whole-volume first guess, the block path of dask
volumes and the table.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from voxelworks._core import checks
from voxelworks._core.graph import is_dask
from voxelworks._core.layout import sum_column

__all__ = ["track", "STATUS", "rotation_vectors", "phase_shift"]

FN = "voxelworks.track"

# The words of the table's status column, by code: the kernel's codes 0 .. 4,
# then the two given here (the kernel's own 5, a read beyond the second scan's
# window, only ever asks the block path for a wider window).
STATUS = (
    "converged",
    "left the field of view",
    "no convergence",
    "too small",
    "textureless",
    "disagrees with neighbours",
    "non-finite grey values",
)
_TOO_SMALL = 3
_WINDOW = 5
_OUTLIER = 5
_NON_FINITE = 6

DEFAULT_SEARCH = 5
DEFAULT_MARGIN = 2
DEFAULT_MIN_NCC = 0.8
# A grain with fewer voxels is not tracked ("too small"): a rotation cannot be
# told from a grain a few voxels across.
MIN_VOXELS = 64
# The correlation stops once an update moves no point of the grain by more than this (voxels).
TOLERANCE = 1e-3
MAX_ITERATIONS = 50
# Grains per call of the kernel: the progress callback is called between calls.
_BATCH = 256
# The neighbours' check (the rule, stated once). A grain's neighbours are the
# NEIGHBOURS grains nearest to its centre whose matches are trusted. Its
# prediction is the value at its centre of the linear displacement field
# fitted to theirs (least squares, refitted twice without the neighbours
# beyond the bound below; a median would lag a gradient at the packing's
# faces), with the bound max(OUTLIER_VOXELS, OUTLIER_SPREAD x the median
# distance of the kept neighbours from the field). A match that departs from
# the prediction by more than that bound, and from the neighbours' median
# displacement (per component) by more than max(OUTLIER_VOXELS,
# OUTLIER_SPREAD x their median distance from it), disagrees with its
# neighbours: the median's bound keeps grains whose neighbours each move their
# own way, which a field fitted to a few of them cannot foresee. A grain with
# fewer than MIN_NEIGHBOURS trusted neighbours is not checked (nor is any grain
# of a scan with so few converged grains). A grain that disagrees, or did not
# converge, is searched again from its neighbours' prediction, up to RETRIES
# times (each from a new integer start), the grains with the most trusted
# grains among their nearest first, so that trust spreads outwards from the
# grains the whole-volume guess found, however far the motion departs from it.
NEIGHBOURS = 8
MIN_NEIGHBOURS = 4
OUTLIER_VOXELS = 2.0
OUTLIER_SPREAD = 3.0
RETRIES = 3
# The fit drops the neighbours far from it (by the bound's rule) this many
# times; directions spanned less than _CUT times the best carry no gradient.
_TRIMS = 2
_CUT = 0.02
# Non-finite grey levels are read as this value, and a grain whose correlation
# read one (the grain's points or their gradients in the first scan, the
# interpolation at its matched points in the second) is reported as such.
_FILL = 0.0

Progress = Callable[[str, int, int], None]


def _scipy(name: str) -> Any:
    """A scipy module (the ``segment`` extra), imported when first needed; it has no type information."""
    import importlib

    return importlib.import_module(name)


def phase_shift(first: Any, second: Any) -> np.ndarray[Any, Any]:
    """The whole-volume integer shift (z, y, x) that carries ``first`` onto
    ``second``, by phase correlation: the peak of the inverse transform of the
    normalised cross-power spectrum (shifts beyond half the volume read as
    negative)."""
    fft: Any = _scipy("scipy.fft")
    a = np.asarray(first, dtype=np.float32)
    b = np.asarray(second, dtype=np.float32)
    fa = fft.rfftn(a - a.mean(dtype=np.float64), workers=-1)
    fb = fft.rfftn(b - b.mean(dtype=np.float64), workers=-1)
    cross = fb * np.conj(fa)
    del fa, fb
    magnitude = np.abs(cross)
    cross /= np.maximum(magnitude, np.finfo(np.float32).tiny)
    del magnitude
    peak = fft.irfftn(cross, s=a.shape, workers=-1)
    where = np.unravel_index(int(np.argmax(peak)), peak.shape)
    return np.array([p if p <= n // 2 else p - n for p, n in zip(where, a.shape, strict=True)], np.float64)


def rotation_vectors(matrices: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Rotation vectors (z, y, x components, degrees) of rotation matrices that
    act on (z, y, x) coordinates: each vector's direction is the axis, right-
    handed in the (x, y, z) frame, and its length the angle. NaN rows stay NaN."""
    rotation: Any = _scipy("scipy.spatial.transform").Rotation
    m = np.asarray(matrices, np.float64).reshape(-1, 3, 3)
    out = np.full((len(m), 3), np.nan)
    good = np.isfinite(m).all(axis=(1, 2))
    if good.any():
        xyz = m[good][:, ::-1, ::-1]  # the same map written on (x, y, z) coordinates
        out[good] = np.degrees(rotation.from_matrix(xyz).as_rotvec())[:, ::-1]
    return out


def _guesses(guess: Any, n: int, grey0: Any, grey1: Any) -> np.ndarray[Any, Any]:
    if guess is None:
        return np.broadcast_to(phase_shift(grey0, grey1), (n, 3))
    try:
        g = np.asarray(guess, dtype=np.float64)
    except (TypeError, ValueError):
        raise checks.ArgumentError(
            FN, "guess", f"must be 3 numbers (z, y, x) or an (n, 3) array, got {guess!r}"
        ) from None
    if g.shape == (3,):
        g = np.broadcast_to(g, (n, 3))
    if g.shape != (n, 3):
        raise checks.ArgumentError(
            FN, "guess", f"must be 3 numbers (z, y, x) or one row per grain ({n}, 3), got shape {g.shape}"
        )
    if not np.isfinite(g).all() or (np.abs(g) > 1e6).any():
        raise checks.ArgumentError(FN, "guess", "must hold finite displacements (voxels) of at most 1e6")
    return g


def track(
    labels: Any,
    grey0: Any,
    grey1: Any,
    *,
    spacing: float | Sequence[float] | None = None,
    labels1: Any = None,
    guess: Any = None,
    search: int = DEFAULT_SEARCH,
    margin: int = DEFAULT_MARGIN,
    min_ncc: float = DEFAULT_MIN_NCC,
    progress: Progress | None = None,
) -> Any:
    """How every grain of ``labels`` (the first scan's grains, 0 = background)
    moved between the grey-level scans ``grey0`` and ``grey1`` (same grid): a
    pandas DataFrame with one row per label, in ascending order.

    Method: a whole-volume guess (phase correlation of the two scans, or
    ``guess``: three displacements z, y, x in voxels, or one row per grain);
    per grain, the integer shift within ``search`` voxels of the guess that best
    correlates its grey levels (its voxels dilated by ``margin``); from there a
    rigid correlation of six parameters (inverse-compositional Gauss-Newton on
    the zero-normalised sum of squared differences, tricubic Catmull-Rom
    interpolation of ``grey1``) about the grain's centre, in physical space
    (``spacing`` applied), until an update moves no point of the grain by more
    than 0.001 voxel (at most 50 iterations).

    Columns: ``label``; ``centre_z/y/x`` (voxels, first scan) and
    ``centre_z/y/x_phys``;
    ``displacement_z/y/x`` of the centre in voxels and ``displacement_z/y/x_phys``
    in the spacing's unit; ``rotation_z/y/x``, the rotation vector (degrees;
    its direction is the axis, right-handed in the (x, y, z) frame) and
    ``rotation_angle``; ``ncc``, the zero-normalised correlation of the grain's
    grey levels with the moved grain; ``iterations``; ``converged``; ``status``:
    "converged", or why not: "left the field of view" (no trusted match, and
    the grain moved by the guess, anywhere within the search, reaches outside
    the second scan; or no shift keeps half of its points inside), "no
    convergence" (the update did not fall below the tolerance, the match
    wandered beyond ``search`` + 3 voxels or 0.8 radian, or ``ncc`` is below
    ``min_ncc``), "too small" (fewer than 64 voxels), "textureless" (the grey
    levels cannot fix all six parameters), "disagrees with neighbours" (the
    match departs from its converged neighbours' motion beyond the bound of
    this module's rule, max(2 voxels, 3 x their spread), and searching again
    from their motion found none that agrees; the row holds the match found)
    or "non-finite grey values" (the correlation read a NaN or infinite grey
    level, in either scan; such levels are read as 0 and every other grain is
    tracked as if they were not there). Only "converged" rows are trusted.

    After the first pass, each grain's match is checked against its nearest
    converged neighbours (the rule in this module, ``NEIGHBOURS`` etc.);
    grains that disagree or did not converge are searched again from their
    neighbours' motion, those with the most trusted neighbours first, so that
    a motion departing far from the whole-volume guess (a shear, a band) is
    followed from grain to grain.
    The four volumes may be NumPy, dask, or files opened by
    ``voxelworks.io.open_volume`` (read whole). ``spacing``: the voxel size (z,
    y, x, or one number); None (the default): the one the first opened volume
    that records one gives (in the order labels, grey0, grey1, labels1), else
    1 1 1; a spacing given wins over a file's, without a warning. The table's
    ``attrs`` hold the ``spacing`` used and its ``unit`` (the file's where its
    voxel size is used, else None).

    With ``labels1`` (the second scan's labels), ``matched``: the label under
    the moved centre, 0 if none or outside. Grains not tracked hold NaN.
    ``progress(step, done, total)`` is called with the grains done so far.

    Dask volumes (any of the four) are tracked a block of the volume at a
    time, each block reading only the windows of the volumes its grains need,
    so memory holds a few windows rather than the volumes; the table is the
    one the in-memory call gives. There the whole-volume guess comes from the
    scans binned (block means) to at most 2^24 voxels, so on scans larger than
    that pass ``guess`` for the very table of the in-memory call.

    Example: ``kinematics = voxelworks.track(labels, grey0, grey1, spacing=0.03)``.
    """
    space, unit = checks.calibration(spacing, (labels, grey0, grey1, labels1), FN)
    search = checks.integer(search, FN, "search", 0, 64)
    margin = checks.integer(margin, FN, "margin", 0, 64)
    number = not isinstance(min_ncc, bool) and isinstance(min_ncc, (int, float, np.floating, np.integer))
    if not number or not -1.0 <= float(min_ncc) <= 1.0:
        raise checks.ArgumentError(FN, "min_ncc", f"must be a number in -1 .. 1, got {min_ncc!r}")
    labels = checks.labels(checks.opened(labels, FN, "labels", check=checks.labels), FN)
    shape = tuple(int(s) for s in labels.shape)

    def on_grid(x: Any, fn: str, argument: str) -> Any:
        if argument == "labels1":
            checks.labels(x, fn, argument)
        return checks.same_grid(x, shape, fn, argument, "labels")

    grey0 = on_grid(checks.opened(grey0, FN, "grey0", check=on_grid), FN, "grey0")
    grey1 = on_grid(checks.opened(grey1, FN, "grey1", check=on_grid), FN, "grey1")
    if labels1 is not None:
        labels1 = on_grid(checks.opened(labels1, FN, "labels1", check=on_grid), FN, "labels1")
    table = _track(labels, grey0, grey1, labels1, shape, space, guess, search, margin, float(min_ncc), progress)
    return checks.recorded(table, space, unit)


def _track(
    labels: Any,
    grey0: Any,
    grey1: Any,
    labels1: Any,
    shape: tuple[int, ...],
    space: tuple[float, float, float],
    guess: Any,
    search: int,
    margin: int,
    min_ncc: float,
    progress: Progress | None,
) -> Any:
    settings = (margin, search, TOLERANCE, MAX_ITERATIONS, MIN_VOXELS, float(min_ncc))
    if any(is_dask(x) for x in (labels, grey0, grey1, labels1)):
        return _track_blocks(labels, grey0, grey1, labels1, space, guess, settings, progress)

    from voxelworks import _chunks

    lab = np.asarray(labels)
    if lab.size:
        checks.label_range(int(lab.min()), int(lab.max()), lab.dtype, FN)
    if labels1 is not None:
        labels1 = np.asarray(labels1)
        if labels1.size:  # only the sign: labels1 is read, never numbered in 32 bits
            checks.label_range(int(labels1.min()), 0, labels1.dtype, FN, "labels1")
    lab32 = np.ascontiguousarray(lab, dtype=np.uint32)
    sums = _chunks.labelSums(lab32, np.zeros(3, np.int64))
    n = len(sums)
    boxes, centres = _boxes_and_centres(sums)
    first, bad0 = _finite(np.ascontiguousarray(grey0, dtype=np.float32))
    second, bad1 = _finite(np.ascontiguousarray(grey1, dtype=np.float32))
    guesses = _guesses(guess, n, first, second)
    windows = np.array([*shape, 0, 0, 0, 0, 0, 0], np.int64)
    dirt = _Dirt(lab32, bad0, bad1, np.zeros(3, np.int64), np.zeros(3, np.int64), shape, margin)

    def solve(grains: np.ndarray[Any, Any], shifts: np.ndarray[Any, Any], report: bool) -> np.ndarray[Any, Any]:
        starts = np.ascontiguousarray(np.concatenate([centres[grains], shifts], axis=1))
        out = np.empty((len(grains), 16))
        for begin in range(0, len(grains), _BATCH):
            end = min(len(grains), begin + _BATCH)
            some = grains[begin:end]
            out[begin:end] = _chunks.grainMotion(
                lab32, first, second, boxes[some], starts[begin:end], np.array(space), *settings, windows
            )
            dirt.mark(boxes[some], centres[some], out[begin:end], space)
            if report and progress is not None:
                progress("tracking", end, n)
        return out

    rows = _settle(solve(np.arange(n), guesses, True), centres, guesses, solve)
    matched = None if labels1 is None else _matched(labels1, centres + rows[:, 0:3])
    return _table(sums, centres, rows, space, matched)


def _finite(grey: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any] | None]:
    """The scan with its non-finite grey levels read as _FILL (a copy: the
    caller's array stays as it was), and where they lie (None if nowhere)."""
    if np.isfinite(grey).all():
        return grey, None
    bad = ~np.isfinite(grey)
    return np.where(bad, np.float32(_FILL), grey), bad


def _spread(mask: np.ndarray[Any, Any], below: int, above: int) -> np.ndarray[Any, Any]:
    """out[u] = any(mask[u - below .. u + above]) along each axis in turn (a box)."""
    out = mask
    for axis in range(3):
        acc = out.copy()
        size = out.shape[axis]
        for k in range(-below, above + 1):
            if k == 0 or abs(k) >= size:
                continue
            to, of = [slice(None)] * 3, [slice(None)] * 3
            to[axis], of[axis] = (
                (slice(0, size - k), slice(k, size)) if k > 0 else (slice(-k, size), slice(0, size + k))
            )
            acc[tuple(to)] |= out[tuple(of)]
        out = acc
    return out


def _cross(mask: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Each voxel and its six face neighbours: what a central difference reads."""
    out = mask.copy()
    for axis in range(3):
        size = mask.shape[axis]
        if size < 2:
            continue
        to, of = [slice(None)] * 3, [slice(None)] * 3
        to[axis], of[axis] = slice(0, size - 1), slice(1, size)
        out[tuple(to)] |= mask[tuple(of)]
        out[tuple(of)] |= mask[tuple(to)]
    return out


class _Dirt:
    """Which grains' correlations read a non-finite grey level, in windows of
    the volumes (labels and first scan from o0, second scan from o1): in the
    first scan, a grain's points (its voxels dilated by the margin) and the
    neighbours their gradients read; in the second, the 4^3 stencils of the
    interpolation at the grain's points moved by the match found."""

    def __init__(
        self,
        labels: np.ndarray[Any, Any],
        bad0: np.ndarray[Any, Any] | None,
        bad1: np.ndarray[Any, Any] | None,
        o0: np.ndarray[Any, Any],
        o1: np.ndarray[Any, Any],
        shape: tuple[int, ...],
        margin: int,
    ) -> None:
        self.labels, self.o0, self.o1, self.margin = labels, o0, o1, margin
        self.shape = np.array(shape, np.int64)
        self.hit0 = None if bad0 is None else np.unique(labels[_spread(_cross(bad0), margin, margin)])
        # A sample at x reads voxels floor(x) - 1 .. floor(x) + 2.
        self.reach1 = None if bad1 is None else _spread(bad1, 1, 2)

    def mark(
        self,
        boxes: np.ndarray[Any, Any],
        centres: np.ndarray[Any, Any],
        rows: np.ndarray[Any, Any],
        space: Sequence[float],
    ) -> None:
        """Set the status of the rows whose correlation read a non-finite grey level."""
        if self.hit0 is None and self.reach1 is None:
            return
        status = rows[:, 14]
        judged = (status != _TOO_SMALL) & (status != _WINDOW)
        if self.hit0 is not None:
            status[judged & np.isin(boxes[:, 0], self.hit0)] = _NON_FINITE
        if self.reach1 is None:
            return
        spacing = np.asarray(space, np.float64)
        w1 = np.array(self.reach1.shape)
        for i in np.flatnonzero(judged & (status != _NON_FINITE) & np.isfinite(rows[:, 0:12]).all(axis=1)):
            lo, hi, c = boxes[i, 1:4], boxes[i, 4:7], centres[i]
            a = np.maximum(lo - self.margin, 0)
            b = np.minimum(hi + self.margin, self.shape - 1)
            # A turn about the centre keeps every point's distance to it.
            radius = float(np.linalg.norm(np.maximum(np.abs(a - c), np.abs(b - c)))) + 3.0
            moved = c + rows[i, 0:3]
            near_lo = np.clip(np.floor(moved - radius).astype(np.int64) - self.o1, 0, w1)
            near_hi = np.clip(np.ceil(moved + radius).astype(np.int64) + 1 - self.o1, 0, w1)
            if not self.reach1[tuple(slice(int(x), int(y)) for x, y in zip(near_lo, near_hi, strict=True))].any():
                continue
            box = tuple(slice(int(x - o), int(y - o) + 1) for x, y, o in zip(a, b, self.o0, strict=True))
            points = np.argwhere(_spread(self.labels[box] == boxes[i, 0], self.margin, self.margin)) + a
            r = (points - c) * spacing
            at = c + (r @ rows[i, 3:12].reshape(3, 3).T + rows[i, 0:3] * spacing) / spacing
            floor = np.floor(at).astype(np.int64)
            inside = ((floor >= 1) & (floor <= self.shape - 3)).all(axis=1)
            local = floor[inside] - self.o1
            local = local[((local >= 0) & (local < w1)).all(axis=1)]
            if self.reach1[local[:, 0], local[:, 1], local[:, 2]].any():
                status[i] = _NON_FINITE


def _round(x: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The kernel's integer start: the nearest integer, halves away from zero."""
    return np.where(x < 0, -np.floor(0.5 - x), np.floor(x + 0.5))


def _prediction(
    centres: np.ndarray[Any, Any],
    shifts: np.ndarray[Any, Any],
    known: np.ndarray[Any, Any],
    query: np.ndarray[Any, Any],
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """For each grain of ``query``, by the rule above, from its NEIGHBOURS
    nearest grains of ``known`` other than itself: the two predictions (m, 2, 3)
    (their linear field at its centre, their median), the bounds (m, 2) a match
    may depart from each by, and whether it has MIN_NEIGHBOURS such grains."""
    m = len(query)
    prediction, bound, enough = np.full((m, 2, 3), np.nan), np.full((m, 2), np.nan), np.zeros(m, bool)
    if m == 0 or len(known) < MIN_NEIGHBOURS:
        return prediction, bound, enough
    k = min(NEIGHBOURS + 1, len(known))
    _, nearest = _scipy("scipy.spatial").cKDTree(centres[known]).query(centres[query], k=k)
    ids = known[np.asarray(nearest).reshape(m, k)]
    own = ids == query[:, None]
    ids = np.take_along_axis(ids, np.argsort(own, axis=1, kind="stable"), axis=1)[:, :NEIGHBOURS]
    count = np.minimum(k - own.any(axis=1), NEIGHBOURS)
    enough = count >= MIN_NEIGHBOURS
    valid = (np.arange(ids.shape[1])[None, :] < count[:, None])[enough]
    ids, at = ids[enough], centres[query[enough]]
    values = np.where(valid[..., None], shifts[ids], 0.0)
    offset = np.where(valid[..., None], centres[ids] - at[:, None, :], 0.0)
    keep = valid
    for _ in range(_TRIMS + 1):
        fit, residual = _linear_fit(offset, values, keep)
        spread = np.nanmedian(np.where(keep, residual, np.nan), axis=1)
        keep = valid & (residual <= np.maximum(OUTLIER_VOXELS, OUTLIER_SPREAD * spread)[:, None])
    middle = np.nanmedian(np.where(valid[..., None], values, np.nan), axis=1)
    apart = np.where(valid, np.linalg.norm(values - middle[:, None, :], axis=2), np.nan)
    prediction[enough] = np.stack([fit, middle], axis=1)
    bound[enough] = np.maximum(OUTLIER_VOXELS, OUTLIER_SPREAD * np.stack([spread, np.nanmedian(apart, axis=1)], 1))
    return prediction, bound, enough


def _linear_fit(
    offset: np.ndarray[Any, Any], values: np.ndarray[Any, Any], keep: np.ndarray[Any, Any]
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Per grain, the least-squares linear field through the kept neighbours
    (positions ``offset`` from the grain's centre, displacements ``values``):
    its value at the centre, and every neighbour's distance from it.
    Directions the kept neighbours hardly span carry no gradient (pinv's cut),
    so a layer of neighbours is not extrapolated across."""
    weight = keep[..., None].astype(np.float64)
    scale = np.sqrt((offset**2 * weight).sum(axis=(1, 2)) / np.maximum(keep.sum(axis=1), 1))
    design = np.concatenate([np.ones_like(weight), offset / np.maximum(scale, 1e-9)[:, None, None]], axis=2)
    coefficients = np.linalg.pinv(design * weight, rcond=_CUT) @ (values * weight)
    return coefficients[:, 0, :], np.linalg.norm(design @ coefficients - values, axis=2)


def _agrees(
    shifts: np.ndarray[Any, Any], prediction: np.ndarray[Any, Any], bound: np.ndarray[Any, Any]
) -> np.ndarray[Any, Any]:
    """Whether each match lies within the bound of either prediction (NaN: no)."""
    return np.asarray((np.linalg.norm(shifts[:, None, :] - prediction, axis=2) <= bound).any(axis=1))


Solver = Callable[[np.ndarray[Any, Any], np.ndarray[Any, Any], bool], np.ndarray[Any, Any]]


def _settle(
    rows: np.ndarray[Any, Any], centres: np.ndarray[Any, Any], guesses: np.ndarray[Any, Any], solve: Solver
) -> np.ndarray[Any, Any]:
    """The rows after the neighbours' check (the rule above): matches the
    neighbours do not vouch for are searched again from their prediction, as
    are grains that did not converge; a match kept from a new search replaces
    the first, and a converged match that still disagrees is reported as such
    (its row as found, not converged)."""
    rows = rows.copy()
    status = rows[:, 14]
    trusted = status == 0
    found = trusted.copy()
    while trusted.sum() > MIN_NEIGHBOURS:
        known = np.flatnonzero(trusted)
        prediction, bound, enough = _prediction(centres, rows[:, 0:3], known, known)
        off = enough & ~_agrees(rows[known, 0:3], prediction, bound)
        if not off.any():
            break
        trusted[known[off]] = False
    if found.sum() > MIN_NEIGHBOURS:
        _spread_trust(rows, centres, guesses, solve, trusted, (status != _TOO_SMALL) & (status != _NON_FINITE))
    rows[found & ~trusted, 14] = _OUTLIER
    return rows


def _spread_trust(
    rows: np.ndarray[Any, Any],
    centres: np.ndarray[Any, Any],
    guesses: np.ndarray[Any, Any],
    solve: Solver,
    trusted: np.ndarray[Any, Any],
    trackable: np.ndarray[Any, Any],
) -> None:
    """Search the grains not trusted again from their trusted neighbours'
    prediction, most supported first, keeping (in ``rows`` and ``trusted``) the
    matches that converge and agree with it."""
    pending = trackable & ~trusted
    if not pending.any():
        return
    # Support: how many of a grain's nearest trackable grains are trusted.
    able = np.flatnonzero(trackable)
    k = min(NEIGHBOURS + 1, len(able))
    _, nearest = _scipy("scipy.spatial").cKDTree(centres[able]).query(centres, k=k)
    around = able[np.asarray(nearest).reshape(len(centres), k)]
    tried = {int(i): {tuple(_round(guesses[i]))} for i in np.flatnonzero(pending)}
    tries = np.zeros(len(rows), np.int64)
    while True:
        waiting = np.flatnonzero(pending & (tries < RETRIES))
        if not len(waiting):
            return
        prediction, bound, enough = _prediction(centres, rows[:, 0:3], np.flatnonzero(trusted), waiting)
        support = (trusted[around[waiting]] & (around[waiting] != waiting[:, None])).sum(axis=1)
        start = _round(np.where(enough[:, None], prediction[:, 0], 0.0))
        fresh = enough & (support > 0)
        fresh &= np.array([tuple(s) not in tried[int(i)] for i, s in zip(waiting, start, strict=True)], bool)
        if not fresh.any():
            return
        wave = fresh & (support == support[fresh].max())
        grains = waiting[wave]
        got = solve(grains, prediction[wave, 0], False)
        for i, s in zip(grains, start[wave], strict=True):
            tried[int(i)].add(tuple(s))
        tries[grains] += 1
        keep = (got[:, 14] == 0) & _agrees(got[:, 0:3], prediction[wave], bound[wave])
        rows[grains[keep]] = got[keep]
        trusted[grains[keep]] = True
        pending[grains[keep]] = False


def _boxes_and_centres(sums: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The kernel's boxes (label, lowest z y x, highest z y x) and the centres
    (voxels) of the rows of per-label sums."""
    box = [sum_column(f"{a}_{e}") for e in ("min", "max") for a in "zyx"]
    boxes = np.ascontiguousarray(sums[:, [sum_column("label"), *box]])
    count = sums[:, [sum_column("voxels")]].astype(np.float64)
    centres = sums[:, [sum_column(f"sum_{a}") for a in "zyx"]].astype(np.float64) / count
    return boxes, centres


def _table(
    sums: np.ndarray[Any, Any],
    centres: np.ndarray[Any, Any],
    rows: np.ndarray[Any, Any],
    space: Sequence[float],
    matched: np.ndarray[Any, Any] | None,
) -> Any:
    import pandas as pd

    shift = rows[:, 0:3]
    rotvec = rotation_vectors(rows[:, 3:12])
    status = rows[:, 14].astype(np.int64)
    cols: dict[str, Any] = {"label": sums[:, sum_column("label")].astype(np.uint32)}
    for j, a in enumerate("zyx"):
        cols[f"centre_{a}"] = centres[:, j]
    for j, a in enumerate("zyx"):
        cols[f"centre_{a}_phys"] = centres[:, j] * space[j]
    for j, a in enumerate("zyx"):
        cols[f"displacement_{a}"] = shift[:, j]
    for j, a in enumerate("zyx"):
        cols[f"displacement_{a}_phys"] = shift[:, j] * space[j]
    for j, a in enumerate("zyx"):
        cols[f"rotation_{a}"] = rotvec[:, j]
    cols["rotation_angle"] = np.linalg.norm(rotvec, axis=1)
    cols["ncc"] = rows[:, 12]
    cols["iterations"] = rows[:, 13].astype(np.int64)
    cols["converged"] = status == 0
    cols["status"] = np.array(STATUS, dtype=object)[status]
    if matched is not None:
        cols["matched"] = matched
    return pd.DataFrame(cols)


# ----- the block path -------------------------------------------------------------------
#
# On dask volumes the grains are tracked a block of the volume at a time: the
# grains whose boxes' centres lie in a block of BLOCK^3 voxels share one window
# of the labels and the first scan (their boxes grown by the margin and the
# gradients' voxel) and one window of the second scan (grown further by the
# integer search, the room the match may wander, the interpolation's stencil
# and a share of the grain's size for its turn). Only those windows are read,
# so memory holds a few windows, never a volume. Every rule that involves the
# volume's faces uses the whole volume's shape, and a grain whose match reads
# beyond its window (a wild match) runs again alone in a window twice as wide,
# so every row is the row of the in-memory call.

BLOCK = 128
# Voxels of a scan whose whole-volume guess is taken from the scans themselves;
# larger scans are binned (block means) to this many first.
GUESS_VOXELS = 2**24
# The match starts within search of the guess and may wander search + 3 voxels
# from there; the stencil reaches 2 voxels beyond.
_WANDER = 3 + 2


def _read(x: Any, box: tuple[slice, ...], dtype: Any) -> np.ndarray[Any, Any]:
    part = x[box]
    if is_dask(part):
        part = part.compute()
    return np.ascontiguousarray(part, dtype=dtype)


def _block_guess(grey0: Any, grey1: Any) -> np.ndarray[Any, Any]:
    """The whole-volume shift by phase correlation, of the scans binned so that
    at most GUESS_VOXELS remain (not binned where they hold no more)."""
    import dask.array as da

    from voxelworks._core.graph import compute

    size = checks.voxels(grey0.shape)
    step = max(1, int(np.ceil((size / GUESS_VOXELS) ** (1.0 / 3.0) - 1e-9)))
    scans = [da.asarray(g).astype(np.float32) for g in (grey0, grey1)]
    scans = [da.where(da.isfinite(g), g, np.float32(_FILL)) for g in scans]
    if step > 1:
        scans = [da.coarsen(np.mean, g, {0: step, 1: step, 2: step}, trim_excess=True) for g in scans]
    a, b = (np.asarray(x, np.float32) for x in compute(*scans))
    return phase_shift(a, b) * step


def _track_blocks(
    labels: Any,
    grey0: Any,
    grey1: Any,
    labels1: Any,
    space: Sequence[float],
    guess: Any,
    settings: tuple[int, int, float, int, int, float],
    progress: Progress | None,
) -> Any:
    import dask.array as da

    from voxelworks import _chunks
    from voxelworks._core.graph import compute, label_sums

    lab = da.asarray(labels)
    shape = tuple(int(s) for s in lab.shape)
    low, high, sums = compute(lab.min(), lab.max(), label_sums(lab.astype(np.uint32)))
    if lab.size:
        checks.label_range(int(low), int(high), lab.dtype, FN)
    if labels1 is not None:
        if labels1.size:
            checks.label_range(int(da.asarray(labels1).min().compute()), 0, labels1.dtype, FN, "labels1")
    sums = sums[sums[:, sum_column("label")] > 0] if len(sums) else sums
    n = len(sums)
    boxes, centres = _boxes_and_centres(sums)
    guesses = _guesses(guess, n, None, None) if guess is not None else None
    if guesses is None:
        guesses = np.broadcast_to(_block_guess(grey0, grey1), (n, 3))
    margin, search = settings[0], settings[1]
    lo, hi = boxes[:, 1:4], boxes[:, 4:7]
    # The room each grain's turn may take (a quarter of its half-extent).
    turn = np.ceil((hi - lo + 1).max(axis=1) / 8.0).astype(np.int64)
    top = np.array(shape, np.int64) - 1
    done = 0

    def run(members: np.ndarray[Any, Any], shifts: np.ndarray[Any, Any], room: np.ndarray[Any, Any]) -> Any:
        shift = np.rint(shifts).astype(np.int64)
        a0 = np.maximum(lo[members] - margin - 1, 0).min(axis=0)
        b0 = np.minimum(hi[members] + margin + 1, top).max(axis=0)
        reach = margin + 2 * search + _WANDER + room[:, None]
        a1 = np.clip(lo[members] + shift - reach, 0, top).min(axis=0)
        b1 = np.clip(hi[members] + shift + reach, 0, top).max(axis=0)
        first = tuple(slice(int(a), int(b) + 1) for a, b in zip(a0, b0, strict=True))
        second = tuple(slice(int(a), int(b) + 1) for a, b in zip(a1, b1, strict=True))
        window = _read(lab, first, np.uint32)
        grey_a, bad0 = _finite(_read(grey0, first, np.float32))
        grey_b, bad1 = _finite(_read(grey1, second, np.float32))
        starts = np.ascontiguousarray(np.concatenate([centres[members], shifts], axis=1))
        out = np.asarray(
            _chunks.grainMotion(
                window,
                grey_a,
                grey_b,
                boxes[members],
                starts,
                np.array(space),
                *settings,
                np.array([*shape, *a0, *a1], np.int64),
            )
        )
        _Dirt(window, bad0, bad1, a0, a1, shape, margin).mark(boxes[members], centres[members], out, space)
        return out

    def solve(grains: np.ndarray[Any, Any], shifts: np.ndarray[Any, Any], report: bool) -> np.ndarray[Any, Any]:
        """The kernel's rows of the grains from the given starts, a block of
        the volume at a time (the grains whose boxes' centres lie in it)."""
        nonlocal done
        out = np.empty((len(grains), 16))
        cell = ((lo[grains] + hi[grains]) // 2) // BLOCK
        order = np.lexsort((cell[:, 2], cell[:, 1], cell[:, 0]))
        groups = np.split(order, np.flatnonzero(np.diff(cell[order], axis=0).any(axis=1)) + 1) if len(grains) else []
        for at in groups:
            members = grains[at]
            out[at] = run(members, shifts[at], turn[members])
            for j in at[out[at, 14] == _WINDOW]:
                room = turn[grains[[j]]]
                while out[j, 14] == _WINDOW:
                    room = room * 2 + 1
                    out[j] = run(grains[[j]], shifts[[j]], room)[0]
            if report:
                done += len(members)
                if progress is not None:
                    progress("tracking", done, n)
        return out

    rows = _settle(solve(np.arange(n), guesses, True), centres, guesses, solve)
    matched = None
    if labels1 is not None:
        matched = _matched(labels1, centres + rows[:, 0:3])
    return _table(sums, centres, rows, space, matched)


def _matched(labels1: Any, moved: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The label of the second scan under each moved centre (nearest voxel), 0
    where the centre is unknown or outside the volume."""
    out = np.zeros(len(moved), np.uint64)
    ok = np.isfinite(moved).all(axis=1)
    idx = np.zeros((len(moved), 3), np.int64)
    idx[ok] = np.floor(moved[ok] + 0.5).astype(np.int64)
    for d, size in enumerate(labels1.shape):
        ok &= (idx[:, d] >= 0) & (idx[:, d] < size)
    if is_dask(labels1):  # only the voxels under the centres are read
        out[ok] = np.asarray(labels1.vindex[idx[ok, 0], idx[ok, 1], idx[ok, 2]].compute()) if ok.any() else 0
    else:
        out[ok] = labels1[idx[ok, 0], idx[ok, 1], idx[ok, 2]]
    return out
