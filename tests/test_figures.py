"""The figures draw what they say: directions on the equal-area projection and
the correlation curve's reference levels."""

import re

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

from voxelworks import figures  # noqa: E402


def _scatter(ax):
    """The points drawn (the one collection with offsets that is not a contour)."""
    from matplotlib.collections import PathCollection

    return next(c for c in ax.collections if isinstance(c, PathCollection))


def test_long_axes_on_the_equal_area_projection():
    theta = np.radians(60.0)
    axes = {  # (z, y, x) of each long axis, and where it must land (x, y) on the unit disc
        "along z": ((1.0, 0.0, 0.0), (0.0, 0.0)),
        "along -z, same axis": ((-1.0, 0.0, 0.0), (0.0, 0.0)),
        "along x": ((0.0, 0.0, 1.0), (1.0, 0.0)),
        "60 degrees from z, towards y": ((np.cos(theta), np.sin(theta), 0.0), (0.0, np.sqrt(2) * np.sin(theta / 2))),
    }
    rows = {f"axis_2_{a}": [v[0][i] for v in axes.values()] + [np.nan] for i, a in enumerate("zyx")}
    fig = figures.orientations(pd.DataFrame(rows))  # the NaN row (a skipped grain) is left out
    points = _scatter(fig.axes[0]).get_offsets()
    np.testing.assert_allclose(np.abs(points), np.abs([v[1] for v in axes.values()]), atol=1e-12)
    assert fig.axes[0].get_title().startswith("Long-axis orientations (4 grains)")


def _directions(rng, k=300):
    """Axes clustered around x, a little spread."""
    v = np.array([0.0, 0.0, 1.0]) + 0.15 * rng.normal(size=(k, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


def _long_axis_figure(rng):
    v = _directions(rng)
    return figures.orientations(pd.DataFrame({f"axis_2_{a}_phys": v[:, i] for i, a in enumerate("zyx")})), v


def _normals_figure(rng):
    from voxelworks.figures import equal_area
    from voxelworks.packing import tensor_of

    v = _directions(rng)
    return equal_area(pd.DataFrame({f"normal_{a}": v[:, i] for i, a in enumerate("zyx")}), tensor_of(v)), v


@pytest.mark.parametrize("draw", [_long_axis_figure, _normals_figure], ids=["long-axes", "normals"])
def test_projections_draw_contours_principal_directions_and_an_outside_legend(rng, draw):
    from matplotlib.contour import ContourSet

    from voxelworks.figures._fabric import _project
    from voxelworks.packing import tensor_of

    fig, v = draw(rng)
    ax = fig.axes[0]
    contours = [c for c in ax.collections if isinstance(c, ContourSet)]
    assert len(contours) == 1 and len(contours[0].levels) > 3  # density contours
    # The first principal direction is the cluster's (x), at the rim of the disc.
    principal = tensor_of(v)
    marks = {line.get_label(): line for line in ax.lines if line.get_label().startswith("principal")}
    assert sorted(marks) == [f"principal {k}: {principal.eigenvalues[k - 1]:.3f}" for k in (1, 2, 3)]
    first = marks[f"principal 1: {principal.eigenvalues[0]:.3f}"]
    lower = -principal.eigenvectors[0] if principal.eigenvectors[0][0] > 0 else principal.eigenvectors[0]
    np.testing.assert_allclose([first.get_xdata()[0], first.get_ydata()[0]], np.ravel(_project(lower[None])))
    assert abs(first.get_xdata()[0]) > 0.95
    # The legend lies wholly outside the disc's box.
    fig.draw_without_rendering()
    legend = fig.legends[0].get_window_extent()
    disc = ax.transData.transform([[-1.0, -1.0], [1.0, 1.0]])
    assert legend.x1 <= disc[0, 0] or legend.x0 >= disc[1, 0] or legend.y0 >= disc[1, 1] or legend.y1 <= disc[0, 1]
    assert fig.get_size_inches()[0] == pytest.approx(177 / 25.4)


@pytest.mark.parametrize(
    "direction",
    [(-1.0, 0.0, 0.0), (0.0, 0.0, 1.0), (-0.5, np.sqrt(0.75), 0.0), (-0.8, 0.36, -0.48)],
    ids=["along-z", "along-x", "60-from-z", "oblique"],
)
def test_density_contours_peak_where_the_points_are_drawn(direction):
    """The contours and the points share one projection (the contours once put
    horizontal directions at radius 0.71, the points at the rim)."""
    from voxelworks.figures._fabric import _density, _lower, _project

    v = _lower(np.array([direction]))
    gx, gy, dens = _density(v, grid=201)
    peak = np.unravel_index(np.nanargmax(dens), dens.shape)
    drawn = np.ravel(_project(v))
    # A horizontal axis is drawn at both ends of a diameter: either may hold the peak.
    assert min(np.hypot(gx[peak] - sign * drawn[0], gy[peak] - sign * drawn[1]) for sign in (1, -1)) < 0.02


@pytest.mark.parametrize(
    "draw, width_mm",
    [
        (lambda: figures.grading_curve(_grading()), 85),
        (
            lambda: figures.orientations(
                pd.DataFrame({"axis_2_z": [1.0, 0.0, 0.6], "axis_2_y": [0.0, 1.0, 0.8], "axis_2_x": [0.0, 0.0, 0.0]})
            ),
            177,
        ),
    ],
    ids=["single-column", "double-column"],
)
@pytest.mark.parametrize("kind", ["pdf", "svg", "png"])
def test_saved_figures_embed_their_fonts_at_the_column_width(tmp_path, draw, width_mm, kind):
    import xml.etree.ElementTree as ET

    path = figures.save(draw(), tmp_path / f"f.{kind}")
    data = path.read_bytes()
    points = width_mm / 25.4 * 72
    if kind == "pdf":
        assert b"/FontFile2" in data and b"/Type3" not in data  # TrueType embedded, no Type 3 glyphs
        box = re.search(rb"/MediaBox \[\s*0 0 ([0-9.]+) ([0-9.]+)\s*\]", data)
        assert box is not None and float(box.group(1)) == pytest.approx(points, abs=0.01)
        assert b"/CreationDate" not in data  # the same figure gives the same file
    elif kind == "svg":
        root = ET.fromstring(data)
        assert float(root.get("width").removesuffix("pt")) == pytest.approx(points, abs=0.01)
        assert b"<text" not in data  # glyphs as paths: no font needed to read it
    else:
        width = int.from_bytes(data[16:20], "big")  # the PNG header's width
        assert width == int(width_mm / 25.4 * 300)  # whole pixels, as the renderer cuts them


def _grading():
    from voxelworks.packing import grading

    d = np.geomspace(1.0, 30.0, 50)
    return grading(pd.DataFrame({"equivalent_diameter": d, "volume": d**3, "touches_border": False}))


def test_save_refuses_an_unknown_format(tmp_path):
    with pytest.raises(
        ValueError, match=r"voxelworks.figures.save: path's suffix must be one of png, pdf, svg, got 'jpg'"
    ):
        figures.save(figures.new_figure(), tmp_path / "f.jpg")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "rule, words",
    [(figures.MEASURE_CORNER_RULE, "corner rule"), (figures.CONTACTS_RULE, "26-connected rule")],
    ids=["measure", "contacts"],
)
def test_the_coordination_figure_names_its_rule(rule, words):
    ax = figures.coordination_histogram(pd.DataFrame({"coordination": [0, 2, 2, 3]}), rule).axes[0]
    assert words in ax.get_xlabel().replace("\n", " ")


def test_correlation_curve_marks_the_squared_mean_and_the_variance():
    table = np.array([[0.0, 13.0], [1.0, 10.0], [2.0, 9.1]])
    ax = figures.correlation_curve(table, mean=3.0, variance=4.0, step=2).axes[0]
    levels = sorted(line.get_ydata()[0] for line in ax.lines[1:3])
    assert levels == [9.0, 13.0]
    assert ax.get_xlabel() == "distance d (voxels)" and "every 2 voxels" in ax.get_title()


@pytest.mark.parametrize(
    "shape, rows, step",
    [((30, 31, 32), 20, 1), ((40, 36, 33), 120, 3), ((1, 40, 41), 30, 2)],
    ids=["small", "stepped", "one-slice"],
)
def test_correlation_levels_are_those_of_the_centres(rng, shape, rows, step):
    """mean² + variance of the centres is C(0), the first row of the module's table."""
    import gaugeWorks

    grey = rng.normal(5.0, 2.0, shape).astype(np.float32)
    table = np.zeros((rows, 2))
    gaugeWorks.computeCorrelationFunction(grey, table, step, 1)
    mean, variance = figures.correlation_levels(grey, rows, step)
    assert mean * mean + variance == pytest.approx(table[0, 1], rel=1e-6)  # products rounded to float32


def test_grain_sizes_on_logarithmic_bins():
    """A heavy tail: 200 grains of about 2 and five of 200 fall in different bars."""
    d = np.concatenate([np.linspace(1.5, 2.5, 200), [150.0, 180.0, 200.0, 220.0, 250.0]])
    ax = figures.size_distribution(pd.DataFrame({"equivalent_diameter": d}), unit="mm").axes[0]
    heights = [p.get_height() for p in ax.patches]
    edges = [p.get_x() for p in ax.patches]
    assert ax.get_xscale() == "log" and sum(heights) == len(d)
    assert np.allclose(np.diff(np.log(edges)), np.log(edges[1] / edges[0]))  # equal steps of log size
    assert sum(1 for h in heights if h) >= 4  # not one bar and a few strays
    assert "logarithmic" in ax.get_title() and ax.get_xlabel().startswith("equivalent-sphere diameter (mm")


def test_touching_grains_of_a_slice_have_different_colours(rng):
    """Labels 1 and 20 (one colour apart in a cycle of 19) touch; so do the
    thirty labels around label 100, more than any one palette of 20 holds."""
    s = np.zeros((40, 40), np.int64)
    s[2:6, 2:6], s[2:6, 6:10] = 1, 20
    s[15:25, 15:25] = 100
    ring = [(y, x) for y in range(14, 26) for x in range(14, 26) if not (15 <= y < 25 and 15 <= x < 25)]
    for k, (y, x) in enumerate(ring[:36]):
        s[y, x] = 200 + k
    colours, used = figures.slice_colours(s)
    assert (colours == 0).sum() == (s == 0).sum() and (colours[s > 0] > 0).all()
    for a, b in [
        (np.s_[:, 1:], np.s_[:, :-1]),
        (np.s_[1:, :], np.s_[:-1, :]),
        (np.s_[1:, 1:], np.s_[:-1, :-1]),
        (np.s_[1:, :-1], np.s_[:-1, 1:]),
    ]:
        touching = (s[a] != s[b]) & (s[a] > 0) & (s[b] > 0)
        assert (colours[a][touching] != colours[b][touching]).all()
    for label in np.unique(s[s > 0]):  # one colour per grain
        assert len(np.unique(colours[s == label])) == 1
    table = pd.DataFrame(
        {"label": [1], "centre_y": [3.5], "centre_x": [3.5], "voxels": [16], "axis_2_y": [0.0], "axis_2_x": [1.0]}
    )
    image = figures.label_slice(s, table, 0).axes[0].images[0].get_array()
    np.testing.assert_array_equal(np.ma.filled(image, 0), colours)
    assert used <= 9  # a ring's neighbours need few colours


def test_the_correlation_figure_says_what_its_squared_mean_line_is():
    ax = figures.correlation_curve(np.array([[0.0, 13.0], [1.0, 8.0]]), mean=3.0, variance=4.0).axes[0]
    label = ax.lines[1].get_label()
    assert label.startswith("squared mean 9") and "if values d apart were uncorrelated" in label
    assert "approaches" not in (figures.correlation_curve.__doc__ or "")


# ----- memory: figures draw from the tables, single planes and bounded samples ---------------


class PlanesOnly:
    """A volume that hands out a plane or less at a time and refuses to be read
    whole or in thicker pieces: how a figure must read a volume larger than memory."""

    def __init__(self, data):
        self._data = data
        self.shape, self.dtype, self.ndim = data.shape, data.dtype, data.ndim

    def __getitem__(self, key):
        part = self._data[key]
        plane = self.shape[1] * self.shape[2]
        assert np.size(part) <= plane, f"read {np.size(part)} voxels at once, more than a plane of {plane}"
        return part

    def __array__(self, *args, **kwargs):
        raise AssertionError("the volume was read whole")


@pytest.fixture
def small_scan():
    """Labels of a few boxes and a grey scan of them, 40 x 12 x 12 (planes of 144 voxels)."""
    labels = np.zeros((40, 12, 12), np.uint32)
    labels[2:18, 1:6, 1:6], labels[2:18, 6:11, 1:6], labels[20:38, 2:10, 6:11] = 1, 2, 3
    grey = np.where(labels > 0, 200, 40).astype(np.uint16) + np.arange(12, dtype=np.uint16)
    return labels, grey


def test_volume_figures_read_single_planes_and_a_bounded_sample(tmp_path, monkeypatch, small_scan):
    """measure's, segment's, track's and the correlation's figures read the
    volumes a plane at a time; the grey histogram draws from a regular sample of at most
    HISTOGRAM_SAMPLE voxels (here 500 of 5760: every 3rd along each axis,
    14 x 4 x 4), read plane by plane."""
    from types import SimpleNamespace

    from voxelworks import measure
    from voxelworks.figures import motion_figures

    labels, grey = small_scan
    table = measure(labels)
    assert len(figures.measure_figures(table, PlanesOnly(labels), tmp_path / "m")) == 5
    monkeypatch.setattr(figures._grains, "HISTOGRAM_SAMPLE", 500)
    record = SimpleNamespace(threshold=120.0, solid="bright", smooth=None, window=None)
    assert len(figures.segment_figures(PlanesOnly(grey), PlanesOnly(labels), record, tmp_path / "s")) == 2
    ax = figures.grey_histogram(PlanesOnly(grey), 120.0).axes[0]
    assert sum(p.get_height() for p in ax.containers[0]) == 14 * 4 * 4
    assert "(224 voxels, every 3rd voxel along each axis)" in ax.get_title().replace("\n", " ")
    track = pd.DataFrame({"label": [1, 2, 3], "converged": [True, True, False], "rotation_angle": [1.0, 2.0, 0.0]})
    for i, a in enumerate("zyx"):
        track[f"displacement_{a}_phys"] = [0.5, 1.0, 0.0]
        track[f"rotation_{a}"] = [float(i == 0), float(i == 1), 0.0]
    assert len(motion_figures(track, PlanesOnly(labels), tmp_path / "t")) == 5
    import voxelworks._chunks as _chunks

    axes = _chunks.correlationCentres(np.asarray(grey.shape, np.int64), 20, 2).tolist()
    centres = grey[tuple(slice(first, first + count * s, s) for first, count, s in axes)].astype(np.float64)
    np.testing.assert_allclose(
        figures.correlation_levels(PlanesOnly(grey), 20, 2), (centres.mean(), centres.var()), rtol=1e-12
    )


def _directions_as(kind, v):
    columns = {"normals": "normal_{}", "long axes": "axis_2_{}_phys", "rotation axes": "rotation_{}"}[kind]
    table = pd.DataFrame({columns.format(a): v[:, i] for i, a in enumerate("zyx")})
    if kind == "normals":
        from voxelworks.figures import equal_area

        return equal_area(table)
    if kind == "long axes":
        return figures.orientations(table)
    from voxelworks.figures import rotation_axes

    table["converged"] = True
    return rotation_axes(table)


@pytest.mark.parametrize("kind", ["normals", "long axes", "rotation axes"])
def test_projections_of_many_directions_draw_in_bounded_memory(rng, kind):
    """The density contours once held a number for every pair of grid point and
    direction: 2000 directions took 2 x 180 MiB, a million contacts 90 GiB."""
    import tracemalloc

    v = rng.normal(size=(2000, 3))
    tracemalloc.start()
    try:
        fig = _directions_as(kind, v)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(_scatter(fig.axes[0]).get_offsets()) == 2000
    assert peak < 48 * 2**20, f"{peak / 2**20:.0f} MiB"


def test_projections_beyond_their_bounds_draw_a_regular_sample_and_say_so(rng, monkeypatch):
    import importlib

    fabric = importlib.import_module("voxelworks.figures._fabric")  # where the figures read their bounds
    monkeypatch.setattr(fabric, "DRAWN_DIRECTIONS", 1000)
    monkeypatch.setattr(fabric, "DENSITY_DIRECTIONS", 300)
    fig = _directions_as("normals", rng.normal(size=(2500, 3)))
    points = _scatter(fig.axes[0])
    assert len(points.get_offsets()) == 834 and points.get_label() == "contact normals (2500; every 3rd drawn)"
    assert fig.axes[1].get_ylabel() == "density (multiples of uniform)\nfrom every 9th of the 2500"


@pytest.mark.parametrize("figure_format", ["png", "svg"])
def test_each_job_draws_exactly_the_files_its_figure_set_names(tmp_path, small_scan, figure_format):
    """What a job checks before its work (the set's names) is what it draws: no file
    drawn that was not checked, none checked that is not drawn."""
    from types import SimpleNamespace

    import voxelworks

    labels, grey = small_scan
    table = voxelworks.measure(labels)
    pairs, numbers = voxelworks.contacts(labels)
    record = SimpleNamespace(threshold=120.0, solid="bright", smooth=None, window=None)
    drawn = {
        "measure": (table, labels),
        "segment": (grey, labels, record),
        "contacts": (pairs, numbers),
    }
    for job, args in drawn.items():
        folder = tmp_path / f"{job}-{figure_format}"
        paths = figures.figure_set(job).draw(*args, folder, figure_format=figure_format)
        assert sorted(p.name for p in paths) == sorted(figures.figure_set(job).names(figure_format)), job
        assert sorted(p.name for p in folder.iterdir()) == sorted(p.name for p in paths)
    assert figures.figure_set("track").names(strain=False) == tuple(
        n for n in figures.figure_set("track").names(strain=True) if not n.startswith("strain_")
    )
    with pytest.raises(ValueError, match="figure_set: job must be one of measure, segment, contacts, track"):
        figures.figure_set("smooth")
