"""The grading curve: percent passing by volume against size, its D-values, Cu
and Cc, on grains of known size, with the grains cut by the border left out on
request, its figure and its place in the measure command's output."""

import json

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import voxelworks  # noqa: E402
from voxelworks.packing import sieve_sizes  # noqa: E402


def table_of(sizes, touching=None):
    sizes = np.asarray(sizes, np.float64)
    return pd.DataFrame(
        {
            "equivalent_diameter": sizes,
            "volume": np.pi / 6 * sizes**3,
            "touches_border": np.zeros(sizes.size, bool) if touching is None else np.asarray(touching),
        }
    )


def test_d_values_are_read_off_the_curve_in_the_logarithm_of_the_size():
    # Volumes 1 : 8 : 27 : 64 (diameters 1 to 4): passing 1, 9, 36 and 100 %.
    g = voxelworks.grading(table_of([3, 1, 4, 2]))
    np.testing.assert_allclose(g.sizes, [1, 2, 3, 4])
    np.testing.assert_allclose(g.passing, [100 / 100, 900 / 100, 3600 / 100, 100.0])

    def between(p, lo, hi, plo, phi):  # the size at p, linear in log(size)
        return float(np.exp(np.log(lo) + (p - plo) / (phi - plo) * (np.log(hi) - np.log(lo))))

    assert g.d10 == pytest.approx(between(10, 2, 3, 9, 36))
    assert g.d30 == pytest.approx(between(30, 2, 3, 9, 36))
    assert g.d60 == pytest.approx(between(60, 3, 4, 36, 100))
    assert g.cu == pytest.approx(g.d60 / g.d10) and g.cc == pytest.approx(g.d30**2 / (g.d10 * g.d60))
    assert (g.grains, g.left_out) == (4, 0)


def test_uniform_grains_have_cu_and_cc_of_one():
    g = voxelworks.grading(table_of([5.0] * 10))
    assert (g.d10, g.d60, g.cu, g.cc) == pytest.approx((5.0, 5.0, 1.0, 1.0))


def test_grains_cut_by_the_border_and_grains_without_size_are_left_out_and_counted():
    t = table_of([1, 2, 4, 8, np.nan], touching=[False, False, False, True, False])
    every = voxelworks.grading(t)
    inside = voxelworks.grading(t, border=False)
    assert (every.grains, every.left_out, every.why_left_out) == (4, 1, "no size")
    assert (inside.grains, inside.left_out) == (3, 2) and "border" in inside.why_left_out
    assert inside.d60 < every.d60


def test_sieve_size_is_the_middle_length_of_a_grain():
    """An ellipsoid of semi-axes 13, 8 and 5 voxels passes a mesh of about 16."""
    z, y, x = np.ogrid[-16:17, -16:17, -16:17]
    labels = ((x / 13.0) ** 2 + (y / 8.0) ** 2 + (z / 5.0) ** 2 <= 1).astype(np.uint32)
    table = voxelworks.measure(labels, spacing=(0.5, 0.5, 0.5))
    assert sieve_sizes(table)[0] == pytest.approx(8.0, rel=0.03)  # 2 x 8 voxels of 0.5
    g = voxelworks.grading(table, size="sieve")
    assert g.d50 == pytest.approx(sieve_sizes(table)[0]) and g.size == "sieve"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: voxelworks.grading(table_of([1, 2]), size="mass"), "size must be one of 'equivalent', 'sieve'"),
        (lambda: voxelworks.grading(pd.DataFrame({"volume": [1.0]})), "no column 'equivalent_diameter'"),
        (lambda: voxelworks.grading(table_of([np.nan])), "no grain left to grade"),
        (lambda: voxelworks.grading(table_of([1, 2]), border=0), "border must be True or False"),
    ],
    ids=["size", "column", "empty", "border"],
)
def test_bad_arguments_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_figure_draws_each_curve_with_plain_size_ticks():
    pytest.importorskip("matplotlib")
    from voxelworks.figures import grading_curve

    before, after = voxelworks.grading(table_of([1, 2, 4, 8])), voxelworks.grading(table_of([1, 1, 2, 3]))
    fig = grading_curve([before, after], "mm", names=["before", "after"])
    ax = fig.axes[0]
    steps = [line for line in ax.get_lines() if line.get_drawstyle() == "steps-post"]
    np.testing.assert_allclose(steps[0].get_xdata(), before.sizes)
    np.testing.assert_allclose(steps[1].get_ydata(), after.passing)
    assert ax.get_xscale() == "log" and ax.get_xlabel() == "equivalent-sphere diameter (mm)"
    ticks = [ax.xaxis.get_major_formatter()(v, 0) for v in (1.0, 2.0, 5.0, 10.0)]
    assert ticks == ["1", "2", "5", "10"]
    assert ax.get_title() == "Grading curve (4 + 4 grains)\nmarked: D10, D30, D60"
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert (
        legend[0]
        == f"before: D10 {before.d10:.3g}, D30 {before.d30:.3g}, D60 {before.d60:.3g}; Cu {before.cu:.3g}, Cc {before.cc:.3g}"
    )


def test_measure_writes_the_numbers_to_the_table_metadata(tmp_path, capsys):
    pytest.importorskip("click")
    pytest.importorskip("matplotlib")
    from packings import lattice

    from voxelworks.cli import main

    np.save(tmp_path / "labels.npy", lattice((3, 3, 3), (12, 12, 12), 5.0))
    args = ["measure", str(tmp_path / "labels.npy"), "-o", str(tmp_path / "t.csv"), "--figures", str(tmp_path / "f")]
    assert main([*args, "--quiet"]) == 0, capsys.readouterr().err
    table = voxelworks.io.read_table(tmp_path / "t.csv")
    numbers = table.attrs["grading"]
    assert numbers == json.loads(json.dumps(voxelworks.grading(table).numbers()))
    assert numbers["grains"] == 27 and numbers["Cu"] == pytest.approx(1.0)
    assert (tmp_path / "f" / "grading.png").is_file()
