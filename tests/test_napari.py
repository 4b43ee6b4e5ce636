"""The napari reader, run by npe2 as napari runs it (no window): which paths it
takes, the layers of a result (labels at the volume's scale, grain centres with
the table as features, contacts as vectors between centres) against NumPy, and
its refusals."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("tifffile")
pytest.importorskip("zarr")
pytest.importorskip("pyarrow")
npe2 = pytest.importorskip("npe2")

import voxelworks  # noqa: E402
from voxelworks import io as vio  # noqa: E402
from voxelworks.io.napari import get_reader, read_result  # noqa: E402

SPACING = (2.0, 0.5, 0.25)


@pytest.fixture(scope="module")
def labels():
    """Three grains on a grid whose every axis has its own length (a swap of axes
    shows): 5 and 9 share a face, 7 stands apart; labels are not sequential."""
    v = np.zeros((6, 8, 12), np.uint32)
    v[1:4, 1:5, 1:4] = 5
    v[1:5, 2:6, 4:8] = 9
    v[2:5, 5:7, 10:12] = 7
    return v


def _centres(v):
    """Each label's mean voxel position (z, y, x), in label order."""
    return np.array([np.argwhere(v == k).mean(axis=0) for k in np.unique(v)[1:]])


def _result(tmp_path, v, volume="grains.tif", table="grains.csv", pairs="grains.contacts.csv"):
    vio.write_volume(v, tmp_path / volume, spacing=SPACING, unit="um")
    grains = voxelworks.measure(v, spacing=SPACING)
    vio.write_table(grains, tmp_path / table, metadata={"spacing": list(SPACING), "unit": "um"})
    if pairs:
        vio.write_table(voxelworks.contacts(v, spacing=SPACING)[0], tmp_path / pairs)
    return tmp_path / volume


@pytest.fixture
def plugin(npe2pm):
    """The plugin as its installed entry point declares it, in a plugin manager of its own."""
    with npe2pm.tmp_plugin(package="voxelworks"):
        yield npe2pm


@pytest.mark.parametrize(
    ("unit", "release", "units"),
    [
        ("mm", None, ("millimeter",) * 3),  # npe2 alone: said for the napari to come
        ("um", "0.5.0", ("micrometer",) * 3),
        ("um", "0.4.19", None),  # an older napari refuses the argument
        ("furlong", "0.6.1", None),  # no pint name known: in the metadata only
    ],
)
def test_layers_carry_the_unit_where_napari_takes_it(tmp_path, labels, monkeypatch, unit, release, units):
    import importlib.metadata

    def version(name):
        if release is None:
            raise importlib.metadata.PackageNotFoundError(name)
        return release

    monkeypatch.setattr(importlib.metadata, "version", version)
    vio.write_volume(labels, tmp_path / "g.zarr", spacing=SPACING, unit=unit)
    vio.write_table(voxelworks.measure(labels), tmp_path / "g.csv")
    for _, kwargs, _ in read_result(tmp_path / "g.zarr"):
        assert kwargs.get("units") == units and kwargs["metadata"]["unit"] == unit


@pytest.mark.parametrize(
    ("volume", "table", "pairs"),
    [
        ("grains.tif", "grains.csv", "grains.contacts.csv"),
        ("grains.zarr", "grains.parquet", "grains.contacts.parquet"),
        ("grains.zarr", "grains.csv", None),
    ],
    ids=["tiff-csv", "zarr-parquet", "no-contacts"],
)
def test_layers_of_a_result(plugin, tmp_path, labels, volume, table, pairs):
    path = _result(tmp_path, labels, volume, table, pairs)
    layers = npe2.read([str(path)], stack=False, plugin_name="voxelworks")
    kinds = [kind for _, _, kind in layers]
    assert kinds == ["labels", "points"] + (["vectors"] if pairs else [])
    for _, kwargs, _ in layers:
        assert kwargs["scale"] == SPACING
        assert kwargs["units"] == ("micrometer",) * 3 and kwargs["metadata"]["unit"] == "um"

    data, kwargs, _ = layers[0]
    np.testing.assert_array_equal(np.asarray(data), labels)
    assert kwargs["name"] == "grains" and not kwargs["multiscale"] and kwargs["metadata"]["unit"] == "um"

    points, kwargs, _ = layers[1]
    np.testing.assert_allclose(points, _centres(labels), rtol=1e-6)
    features = kwargs["features"]
    assert features["label"].tolist() == [5, 7, 9]
    assert list(features.columns) == list(vio.read_table(tmp_path / table).columns)

    if pairs:
        vectors, kwargs, _ = layers[2]
        centre = dict(zip([5, 7, 9], _centres(labels)))
        assert kwargs["features"][["label_a", "label_b"]].values.tolist() == [[5, 9]]
        np.testing.assert_allclose(vectors[0, 0], centre[5], rtol=1e-6)
        np.testing.assert_allclose(vectors[0, 0] + vectors[0, 1], centre[9], rtol=1e-6)


def test_a_pyramid_opens_as_multiscale(tmp_path):
    """An OME-Zarr with levels below its full resolution (an edge over 256
    voxels) is handed over as napari's multiscale data, level 0 first."""
    v = np.zeros((4, 4, 300), np.uint16)
    v[1:3, 1:3, 10:200] = 3
    path = _result(tmp_path, v, "big.zarr", "big.csv", None)
    data, kwargs, _ = read_result(path)[0]
    assert kwargs["multiscale"] and [level.shape for level in data] == [(4, 4, 300), (2, 2, 150)]
    np.testing.assert_array_equal(data[0].compute(), v)
    np.testing.assert_array_equal(data[1].compute(), v[::2, ::2, ::2])


def test_scale_falls_back_to_the_tables(tmp_path, labels):
    """A volume that records no voxel size (a plain zarr array) takes the
    spacing its table was measured with."""
    import zarr

    zarr.save_array(str(tmp_path / "plain.zarr"), labels)
    vio.write_table(voxelworks.measure(labels), tmp_path / "plain.csv", metadata={"spacing": [3.0, 1.0, 1.0]})
    layers = read_result(tmp_path / "plain.zarr")
    assert [kwargs["scale"] for _, kwargs, _ in layers] == [(3.0, 1.0, 1.0)] * 2


@pytest.mark.parametrize(
    "name", ["alone.tif", "alone.zarr", "grains.npy", "notes.txt", "missing.tif"], ids=lambda n: n.split(".")[1]
)
def test_paths_it_leaves_to_other_readers(tmp_path, labels, name):
    """No grain table beside it, or not a volume this reader takes: None, so that
    napari's own readers open it (a TIFF alone may be a grey-level scan)."""
    for volume in ("alone.tif", "alone.zarr", "grains.npy"):
        vio.write_volume(labels, tmp_path / volume)
    (tmp_path / "notes.txt").write_text("x")
    for table in ("grains.csv", "notes.csv", "missing.csv"):
        vio.write_table(voxelworks.measure(labels), tmp_path / table)
    assert get_reader(str(tmp_path / name)) is None
    assert get_reader([str(tmp_path / name)]) is None


@pytest.mark.parametrize(
    ("fault", "message"),
    [
        ("two tables", r"two grain tables beside it, grains\.csv and grains\.parquet"),
        ("grey volume", r"holds float32, but a label volume holds integers"),
        ("no centres", r"grain table .*grains\.csv has no column centre_z"),
        ("unknown contact", r"label 9 of contacts table .*grains\.contacts\.csv is not in the grain table"),
        ("empty table", r"grain table .*grains\.csv cannot be read: No columns to parse from file"),
        ("binary table", r"grain table .*grains\.csv cannot be read: 'utf-8' codec can't decode"),
        ("ragged contacts", r"contacts table .*grains\.contacts\.csv cannot be read: .*Expected 2 fields in line 3"),
        ("broken parquet", r"grain table .*grains\.parquet cannot be read: .*magic bytes"),
        ("text centre", r"grain table .*grains\.csv: column centre_x must hold numbers, got 'none here'"),
        ("fraction label", r"contacts table .*grains\.contacts\.csv: column label_b holds 9\.5, not a whole label"),
    ],
)
def test_refusals_name_the_file_and_the_fault(tmp_path, labels, fault, message):
    """Every refusal names the file; pandas' and pyarrow's own errors (which name
    neither) come inside one that does."""
    path = _result(tmp_path, labels, pairs=None)
    grains = vio.read_table(tmp_path / "grains.csv")
    contacts = voxelworks.contacts(labels)[0]
    if fault == "empty table":
        (tmp_path / "grains.csv").write_bytes(b"")
    if fault == "binary table":
        (tmp_path / "grains.csv").write_bytes(bytes(range(256)))
    if fault == "ragged contacts":
        (tmp_path / "grains.contacts.csv").write_text("label_a,label_b\n5,9\n5,9,1,2\n")
    if fault == "broken parquet":
        (tmp_path / "grains.csv").unlink()
        (tmp_path / "grains.parquet").write_bytes(b"PAR1 and nothing of a table")
    if fault == "text centre":
        vio.write_table(
            grains.astype({"centre_x": object}).assign(centre_x=["1.5", "none here", "2"]), tmp_path / "grains.csv"
        )
    if fault == "fraction label":
        vio.write_table(contacts.astype({"label_b": float}).assign(label_b=9.5), tmp_path / "grains.contacts.csv")
    if fault == "grey volume":
        vio.write_volume(labels.astype(np.float32), path)
    if fault == "two tables":
        vio.write_table(grains, tmp_path / "grains.parquet")
    if fault == "no centres":
        vio.write_table(grains.drop(columns="centre_z"), tmp_path / "grains.csv")
    if fault == "unknown contact":
        vio.write_table(grains[grains.label != 9], tmp_path / "grains.csv")
        vio.write_table(voxelworks.contacts(labels)[0], tmp_path / "grains.contacts.csv")
    assert get_reader(str(path)) is read_result
    with pytest.raises(ValueError, match=message):
        read_result(path)


def test_a_contact_without_a_label_is_left_out_not_numbered(tmp_path, labels):
    """An empty label cell (NaN) once became label -9223372036854775808: the
    contact is now left out of the vectors and of their features, with a
    warning that counts it."""
    from voxelworks.io.napari import ContactsLeftOut

    path = _result(tmp_path, labels, pairs=None)
    pairs = voxelworks.contacts(labels)[0]
    pairs = pd.concat([pairs, pairs.assign(label_a=np.nan)], ignore_index=True)
    vio.write_table(pairs, tmp_path / "grains.contacts.csv")
    with pytest.warns(ContactsLeftOut, match=r"1 of the 2 contacts of .*grains\.contacts\.csv have no label_a"):
        vectors, kwargs, _ = read_result(path)[2]
    assert vectors.shape == (1, 2, 3)
    assert kwargs["features"][["label_a", "label_b"]].values.tolist() == [[5, 9]]
