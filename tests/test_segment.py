"""voxelworks.segment: grains of known packings found again from their grey levels,
the route against the same steps written with scipy and scikit-image, the
refusals, and the chunked path against the in-memory one."""

import numpy as np
import pytest

import regionWorks

pytest.importorskip("skimage")
pytest.importorskip("edt")
ndi = pytest.importorskip("scipy.ndimage")

from voxelworks.segmentation import SEGMENT_STEPS, Segmentation, compare_labels, segment  # noqa: E402
from voxelworks.synthetic import packing  # noqa: E402


def matches(truth, centres, found):
    """The verdicts of compare_labels, with the matched grains held to their placed
    centre (within 1 voxel) and volume (within 10 %): (matched, over, under), the
    grains so matched, placed grains split between several found ones (each holding
    10 % or more of it) and found grains that hold several placed ones."""
    result = compare_labels(truth, found, share=0.1)
    m = int(found.max())
    size = np.bincount(found.reshape(-1), minlength=m + 1)
    boxes = np.zeros((m + 1, 6), np.uint16)
    regionWorks.boundingBoxes(found, boxes)
    got = np.zeros((m + 1, 3), np.float32)
    regionWorks.centresOfMass(found, boxes, got, 1)
    placed = np.bincount(truth.reshape(-1))
    t, f = result.matches.T
    close = (np.linalg.norm(got[f] - centres[t], axis=1) <= 1.0) & (np.abs(size[f] - placed[t]) <= 0.1 * placed[t])
    return int(close.sum()), len(result.splits), len(result.merges)


@pytest.fixture(scope="module")
def spheres():
    return packing((96, 96, 96), 200, (5.0, 10.0), seed=1)


@pytest.fixture(scope="module")
def ellipsoids():
    return packing((96, 96, 96), 200, (6.0, 10.0), aspect=1.3, seed=2)


def noisy(made, seed):
    rng = np.random.default_rng(seed)
    grey = ndi.gaussian_filter(made["grey"], 1.0) + rng.normal(0.0, 12.0, made["grey"].shape)
    return np.clip(grey, 0, 65535).astype(np.uint16)


CASES = [("spheres", "clean"), ("spheres", "noisy"), ("ellipsoids", "clean"), ("ellipsoids", "noisy")]


@pytest.mark.parametrize(("kind", "quality"), CASES, ids=["-".join(c) for c in CASES])
def test_grains_of_known_packings_are_found(kind, quality, request):
    made = request.getfixturevalue(kind)
    n = made["n"]
    if quality == "clean":
        labels, record = segment(made["grey"].astype(np.uint8))
    else:
        labels, record = segment(noisy(made, 3), smooth=("gauss", 3))
    matched, over, under = matches(made["labels"], made["centres"], labels)
    assert labels.dtype == np.uint32 and labels.shape == made["labels"].shape
    assert record.grains == record.markers == int(labels.max())
    assert np.array_equal(np.unique(labels), np.arange(record.grains + 1))
    assert record.solid_voxels == int(np.count_nonzero(labels))
    if quality == "clean":
        assert (record.grains, matched, over, under) == (n, n, 0, 0)
        assert record.threshold == 60.0
    else:
        assert abs(record.grains - n) <= 0.02 * n
        assert matched >= 0.98 * n, (matched, over, under)


def reference_route(grey, h, min_voxels):
    """The same steps in plain scipy and scikit-image calls."""
    from skimage.morphology import local_maxima, reconstruction
    from skimage.segmentation import watershed

    solid = reference_solid(grey, min_voxels)
    distance = ndi.distance_transform_edt(solid).astype(np.float32)
    rebuilt = reconstruction(distance - np.float32(h), distance)
    markers, _ = ndi.label(local_maxima(rebuilt) & solid, structure=np.ones((3, 3, 3)))
    return watershed(-distance, markers, mask=solid)


SKIMAGE_SHAPE_WARNING = "ignore:Setting the shape on a NumPy array:DeprecationWarning"


def reference_markers(distance, h):
    """The markers as scikit-image and scipy find them: the regional maxima of the
    reconstruction by dilation of (distance - h) under the distance, where distance > 0,
    labelled with a 3x3x3 structure."""
    from skimage.morphology import local_maxima, reconstruction

    rebuilt = reconstruction(distance - np.float32(h), distance, method="dilation")
    mask = local_maxima(rebuilt, allow_borders=True) & (distance > 0)
    return ndi.label(mask, structure=np.ones((3, 3, 3), bool))


def ball_distances(shape, count, radii, seed, spacing=(1.0, 1.0, 1.0)):
    solid = packing(shape, count, radii, seed=seed, grey=False)["labels"] > 0
    return ndi.distance_transform_edt(solid, sampling=spacing).astype(np.float32)


def ramp_to_a_face():
    """Maxima on the faces: a ridge rising to the x = last face, a peak in a corner,
    and a plateau at the volume's lowest value touching a face."""
    d = np.broadcast_to(np.arange(12, dtype=np.float32) / 2, (9, 10, 12)).copy()
    d[:3, :3, :3] = 0
    d[0, 0, 0] = 9
    d[4:7, 4:7, :4] = 0
    return d


def ties(seed, levels, share=0.3):
    """Blocks of 2x2x2 voxels, a share of them raised to one of a few levels: plateaus
    of every size, and equal peaks that touch or are joined by passes."""
    rng = np.random.default_rng(seed)
    blocks = np.where(rng.random((8, 7, 9)) < share, rng.integers(1, levels + 1, (8, 7, 9)), 0)
    return blocks.repeat(2, 0).repeat(2, 1).repeat(2, 2)[:15, :, 1:].astype(np.float32)


def quantised_field(seed, shape=(20, 24, 22)):
    """A smooth random field rounded to quarters: broad plateaus and saddles."""
    field = ndi.gaussian_filter(np.random.default_rng(seed).random(shape), 2.0)
    field = (field - field.min()) / (field.max() - field.min())
    return (np.round(field * 24) / 4).astype(np.float32)


MARKER_CASES = {
    "balls": lambda: (ball_distances((40, 44, 48), 40, (3.0, 8.0), 11), 1.0),
    "balls-h0.5": lambda: (ball_distances((40, 44, 48), 40, (3.0, 8.0), 12), 0.5),
    "balls-threaded": lambda: (ball_distances((96, 96, 96), 200, (4.0, 10.0), 13), 1.0),
    "balls-anisotropic": lambda: (ball_distances((30, 60, 50), 30, (4.0, 9.0), 14, (2.0, 1.0, 0.7)), 1.3),
    "ties-3": lambda: (ties(1, 3), 1.0),
    "ties-6-h0.5": lambda: (ties(2, 6, 0.2), 0.5),
    "ties-6-h2": lambda: (ties(3, 6), 2.0),
    "quantised": lambda: (quantised_field(4), 0.5),
    "faces": lambda: (ramp_to_a_face(), 1.0),
    "all-equal": lambda: (np.full((6, 7, 8), 2.5, np.float32), 1.0),
    "h-above-every-dynamic": lambda: (ball_distances((30, 30, 30), 20, (3.0, 6.0), 15), 100.0),
    "single-voxel": lambda: (np.full((1, 1, 1), 3.0, np.float32), 1.0),
    "single-row": lambda: (np.array([[[0, 2, 1, 3, 3, 0, 1]]], np.float32), 0.5),
    "thin-slab": lambda: (ties(5, 3)[5:6], 1.0),
    "strided-view": lambda: (ball_distances((30, 34, 38), 20, (3.0, 7.0), 16)[::2, :, ::-1].transpose(2, 0, 1), 1.0),
}


@pytest.mark.filterwarnings(SKIMAGE_SHAPE_WARNING)
@pytest.mark.parametrize("case", list(MARKER_CASES), ids=list(MARKER_CASES))
def test_markers_equal_scikit_image_and_scipy(case):
    from voxelworks.segmentation._steps import distance_markers as _markers

    distance, h = MARKER_CASES[case]()
    expected, count = reference_markers(distance, h)
    markers, found = _markers(distance, h)
    assert markers.dtype == np.int32 and markers.shape == distance.shape
    np.testing.assert_array_equal(markers, expected)
    assert found == count


def test_markers_report_progress_and_pass_its_errors_on():
    from voxelworks import _chunks

    distance = ball_distances((64, 64, 64), 60, (4.0, 9.0), 17)
    calls = []
    _chunks.distanceMarkers(distance, 1.0, lambda done, total: calls.append((done, total)))
    done = [d for d, _ in calls]
    assert 10 < len(calls) <= 300 and done == sorted(done)
    assert {t for _, t in calls} == {distance.size} and done[-1] == distance.size

    def stop(done, total):
        if done > total // 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _chunks.distanceMarkers(distance, 1.0, stop)


MARKER_REFUSALS = [
    (
        np.zeros((4, 4, 4)),
        1.0,
        None,
        "distanceMarkers: distance map .*must be an array of float32 values.*got float64 array",
    ),
    (np.zeros((4, 4), np.float32), 1.0, None, "distance map .*must be a 3-D"),
    ([[[1.0]]], 1.0, None, "must be an array of float32 values.*got list"),
    (np.zeros((4, 4, 4), np.float32), 0.0, None, r"h \(argument 2\) must be finite and > 0"),
    (np.zeros((4, 4, 4), np.float32), -1.0, None, "h .*must be finite and > 0"),
    (np.zeros((4, 4, 4), np.float32), float("nan"), None, "h .*must be finite and > 0.*got nan"),
    (np.zeros((4, 4, 4), np.float32), float("inf"), None, "h .*must be finite and > 0"),
    (np.zeros((4, 4, 4), np.float32), 1e39, None, "h .*as a float32.*got 1e\\+39"),
    (np.zeros((4, 4, 4), np.float32), 1e-50, None, "h .*as a float32"),
    (np.zeros((4, 4, 4), np.float32), 1.0, "bar", "progress .*must be None or a callable.*got str"),
    (np.pad(np.full((1, 1, 1), np.nan, np.float32), ((1, 0), (2, 0), (0, 3))), 1.0, None, r"NaN at voxel \(1, 2, 0\)"),
]


@pytest.mark.parametrize(
    ("distance", "h", "progress", "message"), MARKER_REFUSALS, ids=[str(i) for i in range(len(MARKER_REFUSALS))]
)
def test_markers_refuse_bad_arguments(distance, h, progress, message):
    from voxelworks import _chunks

    with pytest.raises(ValueError, match=message):
        _chunks.distanceMarkers(distance, h, progress)


def touching_equal_balls():
    """Two balls of one radius side by side and a third apart, each marked at its
    centre with the same value: the fronts meet on plateaus of equal values, where
    only the heap's order of ties decides."""
    z, y, x = np.ogrid[:15, :15, :32]
    solid = ((z - 7) ** 2 + (y - 7) ** 2 + (x - 7) ** 2 <= 36) | ((z - 7) ** 2 + (y - 7) ** 2 + (x - 18) ** 2 <= 36)
    solid |= (z - 7) ** 2 + (y - 7) ** 2 + (x - 28) ** 2 <= 9
    distance = np.round(ndi.distance_transform_edt(solid)).astype(np.float32)
    markers = np.zeros(solid.shape, np.int32)
    markers[7, 7, [7, 18, 28]] = [1, 2, 3]
    return distance, markers, solid


def random_flood(seed):
    """A small volume of few distance values, a random mask and a few markers of
    equal values, some of them outside the mask or touching each other."""
    rng = np.random.default_rng(seed)
    shape = tuple(int(n) for n in rng.integers(1, 12, 3))
    distance = (rng.integers(0, int(rng.choice([1, 2, 4])), shape) / 2).astype(np.float32)
    mask = rng.random(shape) < rng.choice([0.6, 0.9, 1.0])
    markers = np.zeros(shape, np.int32)
    count = int(rng.integers(1, 9))
    markers.reshape(-1)[rng.integers(0, markers.size, count)] = rng.integers(1, 5, count)
    return distance, markers, mask


def all_equal():
    """No slope at all: every voxel ties, and markers of one value sit side by side."""
    markers = np.zeros((9, 10, 11), np.int32)
    markers[3, 4, 4:7] = [1, 0, 2]
    markers[4, 5, 5] = 3
    return np.zeros(markers.shape, np.float32), markers, np.ones(markers.shape, bool)


def route_markers():
    """The distance map of touching balls and the markers the route finds on it."""
    from voxelworks.segmentation._steps import distance_markers as _markers

    distance = ball_distances((40, 44, 48), 40, (3.0, 8.0), 21)
    return distance, _markers(distance, 1.0)[0], distance > 0


def unreachable_and_outside():
    """A marker outside the mask, and a part of the mask no marker reaches."""
    mask = np.zeros((6, 6, 6), bool)
    mask[:2] = mask[4] = True
    markers = np.zeros(mask.shape, np.int32)
    markers[0, 0, 0], markers[3, 3, 3] = 5, 6
    return np.ones(mask.shape, np.float32), markers, mask


def large_labels():
    distance, markers, mask = random_flood(7)
    return distance, np.where(markers > 0, markers + (2**31 - 10), 0).astype(np.int32), mask


def distinct_values():
    """A value of its own at nearly every voxel: too many for a bucket each, so the
    heap floods to the end."""
    rng = np.random.default_rng(5)
    markers = np.zeros((12, 13, 14), np.int32)
    markers.reshape(-1)[rng.choice(markers.size, 12, replace=False)] = rng.integers(1, 4, 12)
    return rng.random(markers.shape, np.float32), markers, rng.random(markers.shape) < 0.9


def strided_views():
    return tuple(a[:, ::-1].transpose(2, 1, 0) for a in touching_equal_balls())


WATERSHED_CASES = {
    f.__name__: f
    for f in (
        touching_equal_balls,
        all_equal,
        route_markers,
        unreachable_and_outside,
        large_labels,
        distinct_values,
        strided_views,
    )
}


@pytest.mark.parametrize("case", list(WATERSHED_CASES), ids=list(WATERSHED_CASES))
def test_watershed_equals_scikit_image(case):
    from skimage.segmentation import watershed

    from voxelworks import _chunks

    distance, markers, mask = WATERSHED_CASES[case]()
    # The reference reads C-ordered copies: given some other layouts, scikit-image
    # floods a raveled copy of its output and returns the markers alone.
    expected = watershed(
        -np.ascontiguousarray(distance), np.ascontiguousarray(markers), mask=np.ascontiguousarray(mask)
    )
    np.testing.assert_array_equal(_chunks.distanceWatershed(distance, markers, mask), expected)


def test_watershed_breaks_ties_as_scikit_image_does():
    """Many small floods full of plateaus and markers of equal values: the labels
    depend on the order in which the heap yields equal keys."""
    from skimage.segmentation import watershed

    from voxelworks import _chunks

    for seed in range(400):
        distance, markers, mask = random_flood(seed)
        expected = watershed(-distance, markers, mask=mask)
        got = _chunks.distanceWatershed(distance, markers, mask)
        assert np.array_equal(got, expected), seed


WATERSHED_REFUSALS = [
    ({"distance": np.zeros((4, 4, 4))}, "distance map .*must be an array of float32 values, got float64"),
    ({"markers": np.zeros((4, 4, 4), np.int64)}, "markers .*must be an array of int32 labels, got int64"),
    ({"mask": np.ones((4, 4, 4), np.uint8)}, "mask .*must be an array of bool, got uint8"),
    ({"markers": np.zeros((4, 4, 5), np.int32)}, r"markers .*must have the shape \(4, 4, 4\)"),
    ({"mask": np.ones((4, 4), bool)}, r"mask .*must have the shape \(4, 4, 4\)"),
    (
        {"markers": np.pad(np.full((1, 1, 1), -2, np.int32), ((2, 1), (0, 3), (1, 2)))},
        r"markers .*must be >= 0, got -2 at voxel \(2, 0, 1\)",
    ),
    (
        {"distance": np.pad(np.full((1, 1, 1), np.nan, np.float32), ((3, 0), (0, 3), (0, 3)))},
        r"distance map .*holds NaN at voxel \(3, 0, 0\)",
    ),
    ({"progress": 3}, "progress .*must be None or a callable"),
]


@pytest.mark.parametrize(
    ("change", "message"), WATERSHED_REFUSALS, ids=[str(i) for i in range(len(WATERSHED_REFUSALS))]
)
def test_watershed_refuses_bad_arguments(change, message):
    from voxelworks import _chunks

    args = {"distance": np.zeros((4, 4, 4), np.float32), "markers": np.zeros((4, 4, 4), np.int32)}
    args.update(mask=np.ones((4, 4, 4), bool), progress=None)
    args.update(change)
    with pytest.raises(ValueError, match="distanceWatershed: " + message):
        _chunks.distanceWatershed(args["distance"], args["markers"], args["mask"], args["progress"])


def test_progress_reports_each_step_and_the_voxels_of_the_native_ones(spheres):
    grey = spheres["grey"].astype(np.uint8)[:64, :64, :64]
    calls = []
    segment(grey, progress=lambda *call: calls.append(call))
    starts = [step for step, done, _ in calls if done == 0]
    assert starts == [s for s in SEGMENT_STEPS if s != "smoothing"]  # every step but the one not asked for
    assert {total for _, _, total in calls} == {grey.size}
    for step in ("markers", "watershed"):
        inside = [done for name, done, _ in calls if name == step]
        assert 10 < len(inside) <= 300 and inside == sorted(inside) and inside[-1] == grey.size


@pytest.mark.filterwarnings(SKIMAGE_SHAPE_WARNING)
def test_route_equals_scipy_and_scikit_image(spheres):
    grey = noisy(spheres, 5)[:64, :64, :64]
    labels, record = segment(grey, h=1.0, min_voxels=20)
    expected = reference_route(grey, 1.0, 20)
    np.testing.assert_array_equal(labels, expected.astype(np.uint32))
    assert record.grains == int(expected.max())


def test_otsu_threshold_matches_scikit_image(rng):
    from skimage.filters import threshold_otsu

    from voxelworks.segmentation import FINE_BINS

    grey = np.concatenate([rng.normal(80, 10, 5000), rng.normal(170, 20, 3000)]).reshape(8, 25, 40)
    spread = (grey.max() - grey.min()) / FINE_BINS
    _, record = segment(grey.astype(np.int16), h=1.0, min_voxels=0)
    assert record.threshold == threshold_otsu(grey.astype(np.int16))
    _, record = segment(grey, h=1.0, min_voxels=0)
    assert abs(record.threshold - threshold_otsu(grey, nbins=FINE_BINS)) <= spread


def test_dark_solid_and_given_threshold(spheres):
    grey = spheres["grey"].astype(np.uint8)[:48, :48, :48]
    bright, _ = segment(grey)
    dark, record = segment(255 - grey, solid="dark", threshold=194)
    np.testing.assert_array_equal(bright, dark)
    assert record.threshold == 194.0 and record.solid == "dark"


@pytest.mark.parametrize("size", [0.5, 6.5e-3, 2.0, 6.5e3], ids=["half", "mm", "double", "nm"])
def test_the_defaults_find_the_same_grains_in_any_unit(spheres, size):
    """h and min_distance count voxels: a scan whose voxel size is given in mm, um or nm
    gives the grains it gives with no voxel size, and the distances scale with it."""
    grey = spheres["grey"].astype(np.uint8)[:48, :48, :48]
    plain, unit = segment(grey)
    labels, scaled = segment(grey, spacing=(size,) * 3)
    np.testing.assert_array_equal(labels, plain)
    assert scaled.largest_distance == pytest.approx(unit.largest_distance * size, rel=1e-6)
    joined, _ = segment(grey, spacing=(size,) * 3, h=0.5, min_distance=4)
    np.testing.assert_array_equal(joined, segment(grey, h=0.5, min_distance=4)[0])


def test_a_solid_with_no_marker_is_refused_not_written_as_pore(spheres):
    grey = spheres["grey"].astype(np.uint8)[:48, :48, :48]
    with pytest.raises(
        ValueError, match=r"segment: h found no grain: no maximum of the distance map rises 1000 voxels"
    ):
        segment(grey, h=1000)


BAD = [
    (np.zeros((4, 4)), {}, "grey must be a 3-D"),
    (np.zeros((4, 4, 4), bool), {}, "integer or float grey values, got element type bool"),
    (np.zeros((4, 4, 4), complex), {}, "element type complex128"),
    (None, {"threshold": "mean"}, "threshold must be 'otsu' or 'local' or a grey value"),
    (None, {"threshold": 300}, "threshold 300 lies outside the grey range 60 .. 200"),
    (None, {"threshold": 200}, "the solid phase is empty.*threshold 200"),
    (None, {"threshold": 200, "solid": "dark"}, "the solid phase fills the volume.*threshold 200"),
    (None, {"solid": "grey"}, "solid must be 'bright' or 'dark'"),
    (None, {"h": -1.0}, "h must be finite and > 0"),
    (None, {"h": 0}, "h must be finite and > 0"),
    (None, {"h": 1e-50}, "h must lie within float32's range"),
    (None, {"h": 1e39}, "h must lie within float32's range"),
    (None, {"min_voxels": -1}, "min_voxels must be a whole number"),
    (None, {"smooth": ("median", 3)}, "smooth must be .*got kernel 'median'"),
    (None, {"smooth": ("gauss", 4)}, "smooth size must be an odd number"),
    (None, {"spacing": (1, 0, 1)}, "spacing must be positive"),
    (None, {"halo": 8}, "halo applies to the chunked path"),
    (np.full((4, 4, 4), np.nan), {}, "NaN or infinite"),
    (
        np.pad(np.ones((2, 2, 2)), 3),
        {"min_voxels": 9},
        "solid phase is empty once specks and holes of fewer than min_voxels=9",
    ),
]


@pytest.mark.parametrize(
    ("grey", "options", "message"), BAD, ids=[m.split()[0] + str(i) for i, (_, _, m) in enumerate(BAD)]
)
def test_bad_arguments_are_refused(grey, options, message, spheres):
    """A grey volume of the wrong element type is a TypeError, as for every function; the rest ValueError."""
    volume = spheres["grey"][:16, :16, :16] if grey is None else grey
    with pytest.raises(
        TypeError if "element type" in message else ValueError, match="voxelworks.segment: .*" + message
    ):
        segment(volume, **options)


def test_record_is_a_frozen_dataclass():
    assert Segmentation.__dataclass_params__.frozen


def test_command_writes_the_labels_of_the_function(tmp_path, spheres, capsys, any_budget_chunks):
    pytest.importorskip("click")
    pytest.importorskip("matplotlib")
    from voxelworks.cli import main

    grey = noisy(spheres, 7)[:48, :48, :48]
    np.save(tmp_path / "grey.npy", grey)
    out = tmp_path / "labels.npy"
    args = [
        "segment",
        str(tmp_path / "grey.npy"),
        "-o",
        str(out),
        "--smooth",
        "gauss",
        "3",
        "--h",
        "1",
        "--figures",
        str(tmp_path / "figs"),
        "--quiet",
    ]
    assert main(args) == 0, capsys.readouterr().err
    expected, record = segment(grey, smooth=("gauss", 3), h=1.0)
    np.testing.assert_array_equal(np.load(out), expected)
    line = capsys.readouterr().out.strip()
    assert line.startswith(f"wrote {record.grains} grains") and line.endswith(
        "and 2 figures to " + str(tmp_path / "figs") + "/"
    )
    assert sorted(p.name for p in (tmp_path / "figs").iterdir()) == ["grey_histogram.png", "segment_slice.png"]
    assert main(args) == 1
    assert "exists; pass --overwrite" in capsys.readouterr().err
    pytest.importorskip("dask.array")
    chunked = tmp_path / "chunked.zarr"
    assert main(args[:3] + [str(chunked)] + args[4:9] + ["--memory", "1K", "--quiet"]) == 0, capsys.readouterr().err
    np.testing.assert_array_equal(np.asarray(__import__("zarr").open(str(chunked / "0"), mode="r")), expected)
    assert capsys.readouterr().out.startswith(f"wrote {record.grains} grains")
    assert main(["segment", str(tmp_path / "grey.npy"), "-o", str(tmp_path / "x.npy"), "--threshold", "high"]) == 2
    assert "expected 'otsu' or 'local' or a grey value" in capsys.readouterr().err
    # Beyond what the element type holds: a usage error naming the option, before the volume is read.
    assert main(["segment", str(tmp_path / "grey.npy"), "-o", str(tmp_path / "x.npy"), "--threshold", "1e9"]) == 2
    assert "'--threshold': 1e+09 lies outside the values that grey's element type uint16 holds" in (
        capsys.readouterr().err
    )
    # Within the type but beyond the voxels' range: known once the volume is read.
    assert main(["segment", str(tmp_path / "grey.npy"), "-o", str(tmp_path / "x.npy"), "--threshold", "65535"]) == 1
    assert "segment: threshold 65535 lies outside the grey range" in capsys.readouterr().err
    assert not (tmp_path / "x.npy").exists()


@pytest.fixture(scope="module")
def small_grains():
    return packing((96, 96, 96), 400, (4.0, 7.0), seed=4)


def agreement(a, b):
    """The share of the voxels solid in ``a`` whose label in ``b`` is the one that
    most of ``a``'s label's voxels have in ``b`` (labels equal up to renumbering)."""
    solid = a > 0
    m = int(b.max()) + 1
    pairs = np.bincount(a[solid].astype(np.int64) * m + b[solid], minlength=(int(a.max()) + 1) * m)
    return pairs.reshape(-1, m).max(axis=1).sum() / solid.sum()


def test_chunked_labels_equal_in_memory_labels(small_grains):
    da = pytest.importorskip("dask.array")
    import dask

    grey = small_grains["grey"].astype(np.uint8)
    expected, record = segment(grey, smooth=("gauss", 3))
    with dask.config.set(scheduler="threads"):
        lazy, chunked = segment(da.from_array(grey, chunks=48), smooth=("gauss", 3))
        labels = lazy.compute()
    assert labels.dtype == np.uint32 and labels.shape == grey.shape
    assert agreement(expected, labels) >= 0.999 and agreement(labels, expected) >= 0.999
    assert chunked.grains == record.grains == int(labels.max()) == small_grains["n"]
    assert np.array_equal(np.unique(labels), np.arange(chunked.grains + 1))
    assert (chunked.threshold, chunked.largest_distance, chunked.solid_voxels) == (
        record.threshold,
        record.largest_distance,
        record.solid_voxels,
    )
    # Each speck and hole is counted once, by the chunk its box starts in.
    assert (chunked.specks_removed, chunked.holes_filled) == (record.specks_removed, record.holes_filled)
    # Twice the largest distance plus 2 fits in the first halo: the markers pass ran once, with it.
    from voxelworks.segmentation._chunked import FIRST_HALO

    assert chunked.halo == (FIRST_HALO,) * 3 and FIRST_HALO >= int(np.ceil(2 * record.largest_distance)) + 2


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore:Creating scratch directories is taking a surprisingly long time")
def test_chunked_path_runs_on_a_cluster_reading_zarr(tmp_path):
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("zarr")

    made = packing((64, 64, 64), 120, (3.5, 6.0), seed=8)
    grey = made["grey"].astype(np.uint8)
    expected, record = segment(grey)
    da.from_array(grey, chunks=32).to_zarr(str(tmp_path / "grey.zarr"))
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", scheduler_port=0
    ) as cluster:
        with distributed.Client(cluster):
            lazy, chunked = segment(da.from_zarr(str(tmp_path / "grey.zarr")))
            labels = lazy.compute()
    assert chunked.grains == record.grains == made["n"]
    assert agreement(expected, labels) >= 0.999 and agreement(labels, expected) >= 0.999


def reference_solid(grey, min_voxels):
    """The route's solid as scipy and scikit-image calls make it: Otsu's threshold,
    then specks and holes (face-connected) removed."""
    from skimage.filters import threshold_otsu

    solid = grey > threshold_otsu(grey)
    for phase in (True, False):
        comp, _ = ndi.label(solid == phase)
        small = np.bincount(comp.ravel()) < min_voxels
        small[0] = False
        solid[small[comp]] = not phase
    return solid


@pytest.mark.parametrize("connectivity", [6, 18, 26])
def test_split_none_labels_the_components_of_the_solid(spheres, connectivity):
    grey = noisy(spheres, 5)[:64, :64, :64]
    labels, record = segment(grey, split="none", connectivity=connectivity, min_voxels=20)
    structure = ndi.generate_binary_structure(3, {6: 1, 18: 2, 26: 3}[connectivity])
    expected, n = ndi.label(reference_solid(grey, 20), structure=structure)
    assert labels.dtype == np.uint32
    np.testing.assert_array_equal(labels, expected.astype(np.uint32))
    assert (record.split, record.connectivity, record.grains, record.markers) == ("none", connectivity, n, 0)
    assert np.isnan(record.largest_distance) and record.solid_voxels == int(np.count_nonzero(labels))
    # Cleaning and threshold are the watershed route's: the same solid.
    watershed, kept = segment(grey, min_voxels=20)
    assert (kept.split, kept.connectivity) == ("watershed", 6)
    assert (kept.threshold, kept.solid_voxels, kept.specks_removed, kept.holes_filled) == (
        record.threshold,
        record.solid_voxels,
        record.specks_removed,
        record.holes_filled,
    )


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"split": "grains"}, "split must be 'watershed' or 'none', got 'grains'"),
        ({"split": "none", "connectivity": 8}, "connectivity must be 6, 18 or 26, got 8"),
        ({"connectivity": 26}, r"connectivity applies to split='none' \(the watershed grows through faces, 6\)"),
    ],
    ids=["split", "connectivity", "connectivity-with-watershed"],
)
def test_split_options_are_refused(spheres, options, message):
    from voxelworks.segmentation import check_options

    with pytest.raises(ValueError, match="voxelworks.segment: " + message):
        segment(spheres["grey"][:16, :16, :16], **options)
    with pytest.raises(ValueError, match="voxelworks.segment: " + message):
        check_options(**options)


def test_split_none_is_refused_on_a_dask_volume(spheres):
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match="voxelworks.segment: split 'none' applies to a NumPy volume"):
        segment(da.from_array(spheres["grey"][:32, :32, :32], chunks=16), split="none")


def test_command_splits_none(tmp_path, spheres, capsys):
    pytest.importorskip("click")
    from voxelworks.cli import main

    grey = spheres["grey"].astype(np.uint8)[:48, :48, :48]
    np.save(tmp_path / "grey.npy", grey)
    out = tmp_path / "labels.npy"
    args = ["segment", str(tmp_path / "grey.npy"), "-o", str(out), "--split", "none", "--connectivity", "26"]
    assert main(args + ["--quiet"]) == 0, capsys.readouterr().err
    expected, record = segment(grey, split="none", connectivity=26)
    np.testing.assert_array_equal(np.load(out), expected)
    assert capsys.readouterr().out.startswith(f"wrote {record.grains} grains")
    # Beyond the memory budget the chunked path would take it: refused before anything is written.
    other = tmp_path / "chunked.zarr"
    assert main(args[:3] + [str(other)] + args[4:] + ["--memory", "1K", "--quiet"]) == 2
    assert "--split none applies to inputs that fit in --memory" in capsys.readouterr().err
    assert not other.exists()
    # The watershed takes faces only: another connectivity is a usage error naming the option.
    assert main(args[:3] + [str(tmp_path / "x.npy"), "--connectivity", "18", "--quiet"]) == 2
    assert "--connectivity" in capsys.readouterr().err
