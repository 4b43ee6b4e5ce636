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


@pytest.fixture(scope="module")
def ramp():
    """Touching spheres (radius 4 to 7 voxels) under a brightness ramp of 240 grey
    levels along x, more than the contrast of 140 between grain and pore, blurred and noisy."""
    made = packing((48, 48, 48), 80, (4.0, 7.0), seed=1)
    ndi = pytest.importorskip("scipy.ndimage")
    rng = np.random.default_rng(3)
    grey = made["grey"] + np.linspace(0.0, 240.0, 48)[None, None, :]
    grey = ndi.gaussian_filter(grey, 0.7) + rng.normal(0.0, 6.0, grey.shape)
    return made, np.clip(grey, 0, 65535).astype(np.uint16)


def test_local_threshold_finds_every_grain_of_a_scan_with_a_gradient(ramp):
    made, grey = ramp
    n = made["n"]
    otsu = compare_labels(made["labels"], segment(grey)[0]).counts
    assert otsu["missed"] > n // 3, otsu  # the global threshold loses the dim side's grains
    labels, record = segment(grey, threshold="local", window=21)
    local = compare_labels(made["labels"], labels).counts
    assert (local["matched"], local["split"], local["merged"], local["missed"]) == (n, 0, 0, 0), local
    assert local["false"] <= 1, local
    assert np.isnan(record.threshold) and record.window == 21 and record.grains == int(labels.max())
    # Its histogram marks no one threshold and says why.
    from voxelworks.figures import grey_histogram

    ax = grey_histogram(grey, record.threshold, record.solid, window=record.window).axes[0]
    assert not ax.lines and ax.get_legend() is None
    assert "local threshold over windows of 21^3 voxels" in ax.get_title()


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


@pytest.fixture(scope="module")
def long_grains():
    """Touching ellipsoids of aspect 3 (semi-axes r, r / 3, r / 3 with r from 9 to 14)."""
    return packing((48, 48, 48), 40, (9.0, 14.0), aspect=3.0, seed=4)


# (h, min_distance): the counts of compare_labels against the placed grains, as the
# README's table gives them. A small h, which touching grains with shallow necks need,
# splits long grains along their ridges; min_distance joins the pieces again.
LONG = [
    (0.1, None, {"found": 28, "split": 10, "merged": 0, "missed": 1}),
    (0.1, 6.0, {"found": 17, "split": 0, "merged": 0, "missed": 0}),
    (0.25, None, {"found": 21, "split": 3, "merged": 0, "missed": 1}),
    (0.25, 6.0, {"found": 17, "split": 0, "merged": 0, "missed": 0}),
    (0.1, 8.0, {"found": 14, "split": 0, "merged": 3, "missed": 4}),  # beyond the neighbours' centres
    (1.0, None, {"found": 17, "split": 0, "merged": 0, "missed": 0}),
]


@pytest.mark.parametrize(("h", "min_distance", "expected"), LONG, ids=[f"h{c[0]}-{c[1]}" for c in LONG])
def test_min_distance_splits_long_grains_less(long_grains, h, min_distance, expected):
    grey = long_grains["grey"].astype(np.uint8)
    labels, record = segment(grey, h=h, min_distance=min_distance)
    counts = compare_labels(long_grains["labels"], labels).counts
    assert long_grains["n"] == 17
    assert {k: counts[k] for k in expected} == expected
    assert record.markers == record.grains == counts["found"]
    if min_distance is not None:
        # Joining only removes markers: every grain of the run without it lies inside one of this run's.
        alone, _ = segment(grey, h=h)
        pairs = np.unique(np.stack([alone.reshape(-1), labels.reshape(-1)]), axis=1)
        assert np.all(np.bincount(pairs[0])[1:] == 1)


# ----- refusals and the command line -----------------------------------------------------------

BAD = [
    ({"threshold": "local"}, "window must be given with threshold='local'"),
    ({"window": 5}, "window applies to threshold='local', got threshold='otsu'"),
    ({"threshold": 120.0, "window": 5}, "window applies to threshold='local', got threshold=120.0"),
    ({"threshold": "local", "window": 4}, "window must be an odd number of voxels >= 3"),
    ({"threshold": "local", "window": 1}, "window must be an odd number of voxels >= 3"),
    ({"threshold": "local", "window": True}, "window must be an odd number of voxels >= 3"),
    ({"threshold": "local", "window": 5.0}, "window must be an odd number of voxels >= 3"),
    ({"min_distance": 0}, "min_distance must be finite and > 0"),
    ({"min_distance": float("nan")}, "min_distance must be finite and > 0"),
    ({"min_distance": "4"}, "min_distance must be a number"),
    ({"min_distance": 3.0, "split": "none"}, "min_distance applies to split='watershed'"),
]


@pytest.fixture(scope="module")
def small():
    return packing((24, 24, 24), 20, (3.0, 5.0), seed=3)["grey"].astype(np.uint8)


@pytest.mark.parametrize(
    ("options", "message"), BAD, ids=[m.split(" must")[0] + str(i) for i, (_, m) in enumerate(BAD)]
)
def test_bad_options_are_refused(small, options, message):
    for call in (lambda: segment(small, **options), lambda: check_options(**options)):
        with pytest.raises(ValueError, match="voxelworks.segment: " + message):
            call()


def test_window_wider_than_the_volume_is_refused(small):
    message = r"voxelworks.segment: window is 51, whose half-width 25 exceeds the volume's shape \(24, 24, 24\)"
    with pytest.raises(ValueError, match=message):
        segment(small, threshold="local", window=51)
    with pytest.raises(ValueError, match=message):
        check_options(shape=small.shape, threshold="local", window=51)


@pytest.mark.parametrize(
    ("options", "message"),
    [({"threshold": "local", "window": 5}, "threshold 'local'"), ({"min_distance": 4.0}, "min_distance a distance")],
    ids=["local", "min_distance"],
)
def test_chunked_path_refuses_the_options_it_does_not_take(small, options, message):
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match=f"voxelworks.segment: {message} applies to a NumPy volume"):
        segment(da.from_array(small, chunks=12), **options)


def test_command_takes_the_options(tmp_path, small, capsys):
    pytest.importorskip("click")
    from voxelworks.cli import main

    grey = np.ascontiguousarray(small)
    np.save(tmp_path / "grey.npy", grey)
    out = tmp_path / "labels.npy"
    args = ["segment", str(tmp_path / "grey.npy"), "-o", str(out), "--quiet"]
    options = ["--threshold", "local", "--window", "9", "--min-distance", "4"]
    assert main(args + options) == 0, capsys.readouterr().err
    expected, record = segment(grey, threshold="local", window=9, min_distance=4.0)
    np.testing.assert_array_equal(np.load(out), expected)
    said = capsys.readouterr().out
    assert said.startswith(f"wrote {record.grains} grains (") and "local threshold, window 9)" in said
    assert (record.window, record.min_distance) == (9, 4.0) and np.isnan(record.threshold)
    # Refusals: usage errors naming the option, nothing written.
    refused = [
        (["--threshold", "local", "--window", "4"], "--window"),
        (["--window", "5"], "--window"),
        (["--min-distance", "0"], "--min-distance"),
        (["--threshold", "local", "--window", "5", "--memory", "1K"], "--threshold local applies to inputs that fit"),
        (["--min-distance", "3", "--memory", "1K"], "--min-distance applies to inputs that fit"),
    ]
    for extra, named in refused:
        other = tmp_path / "other.npy"
        assert main(args[:3] + [str(other), "--quiet"] + extra) == 2, extra
        assert named in capsys.readouterr().err
        assert not other.exists()
