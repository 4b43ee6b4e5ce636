"""Packings of voxel balls whose contacts are known: each voxel within the
radius of a centre goes to the nearest such centre, so overlapping balls meet on
the plane halfway between their centres."""

import numpy as np


def balls(centres, radius, shape, spacing=(1.0, 1.0, 1.0)):
    """A uint32 label volume: ball k + 1 of the given physical radius around the
    physical centre k (voxel (z, y, x) lies at (z, y, x) * spacing)."""
    s = np.asarray(spacing, np.float64)
    labels = np.zeros(shape, np.uint32)
    best = np.full(shape, np.inf)
    for k, c in enumerate(np.asarray(centres, np.float64).reshape(-1, 3)):
        low = np.maximum(np.floor((c - radius) / s).astype(int), 0)
        high = np.minimum(np.ceil((c + radius) / s).astype(int) + 1, shape)
        if np.any(high <= low):
            continue
        box = tuple(slice(a, b) for a, b in zip(low, high, strict=True))
        axes = [(np.arange(a, b) * v - x) ** 2 for a, b, v, x in zip(low, high, s, c, strict=True)]
        distance = np.sqrt(axes[0][:, None, None] + axes[1][None, :, None] + axes[2][None, None, :])
        closer = (distance <= radius) & (distance < best[box])
        labels[box][closer] = k + 1
        best[box][closer] = distance[closer]
    return labels


def two_balls(radius, direction, overlap, spacing=(1.0, 1.0, 1.0), jitter=(0.0, 0.0, 0.0)):
    """Two balls of a radius whose centres lie 2 radius - overlap apart along a unit
    direction (z, y, x), in a volume just large enough; returns labels and centres."""
    s = np.asarray(spacing, np.float64)
    d = np.asarray(direction, np.float64) / np.linalg.norm(direction)
    separation = 2 * radius - overlap
    shape = tuple(int(np.ceil((separation + 2 * radius + 4) / v)) + 1 for v in s)
    middle = (np.array(shape) - 1) / 2 * s + np.asarray(jitter) * s
    centres = np.stack([middle - d * separation / 2, middle + d * separation / 2])
    return balls(centres, radius, shape, spacing), centres


def lattice(counts, steps, radius, margin=2.0, faces=False):
    """Balls on a rectangular lattice of counts (nz, ny, nx) points, steps apart
    along z, y, x (voxels), with face centres too where faces is True."""
    counts = tuple(counts)
    steps = np.asarray(steps, np.float64)
    offset = radius + margin
    points = [np.array(p) * steps + offset for p in np.ndindex(*counts)]
    if faces:
        for half in ((0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)):
            span = [c - 1 if h else c for c, h in zip(counts, half, strict=True)]
            points += [(np.array(p) + half) * steps + offset for p in np.ndindex(*span)]
    shape = tuple(int(np.ceil((c - 1) * st + 2 * offset)) + 1 for c, st in zip(counts, steps, strict=True))
    return balls(points, radius, shape)
