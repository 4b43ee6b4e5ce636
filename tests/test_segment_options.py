"""segment's options for scans that the global threshold and the markers by h alone
serve badly: the local threshold (against a plain NumPy version of its sums, and on a
scan with a brightness gradient) and markers joined by distance (by hand, and on a
packing of long ellipsoids), with their refusals and their command-line options."""

import numpy as np
import pytest

pytest.importorskip("edt")
pytest.importorskip("scipy.ndimage")

from voxelworks.segmentation import LOCAL_K, check_options, compare_labels, segment  # noqa: E402
from voxelworks.segmentation._steps import local_solid, merge_close_markers  # noqa: E402
from voxelworks.synthetic import packing  # noqa: E402

# ----- the local threshold ---------------------------------------------------------------------


def reference_local_solid(grey, window, solid):
    """Niblack's solid from the window sums added up voxel by voxel (the grey values
    here are whole numbers, so every sum is exact and the order of addition is moot)."""
    half = window // 2
    v = grey.astype(np.float64) - float(grey.min())
    padded = [np.pad(a, half) for a in (v, v * v, np.ones_like(v))]
    s1, s2, n = (np.zeros_like(v) for _ in range(3))
    nz, ny, nx = v.shape
    for dz, dy, dx in np.ndindex(window, window, window):
        at = (slice(dz, dz + nz), slice(dy, dy + ny), slice(dx, dx + nx))
        s1 += padded[0][at]
        s2 += padded[1][at]
        n += padded[2][at]
    mean = s1 / n
    spread = np.sqrt(np.maximum(s2 / n - mean * mean, 0.0))
    return v > mean + LOCAL_K * spread if solid == "bright" else v <= mean - LOCAL_K * spread


LOCAL_CASES = [
    ("uint16 full range", np.uint16, 65535, (9, 11, 13), 5, "bright"),
    ("uint8 dark", np.uint8, 255, (7, 12, 10), 3, "dark"),
    ("window as wide as the volume", np.uint16, 4000, (5, 6, 7), 9, "bright"),
    ("whole float32 values", np.float32, 1000, (8, 9, 10), 7, "dark"),
    ("int16 below zero", np.int16, 30000, (6, 8, 7), 5, "bright"),
]


@pytest.mark.parametrize(
    ("dtype", "top", "shape", "window", "solid"), [c[1:] for c in LOCAL_CASES], ids=[c[0] for c in LOCAL_CASES]
)
def test_local_threshold_equals_the_window_sums(rng, dtype, top, shape, window, solid):
    grey = rng.integers(0, top, shape, endpoint=True)
    if np.dtype(dtype).kind == "i":
        grey = grey - top // 2
    grey = grey.astype(dtype)
    np.testing.assert_array_equal(local_solid(grey, window, solid), reference_local_solid(grey, window, solid))


def test_local_threshold_sums_do_not_depend_on_the_blocks(rng, monkeypatch):
    """The blocks bound the memory: with one plane or one row a block, the same solid."""
    from voxelworks.segmentation import _steps

    grey = rng.normal(100.0, 30.0, (10, 12, 14)).astype(np.float32)
    whole = local_solid(grey, 5, "bright")
    monkeypatch.setattr(_steps, "_LOCAL_BLOCK", 1)
    np.testing.assert_array_equal(local_solid(grey, 5, "bright"), whole)


# ----- markers joined by distance ------------------------------------------------------------

# Markers along a line (z = y = 1) at x, with the height of the distance map on them,
# numbered in order: A, B, C, D, E, P, R, Q. A spans y = 0 .. 2 (its place is still y = 1).
LINE = {"A": (5, 5.0), "B": (9, 4.0), "C": (13, 3.0), "D": (20, 3.0), "E": (24, 3.0), "P": (30, 6.0), "R": (34, 2.0)}
LINE["Q"] = (38, 6.0)

JOINS = [
    # B joins A; C is 4 from B, but B was not kept, and 8 from A; E ties D in height and
    # joins it (D has the lower number); R lies 4 from both P and Q and joins P, the lower.
    ("joined to the nearest kept", 5.0, (1, 1, 1), "AB C DE PR Q"),
    # Closer than, not as close as: every pair 4 apart stays apart.
    ("at the distance stays apart", 4.0, (1, 1, 1), "A B C D E P R Q"),
    # x in half voxels: Q (equal height, higher number) joins P; B and C join A; E lies
    # 2 from D and 3 from P and joins the nearer; D lies 5 from P, not closer.
    ("in the units of the spacing", 5.0, (1, 1, 0.5), "ABC DE PQR"),
]


@pytest.mark.parametrize(("min_distance", "spacing", "groups"), [c[1:] for c in JOINS], ids=[c[0] for c in JOINS])
def test_markers_closer_than_min_distance_join_the_nearest_higher_one(min_distance, spacing, groups):
    markers = np.zeros((3, 3, 41), np.int32)
    distance = np.zeros(markers.shape, np.float32)
    for number, (name, (x, height)) in enumerate(LINE.items(), start=1):
        where = (1, slice(0, 3) if name == "A" else 1, x)
        markers[where] = number
        distance[where] = height
    joined, count = merge_close_markers(markers, distance, min_distance, spacing)
    expected = np.zeros_like(markers)
    # Renumbered 1..K by first voxel: the groups as written run left to right.
    for number, group in enumerate(sorted(groups.split(), key=lambda g: LINE[g[0]][0]), start=1):
        for name in group:
            expected[markers == list(LINE).index(name) + 1] = number
    assert count == len(groups.split())
    np.testing.assert_array_equal(joined, expected)
