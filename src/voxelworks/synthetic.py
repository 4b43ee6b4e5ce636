"""A synthetic tomography volume: labelled ellipsoidal grains with known sizes,
centres and orientations, and a noisy grey-level rendering of them. It gives
the README's first commands and the demo something to measure."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from voxelworks._core.progress import Progress

__all__ = ["make_grains", "random_rotation", "GRAIN_STEP", "simple_shear", "loaded_pair"]

GRAIN_STEP = "placing grains"  # the one step make_grains reports

# The share of the volume that the grains are drawn to fill: semi-axes are
# drawn up to a size at which `count` grains of the mean size fill about this
# much, so that placing them costs a few passes over the volume whatever their
# count, never the count times the volume.
_FILL = 0.15


def random_rotation(rng: np.random.Generator) -> np.ndarray[Any, Any]:
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def make_grains(
    shape: tuple[int, int, int] = (96, 96, 96),
    count: int = 40,
    seed: int = 7,
    progress: Progress | None = None,
) -> dict[str, Any]:
    """Places up to `count` non-overlapping ellipsoids; returns a dict with the
    label volume, the grey rendering and the known per-label geometry (rows
    indexed by label, row 0 unused). ``progress("placing grains", placed, count)``
    is called as each grain is placed (see ``voxelworks._core.progress``). Semi-axes are drawn between 3 voxels and the smaller of a seventh of
    the shortest edge and a size that leaves room for `count` grains, so the
    cost grows with the volume, not with the count."""
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, np.uint32)
    size = np.array(shape)
    # A grain of semi-axes drawn from (3, room) has a mean volume of 4/3 pi ((3 + room) / 2)^3.
    mean = _FILL * float(np.prod(size, dtype=np.float64)) / count
    room = 2.0 * (3.0 * mean / (4.0 * np.pi)) ** (1.0 / 3.0) - 3.0
    largest = min(min(shape) / 7, max(3.5, room))
    smallest = 3.0 if largest > 3.0 else largest / 2  # a volume too small for grains of 3
    # No grain has fewer than about 100 voxels: beyond that many, attempts are wasted.
    attempts = 20 * min(count, int(np.prod(size, dtype=np.int64)) // 100 + 1)
    centres, axes, rotations = [np.zeros(3)], [np.zeros(3)], [np.eye(3)]
    for _ in range(attempts):
        if len(centres) > count:
            break
        semi = np.sort(rng.uniform(smallest, largest, size=3))[::-1]
        centre = rng.uniform(semi[0] + 1, size - semi[0] - 2)
        rot = random_rotation(rng)  # columns: directions of the semi-axes
        # The voxel nearest the centre lies inside (it is within 0.87 of the
        # centre): when it is taken, the grain would overlap.
        if semi[2] >= 1.0 and labels[tuple(np.round(centre).astype(np.intp))]:
            continue
        lo = np.maximum(np.floor(centre - semi[0]).astype(int), 0)
        hi = np.minimum(np.ceil(centre + semi[0]).astype(int) + 1, size)
        box = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        grid = np.ix_(*(np.arange(a, b, dtype=np.float64) for a, b in zip(lo, hi, strict=True)))
        local = np.broadcast_arrays(*(g - c for g, c in zip(grid, centre, strict=True)))
        d = np.stack(local, axis=-1) @ rot
        inside = ((d / semi) ** 2).sum(axis=-1) <= 1.0
        if not inside.any() or labels[box][inside].any():
            continue
        labels[box][inside] = len(centres)
        centres.append(centre)
        axes.append(semi)
        rotations.append(rot)
        if progress is not None:
            progress(GRAIN_STEP, len(centres) - 1, count)
    n = len(centres)
    noise = rng.normal(0.0, 4.0, size=shape).astype(np.float32)
    grey = np.where(labels > 0, 120.0 + 5.0 * (labels % 4), 40.0).astype(np.float32) + noise
    return {
        "labels": labels,
        "grey": grey,
        "n": n,
        "centres": np.array(centres),
        "axes": np.array(axes),
        "rotations": np.array(rotations),
    }


def packing(
    shape: Sequence[int] = (96, 96, 96),
    count: int = 200,
    radii: tuple[float, float] = (6.0, 12.0),
    aspect: float = 1.0,
    seed: int = 1,
    grey: bool = True,
) -> dict[str, Any]:
    """A packing of touching grains placed one after another (random sequential
    placement): each new grain, a sphere, or with ``aspect`` > 1 a randomly turned
    ellipsoid whose semi-axes are r, r / aspect, r / aspect, is pushed towards a
    grain already placed until one step more would make them overlap, so that
    neighbours touch; grains never overlap and lie wholly inside the volume.

    Returns a dict: ``labels`` (uint32, grains 1..n in order of placement),
    ``centres`` (n + 1, 3) and ``voxels`` (n + 1,) per label (row 0 unused), ``n``,
    and with ``grey`` the float32 grey levels of an unblurred, noiseless
    rendering: 200 in the grains, 60 in the pore."""
    rng = np.random.default_rng(seed)
    shape = tuple(int(n) for n in shape)
    labels = np.zeros(shape, np.uint32)
    centres, reach = [np.zeros(3)], [0.0]

    def body(
        centre: np.ndarray[Any, Any], semi: np.ndarray[Any, Any], rot: np.ndarray[Any, Any]
    ) -> tuple[tuple[slice, ...], np.ndarray[Any, Any]]:
        lo = np.maximum(np.floor(centre - semi[0]).astype(int), 0)
        hi = np.minimum(np.ceil(centre + semi[0]).astype(int) + 1, shape)
        box = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        axes = [
            (np.arange(a, b) - c).reshape([-1 if i == k else 1 for i in range(3)])
            for k, (a, b, c) in enumerate(zip(lo, hi, centre, strict=True))
        ]
        total: Any = 0.0  # becomes an array of the box once the first axis is added
        for k in range(3):
            total = total + ((axes[0] * rot[0, k] + axes[1] * rot[1, k] + axes[2] * rot[2, k]) / semi[k]) ** 2
        return box, total <= 1.0

    def fits(centre: np.ndarray[Any, Any], semi: np.ndarray[Any, Any]) -> bool:
        return bool(np.all(centre - semi[0] >= 0) and np.all(centre + semi[0] <= np.array(shape) - 1))

    for _ in range(count * 50):
        if len(centres) > count:
            break
        r = rng.uniform(*radii)
        semi = np.array([r, r / aspect, r / aspect])
        rot = random_rotation(rng) if aspect != 1.0 else np.eye(3)
        if len(centres) == 1:
            centre = rng.uniform(semi[0], np.array(shape) - 1 - semi[0])
            if not fits(centre, semi):
                continue
        else:
            j = int(rng.integers(1, len(centres)))
            direction = rng.normal(size=3)
            direction /= np.linalg.norm(direction)
            step, distance = 1.0, reach[j] + semi[0]
            centre, placed = None, None
            while distance > 0:
                trial = centres[j] + distance * direction
                box, inside = body(trial, semi, rot)
                if not fits(trial, semi):
                    break
                if labels[box][inside].any():
                    break
                centre, placed = trial, (box, inside)
                distance -= step
            if centre is None or placed is None:
                continue
            box, inside = placed
            # It must touch: a face neighbour of one of its voxels belongs to another grain.
            padded = np.pad(inside, 1)
            ring = padded.copy()
            for axis in range(3):
                ring |= np.roll(padded, 1, axis) | np.roll(padded, -1, axis)
            ring &= ~padded
            outer = np.zeros(padded.shape, np.uint32)
            lo = [max(s.start - 1, 0) for s in box]
            hi = [min(s.stop + 1, n) for s, n in zip(box, shape, strict=True)]
            outer[tuple(slice(a - s.start + 1, b - s.start + 1) for a, b, s in zip(lo, hi, box, strict=True))] = labels[
                tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
            ]
            if not outer[ring].any():
                continue
        box, inside = body(centre, semi, rot)
        if labels[box][inside].any():
            continue
        labels[box][inside] = len(centres)
        centres.append(centre)
        reach.append(float(semi[0]))
    n = len(centres) - 1
    made = {
        "labels": labels,
        "centres": np.array(centres),
        "n": n,
        "voxels": np.bincount(labels.reshape(-1), minlength=n + 1),
    }
    if grey:
        made["grey"] = np.where(labels > 0, 200.0, 60.0).astype(np.float32)
    return made


# ----- a second scan of the same grains, loaded -------------------------------------------

# Subsamples per voxel along each axis where a grain's surface may cross the voxel.
_SUPER = 3
_BACKGROUND = 40.0
_NOISE = 4.0


def simple_shear(gamma: float, shape: Sequence[int], move: Sequence[float] = (0.0, 0.0, 0.0)) -> dict[str, Any]:
    """The map x -> x + G (x - c) + move of a simple shear of ``gamma`` (voxels,
    (z, y, x) coordinates): x moves by ``gamma`` times the height above the
    middle plane z = c_z (c the volume's centre), so the planes of constant z
    slide along x and the middle plane stays, apart from ``move``. Returns the
    displacement gradient ``G`` (row: displacement component, column: direction),
    the centre ``c``, ``move``, and ``turn``: the rotation of the map's polar
    decomposition (I + G = turn U), the rigid turn of a small piece of the
    packing about its own centre."""
    g = np.zeros((3, 3))
    g[2, 0] = float(gamma)
    u, _, vt = np.linalg.svd(np.eye(3) + g)
    return {
        "gradient": g,
        "centre": (np.asarray(shape, np.float64) - 1.0) / 2.0,
        "move": np.asarray(move, np.float64),
        "turn": u @ vt,
    }


def _texture(rng: np.random.Generator, n: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Per grain, four plane waves (body frame) of wavelengths 6 to 12 voxels."""
    d = rng.normal(size=(n, 4, 3))
    d /= np.linalg.norm(d, axis=-1, keepdims=True)
    waves = d * (2.0 * np.pi / rng.uniform(6.0, 12.0, size=(n, 4, 1)))
    return waves, rng.uniform(0.0, 2.0 * np.pi, size=(n, 4))


def _render_pose(
    shape: tuple[int, ...],
    made: dict[str, Any],
    centres: np.ndarray[Any, Any],
    frames: np.ndarray[Any, Any],
    waves: np.ndarray[Any, Any],
    phases: np.ndarray[Any, Any],
    rng: np.random.Generator,
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Labels (voxel centres inside) and grey levels (each voxel's mean over its
    cube: _SUPER^3 subsamples where the surface may cross it) of the grains of
    ``made`` placed at ``centres`` with semi-axis directions ``frames``; the
    texture is fixed in each grain's body, so it moves with the grain."""
    grey = np.full(shape, _BACKGROUND, np.float64)
    labels = np.zeros(shape, np.uint32)
    offsets = (np.arange(_SUPER) + 0.5) / _SUPER - 0.5
    sub = np.stack(np.meshgrid(offsets, offsets, offsets, indexing="ij"), axis=-1).reshape(-1, 3)
    size = np.array(shape)
    for k in range(1, made["n"]):
        semi, c, frame = made["axes"][k], centres[k], frames[k]
        level = 120.0 + 5.0 * (k % 4) - _BACKGROUND
        lo = np.maximum(np.floor(c - semi[0] - 1).astype(int), 0)
        hi = np.minimum(np.ceil(c + semi[0] + 1).astype(int) + 1, size)
        if (hi <= lo).any():
            continue  # carried out of the volume
        box = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        axes = [np.arange(a, b, dtype=np.float64) for a, b in zip(lo, hi, strict=True)]
        points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
        body = (points - c) @ frame
        q = np.sqrt(((body / semi) ** 2).sum(axis=-1))
        labels[box][q <= 1.0] = k
        shell = 0.87 / semi.min()
        inner, edge = q < 1.0 - shell, np.abs(q - 1.0) <= shell

        def shade(p: np.ndarray[Any, Any], kk: int = k, lv: float = level) -> np.ndarray[Any, Any]:
            return np.asarray(lv + 6.0 * np.cos(p @ waves[kk].T + phases[kk]).sum(axis=-1), np.float64)

        value = np.zeros(q.shape)
        value[inner] = shade(body[inner])
        fine = ((points[edge][:, None, :] + sub) - c) @ frame
        value[edge] = np.where(((fine / semi) ** 2).sum(axis=-1) <= 1.0, shade(fine), 0.0).mean(axis=-1)
        # A grain that a moved neighbour reaches is painted over by it, as its label is.
        grey[box] = np.where(inner | edge, _BACKGROUND + value, grey[box])
    grey += rng.normal(0.0, _NOISE, size=shape)
    return labels, grey.astype(np.float32)


def loaded_pair(made: dict[str, Any], motion: dict[str, Any], seed: int = 7) -> dict[str, Any]:
    """Two scans of the grains of ``make_grains``: before and after the map
    ``motion`` (``simple_shear``). Each grain moves rigidly: its centre by the
    map, its body turned by the map's rotation (``motion["turn"]``); the grains
    themselves are not strained, as real grains are far stiffer than the
    packing, so a rigid tracker has an exact answer for every grain. Both scans
    are rendered from the grains' description (a textured body each, partial
    volumes at the surfaces, noise of 4 grey levels), never one resampled from
    the other. Returns ``grey0``, ``grey1``, ``labels1`` (the second scan's
    labels; grains may overlap there where the shear pushes neighbours
    together: the later label wins), ``centres1`` and the ``motion``."""
    rng = np.random.default_rng(seed + 1)
    shape = tuple(int(s) for s in made["labels"].shape)
    n = made["n"]
    waves, phases = _texture(rng, n)
    frames = np.asarray(made["rotations"], np.float64)
    centres = np.asarray(made["centres"], np.float64)
    moved = centres + (centres - motion["centre"]) @ motion["gradient"].T + motion["move"]
    turned = np.einsum("ij,njk->nik", motion["turn"], frames)
    _, grey0 = _render_pose(shape, made, centres, frames, waves, phases, rng)
    labels1, grey1 = _render_pose(shape, made, moved, turned, waves, phases, rng)
    return {"grey0": grey0, "grey1": grey1, "labels1": labels1, "centres1": moved, "motion": motion}
