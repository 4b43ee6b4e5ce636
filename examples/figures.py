"""Pictures of the run, where matplotlib and pandas are installed: the grain
table (voxelworks.measure) with its figures (grain sizes, long-axis
orientations, coordination numbers, a labelled slice) and the correlation
curve through to its plateau, all written into one folder."""

import os

import numpy as np

import gaugeWorks


def correlation_rows(size):
    """Enough distances to reach about a quarter of the volume's edge: about
    0.8 r^2 distinct offset lengths lie within a radius r."""
    r = max(size // 4, 2)
    return int(0.8 * r * r)


def run(grains, folder="voxelworks-demo"):
    try:
        import matplotlib  # noqa: F401
        import pandas  # noqa: F401
    except ImportError as error:
        print(f"Figures: skipped ({error.name} is not installed; pip install '.[demo]')")
        return
    import voxelworks
    from voxelworks.figures import correlation_curve, correlation_levels, measure_figures, save
    from voxelworks.io import write_table

    labels, grey = grains["labels"], grains["grey"]
    os.makedirs(folder, exist_ok=True)
    table = voxelworks.measure(labels, grey)
    write_table(table, os.path.join(folder, "grains.csv"))
    paths = measure_figures(table, labels, folder)

    step = 4
    rows = correlation_rows(min(labels.shape))
    curve = np.zeros((rows, 2))
    gaugeWorks.computeCorrelationFunction(grey, curve, step, 0)
    mean, variance = correlation_levels(grey, rows, step)
    paths.append(save(correlation_curve(curve, mean, variance, step), os.path.join(folder, "correlation.png")))
    print(
        f"Two-point correlation for the figure (step {step}: centres every {step} voxels; {rows} distances; "
        f"over the centres, squared mean {mean**2:.1f} and squared mean + variance {mean**2 + variance:.1f}):"
    )
    print("  distance   mean f(p) f(p+d)")
    for d, c in curve[np.linspace(0, rows - 1, 8).astype(int)]:
        print(f"  {d:8.4f}   {c:15.3f}")
    names = ", ".join(os.path.basename(p) for p in paths)
    print(
        f"Wrote the grain table ({len(table)} grains) and {len(paths)} figures to {os.path.abspath(folder)}/: "
        f"grains.csv, {names}"
    )
