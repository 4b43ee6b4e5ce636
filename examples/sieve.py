"""The filters' part of the main job.

Smooths the grey-level grains with a 5^3 Gaussian kernel, shows that the local
variance picks out the grain boundaries, and classifies the voxels by the
eigenvalues of a Hessian field (finite differences of the smoothed volume) as
plate-like (one strong curvature: grain surfaces) or rod-like (two strong
curvatures: edges and thin necks).
"""

import numpy as np

import sieveWorks as sw


def gaussian_kernel(k=5, sigma=1.0):
    r = np.arange(k) - k // 2
    g = np.exp(-(r[:, None, None] ** 2 + r[None, :, None] ** 2 + r[None, None, :] ** 2) / (2 * sigma**2))
    return (g / g.sum()).astype(np.float32)


def boundary_mask(labels):
    """Voxels with a face neighbour of another label (background included)."""
    mask = np.zeros(labels.shape, bool)
    for axis in range(3):
        differs = np.diff(labels, axis=axis) != 0
        lower = [slice(None)] * 3
        upper = [slice(None)] * 3
        lower[axis], upper[axis] = slice(0, -1), slice(1, None)
        mask[tuple(lower)] |= differs
        mask[tuple(upper)] |= differs
    return mask


def hessian_field(volume):
    """The nine components of the Hessian by central differences, row-major."""
    gradient = np.gradient(volume)
    second = [np.gradient(g) for g in gradient]  # second[r][c] = d/dc d/dr
    return [np.ascontiguousarray(second[r][c], dtype=np.float32) for r in range(3) for c in range(3)]


def dilate(mask, steps=1):
    """Grow a mask by face neighbours (wrapping at the volume's edges, which the callers exclude)."""
    for _ in range(steps):
        grown = mask.copy()
        for axis in range(3):
            grown |= np.roll(mask, 1, axis) | np.roll(mask, -1, axis)
        mask = grown
    return mask


def run(grains):
    labels = grains["labels"]
    grey = np.ascontiguousarray(grains["grey"], dtype=np.float32)
    print("== sieveWorks: smoothing, local variance, Hessian eigenvalues")
    inside = labels > 0
    boundary = boundary_mask(labels)
    # Voxels whose windows and finite differences lie inside the volume.
    valid = np.zeros(grey.shape, bool)
    valid[4:-4, 4:-4, 4:-4] = True
    calm = valid & ~dilate(boundary, 2)

    # Smoothing: the volume's border two voxels wide keeps its raw grey values.
    smooth = grey.copy()
    sw.average(grey, smooth, gaussian_kernel(5, 1.0))

    def noise(volume, mask):  # spread about each grain's (or the background's) own mean level
        ids = labels[mask].astype(np.int64)
        means = np.bincount(ids, volume[mask]) / np.maximum(np.bincount(ids), 1)
        return float(np.std(volume[mask] - means[ids]))

    print(
        f"5^3 Gaussian smoothing, away from boundaries: grey-level noise in grains "
        f"{noise(grey, calm & inside):.3f} -> {noise(smooth, calm & inside):.3f}, "
        f"in the background {noise(grey, calm & ~inside):.3f} -> {noise(smooth, calm & ~inside):.3f}"
    )

    # Local variance in 3^3 windows: large where a window straddles a boundary.
    local = np.zeros_like(grey)
    sw.variance(grey, local, np.ones((3, 3, 3), np.float32))
    print(
        f"local 3^3 variance: {local[valid & boundary].mean():.4f} on grain boundaries, "
        f"{local[calm & inside].mean():.4f} inside grains, {local[calm & ~inside].mean():.4f} in the background"
    )

    # Hessian eigenvalues, largest first; classify by the magnitudes a0 <= a1 <= a2.
    outs = [np.empty_like(grey) for _ in range(12)]
    sw.hessian(*hessian_field(smooth), *outs)
    values = np.stack(outs[:3])
    a = np.sort(np.abs(values), axis=0)
    contrast = abs(float(np.median(grey[inside])) - float(np.median(grey[~inside]))) if inside.any() else 1.0
    strong = valid & (a[2] > 0.05 * contrast)
    plate = strong & (a[1] < 0.3 * a[2])
    rod = strong & (a[1] >= 0.5 * a[2]) & (a[0] < 0.3 * a[1])
    near = dilate(boundary, 2)
    for name, mask in [("plate-like", plate), ("rod-like", rod)]:
        count = int(mask.sum())
        share = 100 * near[mask].mean() if count else 0.0
        print(
            f"{name:10} voxels: {count:7d} ({100 * count / valid.sum():4.1f} % of the analysed volume), "
            f"{share:5.1f} % of them within two voxels of a grain boundary"
        )

    # On plate-like voxels the dominant eigenvector is the surface normal,
    # which the grey-level gradient also gives.
    vectors = np.stack(outs[3:]).reshape((3, 3) + grey.shape)
    dominant = np.argmax(np.abs(values), axis=0)
    normal = np.take_along_axis(vectors, dominant[None, None], axis=0)[0]
    gradient = np.stack(np.gradient(smooth))
    length = np.linalg.norm(gradient, axis=0)
    on = plate & near & (length > 0)
    if on.any():
        cosine = np.abs((normal * gradient)[:, on].sum(axis=0)) / length[on]
        print(
            f"plate-like voxels at boundaries: dominant eigenvector within 25 degrees of the grey-level "
            f"gradient in {100 * (cosine > np.cos(np.radians(25))).mean():.1f} % of them"
        )


if __name__ == "__main__":
    from grains import make_grains

    run(make_grains())
