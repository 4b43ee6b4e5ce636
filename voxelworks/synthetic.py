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
