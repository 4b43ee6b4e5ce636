"""Pictures of the run, where matplotlib is installed: a slice of the labelled
grains with their centres and principal axes, and the correlation function.
Without matplotlib the same numbers are printed instead."""

import numpy as np

import gaugeWorks
from chain import measure


def _slice_rows(labels, centres, axes, z):
    """Grains cut by plane z: label, centre (y, x) and long axis (y, x) projected in the plane."""
    rows = []
    for L in np.unique(labels[z]):
        if L == 0:
            continue
        long_axis = axes[L, 6:9]
        rows.append((int(L), centres[L, 1], centres[L, 2], long_axis[1], long_axis[2]))
    return rows


def run(grains, out_prefix="voxelworks"):
    labels, n = grains["labels"], grains["n"]
    _, _, centres, _, axes = measure(labels, n)
    z = labels.shape[0] // 2
    rows = _slice_rows(labels, centres, axes, z)
    table = np.zeros((12, 2), np.float64)
    gaugeWorks.computeCorrelationFunction(grains["grey"], table, 2, 0)

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"Plane z = {z}: {len(rows)} grains (label, centre y, x, long axis y, x)")
        for L, cy, cx, ay, ax in rows:
            print(f"  {L:4d}  {cy:6.1f} {cx:6.1f}   {ay:+.2f} {ax:+.2f}")
        print("Correlation function (distance, mean product):")
        for d, c in table:
            print(f"  {d:7.4f} {c:12.3f}")
        print("(install matplotlib for the figures)")
        return

    fig, ax = plt.subplots(figsize=(6, 6))
    ax.imshow(np.where(labels[z] > 0, 1 + labels[z] % 19, 0), cmap="tab20", interpolation="nearest")
    for L, cy, cx, ay, axx in rows:
        ax.plot(cx, cy, "k+")
        ax.annotate("", xy=(cx + 8 * axx, cy + 8 * ay), xytext=(cx - 8 * axx, cy - 8 * ay),
                    arrowprops={"arrowstyle": "-", "color": "k"})
    ax.set_title(f"grains in plane z = {z}: centres and long axes")
    fig.savefig(f"{out_prefix}_grains.png", dpi=100)
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(table[:, 0], table[:, 1], "o-")
    ax.set_xlabel("distance (voxels)")
    ax.set_ylabel("mean f(p) f(p + d)")
    fig.savefig(f"{out_prefix}_correlation.png", dpi=100)
    print(f"wrote {out_prefix}_grains.png ({len(rows)} grains in plane z = {z}) and {out_prefix}_correlation.png")
