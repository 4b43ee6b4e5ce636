"""Figures of the grains: from the tables of ``voxelworks.measure`` and the
correlation function, and of a segmentation (its outlines over a grey plane,
the grey-level histogram with its threshold)."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np

from voxelworks.figures._drawing import (
    COLUMN_WIDTHS,
    FIGURE_FORMATS,
    named,
    new_figure,
    ordinal,
    save,
    styled,
    unit_circle,
)
from voxelworks.figures._fabric import FABRIC_FIGURES, direction_figure, fabric_figures
from voxelworks.packing import Fabric

__all__ = [
    "size_distribution",
    "grading_curve",
    "orientations",
    "coordination_histogram",
    "label_slice",
    "plane",
    "HISTOGRAM_SAMPLE",
    "slice_colours",
    "correlation_curve",
    "correlation_levels",
    "save",
    "measure_figures",
    "MEASURE_FIGURES",
    "new_figure",
    "unit_circle",
    "styled",
    "named",
    "FIGURE_FORMATS",
    "COLUMN_WIDTHS",
    "MEASURE_CORNER_RULE",
    "CONTACTS_RULE",
    "contacts_rule",
]

# A contacts run draws the fabric's figures and the coordination numbers of its rule.
CONTACT_FIGURES = FABRIC_FIGURES + ("contacts_coordination.png",)
MEASURE_FIGURES = ("grain_sizes.png", "long_axes.png", "coordination.png", "label_slice.png", "grading.png")
# The contacts command's figures: the normals' two (``fabric_figures``) and the coordination numbers.
# The two rules that make a coordination number, said on every figure that shows one.
MEASURE_CORNER_RULE = "measure's corner rule: a voxel corner shared (8 diagonal neighbours; faces, edges not counted)"


def contacts_rule(connectivity: int = 26, kept: str = "") -> str:
    """The rule of the contacts' coordination numbers, for a figure: the
    connectivity and the filters (``kept``) that made them."""
    shared = {6: "a voxel face", 18: "a voxel face or edge", 26: "a voxel face, edge or corner"}[connectivity]
    return f"contacts' {connectivity}-connected rule: {shared} shared" + (f"; kept: {kept}" if kept else "")


CONTACTS_RULE = contacts_rule()


@styled
def size_distribution(table: Any, unit: str = "voxels") -> Any:
    """Histogram of the grains' equivalent-sphere diameters on logarithmic bins
    (a logarithmic size axis, as grain sizes spread over decades): a heavy tail
    of large grains does not squeeze the rest into one bar."""
    d = np.asarray(table["equivalent_diameter"], dtype=np.float64)
    d = d[np.isfinite(d) & (d > 0)]
    fig = new_figure("single", 2.6)
    ax = fig.add_subplot()
    if len(d):
        low, high = float(d.min()), float(d.max())
        count = max(5, min(40, int(np.sqrt(len(d))) + 1))
        if high <= low * 1.001:
            low, high = low / 1.2, high * 1.2
        ax.hist(d, bins=np.geomspace(low, high, count + 1), color="0.45", edgecolor="white")
        ax.set_xscale("log")
        _plain_numbers(ax.xaxis)
        ax.axvline(float(np.median(d)), color="C3", label=f"median {np.median(d):.3g} {unit}")
        ax.legend()
    ax.set_title(f"Grain-size distribution\n({len(d)} grains, logarithmic bins)")
    ax.set_xlabel(f"equivalent-sphere diameter ({unit}, logarithmic axis)")
    ax.set_ylabel("number of grains")
    _whole_numbers(ax.yaxis)
    return fig


def _plain_numbers(axis: Any) -> None:
    """Tick labels as plain numbers (2, 5, 10, 20) on a logarithmic axis, not 2×10⁰."""
    from matplotlib.ticker import FuncFormatter, LogLocator

    axis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axis.set_minor_formatter(FuncFormatter(lambda v, _: ""))
    axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))


@styled
def grading_curve(gradings: Any, unit: str = "voxels", names: Any = None) -> Any:
    """The grading curve (percent passing by volume against size, on a logarithmic
    size axis) of one ``voxelworks.grading`` result or several overlaid (before and
    after a test, two samples), with D10, D30 and D60 marked and Cu and Cc given for
    each; the title says how many grains each curve left out."""
    from voxelworks.packing import Grading

    curves = [gradings] if isinstance(gradings, Grading) else list(gradings)
    labels = list(names) if names is not None else [f"curve {i + 1}" for i in range(len(curves))]
    fig = new_figure("single", 2.9)
    ax = fig.add_subplot()
    for i, (g, name) in enumerate(zip(curves, labels, strict=True)):
        colour = f"C{i}"
        prefix = f"{name}: " if len(curves) > 1 else ""
        numbers = f"D10 {g.d10:.3g}, D30 {g.d30:.3g}, D60 {g.d60:.3g}; Cu {g.cu:.3g}, Cc {g.cc:.3g}"
        ax.step(g.sizes, g.passing, where="post", color=colour, label=prefix + numbers)
        ax.plot([g.d10, g.d30, g.d60], [10, 30, 60], "o", color=colour, markersize=5)
    ax.set_xscale("log")
    _plain_numbers(ax.xaxis)
    ax.set_ylim(0, 100)
    kind = "equivalent-sphere diameter" if curves[0].size == "equivalent" else "sieve size (middle principal length)"
    ax.set_xlabel(f"{kind} ({unit})")
    ax.set_ylabel("percent passing, by volume")
    grains = " + ".join(str(g.grains) for g in curves)
    out = "; ".join(f"{g.left_out} left out ({g.why_left_out})" for g in curves if g.left_out)
    ax.set_title(f"Grading curve ({grains} grains)\n{out + '; ' if out else ''}marked: D10, D30, D60")
    ax.grid(True, which="major", color="0.85")
    ax.legend(loc="upper left", fontsize="small")
    return fig


def _wrapped(text: str, width: int = 50) -> str:
    import textwrap

    return "\n".join(textwrap.wrap(text, width))


def _whole_numbers(axis: Any) -> None:
    from matplotlib.ticker import MaxNLocator

    axis.set_major_locator(MaxNLocator(integer=True))


def _long_axes(table: Any) -> np.ndarray[Any, Any]:
    from voxelworks.tables import LONG_AXIS, LONG_AXIS_VOXELS

    # The long axis in space where the table has it (with an anisotropic spacing
    # the voxel-space axis points elsewhere).
    names = LONG_AXIS if all(name in table.columns for name in LONG_AXIS) else LONG_AXIS_VOXELS
    v = np.stack([np.asarray(table[name], dtype=np.float64) for name in names], axis=1)
    v = v[np.all(np.isfinite(v), axis=1) & np.any(v != 0, axis=1)]
    return v * np.where(v[:, :1] < 0, -1.0, 1.0)  # an axis has no sense: point every one to z >= 0


@styled
def orientations(table: Any) -> Any:
    """The grains' long axes (axis of the smallest moment) on a Lambert equal-area
    projection of the lower hemisphere, drawn as the contact normals are
    (``voxelworks.figures.equal_area``): centre = z axis, rim = x-y plane, density
    contours, and the principal directions of the long axes' fabric; equal areas
    of the disc hold equal solid angles, so clusters mean preferred orientations.
    Double column."""
    from voxelworks.packing import tensor_of

    v = _long_axes(table)
    return direction_figure(
        v,
        tensor_of(v) if len(v) else None,
        f"Long-axis orientations ({len(v)} grains)",
        "long axes",
    )


@styled
def coordination_histogram(table: Any, rule: str = MEASURE_CORNER_RULE) -> Any:
    """How many grains touch 0, 1, 2, … others, by ``rule`` (the text the title
    gives: ``MEASURE_CORNER_RULE`` for measure's column, ``CONTACTS_RULE`` for the
    contacts' coordination numbers)."""
    c = np.asarray(table["coordination"], dtype=np.int64)
    fig = new_figure("single", 2.9)
    ax = fig.add_subplot()
    top = int(c.max()) if len(c) else 0
    ax.bar(np.arange(top + 1), np.bincount(c, minlength=top + 1), color="0.45")
    if len(c):
        ax.set_title(f"Coordination numbers ({len(c)} grains, mean {c.mean():.2f})")
    else:
        ax.set_title("Coordination numbers (no grains)")
    ax.set_xlabel(f"number of touching grains\n{_wrapped(rule)}")
    _whole_numbers(ax.xaxis)
    _whole_numbers(ax.yaxis)
    ax.set_ylabel("number of grains")
    return fig


def slice_colours(labels_slice: Any) -> tuple[np.ndarray[Any, Any], int]:
    """A colour number (1, 2, ...; 0 for the background) for every pixel of a
    slice of labels, such that two grains that touch in the slice, side by side
    or corner to corner, never share one: a greedy colouring of the grains'
    contact graph, most-connected grains first. Returns the colour image and the
    number of colours used."""
    s = np.asarray(labels_slice).astype(np.int64)
    present, index = np.unique(s, return_inverse=True)
    index = index.reshape(s.shape)
    pairs = []
    for a, b in (
        ((slice(None), slice(1, None)), (slice(None), slice(None, -1))),
        ((slice(1, None), slice(None)), (slice(None, -1), slice(None))),
        ((slice(1, None), slice(1, None)), (slice(None, -1), slice(None, -1))),
        ((slice(1, None), slice(None, -1)), (slice(None, -1), slice(1, None))),
    ):
        u, v = s[a].ravel(), s[b].ravel()
        touch = (u != v) & (u > 0) & (v > 0)
        pairs.append(np.stack([index[a].ravel()[touch], index[b].ravel()[touch]], axis=1))
    edges = np.unique(np.sort(np.concatenate(pairs), axis=1), axis=0)
    neighbours: list[set[int]] = [set() for _ in present]
    for i, j in edges:
        neighbours[int(i)].add(int(j))
        neighbours[int(j)].add(int(i))
    colour = np.zeros(len(present), np.int64)
    for i in sorted(range(len(present)), key=lambda k: (-len(neighbours[k]), k)):
        if present[i] == 0:
            continue
        taken = {int(colour[j]) for j in neighbours[i]}
        colour[i] = next(c for c in range(1, len(taken) + 2) if c not in taken)
    return colour[index], int(np.max(colour, initial=0))


@styled
def label_slice(labels_slice: Any, table: Any, z: int) -> Any:
    """The labels in plane z with, for every grain the plane cuts, its centre, its
    long axis (projected into the plane, as long as the grain's equivalent
    diameter) and its label. Grains that touch in the plane have different
    colours (``slice_colours``). Coordinates in voxels."""
    s = np.asarray(labels_slice)
    width = COLUMN_WIDTHS["double"]
    fig = new_figure("double", min(width * s.shape[0] / max(s.shape[1], 1) + 0.6, 9.0))
    ax = fig.add_subplot()
    numbers, used = slice_colours(s)
    import matplotlib
    from matplotlib.colors import ListedColormap

    tab20 = list(matplotlib.colormaps["tab20"](np.arange(20)))
    palette = tab20[0::2] + tab20[1::2]  # ten distinct hues before their lighter shades
    if used > len(palette):  # more colours than tab20 holds: evenly spread hues beyond it
        palette += list(matplotlib.colormaps["hsv"](np.linspace(0, 1, used - len(palette), endpoint=False)))
    cmap = ListedColormap(palette[: max(used, 1)]).with_extremes(bad="white")  # background
    ax.imshow(
        np.ma.masked_equal(numbers, 0),
        cmap=cmap,
        interpolation="nearest",
        vmin=0.5,
        vmax=max(used, 1) + 0.5,
        origin="upper",
    )
    present = np.unique(s[s > 0])
    rows = table[table["label"].isin(present)]
    numbered = len(rows) <= 200  # beyond that the numbers hide the grains
    for _, row in rows.iterrows():
        cy, cx = float(row["centre_y"]), float(row["centre_x"])
        half = 0.5 * float(np.cbrt(6.0 * float(row["voxels"]) / np.pi))
        ay, ax_ = float(row["axis_2_y"]), float(row["axis_2_x"])
        ax.plot(cx, cy, "k+", markersize=6)
        if np.isfinite(ay) and np.isfinite(ax_):
            ax.plot([cx - half * ax_, cx + half * ax_], [cy - half * ay, cy + half * ay], color="k", linewidth=1.2)
        if numbered:
            ax.annotate(str(int(row["label"])), (cx, cy), xytext=(3, 3), textcoords="offset points", fontsize=7)
    what = "labels" if numbered else f"{len(rows)} grains"
    ax.set_title(f"Labels in plane z = {z}\ncentres (+), long axes (length = equivalent diameter), {what}")
    ax.set_xlabel("x (voxels)")
    ax.set_ylabel("y (voxels)")
    return fig


@styled
def correlation_curve(table: Any, mean: float, variance: float, step: int | None = None) -> Any:
    """The two-point correlation C(d) (mean of f(p) f(p + d)) against the distance
    d in voxels, with its two reference levels from the mean and variance of the
    centre voxels (``correlation_levels``): the squared mean, which C(d) would
    equal if the values at distance d were uncorrelated (a curve below it means
    values that are anti-correlated at that distance, as across grains of a
    regular size), and the squared mean plus the variance, where the curve
    starts (C(0))."""
    t = np.asarray(table, dtype=np.float64)
    fig = new_figure("double", 3.8)
    ax = fig.add_subplot()
    ax.plot(t[:, 0], t[:, 1], "o-", markersize=3, color="C0", label="C(d)")
    m2 = mean * mean
    ax.axhline(m2, color="C2", linestyle="--", label=f"squared mean {m2:.4g}: C(d) if values d apart were uncorrelated")
    ax.axhline(m2 + variance, color="C3", linestyle=":", label=f"squared mean + variance {m2 + variance:.4g}")
    if len(t):
        ax.annotate(
            "", xy=(t[-1, 0], m2 + variance), xytext=(t[-1, 0], m2), arrowprops={"arrowstyle": "<->", "color": "C3"}
        )
        ax.text(t[-1, 0], m2 + variance / 2, f" variance\n {variance:.4g}", va="center", ha="right", color="C3")
    where = f", centres every {step} voxels" if step else ""
    ax.set_title(f"Two-point correlation{where}")
    ax.set_xlabel("distance d (voxels)")
    ax.set_ylabel("C(d) = mean f(p) f(p + d) (grey value squared)")
    ax.legend(loc="best")
    return fig


def correlation_levels(volume: Any, rows: int, step: int) -> tuple[float, float]:
    """Mean and variance (float64) of the centre voxels that the correlation of
    ``rows`` distances with ``step`` averages over (``voxelworks.fields.correlation_levels``,
    read a plane at a time): mean² + variance marks C(0), and mean² the level of
    uncorrelated values."""
    from voxelworks.fields import correlation_levels as levels

    return levels(volume, rows, step, fn="voxelworks.figures.correlation_levels", argument="volume")


def measure_figures(
    table: Any,
    labels: Any,
    folder: str | os.PathLike[str],
    unit: str = "voxels",
    z: int | None = None,
    *,
    overwrite: bool = True,
    figure_format: str = "png",
) -> list[Path]:
    """The figures of a grain table into ``folder`` (created if missing): sizes,
    long axes, coordination numbers (where the table has them), and the labels of plane ``z``
    (the middle one by default; a NumPy or dask volume), in ``figure_format``
    (png, pdf or svg)."""
    names = dict(zip(MEASURE_FIGURES, named(MEASURE_FIGURES, figure_format), strict=True))
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    z = labels.shape[0] // 2 if z is None else z
    figures = {
        MEASURE_FIGURES[0]: size_distribution(table, unit),
        MEASURE_FIGURES[1]: orientations(table),
        MEASURE_FIGURES[3]: label_slice(plane(labels, z), table, z),
    }
    if "coordination" in table.columns:
        figures[MEASURE_FIGURES[2]] = coordination_histogram(table)
    from voxelworks.packing import grading

    if len(table):
        figures[MEASURE_FIGURES[4]] = grading_curve(grading(table), unit)
    return [save(figures[name], out / names[name], overwrite=overwrite) for name in MEASURE_FIGURES if name in figures]


SEGMENT_FIGURES = ("segment_slice.png", "grey_histogram.png")
# Voxels: a larger volume is histogrammed on a regular subsample of at most this
# many (8 MiB as float64), read a plane at a time, never whole.
HISTOGRAM_SAMPLE = 2**20


def plane(volume: Any, z: int) -> np.ndarray[Any, Any]:
    """Plane ``z`` of a NumPy, memory-mapped or dask volume, the only part of it
    read: the figures draw from single planes so that they fit in any budget the
    volume does."""
    out = volume[z]
    return np.asarray(out.compute() if hasattr(out, "compute") else out)


def _subsample(volume: Any, step: int) -> np.ndarray[Any, Any]:
    """Every ``step``th voxel along each axis as float64, one plane read at a time."""
    shape = [math.ceil(n / step) for n in volume.shape]
    out = np.empty(shape, np.float64)
    for k, z in enumerate(range(0, volume.shape[0], step)):
        part = volume[z, ::step, ::step]
        out[k] = np.asarray(part.compute() if hasattr(part, "compute") else part)
    return out.reshape(-1)


@styled
def segment_slice(grey_slice: Any, labels_slice: Any, z: int) -> Any:
    """Plane z of the grey volume with the outlines of the grains drawn over it
    (a voxel is on an outline where its label differs from its right or lower
    neighbour's and it belongs to a grain). Coordinates in voxels."""
    g = np.asarray(grey_slice, dtype=np.float64)
    s = np.asarray(labels_slice)
    edge = np.zeros(s.shape, bool)
    edge[:, :-1] |= s[:, :-1] != s[:, 1:]
    edge[:-1, :] |= s[:-1, :] != s[1:, :]
    edge[:, 1:] |= s[:, 1:] != s[:, :-1]
    edge[1:, :] |= s[1:, :] != s[:-1, :]
    edge &= s > 0
    width = COLUMN_WIDTHS["double"]
    fig = new_figure("double", min(width * s.shape[0] / max(s.shape[1], 1) + 0.6, 9.0))
    ax = fig.add_subplot()
    image = ax.imshow(g, cmap="gray", interpolation="nearest", origin="upper")
    fig.colorbar(image, ax=ax, shrink=0.8, label="grey level")
    ax.imshow(
        np.ma.masked_where(~edge, edge.astype(np.float64)),
        cmap="autumn",
        interpolation="nearest",
        origin="upper",
        vmin=0,
        vmax=1,
    )
    grains = int(np.unique(s[s > 0]).size)
    ax.set_title(f"Grey levels in plane z = {z} with the outlines of its {grains} grains")
    ax.set_xlabel("x (voxels)")
    ax.set_ylabel("y (voxels)")
    return fig


@styled
def grey_histogram(
    grey: Any, threshold: float, solid: str = "bright", smoothed: str = "", window: int | None = None
) -> Any:
    """The histogram of the grey values (a regular subsample of the voxels when there
    are more than ``HISTOGRAM_SAMPLE``, 2^20, read a plane at a time) with the threshold marked and the solid side shaded;
    ``smoothed`` names the smoothing the threshold was applied after, if any. A local
    threshold (NaN, with its ``window``) has no one value to mark: the title says so."""
    step = 1
    while int(np.prod([math.ceil(n / step) for n in grey.shape])) > HISTOGRAM_SAMPLE:
        step += 1
    values = _subsample(grey, step)
    integer = np.issubdtype(np.asarray(grey[:1, :1, :1]).dtype, np.integer)
    low, high = float(values.min()), float(values.max())
    bins = int(min(256, high - low + 1)) if integer else 256
    fig = new_figure("single", 2.9)
    ax = fig.add_subplot()
    ax.hist(values, bins=max(bins, 1), range=(low, high + (1 if integer else 0)), color="0.45")
    if not math.isnan(threshold):
        ax.axvline(threshold, color="C3", label=f"threshold {threshold:g}")
        if solid == "bright":
            ax.axvspan(threshold, high + (1 if integer else 0), color="C1", alpha=0.15, label="solid (above)")
        else:
            ax.axvspan(low, threshold, color="C1", alpha=0.15, label="solid (at or below)")
    ax.set_yscale("log")
    sampled = "" if step == 1 else f", every {ordinal(step)} voxel along each axis"
    after = f"\nthreshold applied after {smoothed} smoothing" if smoothed else ""
    if math.isnan(threshold):
        after += f"\nlocal threshold over windows of {window}^3 voxels: no one value to mark"
    ax.set_title(_wrapped(f"Grey-level histogram ({values.size} voxels{sampled})") + after)
    ax.set_xlabel("grey level")
    ax.set_ylabel("number of voxels (log scale)")
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="best")
    return fig


def segment_figures(
    grey: Any,
    labels: Any,
    record: Any,
    folder: str | os.PathLike[str],
    z: int | None = None,
    *,
    overwrite: bool = True,
    figure_format: str = "png",
) -> list[Path]:
    """The figures of a segmentation into ``folder`` (created if missing): the grain
    outlines over grey plane ``z`` (the middle one by default) and the grey-level
    histogram with the threshold of ``record`` (a ``voxelworks.Segmentation``).
    NumPy or dask volumes; ``figure_format`` png, pdf or svg."""
    names = named(SEGMENT_FIGURES, figure_format)
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    z = grey.shape[0] // 2 if z is None else z
    smoothed = "" if record.smooth is None else f"{record.smooth[0]} {record.smooth[1]}^3"
    figures = {
        SEGMENT_FIGURES[0]: segment_slice(plane(grey, z), plane(labels, z), z),
        SEGMENT_FIGURES[1]: grey_histogram(grey, record.threshold, record.solid, smoothed, record.window),
    }
    return [
        save(figures[name], out / new, overwrite=overwrite) for name, new in zip(SEGMENT_FIGURES, names, strict=True)
    ]


def contacts_figures(
    pairs: Any,
    numbers: Any,
    folder: str | os.PathLike[str],
    principal: Fabric | None = None,
    rule: str = "",
    *,
    overwrite: bool = True,
    figure_format: str = "png",
) -> list[Path]:
    """The figures of a contacts run (``CONTACT_FIGURES``) into folder: the normals'
    two (``fabric_figures``) and the histogram of the coordination ``numbers`` (a
    Series by label) under ``rule`` (``contacts_rule``: how the contacts were counted)."""
    paths = fabric_figures(pairs, folder, principal, overwrite=overwrite, figure_format=figure_format)
    last = Path(folder) / named(CONTACT_FIGURES, figure_format)[-1]
    return [*paths, save(coordination_histogram(numbers.to_frame(), rule or CONTACTS_RULE), last, overwrite=overwrite)]
