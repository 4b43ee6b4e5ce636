"""Tables of grains and contacts as VTK XML PolyData (``.vtp``) for ParaView.

The grains are a point cloud: one point per grain at its physical centre, each
numeric column as point data and the three principal axes (physical space) as
vectors ``axis_0``, ``axis_1``, ``axis_2``. The contacts are lines between the
centres of the two grains of each pair, with each numeric column as cell data
and the normal and branch vector as vectors ``normal`` and ``branch``.

VTK's coordinates are (x, y, z): a point or vector (x, y, z) is the package's
(z, y, x) read backwards, so that ParaView shows the volume's x axis as its x.
The arrays are written in base64 with their own element types, so every value
is the table's bits (a half-precision column as Float32, which holds it exactly;
a nullable integer or boolean column with missing values as Float64, NaN where
missing). Text columns become VTK string arrays (a missing value an empty
string); a column of anything else (Python objects, complex numbers, dates) is
left out with one ``ColumnsLeftOut`` warning naming every such column. Names are
written as they are, in UTF-8.
"""

from __future__ import annotations

import base64
import os
import warnings
from pathlib import Path
from typing import Any
from xml.sax.saxutils import quoteattr

import numpy as np

__all__ = ["write_grains_vtp", "write_contacts_vtp", "ColumnsLeftOut"]


class ColumnsLeftOut(UserWarning):
    """Columns of a table that a .vtp cannot hold (neither numbers nor text)."""


_VTK_TYPES = {
    "i1": "Int8",
    "u1": "UInt8",
    "i2": "Int16",
    "u2": "UInt16",
    "i4": "Int32",
    "u4": "UInt32",
    "i8": "Int64",
    "u8": "UInt64",
    "f4": "Float32",
    "f8": "Float64",
    "b1": "UInt8",
}


def _array(name: str, values: np.ndarray[Any, Any], components: int = 1) -> str:
    data = np.asarray(values)
    if data.dtype.kind == "b":
        data = data.astype(np.uint8)
    data = np.ascontiguousarray(data, dtype=data.dtype.newbyteorder("<"))
    raw = data.tobytes()
    encoded = base64.b64encode(np.uint64(len(raw)).tobytes() + raw).decode("ascii")
    kind = _VTK_TYPES[f"{data.dtype.kind}{data.dtype.itemsize}"]
    return (
        f'<DataArray type="{kind}" Name={quoteattr(name)} NumberOfComponents="{components}" '
        f'format="binary">{encoded}</DataArray>\n'
    )


def _strings(name: str, values: list[str]) -> str:
    """A VTK string array: each value in UTF-8 followed by a zero byte."""
    raw = b"".join(v.encode("utf-8") + b"\0" for v in values)
    encoded = base64.b64encode(np.uint64(len(raw)).tobytes() + raw).decode("ascii")
    return (
        f'<DataArray type="String" Name={quoteattr(name)} NumberOfComponents="1" '
        f'NumberOfTuples="{len(values)}" format="binary">{encoded}</DataArray>\n'
    )


def _column(series: Any) -> np.ndarray[Any, Any] | list[str] | None:
    """A column's values as VTK can hold them: numbers, text, or None."""
    import pandas as pd

    dtype = series.dtype
    if isinstance(dtype, np.dtype) and f"{dtype.kind}{dtype.itemsize}" in _VTK_TYPES:
        return np.asarray(series.to_numpy())
    if isinstance(dtype, np.dtype) and dtype.kind == "f":  # half precision: Float32 holds it exactly
        return np.asarray(series.to_numpy(np.float32))
    if isinstance(dtype, pd.CategoricalDtype):
        series = series.astype(object)
    elif not isinstance(dtype, np.dtype) and pd.api.types.is_numeric_dtype(dtype):
        numpy_dtype = np.dtype(getattr(dtype, "numpy_dtype", np.float64))
        if not series.hasnans and f"{numpy_dtype.kind}{numpy_dtype.itemsize}" in _VTK_TYPES:
            return np.asarray(series.to_numpy(numpy_dtype))
        return np.asarray(series.to_numpy(np.float64, na_value=np.nan))
    if pd.api.types.is_string_dtype(series):
        values = ["" if pd.isna(v) else v for v in series.tolist()]
        if all(isinstance(v, str) and "\0" not in v for v in values):
            return values
    return None


def _data(table: Any, fn: str) -> str:
    """Every column of the table as a DataArray; the others named in one warning."""
    out, left_out = "", []
    for c in table.columns:
        values = _column(table[c])
        if values is None:
            left_out.append(str(c))
        else:
            out += _strings(str(c), values) if isinstance(values, list) else _array(str(c), values)
    if left_out:
        warnings.warn(
            f"{fn}: columns left out of the .vtp, which holds numbers and text only: {', '.join(left_out)}",
            ColumnsLeftOut,
            stacklevel=3,
        )
    return out


def _vectors(table: Any, templates: dict[str, str]) -> str:
    """(x, y, z) vectors of the columns ``template.format(a)`` for a = x, y, z,
    where the table has them."""
    out = ""
    for name, template in templates.items():
        columns = [template.format(a) for a in "xyz"]
        if all(c in table.columns for c in columns):
            out += _array(name, np.stack([table[c].to_numpy() for c in columns], axis=1), 3)
    return out


def _document(points: np.ndarray[Any, Any], body: str, verts: int, lines: int) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<VTKFile type="PolyData" version="1.0" byte_order="LittleEndian" header_type="UInt64">\n'
        "<PolyData>\n"
        f'<Piece NumberOfPoints="{len(points)}" NumberOfVerts="{verts}" NumberOfLines="{lines}" '
        'NumberOfStrips="0" NumberOfPolys="0">\n'
        f"<Points>\n{_array('Points', points, 3)}</Points>\n"
        f"{body}"
        "</Piece>\n</PolyData>\n</VTKFile>\n"
    )


def _centres(grains: Any, fn: str) -> np.ndarray[Any, Any]:
    columns = [f"centre_{a}_phys" for a in "xyz"]
    missing = [c for c in columns if c not in grains.columns]
    if missing:
        raise ValueError(f"{fn}: the grain table has no column {missing[0]} (a table of voxelworks measure has)")
    return np.stack([grains[c].to_numpy(np.float64) for c in columns], axis=1)


def _write(text: str, path: str | os.PathLike[str], overwrite: bool) -> Path:
    from voxelworks.io._atomic import atomic_path

    p = Path(path)
    with atomic_path(p, overwrite=overwrite) as tmp, open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    return p


def write_grains_vtp(grains: Any, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """The grain table (of ``voxelworks.measure``) as a point cloud, atomically."""
    points = _centres(grains, "write_grains_vtp")
    n = len(points)
    data = _data(grains, "write_grains_vtp")
    data += _vectors(grains, {f"axis_{k}": f"axis_{k}_{{}}_phys" for k in range(3)})
    cells = np.arange(n, dtype=np.int64)
    verts = f"<Verts>\n{_array('connectivity', cells)}{_array('offsets', cells + 1)}</Verts>\n"
    body = f"<PointData>\n{data}</PointData>\n{verts}"
    return _write(_document(points, body, n, 0), path, overwrite)


def write_contacts_vtp(pairs: Any, grains: Any, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """The contact table (of ``voxelworks.contacts``) as lines between the centres
    of the two grains of each pair (from the grain table ``grains``), atomically."""
    from voxelworks.tables import PAIR_COLUMNS

    first, second = PAIR_COLUMNS[0], PAIR_COLUMNS[1]
    points = _centres(grains, "write_contacts_vtp")
    labels = grains["label"].to_numpy(np.int64)
    order = np.argsort(labels, kind="stable")
    ends = []
    for column in (first, second):
        wanted = pairs[column].to_numpy(np.int64)
        at = np.searchsorted(labels[order], wanted)
        at = np.minimum(at, len(labels) - 1) if len(labels) else at
        if len(wanted) and (not len(labels) or np.any(labels[order][at] != wanted)):
            missing = wanted[labels[order][at] != wanted] if len(labels) else wanted
            raise ValueError(f"write_contacts_vtp: label {int(missing[0])} of the contacts is not in the grain table")
        ends.append(order[at] if len(labels) else at)
    connectivity = np.stack(ends, axis=1).astype(np.int64).reshape(-1)
    offsets = 2 * np.arange(1, len(pairs) + 1, dtype=np.int64)
    data = _data(pairs, "write_contacts_vtp")
    data += _vectors(pairs, {"normal": "normal_{}", "branch": "branch_{}"})
    lines = f"<Lines>\n{_array('connectivity', connectivity)}{_array('offsets', offsets)}</Lines>\n"
    point_data = f"<PointData>\n{_array('label', labels)}</PointData>\n"
    body = f"{point_data}<CellData>\n{data}</CellData>\n{lines}"
    return _write(_document(points, body, 0, len(pairs)), path, overwrite)
