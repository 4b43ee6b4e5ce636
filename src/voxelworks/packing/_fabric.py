"""The fabric of a packing: second-order tensors of directions (contact normals,
branch vectors, grains' long axes), their principal values and directions (the
figures of the normals are ``voxelworks.figures``').

Directions are axial: n and -n count the same, which the tensor
N = sum_k w_k n_k (x) n_k / sum_k w_k ignores by construction. Its eigenvalues
add up to 1 (1/3 each for directions spread evenly); the deviatoric anisotropy
a = sqrt(3/2 N':N'), N' = N - I/3, runs from 0 (isotropic) to 1 (all directions
along one axis).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from voxelworks._core import checks
from voxelworks._core.checks import WEIGHTS

__all__ = [
    "Fabric",
    "fabric",
    "fabric_json",
    "tensor_of",
    "MIN_DIRECTIONS",
    "WEIGHTS",
    "write_fabric",
]

AXES = "zyx"


# A fabric from fewer directions than this, or from fewer than half of its rows,
# says little about the packing: it carries a warning.
MIN_DIRECTIONS = 30


class Fabric(NamedTuple):
    tensor: np.ndarray[Any, Any]  # (3, 3), z, y, x
    eigenvalues: np.ndarray[Any, Any]  # (3,), largest first
    eigenvectors: np.ndarray[Any, Any]  # (3, 3): row k is the unit direction of eigenvalue k, with z >= 0
    anisotropy: float
    directions: int  # directions that entered (finite, non-zero, of positive weight)
    left_out: int  # rows without a direction (NaN normals) or without weight

    def warning(self) -> str | None:
        """Why this fabric should not be read as the packing's, or None: it rests on
        fewer than ``MIN_DIRECTIONS`` directions, or on fewer than half of its rows."""
        rows = self.directions + self.left_out
        if self.directions >= MIN_DIRECTIONS and 2 * self.directions >= rows:
            return None
        return (
            f"rests on {self.directions} directions of {rows} rows ({self.left_out} left out): "
            f"fewer than {MIN_DIRECTIONS}, or than half of the rows, make no reliable fabric"
        )


def tensor_of(directions: Any, weights: Any = None) -> Fabric:
    """The fabric of (k, 3) directions (z, y, x; any length, each normalised
    here) with optional non-negative weights. Rows that are not finite, are zero
    or weigh nothing are left out and counted."""
    v = np.asarray(directions, dtype=np.float64).reshape(-1, 3)
    w = np.ones(len(v)) if weights is None else np.asarray(weights, dtype=np.float64).reshape(-1)
    if len(w) != len(v):
        raise ValueError(f"voxelworks.fabric: {len(w)} weights for {len(v)} directions")
    if np.any(w < 0):
        raise ValueError("voxelworks.fabric: weights must not be negative")
    # Each row scaled by its largest component before squaring: lengths beyond
    # 1e154 (or below 1e-154) would overflow (or underflow) to inf (or 0).
    keep = np.all(np.isfinite(v), axis=1) & np.isfinite(w) & (w > 0)
    big = np.max(np.abs(v), axis=1, initial=0.0, where=np.isfinite(v))
    keep &= big > 0
    u = v[keep] / big[keep, None]
    u /= np.sqrt(np.einsum("ij,ij->i", u, u))[:, None]
    wk = w[keep]
    if len(u) == 0:
        nan = np.full((3, 3), np.nan)
        return Fabric(nan, np.full(3, np.nan), nan.copy(), float("nan"), 0, int(len(v)))
    tensor = np.einsum("k,ki,kj->ij", wk, u, u) / wk.sum()
    values, vectors = np.linalg.eigh(tensor)
    values, vectors = values[::-1], vectors[:, ::-1].T.copy()
    vectors *= np.where(vectors[:, :1] < 0, -1.0, 1.0)
    deviator = tensor - np.eye(3) / 3
    anisotropy = float(np.sqrt(1.5 * np.sum(deviator * deviator)))
    return Fabric(tensor, values, vectors, anisotropy, int(len(u)), int(len(v) - len(u)))


def _columns(table: Any, prefix: str) -> np.ndarray[Any, Any]:
    return np.stack([np.asarray(table[f"{prefix}{a}"], dtype=np.float64) for a in AXES], axis=1)


def fabric(table: Any, *, weight: str = "count") -> dict[str, Fabric]:
    """Fabric tensors of a table's directions.

    From a ``contacts`` table (its ``pairs``, or the ``Contacts`` result itself):
    ``{"normals": ..., "branches": ...}``, the contact normals (rows whose normal
    is NaN left out) and the branch vectors. From a ``measure`` table:
    ``{"long_axes": ...}``, the grains' long axes in physical space
    (``axis_2_*_phys``: with an anisotropic spacing the voxel-space axes
    ``axis_2_*`` point elsewhere, and they are NaN for a grain with a centre
    coordinate of 0; a table without the physical axes gives its voxel-space
    ones). ``weight``:
    "count" (each contact or grain counts once) or "area" (each contact weighs
    its shared face area; contacts tables only).

    Example: ``voxelworks.fabric(voxelworks.contacts(labels))["normals"].anisotropy``.
    """
    fn = "voxelworks.fabric"
    checks.choice(weight, WEIGHTS, fn, "weight")
    pairs = getattr(table, "pairs", table)
    columns = set(getattr(pairs, "columns", ()))
    if {"normal_z", "branch_z"} <= columns:
        w = np.asarray(pairs["area"], dtype=np.float64) if weight == "area" else None
        return {
            "normals": tensor_of(_columns(pairs, "normal_"), w),
            "branches": tensor_of(_columns(pairs, "branch_"), w),
        }
    if "axis_2_z" in columns or "axis_2_z_phys" in columns:
        from voxelworks.tables import LONG_AXIS, LONG_AXIS_VOXELS

        if weight != "count":
            raise ValueError(f"{fn}: weight 'area' needs a contacts table; a measure table has only 'count'")
        # Voxel-space axes only for a table that lacks the physical ones.
        names = LONG_AXIS if set(LONG_AXIS) <= columns else LONG_AXIS_VOXELS
        return {"long_axes": tensor_of(np.stack([np.asarray(pairs[c], dtype=np.float64) for c in names], axis=1))}
    raise ValueError(
        f"{fn}: table must be a contacts table with geometry (normal_*, branch_*) or a measure "
        f"table (axis_2_*_phys), got columns {sorted(columns)[:8]}"
    )


def fabric_json(fabrics: dict[str, Fabric], weight: str = "count") -> dict[str, Any]:
    """The fabrics as plain numbers, for a JSON file (NaN as null)."""

    def plain(a: Any) -> Any:
        a = np.asarray(a, dtype=np.float64)
        return [plain(r) for r in a] if a.ndim else (None if not np.isfinite(a) else float(a))

    out: dict[str, Any] = {"weight": weight, "axes": "z, y, x"}
    for name, f in fabrics.items():
        out[name] = {
            "tensor": plain(f.tensor),
            "eigenvalues": plain(f.eigenvalues),
            "eigenvectors": plain(f.eigenvectors),
            "anisotropy": plain(f.anisotropy),
            "directions": f.directions,
            "left_out": f.left_out,
            "warning": f.warning(),
        }
    return out


def write_fabric(
    fabrics: dict[str, Fabric], path: str | os.PathLike[str], weight: str = "count", *, overwrite: bool = True
) -> Path:
    """The fabrics as JSON, written under a temporary name and renamed (without
    ``overwrite``, refusing to replace a file that exists by then)."""
    import json

    from voxelworks.io import atomic_path

    p = Path(path)
    with atomic_path(p, overwrite=overwrite) as tmp:
        tmp.write_text(json.dumps(fabric_json(fabrics, weight), indent=2) + "\n")
    return p
