"""Measurements on the grains: two-point correlation of the grey rendering, a
local porosity field of a binary pore/solid coding, and curvatures of
triangulated spheres and ellipsoids checked against their analytic values."""

import math

import numpy as np

import gaugeWorks


def icosphere(subdivisions):
    """Faces (F, 3) int64 and unit vertices (V, 3) of a subdivided icosahedron,
    every triangle counter-clockwise seen from outside."""
    t = (1 + 5**0.5) / 2
    vertices = [
        (-1, t, 0),
        (1, t, 0),
        (-1, -t, 0),
        (1, -t, 0),
        (0, -1, t),
        (0, 1, t),
        (0, -1, -t),
        (0, 1, -t),
        (t, 0, -1),
        (t, 0, 1),
        (-t, 0, -1),
        (-t, 0, 1),
    ]
    faces = np.array(
        [
            [0, 11, 5],
            [0, 5, 1],
            [0, 1, 7],
            [0, 7, 10],
            [0, 10, 11],
            [1, 5, 9],
            [5, 11, 4],
            [11, 10, 2],
            [10, 7, 6],
            [7, 1, 8],
            [3, 9, 4],
            [3, 4, 2],
            [3, 2, 6],
            [3, 6, 8],
            [3, 8, 9],
            [4, 9, 5],
            [2, 4, 11],
            [6, 2, 10],
            [8, 6, 7],
            [9, 8, 1],
        ]
    )
    v = np.array(vertices, dtype=np.float64)
    for _ in range(subdivisions):
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        middle = len(v) + inverse.reshape(3, -1)  # new vertex on edges ab, bc, ca of each face
        v = np.concatenate([v, (v[unique[:, 0]] + v[unique[:, 1]]) / 2])
        a, b, c = faces.T
        ab, bc, ca = middle
        faces = np.concatenate([np.stack(x, axis=1) for x in ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])])
    return faces, v / np.linalg.norm(v, axis=1, keepdims=True)


def ellipsoid_curvatures(p, a, b, c):
    """Analytic |mean| and Gaussian curvature of x²/a² + y²/b² + z²/c² = 1 at points p."""
    x, y, z = p.T
    h = 1 / np.sqrt(x**2 / a**4 + y**2 / b**4 + z**2 / c**4)
    mean = h**3 * (a**2 + b**2 + c**2 - x**2 - y**2 - z**2) / (2 * a**2 * b**2 * c**2)
    return mean, h**4 / (a * b * c) ** 2


def ellipsoid_area(a, b, c, p=1.6075):
    """Surface area by Thomsen's formula (within about 1 %)."""
    return 4 * math.pi * (((a * b) ** p + (a * c) ** p + (b * c) ** p) / 3) ** (1 / p)


def correlation_section(grey):
    rows = 12
    table = np.zeros((rows, 2))
    gaugeWorks.computeCorrelationFunction(grey, table, 1, 0)
    mean = float(grey.mean(dtype=np.float64))
    print(
        f"Two-point correlation of the grey rendering {grey.shape} (step 1: every interior voxel is a centre; "
        f"first {rows} distances; uncorrelated values would give the squared mean, {mean * mean:.6f}):"
    )
    print("  distance   mean f(p) f(p+d)")
    for d, c in table:
        print(f"  {d:8.4f}   {c:15.6f}")


def porosity_section(labels):
    coding = np.where(labels == 0, 100, 0).astype(np.uint8)  # 100 = pore, 0 = grain
    spacing, half = 6, 5
    axes = [np.arange(spacing // 2, n, spacing) for n in labels.shape]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.int32)
    field = np.zeros(len(points), np.float32)
    gaugeWorks.porosityFieldBinary(coding, points, np.full(len(points), half, np.int32), field)
    print(f"\nLocal porosity (% pore voxels) in {2 * half + 1}^3 windows at {len(points)} grid points:")
    print(
        f"  whole volume {coding.mean():.2f} %, field mean {field.mean():.2f} %, "
        f"range {field.min():.1f} .. {field.max():.1f} %"
    )
    hist, edges = np.histogram(field, bins=5, range=(0, 100))
    print("  " + ", ".join(f"{lo:.0f}-{hi:.0f} %: {n}" for lo, hi, n in zip(edges, edges[1:], hist)))


def curvature_section():
    print("\nCurvatures of triangulated surfaces (mean over vertices; H < 0 with outward triangles):")
    faces, unit = icosphere(3)
    radius = 2.5
    rows = np.array(gaugeWorks.computeCurvatures(faces.tolist(), (unit * radius).tolist()))
    H, K, A = rows.T
    print(
        f"  sphere R = {radius}, {len(unit)} vertices: H {H.mean():+.4f} (analytic {-1 / radius:+.4f}), "
        f"K {K.mean():.4f} (analytic {1 / radius**2:.4f}), sum of areas {A.sum():.3f} "
        f"(4 pi R^2 = {4 * math.pi * radius**2:.3f})"
    )
    a, b, c = 3.0, 2.0, 1.5
    points = unit * (a, b, c)
    rows = np.array(gaugeWorks.computeCurvatures(faces.tolist(), points.tolist()))
    H, K, A = rows.T
    mean, gauss = ellipsoid_curvatures(points, a, b, c)
    print(
        f"  ellipsoid {a} x {b} x {c}: median |H| error {np.median(np.abs(-H - mean) / mean):.2%}, "
        f"median K error {np.median(np.abs(K - gauss) / gauss):.2%}, "
        f"sum of areas {A.sum():.3f} (analytic about {ellipsoid_area(a, b, c):.3f})"
    )


def run(grains):
    print("== gaugeWorks: correlation, porosity, curvature ==")
    correlation_section(grains["grey"])
    porosity_section(grains["labels"])
    curvature_section()


if __name__ == "__main__":
    rng = np.random.default_rng(7)
    shape = (48, 56, 64)
    zz, yy, xx = np.indices(shape)
    labels = np.zeros(shape, np.uint32)
    for n in range(1, 30):
        centre, axes = rng.uniform(0, shape), rng.uniform(3, 8, 3)
        labels[
            ((zz - centre[0]) / axes[0]) ** 2 + ((yy - centre[1]) / axes[1]) ** 2 + ((xx - centre[2]) / axes[2]) ** 2
            <= 1
        ] = n
    grey = np.where(labels > 0, 0.8, 0.2).astype(np.float32) + rng.normal(0, 0.05, shape).astype(np.float32)
    run({"labels": labels, "grey": grey, "n": 30})
