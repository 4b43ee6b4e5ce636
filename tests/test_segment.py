"""voxelworks.segment: grains of known packings found again from their grey levels,
the route against the same steps written with scipy and scikit-image, the
refusals, and the chunked path against the in-memory one."""

import numpy as np
import pytest

import regionWorks

pytest.importorskip("skimage")
pytest.importorskip("edt")
ndi = pytest.importorskip("scipy.ndimage")

from voxelworks.segmentation import Segmentation, segment  # noqa: E402
from voxelworks.synthetic import packing  # noqa: E402


def matches(truth, centres, found):
    """Pairs each placed grain with the found grain that holds most of its voxels;
    returns (matched, over, under): grains matched one to one with a centre within
    1 voxel and a volume within 10 %, placed grains split between several found
    ones, and found grains that hold several placed ones."""
    n, m = int(truth.max()), int(found.max())
    both = (truth > 0) & (found > 0)
    pairs = np.bincount(truth[both].astype(np.int64) * (m + 1) + found[both], minlength=(n + 1) * (m + 1))
    pairs = pairs.reshape(n + 1, m + 1)
    best_found, best_truth = pairs.argmax(axis=1), pairs.argmax(axis=0)
    size = np.bincount(found.reshape(-1), minlength=m + 1)
    boxes = np.zeros((m + 1, 6), np.uint16)
    regionWorks.boundingBoxes(found, boxes)
    got = np.zeros((m + 1, 3), np.float32)
    regionWorks.centresOfMass(found, boxes, got, 1)
    placed = np.bincount(truth.reshape(-1), minlength=n + 1)
    matched = 0
    for t in range(1, n + 1):
        f = best_found[t]
        if (
            f
            and best_truth[f] == t
            and np.linalg.norm(got[f] - centres[t]) <= 1.0
            and abs(int(size[f]) - int(placed[t])) <= 0.1 * placed[t]
        ):
            matched += 1
    over = sum(int((pairs[t, 1:] > 0.1 * placed[t]).sum() > 1) for t in range(1, n + 1))
    under = sum(int((pairs[1:, f] > 0.1 * size[f]).sum() > 1) for f in range(1, m + 1))
    return matched, over, under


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
    from skimage.filters import threshold_otsu
    from skimage.morphology import local_maxima, reconstruction
    from skimage.segmentation import watershed

    solid = grey > threshold_otsu(grey)
    for phase in (True, False):
        comp, _ = ndi.label(solid == phase)
        small = np.bincount(comp.ravel()) < min_voxels
        small[0] = False
        solid[small[comp]] = not phase
    distance = ndi.distance_transform_edt(solid).astype(np.float32)
    rebuilt = reconstruction(distance - np.float32(h), distance)
    markers, _ = ndi.label(local_maxima(rebuilt) & solid, structure=np.ones((3, 3, 3)))
    return watershed(-distance, markers, mask=solid)


@pytest.mark.filterwarnings("ignore:Setting the shape on a NumPy array:DeprecationWarning")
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


def test_anisotropic_spacing_scales_distances(spheres):
    grey = spheres["grey"].astype(np.uint8)[:48, :48, :48]
    _, unit = segment(grey)
    _, half = segment(grey, spacing=(0.5, 0.5, 0.5), h=0.5)
    assert half.largest_distance == pytest.approx(unit.largest_distance / 2)
    assert half.grains == unit.grains


BAD = [
    (np.zeros((4, 4)), {}, "grey must be a 3-D"),
    (np.zeros((4, 4, 4), bool), {}, "integer or float grey values, got element type bool"),
    (np.zeros((4, 4, 4), complex), {}, "element type complex128"),
    (None, {"threshold": "mean"}, "threshold must be 'otsu' or a grey value"),
    (None, {"threshold": 300}, "threshold 300 lies outside the grey range 60 .. 200"),
    (None, {"threshold": 200}, "the solid phase is empty.*threshold 200"),
    (None, {"threshold": 200, "solid": "dark"}, "the solid phase fills the volume.*threshold 200"),
    (None, {"solid": "grey"}, "solid must be 'bright' or 'dark'"),
    (None, {"h": -1.0}, "h must be finite and > 0"),
    (None, {"h": 0}, "h must be finite and > 0"),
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
    volume = spheres["grey"][:16, :16, :16] if grey is None else grey
    with pytest.raises(ValueError, match=message):
        segment(volume, **options)


def test_record_is_a_frozen_dataclass():
    assert Segmentation.__dataclass_params__.frozen


def test_command_writes_the_labels_of_the_function(tmp_path, spheres, capsys):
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
    np.testing.assert_array_equal(np.asarray(__import__("zarr").open(str(chunked), mode="r")), expected)
    assert capsys.readouterr().out.startswith(f"wrote {record.grains} grains")
    assert main(["segment", str(tmp_path / "grey.npy"), "-o", str(tmp_path / "x.npy"), "--threshold", "high"]) == 2
    assert "expected 'otsu' or a grey value" in capsys.readouterr().err
    assert main(["segment", str(tmp_path / "grey.npy"), "-o", str(tmp_path / "x.npy"), "--threshold", "1e9"]) == 1
    assert "segment: threshold 1e+09 lies outside the grey range" in capsys.readouterr().err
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
    assert chunked.halo == (int(np.ceil(2 * record.largest_distance)) + 2,) * 3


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
