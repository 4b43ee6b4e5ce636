"""The figures draw what they say: directions on the equal-area projection and
the correlation curve's reference levels."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

from voxelworks import figures  # noqa: E402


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
    points = fig.axes[0].collections[0].get_offsets()
    np.testing.assert_allclose(np.abs(points), np.abs([v[1] for v in axes.values()]), atol=1e-12)
    assert fig.axes[0].get_title().startswith("Long-axis orientations (4 grains)")


def test_correlation_curve_marks_the_squared_mean_and_the_variance():
    table = np.array([[0.0, 13.0], [1.0, 10.0], [2.0, 9.1]])
    ax = figures.correlation_curve(table, mean=3.0, variance=4.0, step=2).axes[0]
    levels = sorted(line.get_ydata()[0] for line in ax.lines[1:3])
    assert levels == [9.0, 13.0]
    assert ax.get_xlabel() == "distance d (voxels)" and "every 2 voxels" in ax.get_title()


@pytest.mark.parametrize("shape, rows, step", [((30, 31, 32), 20, 1), ((40, 36, 33), 120, 3), ((1, 40, 41), 30, 2)],
                         ids=["small", "stepped", "one-slice"])
def test_correlation_levels_are_those_of_the_centres(rng, shape, rows, step):
    """mean² + variance of the centres is C(0), the first row of the module's table."""
    import gaugeWorks

    grey = rng.normal(5.0, 2.0, shape).astype(np.float32)
    table = np.zeros((rows, 2))
    gaugeWorks.computeCorrelationFunction(grey, table, step, 1)
    mean, variance = figures.correlation_levels(grey, rows, step)
    assert mean * mean + variance == pytest.approx(table[0, 1], rel=1e-6)  # products rounded to float32
