"""Label volumes shared by the benchmarks."""

import numpy as np


def compact_labels(edge=256, cell=15, seed=1):
    """About (edge / cell)^3 compact, irregular grains with some background."""
    rng = np.random.default_rng(seed)
    coarse = max(2, edge // 32)
    shift = rng.uniform(-cell / 3, cell / 3, size=(3, coarse, coarse, coarse))
    up = np.linspace(0, coarse - 1, edge).round().astype(int)
    zz, yy, xx = np.ogrid[:edge, :edge, :edge]
    per_axis = edge // cell + 1
    cz = ((zz + shift[0][up][:, up][:, :, up]) // cell).clip(0, per_axis - 1).astype(np.int64)
    cy = ((yy + shift[1][up][:, up][:, :, up]) // cell).clip(0, per_axis - 1).astype(np.int64)
    cx = ((xx + shift[2][up][:, up][:, :, up]) // cell).clip(0, per_axis - 1).astype(np.int64)
    labels = (1 + (cz * per_axis + cy) * per_axis + cx).astype(np.uint32)
    labels[rng.random(labels.shape) < 0.05] = 0
    # number the labels present 1..k without gaps
    present = np.unique(labels)
    table = np.zeros(int(present.max()) + 1, np.uint32)
    table[present[present > 0]] = np.arange(1, int((present > 0).sum()) + 1, dtype=np.uint32)
    return np.ascontiguousarray(table[labels])


def diagonal_labels(edge=256, rods=50, radius=9, seed=2):
    """`rods` long rods along the volume's diagonal: every box spans most of the volume."""
    rng = np.random.default_rng(seed)
    zz, yy, xx = np.ogrid[:edge, :edge, :edge]
    u = (xx - yy).astype(np.int32)
    v = (yy - zz).astype(np.int32)
    labels = np.zeros((edge, edge, edge), np.uint32)
    side = int(np.ceil(np.sqrt(rods)))
    spacing = edge // (side + 1)
    offsets = [(a, b) for a in range(side) for b in range(side)][:rods]
    rng.shuffle(offsets)
    for L, (a, b) in enumerate(offsets, start=1):
        ua, vb = (a - side // 2) * spacing, (b - side // 2) * spacing
        inside = (np.abs(u - ua) <= radius) & (np.abs(v - vb) <= radius)
        labels[inside] = L
    return np.ascontiguousarray(labels)
