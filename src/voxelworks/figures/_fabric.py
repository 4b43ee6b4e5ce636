"""Figures of a fabric's directions: the contact normals (or any axial
directions) on a Lambert equal-area projection of the lower hemisphere with
their density and principal directions, and the quarter rose of the normals'
inclination. The tensors themselves are ``voxelworks.packing``'s."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path
from typing import Any

import numpy as np

from voxelworks.packing import Fabric

AXES = "zyx"  # the tables' order of the axes

FABRIC_FIGURES = ("normals_equal_area.png", "normals_inclination.png")

# The figures draw from bounded samples, so that a table of millions of contacts
# draws in the memory and time of a few thousand: at most DRAWN_DIRECTIONS
# points on the projection and DENSITY_DIRECTIONS in its density contours (a
# regular sample, every k-th row, where the table holds more); the kernel sums
# work on blocks of at most _DENSITY_BLOCK numbers (8 MiB).
DRAWN_DIRECTIONS = 100_000
DENSITY_DIRECTIONS = 20_000
_DENSITY_BLOCK = 1 << 20


def _lower(v: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    v = v[np.all(np.isfinite(v), axis=1) & np.any(v != 0, axis=1)]
    v = v / np.sqrt(np.einsum("ij,ij->i", v, v))[:, None]
    return v * np.where(v[:, :1] > 0, -1.0, 1.0)  # axial: every direction drawn towards -z


def _project(v: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Lambert equal-area projection of lower-hemisphere unit vectors onto the unit
    disc: radius sqrt(2) sin(theta / 2) / sqrt(2), theta the angle from -z."""
    z, y, x = v.T
    scale = np.sqrt(1.0 / np.maximum(1.0 - z, 1e-12))
    return x * scale, y * scale


def _every(count: int, most: int) -> int:
    """The step of a regular sample of at most ``most`` of ``count`` rows (1: all of them)."""
    return max(1, -(-count // most))


def _density(v: np.ndarray[Any, Any], grid: int = 121, kappa: float = 20.0) -> tuple[np.ndarray[Any, Any], ...]:
    """An axial density on the disc: a Fisher kernel of concentration kappa around
    each direction and its opposite, in multiples of the uniform density. The
    kernels are summed a block of directions at a time, so that the work arrays
    hold at most ``_DENSITY_BLOCK`` numbers whatever the count."""
    t = np.linspace(-1.0, 1.0, grid)
    gx, gy = np.meshgrid(t, t)
    r2 = gx * gx + gy * gy
    inside = r2 <= 1.0
    # Inverse of _project: a disc point at radius r comes from z = r^2 - 1 (r^2 = (1 - z^2) / (1 - z)),
    # so that the contours lie where the points are drawn.
    z = r2 - 1
    s = np.sqrt(np.maximum(1 - z * z, 0.0)) / np.sqrt(np.maximum(r2, 1e-12))
    u = np.stack([z, gy * s, gx * s], axis=-1)[inside]
    dens = np.full(gx.shape, np.nan)
    if len(v):
        total = np.zeros(len(u))
        block = max(1, _DENSITY_BLOCK // len(u))
        for start in range(0, len(v), block):
            cos = np.abs(u @ v[start : start + block].T)
            # A Fisher kernel normalised on the sphere, made axial: mean 1 over the sphere for uniform directions.
            total += np.exp(kappa * (cos - 1.0)).sum(axis=1)
        dens[inside] = total * (kappa / (1.0 - np.exp(-2.0 * kappa))) / len(v) * 2.0
    return gx, gy, dens


def direction_figure(
    directions: Any, principal: Fabric | None, title: str, what: str, caution: str | None = None
) -> Any:
    """Axial directions (k, 3; z, y, x) on a Lambert equal-area projection of the
    lower hemisphere (each drawn towards -z; centre = z axis, rim = x-y plane),
    with density contours (three directions or more), the principal directions
    of ``principal`` and, outside the disc where it hides no direction, the
    legend. ``title``'s first line names the data, ``what`` the points; a
    ``caution`` is added to the title in red. Double column. Beyond
    ``DRAWN_DIRECTIONS`` (points) and ``DENSITY_DIRECTIONS`` (contours) a
    regular sample is drawn, and the legend and colour bar say which."""
    from voxelworks.figures._drawing import new_figure, ordinal, unit_circle

    v = _lower(np.asarray(directions, dtype=np.float64).reshape(-1, 3))
    fig = new_figure("double", 3.9)
    ax = fig.add_subplot()
    ax.add_patch(unit_circle())
    if len(v) >= 3:
        step = _every(len(v), DENSITY_DIRECTIONS)
        gx, gy, dens = _density(v[::step])
        filled = ax.contourf(gx, gy, dens, levels=8, cmap="Blues", alpha=0.85)
        sampled = f"\nfrom every {ordinal(step)} of the {len(v)}" if step > 1 else ""
        fig.colorbar(filled, ax=ax, shrink=0.8, label=f"density (multiples of uniform){sampled}")
    step = _every(len(v), DRAWN_DIRECTIONS)
    px, py = _project(v[::step])
    many = len(v) > 500
    drawn = f"{what} ({len(v)}" + (f"; every {ordinal(step)} drawn)" if step > 1 else ")")
    ax.scatter(px, py, s=2 if many else 8, alpha=0.35 if many else 0.9, color="0.2", linewidths=0, label=drawn)
    if principal is not None and np.all(np.isfinite(principal.eigenvectors)):
        qx, qy = _project(_lower(principal.eigenvectors))
        for k, (cx, cy, value) in enumerate(zip(qx, qy, principal.eigenvalues, strict=True)):
            ax.plot(
                cx,
                cy,
                marker=("s", "^", "o")[k],
                color=("C3", "C1", "C2")[k],
                markersize=8,
                markeredgecolor="black",
                linestyle="none",
                label=f"principal {k + 1}: {value:.3f}",
            )
    # Beside the figure (the layout makes room for it), where it covers no direction.
    fig.legend(loc="outside right upper", framealpha=0.9)
    ax.set_aspect("equal")
    ax.set_xlim(-1.08, 1.08)
    ax.set_ylim(-1.08, 1.08)
    ax.set_title(
        f"{title}\nequal-area projection, lower hemisphere; centre = z axis, rim = x-y plane"
        + ("\n" + "\n".join(textwrap.wrap(f"WARNING: the fabric {caution}", 70)) if caution else ""),
        color="C3" if caution else "black",
    )
    ax.set_xlabel("x component (projected)")
    ax.set_ylabel("y component (projected)")
    return fig


def equal_area(pairs: Any, principal: Fabric | None = None) -> Any:
    """The contact normals on a Lambert equal-area projection of the lower
    hemisphere (axial: each normal drawn towards -z; centre = z axis, rim = x-y
    plane), with density contours and the fabric's principal directions
    (``direction_figure``)."""
    from voxelworks.figures._drawing import styled

    v = np.stack([np.asarray(pairs[f"normal_{a}"], dtype=np.float64) for a in AXES], axis=1)
    drawn = int(np.sum(np.all(np.isfinite(v), axis=1) & np.any(v != 0, axis=1)))
    title = f"Contact normals ({drawn} with a normal of {len(v)} contacts)"
    caution = principal.warning() if principal is not None else None
    return styled(direction_figure)(v, principal, title, "contact normals", caution)


def isotropic_shares(edges: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The percentage of uniformly spread directions whose inclination from the x-y
    plane falls in each bin of ``edges`` (degrees): the solid angle of a band of
    inclinations a..b is proportional to sin b - sin a."""
    return np.asarray(100.0 * np.diff(np.sin(np.radians(edges))), dtype=np.float64)


def inclination_rose(pairs: Any, principal: Fabric | None = None, bins: int = 9) -> Any:
    """A quarter rose of the normals' inclination from the x-y plane (0 to 90
    degrees: directions are axial, so a quarter holds them all) as the share of
    contacts per bin, beside the share that uniformly spread directions would give
    (weighted by solid angle: few directions lie near z), with the principal
    directions' inclinations marked."""
    from voxelworks.figures._drawing import styled

    return styled(_rose)(pairs, principal, bins)


def _rose(pairs: Any, principal: Fabric | None, bins: int) -> Any:
    from voxelworks.figures._drawing import new_figure

    v = _lower(np.stack([np.asarray(pairs[f"normal_{a}"], dtype=np.float64) for a in AXES], axis=1))
    inclination = np.degrees(np.arcsin(np.clip(np.abs(v[:, 0]), 0.0, 1.0)))
    counts, edges = np.histogram(inclination, bins=bins, range=(0.0, 90.0))
    share = 100.0 * counts / max(len(v), 1)
    reference = isotropic_shares(edges)
    fig = new_figure("double", 3.6)
    ax = fig.add_subplot(projection="polar")
    ax.set_thetamin(0.0)
    ax.set_thetamax(90.0)
    width = np.radians(90.0 / bins)
    ax.bar(
        np.radians(edges[:-1]),
        share,
        width=width,
        align="edge",
        color="C0",
        edgecolor="white",
        alpha=0.85,
        label="contacts",
    )
    ax.step(
        np.radians(edges),
        np.append(reference, reference[-1]),
        where="post",
        color="0.2",
        linestyle="--",
        linewidth=1.2,
        label="uniform directions",
    )
    top = max(float(np.max(share, initial=0.0)), float(reference.max()), 1.0)
    if principal is not None and np.all(np.isfinite(principal.eigenvectors)):
        for k, vec in enumerate(principal.eigenvectors):
            angle = float(np.arcsin(min(abs(vec[0]), 1.0)))
            ax.plot(
                [angle, angle],
                [0, top * 1.05],
                color=("C3", "C1", "C2")[k],
                linewidth=2,
                label=f"principal {k + 1}: {np.degrees(angle):.0f}°",
            )
    ax.set_rmax(top * 1.1)
    ax.legend(loc="upper left", fontsize="small", framealpha=0.9, bbox_to_anchor=(1.0, 1.0))
    rows = len(np.asarray(pairs["normal_z"]))
    fig.suptitle(
        f"Inclination of contact normals\n{len(v)} with a normal of {rows} contacts; radius: % of them per bin\n"
        "angle from the x-y plane (0° in the plane, 90° along z)"
    )
    return fig


def fabric_figures(
    pairs: Any,
    folder: str | os.PathLike[str],
    principal: Fabric | None = None,
    *,
    overwrite: bool = True,
    figure_format: str = "png",
) -> list[Path]:
    """Both figures of the normals written into folder (created if needed) in
    ``figure_format`` (png, pdf or svg)."""
    from voxelworks.figures._drawing import named, save

    names = named(FABRIC_FIGURES, figure_format)
    out = Path(folder)
    out.mkdir(exist_ok=True)
    return [
        save(equal_area(pairs, principal), out / names[0], overwrite=overwrite),
        save(inclination_rose(pairs, principal), out / names[1], overwrite=overwrite),
    ]
