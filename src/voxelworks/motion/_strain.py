"""Strain from the grains' displacements: the Delaunay tessellation of the
grain centres of the first scan, each tetrahedron's displacement gradient from
its four corners, and per grain the mean over the tetrahedra around it.

Which tetrahedra count (the rule, stated once): a tetrahedron is left out of
the grains' means when it has a face on the convex hull of the centres (such
tetrahedra bridge the open outside of the packing, not grains in contact), or
when it is a sliver: its quality ``6 * sqrt(2) * V / l_rms^3`` (1 for a regular
tetrahedron, 0 for a flat one; ``l_rms`` the root mean square of its six edges)
is below ``SLIVER_QUALITY``, since a near-flat tetrahedron turns a small error
of a corner's displacement into a large strain; or when its longest edge is
more than ``LONG_EDGE`` times the median edge of the tessellation (such
tetrahedra lie flat along the packing's boundary, spanning grains far apart).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from voxelworks._core import checks

__all__ = ["strain", "tetrahedra", "SLIVER_QUALITY", "LONG_EDGE"]

FN = "voxelworks.strain"
SLIVER_QUALITY = 0.1
LONG_EDGE = 2.5
AXES = "zyx"
# The six components of a symmetric tensor, as (row, column) in (z, y, x).
PAIRS = ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))


def _names(prefix: str) -> list[str]:
    return [f"{prefix}_{AXES[i]}{AXES[j]}" for i, j in PAIRS]


def _invariants(t: np.ndarray[Any, Any]) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """(trace, von Mises equivalent sqrt(2/3 e':e')) of symmetric tensors (..., 3, 3)."""
    trace = np.trace(t, axis1=-2, axis2=-1)
    dev = t - trace[..., None, None] / 3.0 * np.eye(3)
    return trace, np.sqrt(2.0 / 3.0 * (dev * dev).sum(axis=(-2, -1)))


def _points(kinematics: Any, table: Any) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """(labels, centres, displacements) in physical units, of the grains whose match converged."""
    import pandas as pd

    if not isinstance(kinematics, pd.DataFrame):
        raise checks.ArgumentError(
            FN,
            "kinematics",
            f"must be the table of voxelworks.track (a pandas DataFrame), got {type(kinematics).__name__}",
        )
    need = ["label", "converged"] + [f"displacement_{a}_phys" for a in AXES]
    if table is None:
        need += [f"centre_{a}_phys" for a in AXES]
    missing = [c for c in need if c not in kinematics.columns]
    if missing:
        raise checks.ArgumentError(FN, "kinematics", f"lacks the columns {missing} of voxelworks.track's table")
    kin = kinematics[kinematics["converged"].astype(bool)]
    if table is not None:
        if not isinstance(table, pd.DataFrame):
            raise checks.ArgumentError(
                FN, "table", f"must be the table of voxelworks.measure (a pandas DataFrame), got {type(table).__name__}"
            )
        cols = ["label"] + [f"centre_{a}_phys" for a in AXES]
        missing = [c for c in cols if c not in table.columns]
        if missing:
            raise checks.ArgumentError(FN, "table", f"lacks the columns {missing} of voxelworks.measure's table")
        if table["label"].duplicated().any():
            raise checks.ArgumentError(FN, "table", "holds a label twice")
        kin = kin.drop(columns=[c for c in cols[1:] if c in kin.columns]).merge(table[cols], on="label", how="inner")
    if kin["label"].duplicated().any():
        raise checks.ArgumentError(FN, "kinematics", "holds a label twice")
    x = kin[[f"centre_{a}_phys" for a in AXES]].to_numpy(np.float64)
    u = kin[[f"displacement_{a}_phys" for a in AXES]].to_numpy(np.float64)
    good = np.isfinite(x).all(axis=1) & np.isfinite(u).all(axis=1)
    return kin["label"].to_numpy()[good], x[good], u[good]


def tetrahedra(centres: Any, displacements: Any) -> dict[str, np.ndarray[Any, Any]]:
    """The Delaunay tetrahedra of the centres (m, 3) and, for each, exactly the
    displacement gradient G of the linear field through its corners'
    displacements (u(X) = u0 + G (X - X0)), its volume, quality, whether it
    touches the hull, and the small-strain and Green-Lagrange tensors. Two
    centres at one point are refused (ValueError): a tessellation holds only one."""
    x = np.asarray(centres, np.float64)
    u = np.asarray(displacements, np.float64)
    return _tetrahedra(x, u, "voxelworks.motion.tetrahedra", "centres", None)


def _tetrahedra(
    x: np.ndarray[Any, Any], u: np.ndarray[Any, Any], fn: str, argument: str, names: np.ndarray[Any, Any] | None
) -> dict[str, np.ndarray[Any, Any]]:
    import importlib

    delaunay: Any = importlib.import_module("scipy.spatial").Delaunay
    _refuse_coincident(x, None, fn, argument, names)
    if len(x) < 4:
        return _no_tetrahedra()
    try:
        tess = delaunay(x)
    except Exception:  # all centres on a plane or a line: qhull finds no tetrahedron
        return _no_tetrahedra()
    _refuse_coincident(x, tess.coplanar, fn, argument, names)
    simplices = tess.simplices
    edges_x = x[simplices[:, 1:]] - x[simplices[:, :1]]  # (t, 3 edges, 3 components)
    edges_u = u[simplices[:, 1:]] - u[simplices[:, :1]]
    d = np.swapaxes(edges_x, 1, 2)  # columns are the edges
    w = np.swapaxes(edges_u, 1, 2)
    det = np.linalg.det(d)
    volume = np.abs(det) / 6.0
    pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    lengths2 = np.stack([((x[simplices[:, a]] - x[simplices[:, b]]) ** 2).sum(axis=1) for a, b in pairs], axis=1)
    lrms = np.sqrt(lengths2.mean(axis=1))
    quality = 6.0 * np.sqrt(2.0) * volume / np.maximum(lrms, np.finfo(np.float64).tiny) ** 3
    flat = det == 0
    grad = np.full((len(simplices), 3, 3), np.nan)
    if (~flat).any():
        # G D = W, solved as D^T G^T = W^T.
        grad[~flat] = np.swapaxes(np.linalg.solve(np.swapaxes(d[~flat], 1, 2), np.swapaxes(w[~flat], 1, 2)), 1, 2)
    hull = (tess.neighbors < 0).any(axis=1)
    small = 0.5 * (grad + np.swapaxes(grad, 1, 2))
    green = small + 0.5 * np.swapaxes(grad, 1, 2) @ grad
    longest = np.sqrt(lengths2.max(axis=1))
    long = longest > LONG_EDGE * np.median(np.sqrt(lengths2))
    used = ~hull & (quality >= SLIVER_QUALITY) & ~flat & ~long
    return {
        "simplices": simplices,
        "gradient": grad,
        "volume": volume,
        "quality": quality,
        "hull": hull,
        "sliver": quality < SLIVER_QUALITY,
        "long": long,
        "used": used,
        "small": small,
        "green": green,
    }


def _refuse_coincident(
    x: np.ndarray[Any, Any],
    dropped: Any,
    fn: str,
    argument: str,
    names: np.ndarray[Any, Any] | None = None,
) -> None:
    """Refuse two points at one place: a tessellation holds one of them and
    drops the other (qhull keeps one and reports the other as "coplanar"), so
    the kept one's tetrahedra would stand for both and the other would vanish.
    ``dropped``: qhull's coplanar rows (point, facet, nearest vertex), whose
    nearly coincident points are refused too; ``names``: labels for the rows."""
    pairs: list[tuple[int, int]] = []
    if len(x) > 1:
        order = np.lexsort(x.T[::-1])
        same = (x[order[1:]] == x[order[:-1]]).all(axis=1)
        pairs = [(int(order[k]), int(order[k + 1])) for k in np.flatnonzero(same).tolist()]
    if not pairs and dropped is not None and len(dropped):
        extent = float(np.ptp(x, axis=0).max()) if len(x) else 0.0
        for row in np.asarray(dropped, np.int64).tolist():
            point, vertex = int(row[0]), int(row[2])
            if np.linalg.norm(x[point] - x[vertex]) <= 1e-9 * max(extent, 1.0):
                pairs.append((vertex, point))
    if not pairs:
        return
    a, b = pairs[0]
    what = "grains" if names is not None else "rows"
    first, second = (names[a], names[b]) if names is not None else (a, b)
    more = f" (and {len(pairs) - 1} more such pairs)" if len(pairs) > 1 else ""
    centre = ", ".join(f"{v:g}" for v in x[a])
    raise checks.ArgumentError(
        fn,
        argument,
        f"holds {what} {first} and {second} at one centre (z, y, x) = ({centre}){more}: a tessellation "
        "cannot hold two grains at one point, so each would not keep its own displacement; leave one of them out",
    )


def _no_tetrahedra() -> dict[str, np.ndarray[Any, Any]]:
    return {
        "simplices": np.zeros((0, 4), np.int64),
        "gradient": np.zeros((0, 3, 3)),
        "volume": np.zeros(0),
        "quality": np.zeros(0),
        "hull": np.zeros(0, bool),
        "sliver": np.zeros(0, bool),
        "long": np.zeros(0, bool),
        "used": np.zeros(0, bool),
        "small": np.zeros((0, 3, 3)),
        "green": np.zeros((0, 3, 3)),
    }


def strain(kinematics: Any, table: Any = None, *, per_tetrahedron: bool = False) -> Any:
    """Strain of the packing from the grains' displacements (a pandas DataFrame).

    ``kinematics``: the table of ``voxelworks.track``; only grains whose match
    converged take part. ``table``: the first scan's table of
    ``voxelworks.measure`` (its ``centre_z/y/x_phys`` are the centres used), or
    None for the centres in ``kinematics``. Positions and displacements are in
    the spacing's unit, so strains are dimensionless. Two converged grains at
    one centre are refused (ValueError naming both): a tessellation holds one
    point there, so one grain's tetrahedra would carry the other's displacement.

    The grain centres are tessellated (Delaunay, scipy); on each tetrahedron
    the displacement is the linear field through its four corners, whose
    gradient G gives the small-strain tensor (G + G^T) / 2 and the
    Green-Lagrange tensor (G + G^T + G^T G) / 2. Tetrahedra on the hull,
    slivers and long ones are left out by the rule in this module's
    documentation (``SLIVER_QUALITY``, ``LONG_EDGE``).

    Per grain (one row per label of ``kinematics``, ascending): ``strain_zz``
    .. ``strain_yx`` (the six small-strain components), ``green_zz`` ..
    ``green_yx``, each the volume-weighted mean over the tetrahedra counted
    that have the grain as a corner; ``volumetric`` (the trace) and
    ``deviatoric`` (von Mises equivalent strain, sqrt(2/3 e':e') of the
    deviator e') of the mean small strain, ``green_volumetric`` and
    ``green_deviatoric`` of the mean Green-Lagrange strain; ``tetrahedra``, how
    many were counted. Grains with none hold NaN. With ``per_tetrahedron=True``
    the table has one row per tetrahedron instead: its corners' labels
    ``label_0`` .. ``label_3``, ``volume``, ``quality``, ``hull``, ``sliver``,
    ``long``, ``used``, the nine gradient components ``gradient_zz`` .. ``gradient_xx``
    (row: displacement component, column: direction), the tensors and their
    invariants.

    Example: ``voxelworks.strain(voxelworks.track(labels, grey0, grey1), voxelworks.measure(labels))``.
    """
    import pandas as pd

    labels, x, u = _points(kinematics, table)
    tets = _tetrahedra(x, u, FN, "kinematics" if table is None else "table", labels)
    small, green = tets["small"], tets["green"]
    if per_tetrahedron:
        cols: dict[str, Any] = {f"label_{k}": labels[tets["simplices"][:, k]] for k in range(4)}
        for key in ("volume", "quality", "hull", "sliver", "long", "used"):
            cols[key] = tets[key]
        for i in range(3):
            for j in range(3):
                cols[f"gradient_{AXES[i]}{AXES[j]}"] = tets["gradient"][:, i, j]
        for prefix, t in (("strain", small), ("green", green)):
            for name, (i, j) in zip(_names(prefix), PAIRS, strict=True):
                cols[name] = t[:, i, j]
        cols["volumetric"], cols["deviatoric"] = _invariants(small)
        cols["green_volumetric"], cols["green_deviatoric"] = _invariants(green)
        return pd.DataFrame(cols)

    all_labels = np.sort(kinematics["label"].to_numpy())
    row_of = np.searchsorted(all_labels, labels)
    n = len(all_labels)
    weight = np.zeros(n)
    count = np.zeros(n, np.int64)
    sums = {"small": np.zeros((n, 3, 3)), "green": np.zeros((n, 3, 3))}
    used = tets["used"]
    corners = row_of[tets["simplices"][used]]
    vol = tets["volume"][used]
    for k in range(4):
        np.add.at(weight, corners[:, k], vol)
        np.add.at(count, corners[:, k], 1)
        for key in sums:
            np.add.at(sums[key], corners[:, k], tets[key][used] * vol[:, None, None])
    with np.errstate(invalid="ignore", divide="ignore"):
        means = {key: s / np.where(weight > 0, weight, np.nan)[:, None, None] for key, s in sums.items()}
    out: dict[str, Any] = {"label": all_labels}
    for prefix, key in (("strain", "small"), ("green", "green")):
        for name, (i, j) in zip(_names(prefix), PAIRS, strict=True):
            out[name] = means[key][:, i, j]
    out["volumetric"], out["deviatoric"] = _invariants(means["small"])
    out["green_volumetric"], out["green_deviatoric"] = _invariants(means["green"])
    out["tetrahedra"] = count
    return pd.DataFrame(out)
