"""Volumes in the formats scanners write (HDF5, raw, MetaImage, NRRD, NIfTI) and
the voxel size they record; outputs that viewers open at scale (ImageJ TIFF,
OME-Zarr), read back by the consumers themselves (tifffile as Fiji reads,
ome-zarr, meshio for the .vtp tables); and each reader's refusals as one line."""

import gzip
import json
import warnings
import zlib

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
h5py = pytest.importorskip("h5py")
nib = pytest.importorskip("nibabel")
nrrd = pytest.importorskip("nrrd")
pytest.importorskip("click")

from voxelworks import io as vio  # noqa: E402
from voxelworks.cli import main  # noqa: E402
from voxelworks.io import RawLayout  # noqa: E402
from voxelworks.io import _formats as formats  # noqa: E402
from voxelworks.synthetic import make_grains  # noqa: E402

SHAPE = (6, 7, 9)  # z, y, x: every axis its own length, so a swap shows
SPACING = (2.0, 0.5, 0.25)


@pytest.fixture(scope="module")
def volume():
    """A uint16 volume whose every voxel differs (value = its C-order index)."""
    return (np.arange(np.prod(SHAPE), dtype=np.uint16) * 7).reshape(SHAPE)


def _mhd(d, data, **extra):
    fields = {
        "ObjectType": "Image",
        "NDims": "3",
        "DimSize": "9 7 6",
        "ElementType": "MET_USHORT",
        "ElementSpacing": "0.25 0.5 2",
        "BinaryDataByteOrderMSB": "False",
    }
    fields.update(extra)
    return "".join(f"{k} = {v}\n" for k, v in fields.items())


def write_hdf5(d, v):
    with h5py.File(d / "scan.h5", "w") as f:  # as a beamline writes: chunked, gzip, DXchange
        f.create_dataset("/exchange/data_white", data=v[:2])
        data = f.create_dataset("/exchange/data", data=v, chunks=(2, 7, 9), compression="gzip")
        data.attrs["element_size_um"] = SPACING
    return d / "scan.h5", {}, SPACING, "um"


def write_raw(d, v):
    (d / "scan.raw").write_bytes(b"H" * 16 + v.astype(">u2").tobytes())
    return d / "scan.raw", {"raw": RawLayout(SHAPE, "uint16", "big", 16)}, None, None


def write_mhd(d, v):
    (d / "scan.data").write_bytes(v.tobytes())
    (d / "scan.mhd").write_text(_mhd(d, v, ElementDataFile="scan.data"))
    return d / "scan.mhd", {}, SPACING, None


def write_mha(d, v):
    (d / "scan.mha").write_bytes(_mhd(d, v, ElementDataFile="LOCAL").encode() + v.tobytes())
    return d / "scan.mha", {}, SPACING, None


def write_mha_zlib(d, v):
    header = _mhd(d, v, CompressedData="True", ElementDataFile="LOCAL")
    (d / "packed.mha").write_bytes(header.encode() + zlib.compress(v.tobytes()))
    return d / "packed.mha", {}, SPACING, None


def write_nrrd(d, v, encoding="raw", name="scan.nrrd"):
    header = {"spacings": [0.25, 0.5, 2.0], "space units": ["mm", "mm", "mm"], "encoding": encoding}
    with warnings.catch_warnings():  # pynrrd's writer stamps the time with a deprecated call
        warnings.simplefilter("ignore", DeprecationWarning)
        nrrd.write(str(d / name), v, header, index_order="C")
    return d / name, {}, SPACING, "mm"


def write_nifti(d, v, name="scan.nii"):
    image = nib.Nifti1Image(v.transpose(2, 1, 0), np.diag([0.25, 0.5, 2.0, 1.0]))  # [i, j, k] = (x, y, z)
    image.header.set_xyzt_units("micron")
    nib.save(image, str(d / name))
    return d / name, {}, SPACING, "um"


WRITERS = {
    "hdf5": write_hdf5,
    "raw": write_raw,
    "mhd": write_mhd,
    "mha": write_mha,
    "mha-zlib": write_mha_zlib,
    "nrrd": write_nrrd,
    "nrrd-gzip": lambda d, v: write_nrrd(d, v, "gzip", "packed.nrrd"),
    "nifti": write_nifti,
    "nifti-gz": lambda d, v: write_nifti(d, v, "scan.nii.gz"),
}


@pytest.mark.parametrize("kind", WRITERS, ids=list(WRITERS))
def test_each_format_reads_the_same_voxels_and_spacing(tmp_path, volume, kind):
    path, options, spacing, unit = WRITERS[kind](tmp_path, volume)
    opened = vio.open_volume(path, **options)
    assert opened.shape == SHAPE and opened.spacing == spacing and opened.unit == unit
    whole = opened.read()
    np.testing.assert_array_equal(whole, volume)
    assert whole.dtype.kind == "u" and whole.dtype.itemsize == 2
    np.testing.assert_array_equal(opened.chunked((4, 3, -1)).compute(), volume)


def test_nifti_axes_are_transposed_to_z_y_x(tmp_path, volume):
    """nibabel's [i, j, k] is (x, y, z): voxel (z, y, x) here is its [x, y, z]."""
    path = write_nifti(tmp_path, volume)[0]
    theirs = np.asarray(nib.load(str(path)).dataobj)
    ours = vio.open_volume(path).read()
    assert theirs.shape == SHAPE[::-1]
    assert ours[1, 2, 3] == theirs[3, 2, 1] == volume[1, 2, 3]


def test_hdf5_dataset_is_chosen_named_or_listed(tmp_path, volume):
    with h5py.File(tmp_path / "two.h5", "w") as f:
        f["a/first"], f["b/second"] = volume, volume + 1
    with pytest.raises(
        ValueError, match=r"two.h5: name the dataset to read with dataset= \(3-D datasets: /a/first, /b/second\)"
    ):
        vio.open_volume(tmp_path / "two.h5")
    np.testing.assert_array_equal(vio.open_volume(tmp_path / "two.h5", dataset="/b/second").read(), volume + 1)
    np.testing.assert_array_equal(vio.open_volume(f"{tmp_path}/two.h5:/b/second").read(), volume + 1)
    # A NeXus layout is recognised among other 3-D datasets.
    with h5py.File(tmp_path / "nx.h5", "w") as f:
        f["entry/data/data"], f["entry/dark"] = volume, volume[:1]
    np.testing.assert_array_equal(vio.open_volume(tmp_path / "nx.h5").read(), volume)


def test_hdf5_chunked_reads_through_the_dataset_chunks(tmp_path, volume, monkeypatch):
    import dask

    path = write_hdf5(tmp_path, volume)[0]
    reads = []
    source = type(vio.open_volume(path)._source)
    read = source.__getitem__
    monkeypatch.setattr(source, "__getitem__", lambda self, key: reads.append(key) or read(self, key))
    with dask.config.set({"array.chunk-size": "300B"}):
        lazy = vio.open_volume(path).chunked()
    assert lazy.chunks == ((2, 2, 2), (7,), (9,))  # the dataset's own chunks
    np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), volume)
    slabs = sorted((k[0].start, k[0].stop) for k in reads if k[0].stop > k[0].start)  # not dask's probe for meta
    assert slabs == [(0, 2), (2, 4), (4, 6)]  # one hyperslab a chunk


# ----- calibration in ----------------------------------------------------------------------


def test_imagej_and_ome_tiff_spacing_is_read(tmp_path, volume):
    tifffile.imwrite(
        tmp_path / "ij.tif",
        volume,
        imagej=True,
        resolution=(4.0, 2.0),
        metadata={"spacing": 2.0, "unit": "micron", "axes": "ZYX"},
    )
    opened = vio.open_volume(tmp_path / "ij.tif")
    assert opened.spacing == SPACING and opened.unit == "um"
    tifffile.imwrite(
        tmp_path / "ome.ome.tif",
        volume,
        metadata={"axes": "ZYX", "PhysicalSizeX": 0.25, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 2.0},
    )
    opened = vio.open_volume(tmp_path / "ome.ome.tif")
    assert opened.spacing == SPACING and opened.unit == "um"
    tifffile.imwrite(tmp_path / "plain.tif", volume)
    assert vio.open_volume(tmp_path / "plain.tif").spacing is None


# ----- calibration out ---------------------------------------------------------------------


@pytest.mark.parametrize("unit", ["um", None], ids=["um", "no-unit"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.uint32], ids=str)
def test_tiff_out_records_the_spacing_as_every_reader_reads_it(tmp_path, volume, dtype, unit):
    """Fiji reads ImageJ's unit and the resolution per that unit; a reader that
    honours ResolutionUnit gets centimetres where the tag says so, and never
    TIFF's default inch (a uint32 label TIFF once said 6.5-inch voxels)."""
    data = volume.astype(dtype)
    vio.write_volume(data, tmp_path / "v.tif", spacing=SPACING, unit=unit)
    with tifffile.TiffFile(tmp_path / "v.tif") as tif:
        tags = tif.pages[0].tags
        per = {1: 1.0, 3: 1e4 if unit == "um" else None}[int(tags["ResolutionUnit"].value)]  # units per cm
        x, y = (den / num * per for num, den in (tags[t].value for t in ("XResolution", "YResolution")))
        assert (x, y) == pytest.approx((0.25, 0.5), rel=1e-6)
        if np.dtype(dtype) in formats.IMAGEJ_DTYPES:
            assert int(tags["ResolutionUnit"].value) == 1
            assert tif.imagej_metadata["spacing"] == 2.0 and tif.imagej_metadata["unit"] == (unit or "pixel")
    back = vio.open_volume(tmp_path / "v.tif")
    np.testing.assert_array_equal(back.read(), data)
    assert back.read().dtype == np.dtype(dtype) and back.spacing == SPACING and back.unit == unit


def _grains(top):
    """uint32 labels of four grains, the largest numbered ``top``."""
    v = np.zeros((4, 5, 6), np.uint32)
    v[0:2, 0:2, 0:3], v[1:3, 2:5, 0:2], v[2:4, 0:3, 3:6], v[3, 4, 5] = 1, 2, top - 1, top
    return v


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
@pytest.mark.parametrize(
    ("top", "stored"),
    [(65535, np.uint16), (65536, np.float32), (2**24, np.float32)],
    ids=["uint16", "float32", "float32-top"],
)
def test_label_tiff_opens_in_imagej_at_scale_and_reads_back_as_labels(tmp_path, top, stored, lazy):
    """Labels are written in the smallest ImageJ type that holds them exactly,
    as a hyperstack with the z spacing, marked so that they read back as the
    uint32 labels they were, whole or chunked, and measure alike."""
    import voxelworks

    v = _grains(top)
    given = v
    if lazy:
        import dask.array as da

        given = da.from_array(v, chunks=(3, 5, 6))  # slabs that do not divide the depth
    vio.write_volume(given, tmp_path / "l.tif", spacing=SPACING, unit="um", labels=True)
    with tifffile.TiffFile(tmp_path / "l.tif") as tif:
        assert tif.is_imagej and tif.series[0].dtype == np.dtype(stored)
        meta = tif.imagej_metadata
        assert meta["spacing"] == 2.0 and meta["unit"] == "um" and meta[formats.LABELS_KEY] is True
        np.testing.assert_array_equal(tif.asarray(), v.astype(stored))
    back = vio.open_volume(tmp_path / "l.tif")
    assert back.dtype == np.uint32 and back.spacing == SPACING and back.unit == "um"
    np.testing.assert_array_equal(back.read(), v)
    chunked = back.chunked((2, 5, 6))
    assert chunked.dtype == np.uint32
    np.testing.assert_array_equal(chunked.compute(), v)
    pd.testing.assert_frame_equal(voxelworks.measure(back), voxelworks.measure(v, spacing=SPACING))


@pytest.mark.parametrize("lazy", [False, True], ids=["numpy", "dask"])
def test_labels_beyond_imagej_keep_their_type_with_one_warning(tmp_path, lazy):
    v = _grains(2**24 + 1)
    given = v
    if lazy:
        import dask.array as da

        given = da.from_array(v, chunks=(2, 5, 6))
    with pytest.warns(vio.LabelsBeyondImageJ, match=r"l\.tif: label 16777217 .*without its z spacing") as caught:
        vio.write_volume(given, tmp_path / "l.tif", spacing=SPACING, unit="um", labels=True)
    assert len(caught) == 1
    with tifffile.TiffFile(tmp_path / "l.tif") as tif:
        assert not tif.is_imagej and tif.series[0].dtype == np.uint32
    back = vio.open_volume(tmp_path / "l.tif")
    np.testing.assert_array_equal(back.read(), v)
    assert back.spacing == SPACING and back.unit == "um"
    assert not list(tmp_path.iterdir())[1:]  # no staging file left beside it


@pytest.mark.parametrize(
    ("data", "labels", "stored"),
    [
        (np.arange(24, dtype=np.uint32).reshape(2, 3, 4), False, np.uint32),  # not labels: as it is
        (np.arange(24, dtype=np.uint16).reshape(2, 3, 4), True, np.uint16),  # an ImageJ type already
        (np.arange(-12, 12, dtype=np.int32).reshape(2, 3, 4), True, np.int32),  # negative: no label type
    ],
    ids=["grey-uint32", "uint16-labels", "negative"],
)
def test_volumes_that_are_not_converted_read_back_as_written(tmp_path, data, labels, stored):
    vio.write_volume(data, tmp_path / "v.tif", labels=labels)
    with tifffile.TiffFile(tmp_path / "v.tif") as tif:
        assert tif.series[0].dtype == np.dtype(stored)
    back = vio.open_volume(tmp_path / "v.tif").read()
    assert back.dtype == np.dtype(stored)
    np.testing.assert_array_equal(back, data)


def _ngff_checked(path):
    """The attributes of an OME-Zarr image, checked against NGFF 0.4 and read
    by ome-zarr's own reader where it is installed."""
    attrs = json.loads((path / ".zattrs").read_text())
    (scales,) = attrs["multiscales"]
    assert scales["version"] == "0.4"
    assert [(a["name"], a["type"]) for a in scales["axes"]] == [("z", "space"), ("y", "space"), ("x", "space")]
    for level in scales["datasets"]:
        assert (path / level["path"] / ".zarray").exists()
        (transform,) = level["coordinateTransformations"]
        assert transform["type"] == "scale" and len(transform["scale"]) == 3
    try:
        from ome_zarr.io import parse_url
        from ome_zarr.reader import Reader
    except ImportError:
        return scales
    (node,) = list(Reader(parse_url(str(path)))())[:1]
    assert len(node.data) == len(scales["datasets"])
    return scales


def test_ome_zarr_out_is_a_pyramid_at_scale(tmp_path, monkeypatch):
    monkeypatch.setattr(formats, "PYRAMID_EDGE", 8)
    labels = make_grains((20, 18, 33), 5, seed=2)["labels"].astype(np.uint32)
    grey = np.random.default_rng(1).random((20, 18, 33), dtype=np.float32)
    vio.write_volume(labels, tmp_path / "l.zarr", spacing=SPACING, unit="um")
    vio.write_volume(grey, tmp_path / "g.zarr", spacing=SPACING, unit="um")
    scales = _ngff_checked(tmp_path / "l.zarr")
    assert [a["unit"] for a in scales["axes"]] == ["micrometer"] * 3
    assert [d["coordinateTransformations"][0]["scale"] for d in scales["datasets"]] == [
        [2.0 * 2**k, 0.5 * 2**k, 0.25 * 2**k] for k in range(3)
    ]
    level = zarr.open(str(tmp_path / "l.zarr"), mode="r")
    np.testing.assert_array_equal(level["1"][:], labels[:20:2, :18:2, :32:2])  # nearest: no new label
    np.testing.assert_array_equal(level["2"][:], labels[:20:4, :16:4, :32:4])
    means = zarr.open(str(tmp_path / "g.zarr"), mode="r")["1"][:]
    expected = grey[:, :, :32].astype(np.float64).reshape(10, 2, 9, 2, 16, 2).mean(axis=(1, 3, 5)).astype(np.float32)
    np.testing.assert_array_equal(means, expected)
    back = vio.open_volume(tmp_path / "l.zarr")  # the group's level 0, transparently
    np.testing.assert_array_equal(back.read(), labels)
    assert back.spacing == SPACING and back.unit == "um"


def test_small_zarr_out_has_level_0_only(tmp_path, volume):
    vio.write_volume(volume, tmp_path / "v.zarr")
    scales = _ngff_checked(tmp_path / "v.zarr")
    assert [d["path"] for d in scales["datasets"]] == ["0"] and "unit" not in scales["axes"][0]
    assert vio.open_volume(tmp_path / "v.zarr").spacing == (1.0, 1.0, 1.0)


# ----- the commands -------------------------------------------------------------------------


def run(args, capsys):
    code = main([str(a) for a in args] + ["--quiet"])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def grains():
    return make_grains((20, 22, 24), 6, seed=4)["labels"].astype(np.uint16)


def test_measure_uses_the_recorded_spacing_and_says_when_overridden(tmp_path, grains, capsys):
    tifffile.imwrite(
        tmp_path / "g.tif", grains, imagej=True, resolution=(4.0, 2.0), metadata={"spacing": 2.0, "unit": "um"}
    )
    assert run(["measure", tmp_path / "g.tif", "-o", tmp_path / "a.csv"], capsys)[0] == 0
    table = vio.read_table(tmp_path / "a.csv")
    assert table.attrs["spacing"] == list(SPACING) and table.attrs["unit"] == "um"
    code, _, err = run(["measure", tmp_path / "g.tif", "--spacing", "1", "1", "1", "-o", tmp_path / "b.csv"], capsys)
    assert code == 0 and err.count("\n") == 1
    assert (
        err.startswith("voxelworks: warning: --spacing 1 1 1 differs from the voxel size") and "(2 0.5 0.25 um)" in err
    )
    assert vio.read_table(tmp_path / "b.csv").attrs["spacing"] == [1.0, 1.0, 1.0]
    expected = table["centre_x_phys"].to_numpy()
    np.testing.assert_array_equal(vio.read_table(tmp_path / "b.csv")["centre_x_phys"].to_numpy() * 0.25, expected)


@pytest.mark.parametrize("name", ["labels.tif", "labels.zarr"])
def test_segment_writes_its_labels_at_the_spacing_it_used(tmp_path, capsys, name):
    grey = make_grains((24, 24, 24), 4, seed=5)["grey"]
    write_nifti(tmp_path, grey.astype(np.uint16), "grey.nii.gz")
    assert run(["segment", tmp_path / "grey.nii.gz", "-o", tmp_path / name], capsys)[0] == 0
    out = vio.open_volume(tmp_path / name)
    assert out.spacing == SPACING and out.unit == "um"


def test_a_resumable_write_is_the_same_image(tmp_path, monkeypatch):
    import dask.array as da

    monkeypatch.setattr(formats, "PYRAMID_EDGE", 8)
    labels = make_grains((20, 18, 33), 5, seed=2)["labels"]
    lazy = da.from_array(labels, chunks=(8, 9, 11))
    vio.write_zarr_resumable(lazy, tmp_path / "r.zarr", {}, resume=False, spacing=SPACING, unit="um")
    vio.write_volume(lazy, tmp_path / "w.zarr", spacing=SPACING, unit="um")
    resumed_scales, written_scales = _ngff_checked(tmp_path / "r.zarr"), _ngff_checked(tmp_path / "w.zarr")
    assert resumed_scales.pop("name") == "r" and written_scales.pop("name") == "w"
    assert resumed_scales == written_scales
    written, resumed = (zarr.open(str(tmp_path / n), mode="r") for n in ("w.zarr", "r.zarr"))
    for level in "012":
        np.testing.assert_array_equal(resumed[level][:], written[level][:])
    assert vio.open_volume(tmp_path / "r.zarr").spacing == SPACING


def test_chunked_measure_of_an_hdf5_scan_equals_the_whole(tmp_path, grains, capsys):
    with h5py.File(tmp_path / "g.h5", "w") as f:
        f.create_dataset("/exchange/data", data=grains, chunks=(4, 11, 24), compression="gzip")
    for memory, name in (("25%", "a.csv"), ("1K", "b.csv")):
        assert run(["measure", tmp_path / "g.h5", "--memory", memory, "-o", tmp_path / name], capsys)[0] == 0
    pd.testing.assert_frame_equal(
        pd.read_csv(tmp_path / "a.csv", comment="#"), pd.read_csv(tmp_path / "b.csv", comment="#")
    )


def test_raw_input_through_a_command(tmp_path, grains, capsys):
    (tmp_path / "g.vol").write_bytes(grains.astype(">u2").tobytes())
    np.save(tmp_path / "g.npy", grains)
    args = ["--shape", *grains.shape, "--dtype", "uint16", "--byte-order", "big"]
    assert run(["measure", tmp_path / "g.vol", *args, "-o", tmp_path / "a.csv"], capsys)[0] == 0
    assert run(["measure", tmp_path / "g.npy", "-o", tmp_path / "b.csv"], capsys)[0] == 0
    pd.testing.assert_frame_equal(
        pd.read_csv(tmp_path / "a.csv", comment="#"), pd.read_csv(tmp_path / "b.csv", comment="#")
    )
    code, _, err = run(["measure", tmp_path / "g.vol", "--shape", 2, 2, 2, "-o", tmp_path / "c.csv"], capsys)
    assert code == 2 and "needs both --shape Z Y X and --dtype" in err
    # A shape whose byte count overflows 64 bits is said as it is, not wrapped to 0.
    huge = ["--shape", 2**21, 2**21, 2**21, "--dtype", "uint64"]
    code, _, err = run(["measure", tmp_path / "g.vol", *huge, "-o", tmp_path / "d.csv"], capsys)
    assert code == 1 and f"needs {8 * 2**63}" in err, err


def read_vtp(path):
    """Points, point data, cells and cell data of a .vtp as VTK itself reads it."""
    pytest.importorskip("vtkmodules")
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLPolyDataReader

    reader = vtkXMLPolyDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    data = reader.GetOutput()
    assert reader.GetErrorCode() == 0 and data.GetNumberOfPoints() > 0

    def values(a):
        if a.IsA("vtkStringArray"):
            return [a.GetValue(k) for k in range(a.GetNumberOfValues())]
        return vtk_to_numpy(a)

    def arrays(fields):
        return {fields.GetArrayName(i): values(fields.GetAbstractArray(i)) for i in range(fields.GetNumberOfArrays())}

    lines = data.GetLines()
    ends = vtk_to_numpy(lines.GetConnectivityArray()).reshape(-1, 2) if lines.GetNumberOfCells() else None
    points = vtk_to_numpy(data.GetPoints().GetData())
    return points, arrays(data.GetPointData()), ends, arrays(data.GetCellData()), data.GetNumberOfVerts()


def test_tables_as_vtk_for_paraview(tmp_path, grains, capsys):
    np.save(tmp_path / "g.npy", grains)
    args = ["--spacing", *SPACING]
    assert run(["measure", tmp_path / "g.npy", *args, "-o", tmp_path / "g.csv"], capsys)[0] == 0
    assert run(["measure", tmp_path / "g.npy", *args, "-o", tmp_path / "g.vtp"], capsys)[0] == 0
    assert run(["contacts", tmp_path / "g.npy", *args, "-o", tmp_path / "c.csv"], capsys)[0] == 0
    assert run(["contacts", tmp_path / "g.npy", *args, "-o", tmp_path / "c.vtp"], capsys)[0] == 0
    table, pairs = pd.read_csv(tmp_path / "g.csv", comment="#"), pd.read_csv(tmp_path / "c.csv")
    points, point_data, _, _, verts = read_vtp(tmp_path / "g.vtp")
    np.testing.assert_array_equal(points, table[["centre_x_phys", "centre_y_phys", "centre_z_phys"]].to_numpy())
    assert verts == len(table)
    np.testing.assert_array_equal(point_data["volume"], table["volume"])
    assert point_data["voxels"].dtype == np.uint32 and point_data["touches_border"].dtype == np.uint8
    np.testing.assert_array_equal(point_data["axis_2"], table[[f"axis_2_{a}_phys" for a in "xyz"]].to_numpy())
    points, point_data, lines, cell_data, _ = read_vtp(tmp_path / "c.vtp")
    np.testing.assert_array_equal(point_data["label"][lines], pairs[["label_a", "label_b"]].to_numpy())
    for name in ("area", "voxels", "branch_angle"):
        np.testing.assert_array_equal(cell_data[name], pairs[name])
    np.testing.assert_array_equal(cell_data["normal"], pairs[["normal_x", "normal_y", "normal_z"]].to_numpy())
    # Each line runs from grain a's centre to grain b's: the branch vector, to the
    # float32 rounding of the centres of mass that the grain table scales.
    branch = points[lines[:, 1]] - points[lines[:, 0]]
    np.testing.assert_allclose(branch, pairs[["branch_x", "branch_y", "branch_z"]].to_numpy(), rtol=0, atol=1e-5)


# ----- refusals ------------------------------------------------------------------------------


def _bad(d, kind, v):
    if kind == "nifti truncated":
        write_nifti(d, v)
        data = (d / "scan.nii").read_bytes()
        (d / "scan.nii").write_bytes(data[:-10])
        return ["scan.nii"], "holds 746 bytes of voxels after 352 bytes of header, but its header's shape"
    if kind == "nifti.gz truncated":
        write_nifti(d, v, "scan.nii.gz")
        (d / "scan.nii.gz").write_bytes((d / "scan.nii.gz").read_bytes()[:-30])
        return ["scan.nii.gz"], "scan.nii.gz: its data cannot be read"
    if kind == "raw size":
        (d / "scan.raw").write_bytes(v.tobytes()[:-2])
        return ["scan.raw", "--shape", *SHAPE, "--dtype", "uint16"], "holds 754 bytes of voxels after 0 bytes"
    if kind == "hdf5 path":
        write_hdf5(d, v)
        return ["scan.h5", "--dataset", "/exchange/nothing"], "holds no dataset /exchange/nothing (3-D datasets:"
    if kind == "hdf5 2-D":
        with h5py.File(d / "flat.h5", "w") as f:
            f["image"] = v[0]
        return ["flat.h5:/image"], "dataset /image is 2-D of shape (7, 9); a volume is 3-D"
    if kind == "hdf5 filter":
        with h5py.File(d / "blosc.h5", "w") as f:
            data = f.create_dataset(
                "data", SHAPE, np.uint16, chunks=SHAPE, compression=32001, allow_unknown_filter=True
            )
            data.id.write_direct_chunk((0, 0, 0), b"not really compressed")
        return ["blosc.h5"], "is compressed with filter 32001"
    if kind == "hdf5 truncated":
        write_hdf5(d, v)
        (d / "scan.h5").write_bytes((d / "scan.h5").read_bytes()[:1000])
        return ["scan.h5"], "is not a readable HDF5 file"
    if kind == "mhd data":
        write_mhd(d, v)
        (d / "scan.data").write_bytes(v.tobytes()[:100])
        return ["scan.mhd"], "scan.data: holds 100 bytes of voxels after 0 bytes of header, but DimSize 6 x 7 x 9"
    if kind == "nrrd truncated":
        write_nrrd(d, v, "gzip", "packed.nrrd")
        (d / "packed.nrrd").write_bytes((d / "packed.nrrd").read_bytes()[:-40])
        return ["packed.nrrd"], "packed.nrrd: its data cannot be read"
    if kind == "pickle named nrrd":
        (d / "scan.nrrd").write_bytes(b"\x80\x04pickle" * 8)
        return ["scan.nrrd"], "scan.nrrd: is not a readable NRRD file"
    raise AssertionError(kind)


BAD = [
    "nifti truncated",
    "nifti.gz truncated",
    "raw size",
    "hdf5 path",
    "hdf5 2-D",
    "hdf5 filter",
    "hdf5 truncated",
    "mhd data",
    "nrrd truncated",
    "pickle named nrrd",
]


@pytest.mark.parametrize("kind", BAD)
def test_a_bad_input_is_one_line_and_nothing_is_written(tmp_path, volume, capsys, kind, monkeypatch):
    args, said = _bad(tmp_path, kind, volume)
    monkeypatch.chdir(tmp_path)
    code, out, err = run(["measure", *args, "-o", "t.csv"], capsys)
    assert code == 1 and out == "" and err.count("\n") == 1, err
    assert err.startswith(f"voxelworks: error: labels {args[0].split(':')[0]}") and said in err, err
    assert not (tmp_path / "t.csv").exists()


def test_a_missing_reader_names_its_extra(tmp_path, volume, capsys, monkeypatch):
    write_nifti(tmp_path, volume)
    monkeypatch.setitem(__import__("sys").modules, "nibabel", None)
    code, _, err = run(["measure", tmp_path / "scan.nii", "-o", tmp_path / "t.csv"], capsys)
    assert (
        code == 1
        and err == "voxelworks: error: reading NIfTI needs the nibabel package: pip install 'voxelworks[nifti]'\n"
    )


def test_a_name_that_tells_no_format_needs_one(tmp_path, volume):
    (tmp_path / "scan.bin").write_bytes(gzip.compress(volume.tobytes()))
    with pytest.raises(ValueError, match="cannot tell the format from the name; give fmt="):
        vio.open_volume(tmp_path / "scan.bin")
    opened = vio.open_volume(tmp_path / "scan.bin", raw=RawLayout((1, 1, len(gzip.compress(volume.tobytes()))), "u1"))
    assert opened.format == "raw"  # a layout given says how to read it, whatever the name


def test_a_nifti_from_a_package_comes_through_in_z_y_x():
    """A real NIfTI, not one written here: the MNI152 template that nilearn ships
    (read from the package's own data, no download). Its array is (x, y, z) =
    (197, 233, 189) at 1 mm; the volume is (z, y, x), voxel [z, y, x] being the
    file's [x, y, z], and it is the very data nilearn's loader serves."""
    pytest.importorskip("nilearn")
    from nilearn import datasets

    path = datasets.MNI152_FILE_PATH
    template = datasets.load_mni152_template(resolution=1)
    stored = np.asanyarray(nib.load(path).dataobj)
    assert stored.shape == (197, 233, 189)

    volume = vio.open_volume(path)
    assert (volume.format, volume.shape, volume.spacing, volume.unit) == (
        "nifti",
        (189, 233, 197),
        (1.0, 1.0, 1.0),
        None,
    )
    data = volume.read()
    np.testing.assert_array_equal(data, stored.transpose(2, 1, 0))
    scaled = data.astype(np.float32)
    scaled /= scaled.max()
    np.testing.assert_array_equal(np.asarray(template.dataobj).transpose(2, 1, 0), scaled)
