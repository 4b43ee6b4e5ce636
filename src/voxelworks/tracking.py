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

# The kernel's status codes and the words the table shows.
STATUS = ("converged", "left the field of view", "no convergence", "too small", "textureless")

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
    spacing: float | Sequence[float] = (1, 1, 1),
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
    ``min_ncc``), "too small" (fewer than 64 voxels) or "textureless" (the grey
    levels cannot fix all six parameters). Only "converged" rows are trusted.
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
    labels = checks.labels(labels, FN)
    shape = tuple(int(s) for s in labels.shape)
    grey0 = checks.same_grid(grey0, shape, FN, "grey0", "labels")
    grey1 = checks.same_grid(grey1, shape, FN, "grey1", "labels")
    if labels1 is not None:
        labels1 = checks.same_grid(checks.labels(labels1, FN, "labels1"), shape, FN, "labels1", "labels")
    space = checks.spacing(spacing, FN)
    search = checks.integer(search, FN, "search", 0, 64)
    margin = checks.integer(margin, FN, "margin", 0, 64)
    number = not isinstance(min_ncc, bool) and isinstance(min_ncc, (int, float, np.floating, np.integer))
    if not number or not -1.0 <= float(min_ncc) <= 1.0:
        raise checks.ArgumentError(FN, "min_ncc", f"must be a number in -1 .. 1, got {min_ncc!r}")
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
    first = np.ascontiguousarray(grey0, dtype=np.float32)
    second = np.ascontiguousarray(grey1, dtype=np.float32)
    starts = np.ascontiguousarray(np.concatenate([centres, _guesses(guess, n, first, second)], axis=1))
    windows = np.array([*shape, 0, 0, 0, 0, 0, 0], np.int64)

    rows = np.empty((n, 16))
    for begin in range(0, n, _BATCH):
        end = min(n, begin + _BATCH)
        rows[begin:end] = _chunks.grainMotion(
            lab32, first, second, boxes[begin:end], starts[begin:end], np.array(space), *settings, windows
        )
        if progress is not None:
            progress("tracking", end, n)
    matched = None if labels1 is None else _matched(labels1, centres + rows[:, 0:3])
    return _table(sums, centres, rows, space, matched)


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
    starts = np.ascontiguousarray(np.concatenate([centres, guesses], axis=1))
    margin, search = settings[0], settings[1]
    lo, hi = boxes[:, 1:4], boxes[:, 4:7]
    # Each grain's integer guess and the room its turn may take (a quarter of its half-extent).
    shift = np.rint(guesses).astype(np.int64)
    turn = np.ceil((hi - lo + 1).max(axis=1) / 8.0).astype(np.int64)[:, None]
    cell = ((lo + hi) // 2) // BLOCK
    order = np.lexsort((cell[:, 2], cell[:, 1], cell[:, 0]))
    groups = np.split(order, np.flatnonzero(np.diff(cell[order], axis=0).any(axis=1)) + 1) if n else []
    top = np.array(shape, np.int64) - 1
    rows = np.empty((n, 16))
    done = 0

    def run(members: np.ndarray[Any, Any], room: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        a0 = np.maximum(lo[members] - margin - 1, 0).min(axis=0)
        b0 = np.minimum(hi[members] + margin + 1, top).max(axis=0)
        reach = margin + 2 * search + _WANDER + room
        a1 = np.clip(lo[members] + shift[members] - reach, 0, top).min(axis=0)
        b1 = np.clip(hi[members] + shift[members] + reach, 0, top).max(axis=0)
        first = tuple(slice(int(a), int(b) + 1) for a, b in zip(a0, b0, strict=True))
        second = tuple(slice(int(a), int(b) + 1) for a, b in zip(a1, b1, strict=True))
        return np.asarray(
            _chunks.grainMotion(
                _read(lab, first, np.uint32),
                _read(grey0, first, np.float32),
                _read(grey1, second, np.float32),
                boxes[members],
                starts[members],
                np.array(space),
                *settings,
                np.array([*shape, *a0, *a1], np.int64),
            )
        )

    for members in groups:
        rows[members] = run(members, turn[members])
        again = members[rows[members, 14] == 5]
        for i in again:
            room = turn[[i]]
            while rows[i, 14] == 5:
                room = room * 2 + 1
                rows[i] = run(np.array([i]), room)[0]
        done += len(members)
        if progress is not None:
            progress("tracking", done, n)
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
