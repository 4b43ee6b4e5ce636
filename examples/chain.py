"""The per-label chain on the grains: boxes, voxel counts, centres and principal
moments and axes, each beside the value known from the grain's construction."""

import numpy as np

import regionWorks


def measure(labels, n, min_count=1):
    boxes = np.zeros((n, 6), np.uint16)
    counts = np.zeros(n, np.uint32)
    centres = np.zeros((n, 3), np.float32)
    moments = np.zeros((n, 3), np.float32)
    axes = np.zeros((n, 9), np.float32)
    regionWorks.boundingBoxes(labels, boxes)
    regionWorks.volumes(labels, boxes, counts)
    regionWorks.centresOfMass(labels, boxes, centres, min_count)
    regionWorks.momentOfInertia(labels, boxes, centres, moments, axes)
    return boxes, counts, centres, moments, axes


def run(grains):
    labels, n = grains["labels"], grains["n"]
    boxes, counts, centres, moments, axes = measure(labels, n)
    print(f"Per-label chain on {labels.shape} voxels, {n - 1} grains (measured | known)")
    print(f"{'label':>5} {'voxels':>15} {'centre (z, y, x)':>43} {'moments / 1e3':>33} {'long axis':>9}")
    for L in range(1, n):
        a, b, c = grains["axes"][L]
        volume = 4.0 / 3.0 * np.pi * a * b * c
        known_moments = volume / 5.0 * np.array([a * a + b * b, a * a + c * c, b * b + c * c])  # largest first
        long_known = grains["rotations"][L][:, 0]
        long_measured = axes[L, 6:9]  # axis of the smallest moment
        angle = np.degrees(np.arccos(min(1.0, abs(float(long_known @ long_measured)))))
        centre = " ".join(f"{v:5.1f}" for v in centres[L]) + " | " + " ".join(f"{v:5.1f}" for v in grains["centres"][L])
        mom = (
            " ".join(f"{v / 1e3:5.1f}" for v in moments[L][:2])
            + " | "
            + " ".join(f"{v / 1e3:5.1f}" for v in known_moments[:2])
        )
        print(f"{L:5d} {counts[L]:7d} | {volume:5.0f} {centre:>43} {mom:>33} {angle:7.1f}°")
    return {"boxes": boxes, "counts": counts, "centres": centres, "moments": moments, "axes": axes}
