"""The public function of each job (smooth, correlation, porosity, curvature,
and the shapes of measure): equal to the modules, the same on the chunked path,
refusing bad arguments by name, and the one column schema."""

import os

import numpy as np
import pytest

import gaugeWorks
import sieveWorks

pd = pytest.importorskip("pandas")
da = pytest.importorskip("dask.array")
pytest.importorskip("dask.dataframe")

import voxelworks  # noqa: E402

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


@pytest.fixture
def grey(rng):
    return rng.normal(100, 10, (12, 13, 14)).astype(np.float32)


@pytest.mark.parametrize("variance", [False, True], ids=["average", "variance"])
@pytest.mark.parametrize("kind, size, sigma", [("box", 3, None), ("gauss", 5, None), ("gauss", 3, 0.7)])
def test_smooth_is_the_module_on_both_paths(grey, variance, kind, size, sigma):
    weights = voxelworks.fields.kernel_weights(kind, size, sigma)
    expected = np.full(grey.shape, np.nan, np.float32)
    (sieveWorks.variance if variance else sieveWorks.average)(grey, expected, weights)
    got = voxelworks.smooth(grey, kind, size, sigma=sigma, variance=variance)
    np.testing.assert_array_equal(got, expected)
    for lazy in (
        voxelworks.smooth(da.from_array(grey, chunks=5), kind, size, sigma=sigma, variance=variance),
        voxelworks.smooth(grey, kind, size, sigma=sigma, variance=variance, memory=1024),
    ):
        assert isinstance(lazy, da.Array)
        np.testing.assert_array_equal(lazy.compute(), expected)


def test_correlation_porosity_and_curvature_are_the_modules(grey, rng):
    table = np.zeros((20, 2))
    gaugeWorks.computeCorrelationFunction(grey, table, 2, 0)
    frame = voxelworks.correlation(grey, rows=20, step=2)
    assert list(frame.columns) == ["distance", "correlation"]
    np.testing.assert_array_equal(frame.to_numpy(), table)

    binary = rng.random((12, 13, 14)) < 0.3
    points = np.array([[0, 0, 0], [5, 6, 7], [11, 12, 13]])
    values = np.zeros(3, np.float32)
    gaugeWorks.porosityFieldBinary(
        binary.astype(np.uint8) * np.uint8(100), points.astype(np.int32), np.full(3, 2, np.int32), values
    )
    for source, memory in [(binary, None), (binary, 100), (da.from_array(binary, chunks=4), None)]:
        frame = voxelworks.porosity(source, points.astype(np.float64), half_width=2, memory=memory)
        assert list(frame.columns) == ["z", "y", "x", "half_width", "porosity"]
        np.testing.assert_array_equal(frame["porosity"].to_numpy(), values)
    assert len(voxelworks.porosity(binary, grid=5, half_width=1)) == 2 * 3 * 3  # from 2, every 5: z 2, 7

    vertices = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], np.float64)
    faces = np.array([[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]])
    frame = voxelworks.curvature(faces, vertices)
    np.testing.assert_array_equal(
        frame[["mean_curvature", "gaussian_curvature", "area"]].to_numpy(),
        np.array(gaugeWorks.computeCurvatures(faces.tolist(), vertices.tolist())),
    )


def _unknown_chunks(g):
    x = da.from_array(g, chunks=5)
    return x[x[:, 0, 0] > 0]  # a boolean selection: dask no longer knows the chunk sizes


def _octahedron():
    v = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], np.float64)
    return np.array([[0, 2, 4], [2, 1, 4]]), v


@pytest.mark.parametrize(
    "call, error, match",
    [
        (
            lambda g: voxelworks.smooth(g, "gauss", 5, sigma=1e-300),
            ValueError,
            "voxelworks.smooth: sigma gives a gauss kernel that is not finite or sums to zero",
        ),
        (
            lambda g: voxelworks.smooth(g, np.zeros((3, 3, 3))),
            ValueError,
            "kernel must hold finite float32 weights with a non-zero sum",
        ),
        (lambda g: voxelworks.smooth(g, np.full((3, 3, 3), np.inf)), ValueError, "kernel must hold finite"),
        (lambda g: voxelworks.smooth(g, "box", 4), ValueError, "size must be an odd number"),
        (lambda g: voxelworks.smooth(g, "box", 601), ValueError, r"size is 601, whose half-width 300 exceeds"),
        (lambda g: voxelworks.smooth(g, "disc", 3), ValueError, "kernel must be one of box, gauss"),
        (lambda g: voxelworks.smooth(g, "box", 3, memory="lots"), ValueError, "memory must be a size such as"),
        (lambda g: voxelworks.correlation(g, rows=0), ValueError, r"rows must lie in 1 \.\. 65534, got 0"),
        (
            lambda g: voxelworks.correlation(g, memory="1K"),
            ValueError,
            "voxelworks.correlation: memory is 1.0 KiB, but the correlation needs about 8.5 KiB",
        ),
        (
            lambda g: voxelworks.smooth(_unknown_chunks(g), "box", 3),
            ValueError,
            "voxelworks.smooth: grey has unknown chunk sizes",
        ),
        (
            lambda g: voxelworks.measure(_unknown_chunks(g).astype(np.uint8)),
            ValueError,
            "voxelworks.measure: labels has unknown chunk sizes",
        ),
        (lambda g: voxelworks.porosity(g > 0, [[1, 2, 3]], grid=2, half_width=1), ValueError, "points or grid"),
        (lambda g: voxelworks.porosity(g > 0, [[1, 2, 3.5]], half_width=1), ValueError, "whole voxel coordinates"),
        (
            lambda g: voxelworks.porosity(g > 0, [[1, 2, 3]], half_width=3_000_000_000),
            ValueError,
            r"half_width must lie in 0 \.\. 2147483647",
        ),
        (lambda g: voxelworks.porosity(g, [[1, 2, 3]], half_width=1), TypeError, "binary must hold integers"),
        (lambda g: voxelworks.curvature([[0, 1, 9]], _octahedron()[1]), ValueError, "faces name vertices 0 .. 9"),
        (lambda g: voxelworks.curvature(*_octahedron(), memory=100), ValueError, "has no chunked path"),
        (
            lambda g: voxelworks.segment(g, spacing=(1e30, 1, 1)),
            ValueError,
            r"segment: spacing must lie within 1e-12 \.\. 1e\+12 along each axis, so that distances stay finite",
        ),
        (
            lambda g: voxelworks.segment(g, spacing=1e-25, h=1e-25),
            ValueError,
            r"segment: spacing must lie within 1e-12 \.\. 1e\+12 along each axis, so that distances stay finite",
        ),
        (
            lambda g: voxelworks.measure(g.astype(np.uint8), spacing=(1e300, 1, 1)),
            ValueError,
            "voxelworks.measure: spacing must give a voxel volume and second moments that float64 holds",
        ),
    ],
    ids=[
        "sigma-tiny",
        "kernel-zero-sum",
        "kernel-inf",
        "even-size",
        "window-too-large",
        "kind",
        "memory-text",
        "rows",
        "budget",
        "unknown-chunks",
        "unknown-chunks-labels",
        "points-and-grid",
        "fraction",
        "half-width",
        "binary-float",
        "faces",
        "curvature-budget",
        "spacing-beyond-float32-distances",
        "spacing-below-float32-distances",
        "spacing-overflows",
    ],
)
def test_bad_arguments_are_refused_by_name(grey, call, error, match):
    with pytest.raises(error, match=match):
        call(grey)


def _label_volume(cells, shape=(8, 9, 10)):
    labels = np.zeros(shape, np.uint32)
    for label, where in cells.items():
        for z, y, x in where:
            labels[z, y, x] = label
    return labels


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_flat_and_thin_grains_get_inf_or_nan_shapes(chunked):
    """Nine voxels in one oblique plane, a line, a single voxel: their exact
    second moments vanish in the missing directions."""
    plane = [(1 + i, 1 + j, 1 + i + j) for i in range(3) for j in range(3)]  # x = z + y - 1
    line = [(5, 1 + i, 2 + i) for i in range(4)]
    labels = _label_volume({1: plane, 2: line, 3: [(6, 7, 8)]})
    source = da.from_array(labels, chunks=3) if chunked else labels
    table = voxelworks.measure(source, spacing=(1.0, 0.5, 2.0), compute=True).set_index("label")
    assert table.loc[1, "flatness"] == np.inf and np.isfinite(table.loc[1, "elongation"])
    assert table.loc[2, "elongation"] == np.inf and np.isnan(table.loc[2, "flatness"])
    assert np.isnan(table.loc[3, ["elongation", "flatness"]].to_numpy(np.float64)).all()


def test_physical_axes_of_an_anisotropic_scan():
    """An ellipsoid 48 x 32 x 32 mm, long along z, scanned with voxels of 2 x 0.5 x
    0.5 mm: in voxel space it is short along z (25 planes against 64 rows), in
    physical space long along z."""
    z, y, x = np.indices((27, 66, 66)).astype(np.float64)
    zc, yc, xc = (z - 13) * 2.0, (y - 32.5) * 0.5, (x - 32.5) * 0.5
    ball = ((zc / 24) ** 2 + (yc / 16) ** 2 + (xc / 16) ** 2 <= 1).astype(np.uint8)
    row = voxelworks.measure(ball, spacing=(2.0, 0.5, 0.5)).iloc[0]
    assert row["elongation"] == pytest.approx(1.5, rel=0.02) and row["flatness"] == pytest.approx(1.0, rel=1e-9)
    long_axis = row[["axis_2_z_phys", "axis_2_y_phys", "axis_2_x_phys"]].to_numpy(np.float64)
    np.testing.assert_allclose(long_axis, [1.0, 0.0, 0.0], atol=1e-12)
    assert abs(row["axis_2_z"]) < 1e-6  # the voxel-space long axis lies in the y-x plane
    assert row["moment_0_phys"] == row["moment_1_phys"] > row["moment_2_phys"]


def test_nan_grey_and_extreme_spacing_raise_no_warnings():
    labels = np.ones((3, 3, 3), np.uint8)
    grey = np.full((3, 3, 3), np.nan, np.float32)
    row = voxelworks.measure(labels, grey).iloc[0]  # pytest turns any warning into an error
    assert np.isnan(row["grey_mean"])
    with pytest.raises(ValueError, match="voxelworks.measure: spacing must give a voxel volume"):
        voxelworks.measure(labels, spacing=1e308)


def test_a_default_table_for_a_huge_label_is_refused_before_it_is_allocated():
    import voxelworks.dask as vd

    labels = np.zeros((4, 4, 4), np.int64)
    labels[1, 1, 1] = 4_000_000_000
    with pytest.raises(
        ValueError,
        match=r"voxelworks.dask.volumes: the largest label is 4000000000, so the "
        r"per-label tables would need 4000000001 rows .* renumber",
    ):
        vd.volumes(da.from_array(labels.astype(np.uint32), chunks=2)).compute()
    assert voxelworks.measure(da.from_array(labels, chunks=2), compute=True)["label"].tolist() == [4_000_000_000]


def test_docstring_examples_run():
    import doctest

    from voxelworks.fields import _voronoi as voronoi

    result = doctest.testmod(voronoi)
    assert result.attempted >= 3 and result.failed == 0


@pytest.mark.parametrize(
    "meminfo, budget",
    [
        ("MemTotal:       24000000 kB\nMemFree:          100000 kB\nMemAvailable:     340000 kB\n", 340000 * 1024 // 4),
        ("MemTotal:       24000000 kB\n", None),
        (None, None),
    ],
    ids=["available", "no-estimate", "no-meminfo"],
)
def test_a_share_of_memory_is_a_share_of_what_is_available(tmp_path, monkeypatch, meminfo, budget):
    """With 340 MB free, a quarter of memory is 85 MB, not a quarter of the machine."""
    from voxelworks._core import checks as _checks

    path = tmp_path / "meminfo"
    if meminfo is not None:
        path.write_text(meminfo)
    monkeypatch.setattr(_checks, "MEMINFO", str(path))
    monkeypatch.setattr(_checks, "physical_memory", lambda: 24000000 * 1024)
    assert _checks.memory("25%", "f") == (budget or 24000000 * 1024 // 4)
    if budget:  # 100 MB of float32 grey no longer fits in memory
        assert voxelworks.segmentation.needs_chunks((100, 500, 500), "25%")


def test_public_names_resolve_and_the_command_line_starts_before_numpy():
    """The package's names are imported on first use, so that the command line
    answers an interrupt from its first moment, before NumPy and the modules load."""
    import subprocess
    import sys

    subpackages = {"io", "tables", "segmentation", "motion", "packing", "fields", "figures", "synthetic", "dask", "cli"}
    assert subpackages < set(dir(voxelworks)) and not subpackages & set(voxelworks.__all__)
    assert all(callable(getattr(voxelworks, name)) for name in voxelworks.__all__)
    assert voxelworks.io.open_volume and voxelworks.tables.SCHEMA
    __import__("voxelworks.packing._fabric")  # the module does not take the function's name
    assert callable(voxelworks.fabric) and voxelworks.fabric.__module__ == "voxelworks.packing._fabric"
    with pytest.raises(AttributeError, match="voxelworks attribute nothing"):
        voxelworks.nothing  # noqa: B018
    starred = subprocess.run(
        [sys.executable, "-c", "import sys; from voxelworks import *; print(sorted(sys.modules))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "'dask'" not in starred and "'voxelworks.cli'" not in starred  # a star import loads no extra
    loaded = subprocess.run(
        [sys.executable, "-c", "import sys, voxelworks.cli; print(sorted(sys.modules))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "'numpy'" not in loaded and "'regionWorks'" not in loaded
