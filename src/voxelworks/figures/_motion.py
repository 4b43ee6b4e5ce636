"""Figures of the grains' motion between two scans, from the table of
``voxelworks.track`` (with the strain columns of ``voxelworks.strain`` where
they were added): a slice of the first scan's grains coloured by a per-grain
value, the histogram of that value, and the rotation axes on the equal-area
projection of the fabric figures. One function per figure, each returning a
matplotlib Figure; ``motion_figures`` writes them all. Only grains whose match
converged are coloured or counted: the others are drawn grey in the slices.

Needs matplotlib (``pip install 'voxelworks[cli]'``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from voxelworks.figures._drawing import named, new_figure, save
from voxelworks.figures._fabric import equal_area
from voxelworks.figures._grains import plane

__all__ = [
    "QUANTITIES",
    "MOTION_FIGURES",
    "grain_values",
    "value_slice",
    "value_histogram",
    "rotation_axes",
    "motion_figures",
]


@dataclass(frozen=True)
class Quantity:
    """A per-grain value the figures show: its key (the figures' file names),
    the words for it, and how it is computed from the table."""

    key: str
    words: str
    columns: tuple[str, ...]

    def unit(self, unit: str) -> str:
        return {"displacement": unit, "rotation": "degrees", "strain": "dimensionless"}[self.key]


QUANTITIES = (
    Quantity(
        "displacement", "displacement magnitude", ("displacement_z_phys", "displacement_y_phys", "displacement_x_phys")
    ),
    Quantity("rotation", "rotation angle", ("rotation_angle",)),
    Quantity("strain", "deviatoric strain (von Mises)", ("deviatoric",)),
)
AXES_FIGURE = "rotation_axes.png"
MOTION_FIGURES = tuple(f"{q.key}_{kind}.png" for q in QUANTITIES for kind in ("slice", "histogram")) + (AXES_FIGURE,)


def grain_values(table: Any, quantity: Quantity) -> np.ndarray[Any, Any]:
    """The quantity per row of the table, NaN where the match did not converge."""
    cols = np.stack([np.asarray(table[c], np.float64) for c in quantity.columns], axis=1)
    value = np.sqrt((cols * cols).sum(axis=1)) if len(quantity.columns) > 1 else cols[:, 0]
    return np.where(np.asarray(table["converged"], bool), value, np.nan)


def value_slice(labels_slice: Any, table: Any, quantity: Quantity, z: int, unit: str = "voxels") -> Any:
    """The grains of plane z of the first scan, each filled with its value
    (viridis, colour bar in the value's unit); grains whose match did not
    converge are grey, the pore space white. Coordinates in voxels."""
    from matplotlib.colors import ListedColormap

    s = np.asarray(labels_slice)
    labels = np.asarray(table["label"], np.int64)
    values = grain_values(table, quantity)
    order = np.argsort(labels, kind="stable")
    sorted_labels = labels[order]
    flat = s.reshape(-1).astype(np.int64)
    where = np.clip(np.searchsorted(sorted_labels, flat), 0, max(len(sorted_labels) - 1, 0))
    known = (flat > 0) & (len(sorted_labels) > 0)
    if len(sorted_labels):
        known &= sorted_labels[where] == flat
    image = np.full(flat.shape, np.nan)
    image[known] = values[order][where[known]]
    image = image.reshape(s.shape)
    untracked = (s > 0) & ~np.isfinite(image)
    fig = new_figure((6.5, 6.5 * s.shape[0] / max(s.shape[1], 1) + 0.8))
    ax = fig.add_subplot()
    ax.imshow(
        np.ma.masked_where(~untracked, untracked.astype(np.float64)),
        cmap=ListedColormap(["0.75"]),
        interpolation="nearest",
        origin="upper",
    )
    shown = np.ma.masked_invalid(image)
    finite = image[np.isfinite(image)]
    low, high = (float(finite.min()), float(finite.max())) if len(finite) else (0.0, 1.0)
    drawn = ax.imshow(
        shown, cmap="viridis", interpolation="nearest", origin="upper", vmin=low, vmax=max(high, low + 1e-12)
    )
    fig.colorbar(drawn, ax=ax, shrink=0.8, label=f"{quantity.words} ({quantity.unit(unit)})")
    grains = len(np.unique(s[s > 0]))
    ax.set_title(
        f"{quantity.words.capitalize()}\nof the grains in plane z = {z} of the first scan\n"
        f"{grains} grains cut, {len(np.unique(s[untracked]))} not converged (grey)"
    )
    ax.set_xlabel("x (voxels)")
    ax.set_ylabel("y (voxels)")
    return fig


def value_histogram(table: Any, quantity: Quantity, unit: str = "voxels") -> Any:
    """The histogram of the quantity over the grains whose match converged, with its median."""
    v = grain_values(table, quantity)
    v = v[np.isfinite(v)]
    fig = new_figure()
    ax = fig.add_subplot()
    if len(v):
        ax.hist(v, bins=max(5, min(40, int(np.sqrt(len(v))) + 1)), color="0.45", edgecolor="white")
        median = float(np.median(v))
        ax.axvline(median, color="C3", label=f"median {median:.3g} {quantity.unit(unit)}")
        ax.legend()
    ax.set_title(f"{quantity.words.capitalize()} ({len(v)} converged grains of {len(table)})")
    ax.set_xlabel(f"{quantity.words} ({quantity.unit(unit)})")
    ax.set_ylabel("number of grains")
    return fig


def rotation_axes(table: Any) -> Any:
    """The rotation axes of the grains whose match converged and turned, on the
    equal-area projection of the lower hemisphere that the contact normals'
    figure uses (axial: an axis and its opposite are one point; centre = z
    axis, rim = x-y plane), with the density of axes."""
    vec = np.stack([np.asarray(table[f"rotation_{a}"], np.float64) for a in "zyx"], axis=1)
    turned = np.asarray(table["converged"], bool) & np.isfinite(vec).all(axis=1) & (vec != 0).any(axis=1)
    axes = {f"normal_{a}": vec[turned, j] for j, a in enumerate("zyx")}
    fig = equal_area(axes)
    fig.axes[0].set_title(
        f"Rotation axes ({int(turned.sum())} converged grains of {len(table)})\n"
        "equal-area projection, lower hemisphere\ncentre = z axis, rim = x-y plane",
        color="black",
    )
    return fig


def motion_figures(
    table: Any,
    labels: Any,
    folder: str | os.PathLike[str],
    unit: str = "voxels",
    z: int | None = None,
    *,
    overwrite: bool = True,
    figure_format: str = "png",
) -> list[Path]:
    """The figures of a table of ``voxelworks.track`` into ``folder`` (created
    if missing): for the displacement, the rotation and (where the table has
    the strain columns) the deviatoric strain, a slice of the first scan's
    ``labels`` (plane ``z``, the middle one by default; a NumPy or dask
    volume) and a histogram; and the rotation axes; ``figure_format`` png, pdf or svg."""
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    z = labels.shape[0] // 2 if z is None else z
    cut = plane(labels, z)
    figures: dict[str, Any] = {}
    for q in QUANTITIES:
        if all(c in table.columns for c in q.columns):
            figures[f"{q.key}_slice.png"] = value_slice(cut, table, q, z, unit)
            figures[f"{q.key}_histogram.png"] = value_histogram(table, q, unit)
    figures[AXES_FIGURE] = rotation_axes(table)
    kept = [name for name in MOTION_FIGURES if name in figures]
    return [
        save(figures[name], out / new, overwrite=overwrite)
        for name, new in zip(kept, named(kept, figure_format), strict=True)
    ]
