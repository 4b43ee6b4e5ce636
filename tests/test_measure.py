"""voxelworks.measure and voxelworks.contacts: tables equal to the modules' results,
the same on the chunked path, and clear refusals of bad input."""

import importlib

import numpy as np
import pytest
import reference as ref
from oracle import assert_inertia_close, in_memory_chain, in_memory_contacts

pd = pytest.importorskip("pandas")
da = pytest.importorskip("dask.array")
pytest.importorskip("dask.dataframe")

vm = importlib.import_module("voxelworks.tables")

MODULE_COLUMNS = vm.BOX_COLUMNS + ["voxels", "centre_z", "centre_y", "centre_x", "coordination"]
INERTIA_COLUMNS = [f"moment_{k}" for k in range(3)] + [f"axis_{k}_{a}" for k in range(3) for a in "zyx"]


@pytest.fixture
def scene(rng):
    """Grains that exercise every special row: non-sequential labels, a grain
    touching the faces, one lying in the plane z = 0 (its inertia is skipped),
    a single voxel, grains touching through corners and faces."""
    labels = np.zeros((14, 17, 19), np.uint32)
    labels[2:7, 3:9, 4:10] = 5
    labels[7:12, 3:9, 4:10] = 9  # face to face with 5
    labels[0, 10:14, 2:6] = 17  # in the plane z = 0
    labels[9:14, 12:17, 13:19] = 40  # touches three faces
    labels[4, 12, 14] = 1000  # one voxel, at a corner of 24
    labels[1:4, 10:13, 10:13] = 23
    labels[4:6, 13:15, 13:15] = 24  # meets 23 at a corner only
    grey = rng.normal(100, 10, labels.shape).astype(np.float32)
    return labels, grey


def module_chain(labels):
    n = int(labels.max()) + 1
    return in_memory_chain(labels, n) + in_memory_contacts(labels, n)


def test_columns_equal_the_modules_bit_for_bit(scene):
    """The module columns, bit for bit; the moments and axes (from exact integer
    moments) to float32 rounding."""
    labels, grey = scene
    table = vm.measure(labels, grey, spacing=(0.5, 2.0, 3.0))
    boxes, counts, centres, values, vectors, ncontacts, _, _ = module_chain(labels)
    rows = np.flatnonzero(counts)
    assert list(table.columns) == vm.COLUMNS + vm.GREY_COLUMNS
    np.testing.assert_array_equal(table["label"], rows)
    expected = {"voxels": counts[rows], "coordination": ncontacts[rows]}
    expected.update({name: boxes[rows, j] for j, name in enumerate(vm.BOX_COLUMNS)})
    expected.update({f"centre_{a}": centres[rows, j] for j, a in enumerate("zyx")})
    expected.update({f"moment_{k}": values[rows, k] for k in range(3)})
    skipped = table["label"].to_numpy() == 17
    for name, want in expected.items():
        got = table[name].to_numpy()
        assert got.dtype == want.dtype, name
        if name in INERTIA_COLUMNS:  # the module leaves the row of the grain in plane z = 0 alone
            assert np.isnan(got[skipped]).all(), name
            continue
        np.testing.assert_array_equal(got, want, err_msg=name)
    # Moments and axes from exact sums: the module's to float32 rounding, each axis
    # turned by the one sign rule (z + 2y + 4x > 0 here).
    measured = table.loc[~skipped]
    want = ref.sign_rule(vectors[rows][~skipped].reshape(-1, 3, 3)).reshape(-1, 9)
    assert_inertia_close(
        measured[INERTIA_COLUMNS[:3]].to_numpy(), measured[INERTIA_COLUMNS[3:]].to_numpy(), values[rows][~skipped], want
    )
    for k in range(3):
        got = measured[[f"axis_{k}_{a}" for a in "zyx"]].to_numpy()
        zero = np.all(got == 0, axis=1)  # one voxel: no axes
        assert got.dtype == np.float32 and np.all((got @ np.array([1.0, 2.0, 4.0]) > 0) | zero)
    # Exact sums see the grain in plane z = 0 as flat: a 4 x 4 square of voxels 2 x 3 wide.
    assert table.loc[skipped, "elongation"].item() == 1.5 and table.loc[skipped, "flatness"].item() == np.inf
    np.testing.assert_array_equal(table["volume"], counts[rows] * 3.0)
    np.testing.assert_array_equal(table["centre_y_phys"], centres[rows, 1].astype(np.float64) * 2.0)
    np.testing.assert_array_equal(table["touches_border"], np.isin(rows, [17, 40]))
    assert table.set_index("label").loc[[5, 9, 23, 24, 1000], "coordination"].tolist() == [1, 1, 1, 2, 1]


def test_grey_statistics(scene):
    labels, grey = scene
    for volume in (grey, (grey * 100).astype(np.uint16)):
        table = vm.measure(labels, volume).set_index("label")
        for label in (5, 17, 1000):
            values = volume[labels == label]
            row = table.loc[label]
            assert row["grey_min"] == values.min() and row["grey_max"] == values.max()
            assert row["grey_mean"] == pytest.approx(values.astype(np.float64).mean(), rel=1e-12)
            assert row["grey_std"] == pytest.approx(values.astype(np.float64).std(), rel=1e-9, abs=1e-9)


def test_sparse_and_wide_labels_give_the_same_rows(scene):
    """Label values far beyond the voxel count are renumbered internally; the
    rows (and the module columns) stay those of the same grains."""
    labels, grey = scene
    base = vm.measure(labels, grey)
    mapping = {5: 7, 9: 4_000_000_000, 17: 3_000_000_000, 23: 2**31, 24: 2**31 + 1, 40: 99, 1000: 4_294_967_295}
    wide = np.zeros(labels.shape, np.int64)
    for old, new in mapping.items():
        wide[labels == old] = new
    table = vm.measure(wide, grey)
    order = np.argsort([mapping[int(v)] for v in base["label"]])
    expected = base.iloc[order].reset_index(drop=True)
    expected["label"] = sorted(mapping.values())
    pd.testing.assert_frame_equal(table, expected)


@pytest.mark.parametrize("chunks", [(5, 6, 7), (14, 17, 19), (3, 17, 4)], ids=["uneven", "one", "thin"])
@pytest.mark.parametrize("grey_kind", ["float32", "uint16"])
def test_chunked_path_equals_in_memory(scene, chunks, grey_kind):
    labels, grey = scene
    grey = grey if grey_kind == "float32" else (grey * 100).astype(np.uint16)
    expected = vm.measure(labels, grey, spacing=(1.0, 1.0, 2.0))
    lazy = vm.measure(da.from_array(labels, chunks=chunks), da.from_array(grey, chunks=chunks), spacing=(1.0, 1.0, 2.0))
    assert list(lazy.columns) == list(expected.columns)
    got = lazy.compute()
    assert list(got.dtypes) == list(expected.dtypes)
    inexact = []
    if grey_kind == "float32":
        inexact += ["grey_mean", "grey_std"]  # float64 sums in another order
    for name in expected.columns:
        if name in inexact:
            np.testing.assert_allclose(got[name], expected[name], rtol=2e-5, atol=1e-6, err_msg=name)
        else:
            np.testing.assert_array_equal(got[name], expected[name], err_msg=name)
    eager = vm.measure(da.from_array(labels, chunks=chunks), compute=True)
    assert isinstance(eager, pd.DataFrame) and len(eager) == len(expected)


def test_contacts_are_the_touching_pairs_on_both_paths(scene):
    """Every pair that shares a face, edge or corner, with its contact zone; the
    module's corner-neighbour pairs are among them."""
    labels, _ = scene
    _, _, _, _, _, _, _, module_pairs = module_chain(labels)
    codes, sums = ref.contact_sums(labels, 26)
    result = vm.contacts(labels)
    assert list(result.pairs.columns[:3]) == vm.PAIR_COLUMNS == ["label_a", "label_b", "voxels"]
    expected = [(int(c >> 32), int(c & 0xFFFFFFFF), int(v)) for c, v in zip(codes, sums[:, 0], strict=True)]
    assert list(result.pairs[vm.PAIR_COLUMNS].itertuples(index=False, name=None)) == expected
    corner = {(int(a), int(b)) for a, b in module_pairs[1:] if a}
    assert corner <= {(a, b) for a, b, _ in expected}
    # Every label present, touching or not (0), each pair counted at both ends.
    ends, counts = np.unique(np.concatenate([codes >> 32, codes & 0xFFFFFFFF]), return_counts=True)
    assert result.coordination.index.tolist() == np.unique(labels[labels > 0]).tolist()
    np.testing.assert_array_equal(result.coordination.loc[ends].to_numpy(), counts)
    assert (result.coordination.drop(ends) == 0).all()
    for chunks in [(4, 5, 6), (7, 17, 3)]:
        chunked = vm.contacts(da.from_array(labels, chunks=chunks), compute=True)
        pd.testing.assert_frame_equal(chunked.pairs, result.pairs)
        pd.testing.assert_series_equal(chunked.coordination, result.coordination)
    lazy = vm.contacts(da.from_array(labels, chunks=(4, 5, 6)))
    pd.testing.assert_frame_equal(lazy.pairs.compute(), result.pairs)
    # Label values beyond the dense tables are renumbered inside and given back as they came.
    spread = vm.contacts(da.from_array(labels.astype(np.int64) * 100, chunks=(4, 5, 6)), compute=True)
    np.testing.assert_array_equal(spread.pairs[["label_a", "label_b"]], result.pairs[["label_a", "label_b"]] * 100)
    pd.testing.assert_frame_equal(spread.pairs.iloc[:, 2:], result.pairs.iloc[:, 2:])


def studded_slab(studs):
    """A slab (label 1) with single-voxel labels on a grid above it, each touching
    the slab through its corners and nothing else."""
    side = int(np.ceil(np.sqrt(studs)))
    labels = np.zeros((6, 2 * side + 2, 2 * side + 2), np.uint32)
    labels[1:3, 1:-1, 1:-1] = 1
    for i in range(studs):
        labels[3, 1 + 2 * (i // side), 1 + 2 * (i % side)] = i + 2
    return labels


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_a_label_touching_many(chunked):
    labels = studded_slab(100)  # beyond the first contact tables tried: retried with larger ones
    source = da.from_array(labels, chunks=(6, 9, 11)) if chunked else labels
    result = vm.contacts(source, compute=True)
    assert result.coordination.loc[1] == 100 and len(result.pairs) == 100
    table = vm.measure(source, compute=True)
    assert table.set_index("label").loc[1, "coordination"] == 100

    many = studded_slab(300).astype(np.int64)
    many[many == 1] = 3_000_000_000  # renumbered inside; the error names the label as given
    source = da.from_array(many, chunks=(6, 9, 11)) if chunked else many
    with pytest.raises(vm.ContactOverflow, match=r"labels \[3000000000\] touch more than 255"):
        vm.measure(source, compute=True)
    table = vm.measure(source, coordination=False, compute=True)
    assert "coordination" not in table.columns and len(table) == 301
    # The contacts table has no 8-bit count: every pair, and the coordination in int64.
    result = vm.contacts(source, compute=True)
    assert result.coordination.loc[3_000_000_000] == 300 and len(result.pairs) == 300


def test_physical_shape_uses_the_spacing():
    """A voxel ball is round on the grid; with a z spacing of 2 it is a prolate
    spheroid of exactly twice the length along z."""
    z, y, x = np.indices((15, 15, 15)) - 7
    ball = (z * z + y * y + x * x <= 36).astype(np.uint8)
    round_ = vm.measure(ball, spacing=(1.5, 1.5, 1.5)).iloc[0]
    assert round_["elongation"] == pytest.approx(1.0, abs=1e-5)
    assert round_["flatness"] == pytest.approx(1.0, abs=1e-5)
    assert round_["equivalent_diameter"] == pytest.approx(1.5 * np.cbrt(6 * ball.sum() / np.pi))
    long = vm.measure(ball, spacing=(2.0, 1.0, 1.0)).iloc[0]
    assert long["elongation"] == pytest.approx(2.0, rel=1e-5)
    assert long["flatness"] == pytest.approx(1.0, abs=1e-5)
    assert long["volume"] == 2.0 * ball.sum()


def both_paths(labels, grey=None, chunks=(5, 6, 7), **kwargs):
    """The table of the in-memory path and of the chunked one."""
    lazy_grey = None if grey is None else da.from_array(grey, chunks=chunks)
    return (
        vm.measure(labels, grey, **kwargs),
        vm.measure(da.from_array(labels, chunks=chunks), lazy_grey, compute=True, **kwargs),
    )


def test_an_axis_on_the_plane_of_the_sign_rule_takes_its_first_component_positive():
    """Two rows of voxels along (0, -2, 1): the long axis lies exactly on the
    plane z + 2y + 4x = 0, where the rule's tie-break decides the sense (the
    solver gives it with its first non-zero component negative)."""
    labels = np.zeros((6, 12, 8), np.uint32)
    for t in range(3):
        labels[2:4, 8 - 2 * t, 2 + t] = 3
    labels[1:4, 1:3, 4:7] = 7  # a block beside it, of distinct moments
    labels[2, 2, 5] = 0
    vec = ref.eigen_symmetric3(ref.exact_inertia_tensor(labels, 3))[1]
    raw = vec[:, ::-1].T.astype(np.float32)  # rows: the axes of moment 0, 1, 2
    assert raw[2] @ np.array([1, 2, 4], np.float32) == 0 and raw[2][np.flatnonzero(raw[2])[0]] < 0
    columns = [f"axis_{k}_{a}" for k in range(3) for a in "zyx"]
    for table in both_paths(labels):
        table = table.set_index("label")
        np.testing.assert_array_equal(table.loc[3, columns].to_numpy(np.float32), ref.sign_rule(raw).ravel())
        for label in (3, 7):
            axes = table.loc[label, [f"axis_{k}_{a}_phys" for k in range(3) for a in "zyx"]].to_numpy().reshape(3, 3)
            np.testing.assert_array_equal(axes, ref.sign_rule(axes))


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (2.0, 0.5, 1.25)], ids=["unit", "anisotropic"])
def test_physical_moments_are_sums_over_the_voxels(scene, spacing):
    """moment_k_phys is the sum over the grain's voxels of the squared distance
    to its axis: moment_k itself at a spacing of 1 (a 3^3 cube: 36, not 27 x 36)."""
    labels, _ = scene
    labels = labels.copy()
    labels[10:13, 0:3, 0:3] = 77  # the 3^3 cube
    labels[1, 14:16, 0:9] = 78  # a rod of 18 voxels
    for table in both_paths(labels, spacing=spacing):
        table = table.set_index("label")
        for label in table.index:
            got = table.loc[label, [f"moment_{k}_phys" for k in range(3)]].to_numpy(np.float64)
            want = ref.physical_moments(labels, label, spacing)
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-9 * want[0], err_msg=str(label))
        if spacing == (1.0, 1.0, 1.0):
            assert table.loc[77, "moment_0_phys"] == 36.0
            measured = table.dropna(subset=["moment_0"])
            for k in range(3):
                np.testing.assert_allclose(measured[f"moment_{k}_phys"], measured[f"moment_{k}"], rtol=1e-6)


@pytest.mark.parametrize(
    "labels_type, grey_type",
    [("<u4", ">u2"), ("<u2", ">i4"), ("<u1", ">u8"), ("<u1", ">f8"), (">u4", "<f4"), (">i8", ">i2")],
)
def test_big_endian_volumes_give_their_values(labels_type, grey_type):
    """Volumes in the other byte order (from a TIFF or a .npy written elsewhere)
    are read as the values they hold, on both paths."""
    labels = np.zeros((8, 16, 16), labels_type)
    labels[1:7, 2:9, 3:12] = 3
    labels[2:5, 10:15, 1:6] = 70000 if np.dtype(labels_type).itemsize >= 4 else 200
    grey = np.full(labels.shape, 1000, grey_type)
    grey[labels == 3] = np.arange(np.count_nonzero(labels == 3)) % 7 + 1000
    native = labels.astype(labels.dtype.newbyteorder("=")), grey.astype(grey.dtype.newbyteorder("="))
    for got, want in zip(both_paths(labels, grey), both_paths(*native), strict=True):
        pd.testing.assert_frame_equal(got, want)
    assert got.loc[1, ["grey_mean", "grey_min", "grey_max"]].tolist() == [1000, 1000, 1000]
    assert sorted(got["label"]) == sorted({3, int(native[0].max())})


def test_a_big_endian_npy_is_read_chunk_by_chunk(tmp_path):
    labels = np.zeros((8, 16, 16), np.uint16)
    labels[2:6, 3:13, 3:13] = 5
    np.save(tmp_path / "grey.npy", np.full(labels.shape, 1000, ">u2"))
    grey = onepass_module().from_mapped(np.load(tmp_path / "grey.npy", mmap_mode="r"), chunks=(3, 16, 16))
    table = vm.measure(da.from_array(labels, chunks=(3, 16, 16)), grey, compute=True)
    assert table.loc[0, ["grey_mean", "grey_std", "grey_min", "grey_max"]].tolist() == [1000, 0, 1000, 1000]


def onepass_module():
    return importlib.import_module("voxelworks.io")


def spread_grey(labels, dtype, mean, std, seed=5):
    """Grey values of a small spread about a large mean (rounded for integers)."""
    values = np.random.default_rng(seed).normal(0.0, std, labels.shape)
    if np.dtype(dtype).kind == "f":
        return (mean + values).astype(dtype)
    return (np.array(mean, dtype) + np.round(values).astype(np.int64).astype(dtype)).astype(dtype)


@pytest.mark.parametrize(
    "dtype, mean, std",
    [
        (np.float64, 1e8, 1.0),
        (np.float32, 3e4, 0.01),
        (np.uint32, 3_000_000_000, 10.0),
        (np.int64, -4 * 10**18, 10.0),
        (np.uint64, 2**63 + 2**62, 10.0),
        (np.uint16, 65000, 0.5),
        (np.int16, -32000, 2.0),
        (np.int8, 0, 30.0),
    ],
)
def test_grey_spread_about_a_large_mean(scene, dtype, mean, std):
    """grey_std from each block's sum of squared deviations, merged as groups
    combine (or from exact integer sums for 8- and 16-bit values), not from
    E[x^2] - E[x]^2, which cancels to 0 (or to noise) here: within 1e-7 of np.std
    per grain on both paths (8- and 16-bit values: 1e-12, and the same bits)."""
    labels, _ = scene
    grey = spread_grey(labels, dtype, mean, std)
    memory, chunked = both_paths(labels, grey)
    exact = np.dtype(dtype).itemsize <= 2
    for table in (memory, chunked):
        for row in table.itertuples():
            values = grey[labels == row.label]
            if np.dtype(dtype).kind == "f":
                want = np.std(values.astype(np.float64) - float(values[0]))
            else:  # exact differences, then float64
                want = np.std((values.astype(object) - int(values[0])).astype(np.float64))
            assert row.grey_std == pytest.approx(want, rel=1e-12 if exact else 1e-7, abs=1e-9 * std), row.label
            assert row.grey_min == values.min() and row.grey_max == values.max()
    np.testing.assert_allclose(chunked["grey_std"], memory["grey_std"], rtol=1e-7, atol=1e-12 * std)
    if exact:
        np.testing.assert_array_equal(chunked["grey_std"], memory["grey_std"])


def test_uint64_grey_above_two_to_the_63_keeps_its_extremes():
    labels = np.zeros((6, 7, 8), np.uint8)
    labels[1:5, 1:6, 1:7] = 1
    grey = np.full(labels.shape, 2**64 - 1, np.uint64)
    grey[2, 3, 4] = 2**63 + 5
    for table in both_paths(labels, grey, chunks=(2, 7, 8)):
        assert table["grey_min"].dtype == np.uint64
        assert (int(table.loc[0, "grey_min"]), int(table.loc[0, "grey_max"])) == (2**63 + 5, 2**64 - 1)


def test_boxes_past_65535_are_not_wrapped():
    """boundingBoxes' uint16 corners cannot hold z = 69000: the table's boxes of
    a volume longer than 65,536 voxels are uint32, and touches_border is read
    from them."""
    labels = np.zeros((70000, 3, 3), np.uint8)
    labels[69000:69010, 1, 1] = 1
    labels[69990:, 1, 1] = 2  # reaches the last plane
    labels[3464:3474, 1, 1] = 3  # where the wrapped box of grain 1 would lie
    for table in both_paths(labels, chunks=(9000, 3, 3)):
        table = table.set_index("label")
        assert table["zmin"].dtype == np.uint32
        assert table.loc[[1, 2, 3], ["zmin", "zmax"]].to_numpy().tolist() == [
            [69000, 69009],
            [69990, 69999],
            [3464, 3473],
        ]
        assert table["touches_border"].tolist() == [False, True, False]
    lazy = vm.measure(da.from_array(labels, chunks=(9000, 3, 3)))
    assert lazy["zmin"].dtype == np.uint32


def test_no_grains_gives_an_empty_table_with_every_column():
    for source in (np.zeros((4, 5, 6), np.uint16), da.zeros((4, 5, 6), dtype=np.uint32, chunks=2)):
        table = vm.measure(source, np.ones((4, 5, 6), np.float32), compute=True)
        assert len(table) == 0 and list(table.columns) == vm.COLUMNS + vm.GREY_COLUMNS
        assert len(vm.contacts(source, compute=True).pairs) == 0


@pytest.mark.parametrize(
    "labels, kwargs, error, match",
    [
        (np.ones((3, 3, 3), np.float32), {}, TypeError, "labels must be an integer"),
        (np.ones((3, 3), np.uint32), {}, ValueError, "labels must be a 3-D"),
        (np.full((3, 3, 3), -1, np.int16), {}, ValueError, "labels must not be negative"),
        (np.full((3, 3, 3), 2**32, np.int64), {}, ValueError, "labels must fit in 32 bits"),
        (np.ones((3, 3, 3), np.uint32), {"grey": np.ones((3, 3, 4))}, ValueError, "grey has shape"),
        (np.ones((3, 3, 3), np.uint32), {"grey": np.ones((3, 3, 3), bool)}, TypeError, "grey must hold"),
        (np.ones((3, 3, 3), np.uint32), {"spacing": (1, 0, 1)}, ValueError, "spacing must be positive"),
        (np.ones((3, 3, 3), np.uint32), {"spacing": -2}, ValueError, "spacing must be positive"),
        (np.ones((3, 3, 3), np.uint32), {"spacing": (1, np.nan, 1)}, ValueError, "spacing must be positive"),
        (np.ones((3, 3, 3), np.uint32), {"spacing": (1, 2)}, ValueError, "spacing must be one number or three"),
    ],
    ids=["float", "2-D", "negative", "wide", "grid", "grey-bool", "zero", "negative-spacing", "nan", "two"],
)
@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_bad_input_is_refused_naming_the_argument(labels, kwargs, error, match, chunked):
    if chunked:
        labels = da.from_array(labels)
        kwargs = {k: da.from_array(v) if isinstance(v, np.ndarray) else v for k, v in kwargs.items()}
    with pytest.raises(error, match=f"voxelworks.measure: {match}"):
        vm.measure(labels, **kwargs)
    if "grey" not in kwargs and "spacing" not in kwargs:
        with pytest.raises(error, match=f"voxelworks.contacts: {match}"):
            vm.contacts(labels)


def test_the_package_imports_with_numpy_alone():
    """Tables, files and the command line are extras: importing the package, or
    the command's entry, needs none of them."""
    import subprocess
    import sys

    blocked = ["pandas", "dask", "tifffile", "zarr", "click", "tqdm", "matplotlib", "meshio", "pyarrow"]
    code = (
        f"import sys\nfor m in {blocked!r}: sys.modules[m] = None\n"
        "import voxelworks, voxelworks.cli, voxelworks.io, voxelworks.figures, voxelworks.synthetic\n"
        "assert callable(voxelworks.measure) and callable(voxelworks.contacts)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
