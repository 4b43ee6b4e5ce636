"""gaugeWorks against the tools a user would otherwise pick for the same job.

cases(quick) yields the cases for the shared runner; running this file hands
them to that runner."""

import math
import sys
from pathlib import Path

import numpy as np

import gaugeWorks

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from gauge import icosphere  # noqa: E402


def fft_correlation(f, rows):
    """Mean of f(p) f(p + d) over all pairs, by exact offset length, through a
    zero-padded FFT autocorrelation: the NumPy road to the same table."""
    shape = f.shape
    padded = [2 * n for n in shape]
    spectrum = np.fft.rfftn(f, s=padded, axes=(0, 1, 2))
    auto = np.fft.irfftn(spectrum * spectrum.conj(), s=padded, axes=(0, 1, 2))
    t = int(math.sqrt(rows)) + 2
    d = [np.arange(-t, t + 1)] * 3
    dz, dy, dx = np.meshgrid(*d, indexing="ij")
    length = np.sqrt(dz**2 + dy**2 + dx**2).astype(np.float32)
    pairs = (shape[0] - abs(dz)) * (shape[1] - abs(dy)) * (shape[2] - abs(dx))
    sums = auto[dz % padded[0], dy % padded[1], dx % padded[2]]
    distances, which = np.unique(length, return_inverse=True)
    total = np.bincount(which.ravel(), sums.ravel())
    count = np.bincount(which.ravel(), pairs.ravel())
    return np.stack([distances, total / count], axis=1)[:rows]


def _correlation_cases(quick):
    rng = np.random.default_rng(4)
    n = 64 if quick else 128
    grey = rng.random((n, n, n), dtype=np.float32)
    binary = grey > 0.5
    out = np.zeros((20, 2))
    peers = {"numpy FFT autocorrelation": lambda: fft_correlation(grey, 20)}
    try:
        import porespy

        peers["porespy two_point_correlation"] = lambda: porespy.metrics.two_point_correlation(binary)
    except ImportError:
        pass
    for step, threads in [(1, 1), (1, 2), (2, 1), (2, 2)]:
        yield {
            "function": "computeCorrelationFunction",
            "data": f"{n}^3 float32, 20 rows, step {step}, {threads} thread{'s' if threads > 1 else ''}",
            "ours": lambda step=step, threads=threads: gaugeWorks.computeCorrelationFunction(grey, out, step, threads),
            "peers": peers,
        }


def _porosity_cases(quick):
    rng = np.random.default_rng(5)
    n, count, half = (128, 2000, 10) if quick else (256, 10_000, 10)
    volume = (rng.random((n, n, n)) < 0.35).astype(np.uint8) * 100
    points = rng.integers(0, n, (count, 3)).astype(np.int32)
    widths = np.full(count, half, np.int32)
    out = np.zeros(count, np.float32)
    peers = {}
    try:
        from scipy import ndimage

        def uniform_filter_then_sample():
            mean = ndimage.uniform_filter(volume.astype(np.float32), size=2 * half + 1, mode="constant")
            return mean[points[:, 0], points[:, 1], points[:, 2]]

        peers["scipy uniform_filter + sampling"] = uniform_filter_then_sample
    except ImportError:
        pass
    yield {
        "function": "porosityFieldBinary",
        "data": f"{n}^3 binary 0/100, {count} points, half-width {half}",
        "ours": lambda: gaugeWorks.porosityFieldBinary(volume, points, widths, out),
        "peers": peers,
    }


def _curvature_cases(quick):
    faces, vertices = icosphere(5 if quick else 7)
    faces_list, vertices_list = faces.tolist(), vertices.tolist()
    peers = {}
    try:
        import igl

        def igl_mean_gauss_area():
            L = igl.cotmatrix(vertices, faces)
            M = igl.massmatrix(vertices, faces, igl.MASSMATRIX_TYPE_VORONOI)
            area = M.diagonal()
            mean = np.linalg.norm(L @ vertices, axis=1) / (2 * area)
            return mean, igl.gaussian_curvature(vertices, faces) / area, area

        peers["libigl gaussian_curvature (K only)"] = lambda: igl.gaussian_curvature(vertices, faces)
        peers["libigl cotmatrix+massmatrix+gaussian (H, K, A)"] = igl_mean_gauss_area
        if not quick:
            peers["libigl principal_curvature"] = lambda: igl.principal_curvature(vertices, faces)
    except ImportError:
        pass
    try:
        import trimesh

        def trimesh_defects():
            return trimesh.Trimesh(vertices, faces, process=False).vertex_defects

        peers["trimesh vertex_defects (K measure)"] = trimesh_defects
    except ImportError:
        pass
    label = f"icosphere, {len(vertices):,} vertices"
    yield {
        "function": "computeCurvatures",
        "data": label + ", NumPy arrays in",
        "ours": lambda: gaugeWorks.computeCurvatures(faces, vertices),
        "peers": peers,
    }
    yield {
        "function": "computeCurvatures",
        "data": label + ", lists in",
        "ours": lambda: gaugeWorks.computeCurvatures(faces_list, vertices_list),
        "peers": {},
    }


def cases(quick: bool):
    yield from _correlation_cases(quick)
    yield from _porosity_cases(quick)
    yield from _curvature_cases(quick)


if __name__ == "__main__":
    import run

    run.main(["--only", "gauge", *sys.argv[1:]])
