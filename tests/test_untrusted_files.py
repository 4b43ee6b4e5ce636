"""Volume files from strangers: a header decides nothing beyond its own voxels.
A data file it names outside its folder, an HDF5 link into another file, a size
it claims that the file or the memory cannot hold, a compressed stream that
yields more than it claims, and a voxel size no measurement can use are each
refused or ignored in one line naming the file; NIfTI's scaling holds on every
path."""

import gzip
import struct
import tracemalloc
import warnings
import zlib

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
nib = pytest.importorskip("nibabel")
nrrd = pytest.importorskip("nrrd")
tifffile = pytest.importorskip("tifffile")

from voxelworks import io as vio  # noqa: E402
from voxelworks.io import _formats as formats  # noqa: E402

SHAPE = (3, 4, 5)  # z, y, x


@pytest.fixture(scope="module")
def volume():
    return (np.arange(np.prod(SHAPE), dtype=np.uint16) * 3).reshape(SHAPE)


def mhd(**fields):
    base = {"NDims": "3", "DimSize": "5 4 3", "ElementType": "MET_USHORT"}
    return "".join(f"{k} = {v}\n" for k, v in {**base, **fields}.items()).encode()


def nrrd_header(**fields):
    base = {"type": "uint16", "dimension": "3", "sizes": "5 4 3", "endian": "little", "encoding": "raw"}
    return ("NRRD0004\n" + "".join(f"{k}: {v}\n" for k, v in {**base, **fields}.items())).encode()


def nifti_bytes(stored, slope=None, inter=None, zooms=(1.0, 1.0, 1.0)):
    """A .nii of ``stored`` (z, y, x) with scl_slope and scl_inter written into
    the header as a scanner writes them (nibabel's writer would choose its own)."""
    image = nib.Nifti1Image(np.ascontiguousarray(stored.transpose(2, 1, 0)), np.eye(4))
    image.header.set_data_offset(352)
    image.header.set_zooms(zooms)
    data = bytearray(image.header.binaryblock + b"\0" * 4 + stored.tobytes())
    if slope is not None:
        data[112:120] = struct.pack("<ff", slope, inter)
    return bytes(data)


# ----- NIfTI scaling -------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize(
    "dtype, slope, inter", [("u1", 2.0, 10.0), ("i2", 0.5, -1.25), ("i4", 3.0, 0.0), ("f4", 1.0, 7.5)], ids=str
)
def test_nifti_scaling_is_applied_alike_on_every_path(tmp_path, suffix, dtype, slope, inter):
    stored = (np.arange(60) % 11 * 3).astype(dtype).reshape(SHAPE)
    data = nifti_bytes(stored, slope, inter)
    path = tmp_path / f"s{suffix}"
    path.write_bytes(gzip.compress(data) if suffix.endswith(".gz") else data)
    theirs = np.asanyarray(nib.load(str(path)).dataobj).transpose(2, 1, 0)
    opened = vio.open_volume(path)
    whole = opened.read()
    assert opened.dtype == whole.dtype == theirs.dtype and whole.dtype.kind == "f"
    np.testing.assert_array_equal(whole, theirs)
    np.testing.assert_array_equal(whole, stored.astype(np.float64) * slope + inter)
    chunked = opened.chunked((2, 3, 2)).compute()
    assert chunked.dtype == whole.dtype
    np.testing.assert_array_equal(chunked, whole)


def test_the_scaling_example_reads_the_scaled_values(tmp_path):
    (tmp_path / "s.nii").write_bytes(nifti_bytes(np.array([[[0, 3, 6, 9]]], np.uint8), 2.0, 10.0))
    np.testing.assert_array_equal(vio.open_volume(tmp_path / "s.nii").read(), [[[10, 16, 22, 28]]])


# ----- HDF5 links and storage in other files -------------------------------------------------


@pytest.fixture
def linked(tmp_path, volume):
    """scan/scan.h5 with links into scan/near.h5 (beside it) and other.h5 (outside
    its folder), each holding the volume where scan.h5's own dataset is zeros."""
    (tmp_path / "scan").mkdir()
    for name in ("other.h5", "scan/near.h5"):
        with h5py.File(tmp_path / name, "w") as f:
            f["exchange/data"] = volume
    with h5py.File(tmp_path / "scan/scan.h5", "w") as f:
        f["exchange/data"] = np.zeros(SHAPE, np.uint16)
        f["link"] = h5py.ExternalLink("../other.h5", "/exchange/data")
        f["group"] = h5py.ExternalLink("../other.h5", "/exchange")
        f["soft"] = h5py.SoftLink("/group/data")
        f["near"] = h5py.ExternalLink("near.h5", "/exchange/data")
        f["near_group"] = h5py.ExternalLink("near.h5", "/exchange")
    return tmp_path / "scan/scan.h5"


@pytest.mark.parametrize("dataset, at", [("/link", "/link"), ("/group/data", "/group"), ("/soft", "/group")])
def test_an_hdf5_link_out_of_the_folder_is_refused_unless_allowed(linked, volume, dataset, at):
    with pytest.raises(ValueError, match=rf"scan.h5: {at} is a link to ../other.h5:/exchange\S* in a file outside"):
        vio.open_volume(linked, dataset=dataset)
    opened = vio.open_volume(linked, dataset=dataset, data_files_anywhere=True)
    np.testing.assert_array_equal(opened.read(), volume)
    np.testing.assert_array_equal(opened.chunked((2, 2, 5)).compute(), volume)


@pytest.mark.parametrize("dataset", ["/near", "/near_group/data"])
def test_an_hdf5_link_beside_the_file_reads_what_it_points_to(linked, volume, dataset):
    opened = vio.open_volume(f"{linked}:{dataset}")
    np.testing.assert_array_equal(opened.read(), volume)
    np.testing.assert_array_equal(opened.chunked((2, 2, 5)).compute(), volume)


def test_an_hdf5_dataset_stored_in_another_file_is_refused(tmp_path, volume):
    (tmp_path / "voxels.raw").write_bytes(volume.tobytes())
    with h5py.File(tmp_path / "ext.h5", "w") as f:
        f.create_dataset("data", SHAPE, np.uint16, external=[(str(tmp_path / "voxels.raw"), 0, volume.nbytes)])
    with pytest.raises(ValueError, match=r"ext.h5: dataset /data keeps its voxels in other files"):
        vio.open_volume(tmp_path / "ext.h5")
    np.testing.assert_array_equal(vio.open_volume(tmp_path / "ext.h5", data_files_anywhere=True).read(), volume)


# ----- data files beside their header --------------------------------------------------------


def _detached(tmp_path, volume, fmt, where):
    """A header in tmp_path/scan/ naming a data file ``where``: outside (../),
    absolute, a link in the folder to a file outside, or in a folder below."""
    folder = tmp_path / "scan"
    (folder / "below").mkdir(parents=True)
    outside = tmp_path / "secret.raw"
    outside.write_bytes(volume.tobytes())
    (folder / "below" / "v.raw").write_bytes(volume.tobytes())
    (folder / "link.raw").symlink_to(outside)
    name = {"parent": "../secret.raw", "absolute": str(outside), "link": "link.raw", "below": "below/v.raw"}[where]
    if fmt == "mhd":
        (folder / "scan.mhd").write_bytes(mhd(ElementDataFile=name))
        return folder / "scan.mhd", name
    (folder / "scan.nhdr").write_bytes(nrrd_header(**{"data file": name}))
    return folder / "scan.nhdr", name


@pytest.mark.parametrize("fmt", ["mhd", "nhdr"])
@pytest.mark.parametrize("where", ["parent", "absolute", "link"])
def test_a_data_file_outside_the_header_folder_is_refused(tmp_path, volume, fmt, where):
    header, name = _detached(tmp_path, volume, fmt, where)
    with pytest.raises(ValueError, match=f"its (ElementDataFile|data file) {name} lies outside the header's folder"):
        vio.open_volume(header)
    np.testing.assert_array_equal(vio.open_volume(header, data_files_anywhere=True).read(), volume)


@pytest.mark.parametrize("fmt", ["mhd", "nhdr"])
def test_a_data_file_below_the_header_is_read(tmp_path, volume, fmt):
    header, _ = _detached(tmp_path, volume, fmt, "below")
    np.testing.assert_array_equal(vio.open_volume(header).read(), volume)


# ----- sizes a header claims -----------------------------------------------------------------


def test_a_metaimage_shorter_than_its_header_claims_is_refused(tmp_path, volume):
    text = mhd(HeaderSize="-1", ElementDataFile="LOCAL")
    (tmp_path / "short.mha").write_bytes(text + volume.tobytes()[:50])
    with pytest.raises(ValueError, match=f"short.mha: holds 50 bytes of voxels after {len(text)} bytes of header"):
        vio.open_volume(tmp_path / "short.mha")
    # HeaderSize -1: the voxels are the file's last bytes, whatever precedes them.
    (tmp_path / "v.raw").write_bytes(b"junk" + volume.tobytes())
    (tmp_path / "end.mhd").write_bytes(mhd(HeaderSize="-1", ElementDataFile="v.raw"))
    np.testing.assert_array_equal(vio.open_volume(tmp_path / "end.mhd").read(), volume)


def _compressed(tmp_path, kind, payload):
    """A file of ``kind`` whose header claims SHAPE of uint16 and whose
    compressed stream inflates to ``payload``."""
    if kind == "mha":
        path = tmp_path / "v.mha"
        path.write_bytes(mhd(CompressedData="True", ElementDataFile="LOCAL") + zlib.compress(payload))
    elif kind == "nrrd":
        path = tmp_path / "v.nrrd"
        path.write_bytes(nrrd_header(encoding="gzip") + b"\n" + gzip.compress(payload))
    else:
        path = tmp_path / "v.nii.gz"
        header = nifti_bytes(np.zeros(SHAPE, np.uint16))[:352]
        path.write_bytes(gzip.compress(header + payload))
    return path


@pytest.mark.parametrize("kind", ["mha", "nrrd", "nii.gz"])
def test_compressed_data_are_inflated_no_further_than_claimed(tmp_path, volume, kind):
    np.testing.assert_array_equal(vio.open_volume(_compressed(tmp_path, kind, volume.tobytes())).read(), volume)
    bomb = _compressed(tmp_path, kind, bytes(64 << 20))
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=f"{bomb.name}: its data hold more than the 120 bytes"):
            vio.open_volume(bomb)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20  # a few pieces, not the 64 MiB the stream holds
    short = _compressed(tmp_path, kind, volume.tobytes()[:100])
    with pytest.raises(ValueError, match=f"{short.name}: its data hold 100 bytes, but .* claims 120"):
        vio.open_volume(short)


def test_a_claim_beyond_the_file_or_the_budget_is_refused_before_memory_is_taken(tmp_path, volume):
    header = nib.Nifti1Header()
    header.set_data_shape((1024, 1024, 1024))
    header.set_data_dtype(np.uint8)
    (tmp_path / "huge.nii.gz").write_bytes(gzip.compress(header.binaryblock + b"\0" * 4))
    assert (tmp_path / "huge.nii.gz").stat().st_size < 100
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=r"huge.nii.gz: .* claims 1073741824 bytes, more than its \d+ compressed"):
            vio.open_volume(tmp_path / "huge.nii.gz")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20
    path = _compressed(tmp_path, "mha", volume.tobytes())
    with pytest.raises(
        ValueError, match=r"v.mha: DimSize of uint16 claims 120 B to be read into memory, but memory is 100 B"
    ):
        vio.open_volume(path, memory=100)
    assert vio.open_volume(path, memory="1K").shape == SHAPE
    with pytest.raises(ValueError, match="voxelworks.io.open_volume: memory must be a size"):
        vio.open_volume(path, memory="lots")


# ----- detached and skipped NRRD data are mapped -------------------------------------------


@pytest.mark.parametrize(
    "fields, before",
    [
        ({"data file": "v.raw"}, b""),
        ({"data file": "v.raw", "line skip": "2", "byte skip": "3"}, b"a line\n\nxyz"),
        ({"data file": "v.raw", "line skip": "1", "byte skip": "-1"}, b"a\xffline\nanything"),
        ({"byte skip": "4"}, b"\n1234"),
    ],
    ids=["detached", "line-and-byte-skip", "byte-skip-end", "attached-byte-skip"],
)
def test_nrrd_data_files_and_skips_are_memory_mapped(tmp_path, volume, fields, before):
    if "data file" in fields:
        (tmp_path / "v.raw").write_bytes(before + volume.tobytes())
        (tmp_path / "v.nhdr").write_bytes(nrrd_header(**fields))
        path = tmp_path / "v.nhdr"
    else:
        path = tmp_path / "v.nrrd"
        path.write_bytes(nrrd_header(**fields) + before + volume.tobytes())
    opened = vio.open_volume(path)
    assert isinstance(opened._source, np.memmap)
    np.testing.assert_array_equal(opened.read(), volume)
    np.testing.assert_array_equal(opened.chunked((2, 2, 5)).compute(), volume)


# ----- voxel sizes no measurement can use ------------------------------------------------------


def _sized(tmp_path, volume, kind):
    """A file of ``kind`` whose voxel size is unusable, and the field it is in."""
    if kind.startswith("hdf5"):
        value = {"hdf5 two": [1.0, 2.0], "hdf5 text": "abc", "hdf5 huge": [1e300, 1.0, 1.0]}[kind]
        with h5py.File(tmp_path / "v.h5", "w") as f:
            f["data"] = volume
            f["data"].attrs["element_size_um"] = value
        return tmp_path / "v.h5", "element_size_um"
    if kind == "imagej text":
        tifffile.imwrite(tmp_path / "v.tif", volume, imagej=True, metadata={"spacing": "abc", "unit": "um"})
        return tmp_path / "v.tif", "ImageJ spacing"
    if kind.startswith("mhd"):
        spacing = {"mhd two": "1 1", "mhd negative": "1 -1 1", "mhd huge": "1e300 1 1"}[kind]
        (tmp_path / "v.mha").write_bytes(mhd(ElementSpacing=spacing, ElementDataFile="LOCAL") + volume.tobytes())
        return tmp_path / "v.mha", "ElementSpacing"
    if kind.startswith("nrrd"):
        spacings = {"nrrd text": "a b c", "nrrd nan": "nan 1 1"}[kind]
        (tmp_path / "v.nrrd").write_bytes(nrrd_header(spacings=spacings) + b"\n" + volume.tobytes())
        return tmp_path / "v.nrrd", "spacings"
    (tmp_path / "v.nii").write_bytes(nifti_bytes(volume, zooms=(1e30, 1.0, 1.0)))
    return tmp_path / "v.nii", "pixdim"


SIZED = [
    "hdf5 two",
    "hdf5 text",
    "hdf5 huge",
    "imagej text",
    "mhd two",
    "mhd negative",
    "mhd huge",
    "nrrd text",
    "nrrd nan",
    "nifti huge",
]


@pytest.mark.parametrize("kind", SIZED)
def test_an_unusable_voxel_size_is_ignored_with_one_warning(tmp_path, volume, kind):
    path, field = _sized(tmp_path, volume, kind)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        opened = vio.open_volume(path)
    assert [w.category for w in said] == [formats.UnusableVoxelSize]
    message = str(said[0].message)
    assert message.startswith(f"{path}: ") and field in message and "\n" not in message
    assert opened.spacing is None and opened.unit is None
    np.testing.assert_array_equal(opened.read(), volume)


# ----- the same rules from the command line ----------------------------------------------------


def test_the_command_names_its_options_and_says_an_unusable_size_in_one_line(tmp_path, volume, capsys):
    """The readers' rules reach the command line in its own terms: the option that
    allows a data file elsewhere, the --memory budget a compressed claim is held to,
    and the warning of an unusable voxel size as one line."""
    pytest.importorskip("click")
    from voxelworks.cli import main

    header, _ = _detached(tmp_path, volume, "mhd", "parent")
    labels = (volume % 7).astype(np.uint16)
    (tmp_path / "secret.raw").write_bytes(labels.tobytes())
    assert main(["measure", str(header), "-q", "-o", str(tmp_path / "t.csv")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "lies outside the header's folder" in err and "--data-files-anywhere" in err
    assert main(["measure", str(header), "-q", "--data-files-anywhere", "-o", str(tmp_path / "t.csv")]) == 0
    capsys.readouterr()

    big = tmp_path / "big.nii.gz"
    big.write_bytes(gzip.compress(nifti_bytes(np.zeros((64, 64, 64), np.uint16))))
    assert main(["measure", str(big), "-q", "--memory", "64K", "-o", str(tmp_path / "b.csv")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "but --memory is 64.0 KiB" in err, err

    path, field = _sized(tmp_path, labels, "mhd huge")
    assert main(["measure", str(path), "-q", "-o", str(tmp_path / "s.csv")]) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"voxelworks: warning: {path}: {field}") and err.count("\n") == 1, err


@pytest.mark.parametrize("value", [1.5, -1.0, np.nan, 2.0**33], ids=["fraction", "negative", "nan", "beyond-32-bits"])
@pytest.mark.parametrize("chunked", [False, True], ids=["whole", "chunked"])
def test_a_label_mark_on_values_that_are_no_labels_is_refused(tmp_path, value, chunked):
    """The label mark comes from the file: values that are no label are named,
    never cast to some other label."""
    data = np.zeros(SHAPE, np.float32)
    data[2, 3, 4] = value
    tifffile.imwrite(tmp_path / "l.tif", data, **formats.imagej_tiff_args(data.dtype, None, None, labels=True))
    volume = vio.open_volume(tmp_path / "l.tif")
    assert volume.dtype == np.uint32
    with pytest.raises(ValueError, match=r"l\.tif: is marked as a label volume .* not a whole label"):
        volume.chunked().compute() if chunked else volume.read()
