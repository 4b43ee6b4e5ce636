"""A synthetic tomography volume: labelled ellipsoidal grains with known sizes,
centres and orientations, and a noisy grey-level rendering of them. It gives
the README's first commands and the demo something to measure."""

import numpy as np

__all__ = ["make_grains", "random_rotation"]


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def make_grains(shape=(96, 96, 96), count=40, seed=7):
    """Places up to `count` non-overlapping ellipsoids; returns a dict with the
    label volume, the grey rendering and the known per-label geometry (rows
    indexed by label, row 0 unused)."""
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, np.uint32)
    grid = np.indices(shape, dtype=np.float64)
    centres, axes, rotations = [np.zeros(3)], [np.zeros(3)], [np.eye(3)]
    for _ in range(count * 20):
        if len(centres) > count:
            break
        semi = np.sort(rng.uniform(3.0, min(shape) / 7, size=3))[::-1]
        centre = rng.uniform(semi[0] + 1, np.array(shape) - semi[0] - 2)
        rot = random_rotation(rng)  # columns: directions of the semi-axes
        lo = np.maximum(np.floor(centre - semi[0]).astype(int), 0)
        hi = np.minimum(np.ceil(centre + semi[0]).astype(int) + 1, shape)
        box = tuple(slice(a, b) for a, b in zip(lo, hi))
        d = np.stack([g[box] - c for g, c in zip(grid, centre)], axis=-1) @ rot
        inside = ((d / semi) ** 2).sum(axis=-1) <= 1.0
        if not inside.any() or labels[box][inside].any():
            continue
        labels[box][inside] = len(centres)
        centres.append(centre)
        axes.append(semi)
        rotations.append(rot)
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


def packing(shape=(96, 96, 96), count=200, radii=(6.0, 12.0), aspect=1.0, seed=1, grey=True):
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

    def body(centre, semi, rot):
        lo = np.maximum(np.floor(centre - semi[0]).astype(int), 0)
        hi = np.minimum(np.ceil(centre + semi[0]).astype(int) + 1, shape)
        box = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        axes = [(np.arange(a, b) - c).reshape([-1 if i == k else 1 for i in range(3)])
                for k, (a, b, c) in enumerate(zip(lo, hi, centre, strict=True))]
        total = 0.0
        for k in range(3):
            total = total + ((axes[0] * rot[0, k] + axes[1] * rot[1, k] + axes[2] * rot[2, k]) / semi[k]) ** 2
        return box, total <= 1.0

    def fits(centre, semi):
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
            outer[tuple(slice(a - s.start + 1, b - s.start + 1) for a, b, s in zip(lo, hi, box, strict=True))] = \
                labels[tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))]
            if not outer[ring].any():
                continue
        box, inside = body(centre, semi, rot)
        if labels[box][inside].any():
            continue
        labels[box][inside] = len(centres)
        centres.append(centre)
        reach.append(float(semi[0]))
    n = len(centres) - 1
    made = {"labels": labels, "centres": np.array(centres), "n": n,
            "voxels": np.bincount(labels.reshape(-1), minlength=n + 1)}
    if grey:
        made["grey"] = np.where(labels > 0, 200.0, 60.0).astype(np.float32)
    return made
