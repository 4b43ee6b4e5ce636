"""Tables of grains and contacts as VTK XML PolyData (``.vtp``) for ParaView.

The grains are a point cloud: one point per grain at its physical centre, each
numeric column as point data and the three principal axes (physical space) as
vectors ``axis_0``, ``axis_1``, ``axis_2``. The contacts are lines between the
centres of the two grains of each pair, with each numeric column as cell data
and the normal and branch vector as vectors ``normal`` and ``branch``.

VTK's coordinates are (x, y, z): a point or vector (x, y, z) is the package's
(z, y, x) read backwards, so that ParaView shows the volume's x axis as its x.
The arrays are written in base64 with their own element types, so every value
is the table's bits.
"""

from __future__ import annotations

import base64
import os
from pathlib import Path
from typing import Any
from xml.sax.saxutils import quoteattr

import numpy as np

__all__ = ["write_grains_vtp", "write_contacts_vtp"]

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


def _numeric(table: Any) -> list[str]:
    return [
        str(c)
        for c in table.columns
        if isinstance(table[c].dtype, np.dtype) and f"{table[c].dtype.kind}{table[c].dtype.itemsize}" in _VTK_TYPES
    ]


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
        '<?xml version="1.0"?>\n'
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
    from voxelworks.io import atomic_path

    p = Path(path)
    with atomic_path(p, overwrite=overwrite) as tmp, open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    return p


def write_grains_vtp(grains: Any, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """The grain table (of ``voxelworks.measure``) as a point cloud, atomically."""
    points = _centres(grains, "write_grains_vtp")
    n = len(points)
    data = "".join(_array(c, grains[c].to_numpy()) for c in _numeric(grains))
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
    data = "".join(_array(c, pairs[c].to_numpy()) for c in _numeric(pairs))
    data += _vectors(pairs, {"normal": "normal_{}", "branch": "branch_{}"})
    lines = f"<Lines>\n{_array('connectivity', connectivity)}{_array('offsets', offsets)}</Lines>\n"
    point_data = f"<PointData>\n{_array('label', labels)}</PointData>\n"
    body = f"{point_data}<CellData>\n{data}</CellData>\n{lines}"
    return _write(_document(points, body, 0, len(pairs)), path, overwrite)
