"""The grading (particle-size distribution) curve of a table of grains: for each
size, the percentage of the grains' volume in grains of that size or smaller (the
"percent passing" of a sieve analysis, by mass at one density), and the numbers
read off it: D10, D30, D50, D60 (the sizes that 10, 30, 50 and 60 % of the volume
passes), the uniformity coefficient Cu = D60 / D10 and the curvature coefficient
Cc = D30² / (D10 · D60).

A grain's size is its equivalent-sphere diameter (``size="equivalent"``) or the
sieve size it would pass (``size="sieve"``): the middle principal length of the
ellipsoid of its second moments, from the physical principal moments, which a
sieve's square mesh tests when the grain passes it long axis first. D-values are
interpolated linearly in the logarithm of the size between the grains around them,
as read off a curve drawn on a logarithmic axis.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["grading", "Grading", "sieve_sizes", "SIZES", "PERCENTS"]

SIZES = ("equivalent", "sieve")
PERCENTS = (10, 30, 50, 60)
FN = "grading"


@dataclass(frozen=True)
class Grading:
    """A grading curve: ``sizes`` ascending (in the table's unit), ``passing`` the
    percentage of the volume in grains of at most each size, the D-values, Cu and
    Cc, how many grains it counts and how many it left out, and why."""

    size: str
    sizes: np.ndarray[Any, Any]
    passing: np.ndarray[Any, Any]
    d10: float
    d30: float
    d50: float
    d60: float
    cu: float
    cc: float
    grains: int
    left_out: int
    why_left_out: str

    def numbers(self) -> dict[str, Any]:
        """The numbers of the curve, for a table's metadata."""
        return {
            "size": self.size,
            "D10": self.d10,
            "D30": self.d30,
            "D50": self.d50,
            "D60": self.d60,
            "Cu": self.cu,
            "Cc": self.cc,
            "grains": self.grains,
            "left_out": self.left_out,
            "why_left_out": self.why_left_out,
        }


def _column(table: Any, name: str) -> np.ndarray[Any, Any]:
    if name not in table.columns:
        raise ValueError(f"{FN}: table has no column {name!r}; pass the table of voxelworks.measure")
    return np.asarray(table[name], dtype=np.float64)


def sieve_sizes(table: Any) -> np.ndarray[Any, Any]:
    """The middle principal length of each grain's ellipsoid of inertia: with
    i_k the physical principal moments per voxel (largest first), an ellipsoid of
    semi-axes a >= b >= c has i_0 = (a² + b²)/5, i_1 = (a² + c²)/5 and
    i_2 = (b² + c²)/5, so that 2b = sqrt(10 (i_0 + i_2 - i_1))."""
    voxels = _column(table, "voxels")
    with np.errstate(divide="ignore", invalid="ignore"):
        i0, i1, i2 = (_column(table, f"moment_{k}_phys") / voxels for k in range(3))
        return np.asarray(np.sqrt(np.maximum(10.0 * (i0 + i2 - i1), 0.0)), dtype=np.float64)


def grading(table: Any, *, size: str = "equivalent", border: bool = True) -> Grading:
    """The grading curve of a table of ``voxelworks.measure``; ``border=False``
    leaves out the grains that touch a face of the volume (they may be cut by it).
    Grains without a size (no volume, or a sieve size of 0: a line of voxels) are
    left out too, and counted."""
    if size not in SIZES:
        raise ValueError(f"{FN}: size must be one of {', '.join(map(repr, SIZES))}, got {size!r}")
    if not isinstance(border, bool):
        raise ValueError(f"{FN}: border must be True or False, got {border!r}")
    sizes = _column(table, "equivalent_diameter") if size == "equivalent" else sieve_sizes(table)
    volume = _column(table, "volume")
    keep = np.isfinite(sizes) & (sizes > 0) & np.isfinite(volume) & (volume > 0)
    why = "no size"
    if not border:
        cut = np.asarray(table["touches_border"] if "touches_border" in table.columns else [], dtype=bool)
        if cut.size != keep.size:
            raise ValueError(f"{FN}: border=False needs the column 'touches_border'")
        why = "touching the border or no size" if (keep & cut).any() else why
        keep &= ~cut
    order = np.argsort(sizes[keep], kind="stable")
    s, v = sizes[keep][order], volume[keep][order]
    if s.size == 0:
        raise ValueError(f"{FN}: no grain left to grade ({int(keep.size)} in the table, all left out: {why})")
    passing = 100.0 * np.cumsum(v) / v.sum()
    d = {p: float(np.exp(np.interp(p, passing, np.log(s)))) for p in PERCENTS}
    return Grading(
        size=size,
        sizes=s,
        passing=passing,
        d10=d[10],
        d30=d[30],
        d50=d[50],
        d60=d[60],
        cu=d[60] / d[10],
        cc=d[30] ** 2 / (d[10] * d[60]),
        grains=int(s.size),
        left_out=int(keep.size - s.size),
        why_left_out=why if keep.size > s.size else "",
    )
