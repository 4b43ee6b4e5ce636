"""Every function that takes a volume takes a file opened by open_volume as well,
with the voxel size and unit the file records: the result equals the one from the
array with that spacing given, a spacing given wins over the file's, and the tables
keep the file's unit."""

import dataclasses

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("scipy")

import voxelworks  # noqa: E402
import voxelworks.dask as vd  # noqa: E402
from voxelworks.fields import code_binary, correlation_levels, offset_shells  # noqa: E402
from voxelworks.io import open_volume  # noqa: E402

SHAPE = (16, 18, 20)
# Written as ImageJ records it: z in the description, x and y as pixels per unit.
SPACING = (2.0, 0.5, 0.25)
GIVEN = (1.5, 1.0, 0.75)


def imagej(path, array):
    tifffile.imwrite(
        path,
        array,
        imagej=True,
        resolution=(1 / SPACING[2], 1 / SPACING[1]),
        metadata={"spacing": SPACING[0], "unit": "mm"},
    )
    return path


def moved_grain_scans():
    """Labels of touching box grains, a textured grey scan of them and the same scan
    moved by one voxel along x, plus the second scan's labels."""
    rng = np.random.default_rng(7)
    labels = np.zeros(SHAPE, np.uint16)
    labels[2:8, 2:9, 2:9] = 1
    labels[2:8, 9:16, 2:9] = 2
    labels[8:14, 2:16, 4:12] = 3
    labels[9:13, 5:12, 12:18] = 7  # a label number with a gap
    texture = rng.normal(100, 20, SHAPE).astype(np.float32)
    grey0 = np.where(labels > 0, texture + 80, texture * 0.2).astype(np.float32)
    grey1 = np.roll(grey0, 1, axis=2)
    return {"labels": labels, "grey0": grey0, "grey1": grey1, "labels1": np.roll(labels, 1, axis=2)}


@pytest.fixture(scope="module")
def volumes(tmp_path_factory):
    """The arrays, and each written as an ImageJ TIFF in millimetres."""
    folder = tmp_path_factory.mktemp("opened")
    arrays = moved_grain_scans()
    arrays["binary"] = np.where(arrays["labels"] > 0, 0, 100).astype(np.uint8)
    arrays["distance"] = np.where(arrays["labels"] > 0, 0, 1).astype(np.float32) * 0.5
    arrays["seeds"] = np.where(arrays["labels"] == 3, 3, 0).astype(np.uint16)
    paths = {name: imagej(folder / f"{name}.tif", a) for name, a in arrays.items()}
    return arrays, paths


def opened(paths):
    return {name: open_volume(p) for name, p in paths.items()}


def same(a, b):
    """Bit for bit, whatever the kind of result."""
    a, b = (x.compute() if hasattr(x, "dask") else x for x in (a, b))
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b, strict=True):
            same(x, y)
    elif dataclasses.is_dataclass(a):
        assert type(a) is type(b)
        for field in dataclasses.fields(a):
            same(getattr(a, field.name), getattr(b, field.name))
    else:
        np.testing.assert_array_equal(a, b)


OFFSETS, SHELL = offset_shells(2)
POINTS = np.array([[8, 9, 10], [2, 2, 2], [15, 17, 19]])

# name: (function of the volumes by name and spacing keyword arguments, takes a spacing)
CASES = {
    "measure": (lambda v, **kw: voxelworks.measure(v["labels"], v["grey0"], **kw), True),
    "contacts": (lambda v, **kw: voxelworks.contacts(v["labels"], grey=v["grey0"], **kw), True),
    "track": (lambda v, **kw: voxelworks.track(v["labels"], v["grey0"], v["grey1"], labels1=v["labels1"], **kw), True),
    "segment": (lambda v, **kw: voxelworks.segment(v["grey0"], min_voxels=4, h=0.5, **kw), True),
    "smooth": (lambda v: voxelworks.smooth(v["grey0"], "gauss", 3), False),
    "correlation": (lambda v: voxelworks.correlation(v["grey0"], rows=5, step=2), False),
    "correlation_levels": (lambda v: correlation_levels(v["grey0"], 5, 2), False),
    "porosity": (lambda v: voxelworks.porosity(v["binary"], grid=5, half_width=2), False),
    "code_binary": (lambda v: code_binary(v["binary"]), False),
    "compare_labels": (lambda v: voxelworks.compare_labels(v["labels"], v["labels1"]), False),
    "dask.average": (lambda v: vd.average(v["grey0"], np.ones((3, 3, 3))), False),
    "dask.relabel": (lambda v: vd.relabel(v["labels"], np.arange(8)[::-1]), False),
    "dask.chain": (
        lambda v: (vd.boundingBoxes(v["labels"]), vd.volumes(v["labels"]), vd.centresOfMass(v["labels"])),
        False,
    ),
    "dask.porosityFieldBinary": (lambda v: vd.porosityFieldBinary(v["binary"], POINTS, [2, 2, 2]), False),
    "dask.setVoronoi": (lambda v: vd.setVoronoi(v["seeds"], v["distance"], OFFSETS, SHELL), False),
}


@pytest.mark.parametrize("name", CASES)
def test_an_opened_file_gives_the_arrays_result_at_its_voxel_size(volumes, name):
    arrays, paths = volumes
    call, takes_spacing = CASES[name]
    files = opened(paths)
    assert files["labels"].spacing == pytest.approx(SPACING) and files["labels"].unit == "mm"
    if takes_spacing:
        same(call(files), call(arrays, spacing=files["labels"].spacing))
    else:
        same(call(files), call(arrays))


@pytest.mark.parametrize("name", [n for n, (_, takes) in CASES.items() if takes])
def test_a_given_spacing_wins_over_the_files(volumes, name):
    arrays, paths = volumes
    call, _ = CASES[name]
    from_file = call(opened(paths), spacing=GIVEN)
    same(from_file, call(arrays, spacing=GIVEN))
    frames = from_file if name == "contacts" else (from_file,)
    for frame in frames if name != "segment" else ():
        assert frame.attrs == {"spacing": list(GIVEN), "unit": None}


@pytest.mark.parametrize("name", ["measure", "contacts", "track"])
def test_tables_keep_the_files_voxel_size_and_unit(volumes, name):
    arrays, paths = volumes
    call, _ = CASES[name]
    result = call(opened(paths))
    spacing = list(open_volume(paths["labels"]).spacing)
    for frame in result if name == "contacts" else (result,):
        assert frame.attrs == {"spacing": spacing, "unit": "mm"}
    # From arrays: the spacing used (1 1 1 by default) and no unit.
    for frame in call(arrays) if name == "contacts" else (call(arrays),):
        assert frame.attrs == {"spacing": [1.0, 1.0, 1.0], "unit": None}


def test_the_file_of_the_first_volume_that_records_a_size_gives_it(volumes, tmp_path):
    """The labels (here a .npy, which records none) leave it to the grey scan."""
    arrays, paths = volumes
    np.save(tmp_path / "labels.npy", arrays["labels"])
    table = voxelworks.measure(open_volume(tmp_path / "labels.npy"), open_volume(paths["grey0"]))
    assert table.attrs["unit"] == "mm"
    same(table, voxelworks.measure(arrays["labels"], arrays["grey0"], spacing=table.attrs["spacing"]))


class Unreadable:
    """An opened volume (by its shape) whose voxels must not be read."""

    def __init__(self, shape, dtype, spacing=None, unit=None):
        self.shape, self.dtype, self.spacing, self.unit = shape, np.dtype(dtype), spacing, unit

    def read(self, advance=None):
        raise AssertionError("read before its arguments were checked")

    def chunked(self, chunks="auto"):
        raise AssertionError("read before its arguments were checked")


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: voxelworks.measure(Unreadable(SHAPE, np.float32)), TypeError, "labels must be an integer"),
        (lambda: voxelworks.contacts(Unreadable((4, 4), np.uint16)), ValueError, "labels must be a 3-D"),
        (
            lambda: voxelworks.measure(np.zeros(SHAPE, np.uint8), Unreadable((4, 4, 4), np.uint8)),
            ValueError,
            "grey has shape",
        ),
        (lambda: voxelworks.segment(Unreadable(SHAPE, np.bool_)), TypeError, "grey must hold integer or float"),
        (lambda: voxelworks.segment(Unreadable((1, 1, 1), np.uint8), smooth=("box", 5)), ValueError, "smooth is 5"),
        (lambda: voxelworks.correlation(Unreadable(SHAPE, np.uint8), memory=100), ValueError, "memory is 100 B"),
        (lambda: voxelworks.measure(Unreadable(SHAPE, np.uint8, (0.0, 1.0, 1.0))), ValueError, "spacing recorded by"),
    ],
    ids=["labels type", "not 3-D", "grid", "grey type", "window", "budget", "recorded spacing"],
)
def test_an_opened_file_is_refused_before_it_is_read(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_a_budget_too_small_reads_the_file_chunk_by_chunk(volumes):
    arrays, paths = volumes
    lazy = voxelworks.smooth(open_volume(paths["grey0"]), "box", 3, memory=1000)
    assert hasattr(lazy, "dask")
    same(lazy, voxelworks.smooth(arrays["grey0"], "box", 3))
    same(
        voxelworks.porosity(open_volume(paths["binary"]), grid=5, half_width=2, memory=1000),
        voxelworks.porosity(arrays["binary"], grid=5, half_width=2),
    )
