"""The chunked path of voxelworks.segment against the in-memory one on shapes that
reach further than a halo (fibres, long grains, anisotropic spacing, plateaus cut
by chunk faces), and its graph, progress, blocks and reductions."""

import contextlib

import numpy as np
import pytest

pytest.importorskip("edt")
pytest.importorskip("scipy.ndimage")
da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

import voxelworks.segmentation._chunked as chunked  # noqa: E402
from voxelworks._core.graph import reduce_delayed  # noqa: E402
from voxelworks.segmentation import CHUNKED_STEPS, check_options, segment  # noqa: E402
from voxelworks.synthetic import packing  # noqa: E402


@pytest.fixture
def small_windows(monkeypatch):
    """Windows of the chunks asked for, however small: the shapes below fit in a few."""
    monkeypatch.setattr(chunked, "MIN_EDGE", 8)


def grey_of(solid):
    return np.where(solid, 200, 60).astype(np.uint8)


def fibres(length=160):
    """Four fibres of radius 3 along z."""
    z, y, x = np.ogrid[:length, :48, :48]
    solid = np.zeros((length, 48, 48), bool)
    for cy in (12, 36):
        for cx in (12, 36):
            solid |= (y - cy) ** 2 + (x - cx) ** 2 <= 9 + 0 * z
    return grey_of(solid)


def ellipsoids():
    return grey_of(packing((48, 48, 96), 12, (10.0, 14.0), aspect=3.0, seed=5)["labels"] > 0)


def balls():
    return grey_of(packing((40, 48, 64), 60, (3.0, 6.0), seed=6)["labels"] > 0)


def plateaus():
    """Boxes whose distance maxima are long ridges along x, cut by the chunk faces at 16 and 32."""
    solid = np.zeros((24, 24, 48), bool)
    solid[2:11, 2:11, 3:45] = True
    solid[13:22, 13:22, 10:40] = True
    solid[13:22, 2:22, 20:28] = True  # a slab on the second box, joined to it
    return grey_of(solid)


def lattice():
    """4 x 4 x 4 touching spheres."""
    z, y, x = np.ogrid[:48, :48, :48]
    solid = np.zeros((48, 48, 48), bool)
    for c in np.ndindex(4, 4, 4):
        cz, cy, cx = (12 * np.array(c) + 6).tolist()
        solid |= (z - cz) ** 2 + (y - cy) ** 2 + (x - cx) ** 2 <= 6.3**2
    return grey_of(solid)


def crossing():
    """Four fibres of radius 5 to 7 voxels at various angles through a 96^3 scan, crossing
    near its centre: solid bright, with a little noise. Each fibre's ridge rises to the
    crossing, so on the whole volume they are one grain with one top."""
    rng = np.random.default_rng(1)
    p = np.stack(np.meshgrid(*[np.arange(96, dtype=np.float32)] * 3, indexing="ij"), -1)
    solid = np.zeros((96,) * 3, bool)
    for axis, offset, radius in [
        ((1, 0.3, 0.2), (0, -6, 4), 5),
        ((0.2, 1, -0.5), (-6, 4, -4), 7),
        ((0.5, -0.4, 1), (4, -1, -6), 6),
        ((1, 1, 1), (-4, -4, 2), 5.5),
    ]:
        d = np.array(axis, np.float32) / np.linalg.norm(axis)
        v = p - (48 + np.array(offset, np.float32))
        solid |= ((v - (v @ d)[..., None] * d) ** 2).sum(-1) <= radius**2
    return np.clip(np.where(solid, 180, 60) + rng.normal(0, 8, solid.shape), 0, 255).astype(np.uint8)


def agreement(a, b):
    """The share of the voxels solid in ``a`` whose label in ``b`` is the one that
    most of ``a``'s label's voxels have in ``b``."""
    solid = a > 0
    m = int(b.max()) + 1
    pairs = np.bincount(a[solid].astype(np.int64) * m + b[solid], minlength=(int(a.max()) + 1) * m)
    return pairs.reshape(-1, m).max(axis=1).sum() / solid.sum()


# shape, chunks, options, least agreement both ways (measured: 1, 1, 0.9999, 0.9999,
# 0.961 and 0.986, 1, 1, 0.9957, 1, 0.59 and 1), whether the grain counts must be
# equal, whether the windows disagree on markers (and the call warns so)
SHAPES = {
    "fibres": (fibres, (32, 48, 48), {}, 1.0, True, False),
    "fibres-halo-4": (fibres, (32, 48, 48), {"halo": 4}, 1.0, True, False),
    "ellipsoids-halo-6": (ellipsoids, 16, {"halo": 6}, 0.999, True, True),
    "balls-spacing-2-1-0.5": (balls, 16, {"spacing": (2.0, 1.0, 0.5), "h": 0.5}, 0.999, True, False),
    # A halo given far below the grains' reach: the grains near the faces are cut differently, none is lost.
    "balls-spacing-halo-4": (balls, 16, {"spacing": (2.0, 1.0, 0.5), "h": 0.5, "halo": 4}, 0.95, False, True),
    "plateaus": (plateaus, 16, {"halo": 3}, 1.0, True, False),
    "lattice-16": (lattice, 16, {}, 1.0, True, False),
    "lattice-16-halo-15": (lattice, 16, {"halo": 15}, 0.995, True, False),
    # Windows that hold the crossing from every core agree with the whole volume...
    "crossing-fibres": (crossing, 32, {}, 1.0, True, False),
    # ...but a window whose fibre leads out of it to the higher crossing takes its own
    # stretch of ridge for a top: the fibres split into 4 grains where memory finds 1.
    "crossing-fibres-halo-16": (crossing, 32, {"halo": 16}, 0.55, False, True),
}


@pytest.mark.usefixtures("small_windows")
@pytest.mark.parametrize("case", list(SHAPES))
def test_chunked_path_labels_every_voxel_the_in_memory_call_labels(case):
    make, chunks, options, floor, same_count, disagree = SHAPES[case]
    grey = make()
    memory = {k: v for k, v in options.items() if k != "halo"}
    expected, record = segment(grey, **memory)
    warned = pytest.warns(chunked.WindowsDisagree, match="markers reach beyond the windows")
    with dask.config.set(scheduler="threads"), warned if disagree else contextlib.nullcontext():
        lazy, got = segment(da.from_array(grey, chunks=chunks), **options)
        labels = lazy.compute()
    assert np.count_nonzero(expected) == record.solid_voxels == got.solid_voxels
    np.testing.assert_array_equal(labels > 0, expected > 0)  # none dropped, none added
    assert np.array_equal(np.unique(labels), np.arange(got.grains + 1))
    if same_count:
        assert got.grains == record.grains
    assert agreement(expected, labels) >= floor and agreement(labels, expected) >= floor


@pytest.mark.parametrize("edge", [4, 2])
def test_tiny_chunks_give_a_small_graph_and_the_in_memory_labels(edge):
    grey = grey_of(packing((24, 30, 36), 12, (3.0, 5.0), seed=7)["labels"] > 0)
    expected, record = segment(grey)
    source = da.from_array(grey, chunks=edge)
    lazy, got = segment(source)
    # The input's own tasks, read once, and a few per window (one here): 4^3 chunks
    # once built 272k tasks, 2^3 ones more than 24 GB of them.
    assert len(dict(lazy.__dask_graph__())) < 3 * len(dict(source.__dask_graph__()))
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(lazy.compute(), expected)
    assert got.grains == record.grains


@pytest.mark.usefixtures("small_windows")
def test_blocks_are_the_same_computed_alone_and_progress_names_each_pass():
    grey = lattice()
    calls = []
    with dask.config.set(scheduler="threads"):
        lazy, _ = segment(da.from_array(grey, chunks=16), halo=4, progress=lambda *c: calls.append(c))
        whole = lazy.compute()
        alone = lazy.blocks[1, 2, 0].compute()
    assert lazy.chunks == ((16,) * 3,) * 3  # one output block per chunk
    np.testing.assert_array_equal(alone, whole[16:32, 32:48, :16])
    steps = [s for s, _, _ in calls]
    assert set(steps) <= set(CHUNKED_STEPS) and steps[-1] == "labels"
    assert [s for i, s in enumerate(steps) if s not in steps[:i]] == [s for s in CHUNKED_STEPS if s in steps]
    markers = [(done, total) for s, done, total in calls if s == "markers"]
    assert markers[-1] == (grey.size, grey.size) and len(markers) == 28  # start and 27 windows
    assert [d for d, _ in markers] == sorted(d for d, _ in markers)


@pytest.mark.parametrize("count", range(1, 18))
def test_reduction_merges_any_number_of_parts(count):
    from dask.delayed import delayed

    parts = [delayed(float)(i) for i in range(count)]
    assert reduce_delayed(parts, max).compute() == count - 1
    assert reduce_delayed(parts, lambda *p: sum(p)).compute() == count * (count - 1) / 2


def test_global_markers_join_across_core_faces_in_little_memory():
    """Marker voxels in 2 x 2 x 2 cores of a 128^3 volume, each core's markers its own
    26-connected parts: the join numbers them as the whole volume's 26-connected
    components in the order of their first voxels, and holds far less than the
    ~150 bytes a marker voxel that joining them all in one array took."""
    import tracemalloc

    import scipy.ndimage as ndi

    rng = np.random.default_rng(5)
    mask = ndi.binary_dilation(rng.random((128, 128, 128)) < 0.002, iterations=2)  # plateaus across faces
    shape, cores = mask.shape, ((64,) * 2,) * 3
    found = []
    for block in np.ndindex(2, 2, 2):
        box = tuple(slice(64 * b, 64 * b + 64) for b in block)
        part, _ = ndi.label(mask[box], np.ones((3, 3, 3)))
        at = np.flatnonzero(part)
        found.append(chunked._Found(at.astype(np.uint32), part.reshape(-1)[at].astype(np.int32), 0.0, 0, 0, 0, None))
    markers = chunked._Markers(found, cores, shape)
    tracemalloc.start()
    count = markers.join()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()

    whole, expected = ndi.label(mask, np.ones((3, 3, 3)))
    joined = np.zeros(shape, np.int32)
    for i, (at, number) in enumerate(zip(markers.at, markers.marker, strict=True)):
        lo, hi = markers.box(i)
        core = np.zeros(tuple(b - a for a, b in zip(lo, hi, strict=True)), np.int32)
        core.reshape(-1)[at.astype(np.int64)] = number
        joined[tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))] = core
    assert count == expected
    np.testing.assert_array_equal(joined, whole)
    assert peak < 40 * int(mask.sum()), f"{peak / mask.sum():.0f} bytes a marker voxel"  # 150 in one array


@pytest.mark.parametrize(
    ("edge", "budget", "cores"),
    [(2048, 3 << 30, [293] * 6 + [290]), (2048, 1 << 30, [187] * 10 + [178]), (100, 1 << 30, [100])],
)
def test_budget_cores_are_alike_and_their_windows_fit(edge, budget, cores, monkeypatch):
    # A thin last core would cost a whole window of halo for a sliver of voxels.
    import dask.array as da

    monkeypatch.setattr("voxelworks._core.runtime.threads", lambda: 2)

    volume = da.zeros((edge,) * 3, dtype=np.uint16, chunks=64)
    got = chunked.fitted_chunks(volume, (32, 32, 32), budget).chunks
    assert [list(c) for c in got] == [cores] * 3
    window = (cores[0] + 64) ** 3 if edge > cores[0] else edge**3
    assert 2 * window * (chunked.WINDOW_BYTES_PER_VOXEL + 4) <= budget


REFUSED = [
    ({"spacing": (1, 0, 1)}, "spacing must be positive"),
    ({"spacing": 1e30}, r"spacing must lie within 1e-12 \.\. 1e\+12"),
    ({"threshold": "mean"}, "threshold must be 'otsu' or 'local' or a grey value"),
    ({"threshold": float("nan")}, "threshold must be finite"),
    ({"solid": "grey"}, "solid must be 'bright' or 'dark'"),
    ({"smooth": ("gauss", 4)}, "smooth size must be an odd number"),
    ({"smooth": ("box", -3)}, "smooth size must be an odd number"),
    ({"h": 0}, "h must be finite and > 0"),
    ({"h": 1e40}, "h must lie within float32's range"),
    ({"min_voxels": 2.5}, "min_voxels must be a whole number"),
    ({"halo": 0}, "halo must be a whole number of voxels >= 1"),
]


@pytest.mark.parametrize(
    ("options", "message"), REFUSED, ids=[m.split()[0] + str(i) for i, (_, m) in enumerate(REFUSED)]
)
def test_options_are_refused_without_a_volume(options, message):
    with pytest.raises(ValueError, match="segment: " + message):
        check_options(**options)


def test_a_spacing_whose_distances_overflow_float32_is_refused():
    """Each voxel size is bounded, and so is the diagonal of the volume it makes."""
    with pytest.raises(ValueError, match=r"spacing must keep the distances across the volume \(20000000, 1, 1\)"):
        check_options(shape=(20_000_000, 1, 1), spacing=1e12)
    check_options(shape=(48, 48, 48), spacing=1e12)
    _, record = segment(lattice(), spacing=1e12)
    assert record.grains == 64 and np.isfinite(record.largest_distance)


def test_command_under_a_small_budget_writes_the_in_memory_labels_of_fibres(tmp_path, capsys):
    pytest.importorskip("click")
    zarr = pytest.importorskip("zarr")
    from voxelworks.cli import main

    grey = fibres(640)  # beyond the budget, so chunked: the fibres cross every window
    np.save(tmp_path / "fibres.npy", grey)
    out = tmp_path / "labels.zarr"
    assert main(["segment", str(tmp_path / "fibres.npy"), "-o", str(out), "--memory", "16M", "--quiet"]) == 0
    assert capsys.readouterr().out.startswith("wrote 4 grains")
    # The three-pass path wrote 4 grains too, but lost 21,460 of their 74,240 voxels.
    np.testing.assert_array_equal(np.asarray(zarr.open(str(out / "0"), mode="r")), segment(grey)[0])
