"""A napari reader: a label volume with its grain table, at its physical scale.

The table is found by name, beside the volume: ``NAME.zarr`` or ``NAME.tif`` with
``NAME.csv`` or ``NAME.parquet`` (as ``voxelworks measure NAME.tif -o NAME.csv``
writes it), and its contacts in ``NAME.contacts.csv`` or ``NAME.contacts.parquet``
(``voxelworks contacts NAME.tif -o NAME.contacts.csv``). A volume without a grain
table beside it is left to napari's other readers: it may be a grey-level scan.

The layers are in voxel coordinates, all with the same ``scale`` (the voxel size
the volume records, else the one the table was measured with, else 1), so that
napari draws them in physical units and on top of one another:

- labels: the volume (an OME-Zarr pyramid as napari's multiscale data);
- points: each grain's centre of mass (``centre_z``, ``centre_y``, ``centre_x``),
  with the table's columns as the points' ``features``;
- vectors (where a contacts table is found): from the centre of grain
  ``label_a`` to that of ``label_b``, with the contacts' columns as features; a
  contact with a missing label (an empty cell, NaN) has no grain to start or end
  at and is left out, with a ``ContactsLeftOut`` warning that counts them.

A table that cannot be read, or whose labels or centres are not numbers, is
refused with a ValueError naming the file and what is wrong.

Registered through the ``napari.manifest`` entry point (``napari.yaml``); napari
itself is not imported here, so the reader runs under npe2 alone.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np

from voxelworks.io._registry import NAPARI_SUFFIXES as VOLUME_SUFFIXES

__all__ = ["get_reader", "read_result", "table_beside", "VOLUME_SUFFIXES", "ContactsLeftOut"]

# napari (0.5 on) takes the layers' unit by its pint name; a unit without one
# is kept in the metadata only.
_NAPARI_UNITS = {"um": "micrometer", "mm": "millimeter", "nm": "nanometer", "m": "meter", "cm": "centimeter",
                 "A": "angstrom"}  # fmt: skip
_CENTRES = ["centre_z", "centre_y", "centre_x"]
# A volume read whole up to this size; a larger one is handed over chunked
# (dask), so that opening it does not hold it in memory.
WHOLE_BYTES = 1 << 29

LayerData = tuple[Any, dict[str, Any], str]
_FN = "voxelworks napari reader"


class ContactsLeftOut(UserWarning):
    """Rows of a contacts table without both labels, not drawn."""


def _stem(path: Path) -> str:
    name = path.name
    for suffix in VOLUME_SUFFIXES:
        if name.lower().endswith(suffix):
            name = name[: -len(suffix)]
            break
    return name[:-4] if name.lower().endswith(".ome") else name


def table_beside(volume: str | os.PathLike[str], kind: str = "") -> Path | None:
    """The table named after ``volume`` in its folder (``NAME.csv`` or
    ``NAME.parquet``; with ``kind="contacts"``, ``NAME.contacts.csv`` or
    ``.parquet``), or None. Both a .csv and a .parquet of that name are refused:
    which one the viewer shows would be a guess."""
    p = Path(volume).absolute()
    base = _stem(p) + (f".{kind}" if kind else "")
    found = [p.with_name(base + suffix) for suffix in (".csv", ".parquet")]
    found = [f for f in found if f.is_file()]
    if len(found) > 1:
        raise ValueError(
            f"voxelworks napari reader: {p.name} has two {kind or 'grain'} tables beside it, "
            f"{found[0].name} and {found[1].name}; remove or rename one"
        )
    return found[0] if found else None


def get_reader(path: str | Sequence[str]) -> Callable[[Any], list[LayerData]] | None:
    """napari's reader hook: ``read_result`` for one label volume with a grain
    table beside it, else None (another reader takes the path)."""
    if not isinstance(path, str | os.PathLike):
        return None
    p = Path(path)
    if not p.name.lower().endswith(VOLUME_SUFFIXES) or not p.exists():
        return None
    try:
        if table_beside(p) is None:
            return None
    except ValueError:
        pass  # two tables: read_result says so, rather than another reader taking it silently
    return read_result


def _level_arrays(volume: Any) -> list[Any] | None:
    """The levels of an OME-Zarr pyramid as dask arrays, or None for one level."""
    if volume.format != "zarr" or not volume.path.is_dir():
        return None
    import zarr

    try:
        group: Any = cast(Any, zarr).open_group(str(volume.path), mode="r")
    except Exception:  # a bare array, not a group: one level
        return None
    attrs: dict[str, Any] = dict(group.attrs)
    scales = attrs.get("multiscales") or attrs.get("ome", {}).get("multiscales") or []
    paths = [d["path"] for d in scales[0]["datasets"]] if scales else []
    if len(paths) < 2:
        return None
    import dask.array as da

    return [cast(Any, da).from_array(group[name], chunks=group[name].chunks) for name in paths]


def _labels(volume: Any) -> Any:
    levels = _level_arrays(volume)
    if levels is not None:
        return levels
    return volume.read() if volume.nbytes <= WHOLE_BYTES else volume.chunked()


def _table(path: Path, kind: str) -> Any:
    """The table at ``path``, or a ValueError naming it (pandas' and pyarrow's own
    errors name neither the file nor the table it was meant to be)."""
    from voxelworks._core.checks import one_line
    from voxelworks.io import read_table

    try:
        return read_table(path)
    except (OSError, ValueError, TypeError, NotImplementedError) as error:
        raise ValueError(f"{_FN}: {kind} table {path} cannot be read: {one_line(error)}") from None


def _numbers(table: Any, column: str, source: Path, kind: str) -> np.ndarray[Any, Any]:
    """A column as float64 (NaN where empty), or a ValueError naming the file and
    the first value that is not a number."""
    import pandas as pd

    given = table[column]
    values = pd.to_numeric(given, errors="coerce")
    wrong = values.isna() & given.notna()
    if wrong.any():
        raise ValueError(
            f"{_FN}: {kind} table {source}: column {column} must hold numbers, got {given[wrong].iloc[0]!r}"
        )
    return np.asarray(values.to_numpy(np.float64, na_value=np.nan), dtype=np.float64)


def _labels_of(table: Any, column: str, source: Path, kind: str) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """A label column as int64 and where it holds one: a missing label (NaN) is
    never cast to a number, and a fraction is refused, not rounded to a grain's."""
    values = _numbers(table, column, source, kind)
    present = np.isfinite(values)
    bad = present & (values != np.round(values))
    if bad.any() or np.isinf(values).any():
        shown = float(values[bad | np.isinf(values)][0])
        raise ValueError(f"{_FN}: {kind} table {source}: column {column} holds {shown!r}, not a whole label")
    return np.where(present, values, 0).astype(np.int64), present


def _centres(table: Any, source: Path) -> np.ndarray[Any, Any]:
    missing = [c for c in ["label", *_CENTRES] if c not in table.columns]
    if missing:
        raise ValueError(
            f"{_FN}: grain table {source} has no column {missing[0]} "
            "(a table of voxelworks measure has label, centre_z, centre_y, centre_x)"
        )
    return np.column_stack([_numbers(table, c, source, "grain") for c in _CENTRES])


def _branches(
    pairs: Any, grains: Any, centres: np.ndarray[Any, Any], grains_at: Path, source: Path
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """(N, 2, 3): each pair's start (grain label_a's centre) and its step to
    grain label_b's centre, in voxels, for the N pairs that have both labels;
    and which rows of ``pairs`` those are."""
    for column in ("label_a", "label_b"):
        if column not in pairs.columns:
            raise ValueError(
                f"{_FN}: contacts table {source} has no column {column} "
                "(a table of voxelworks contacts has label_a and label_b)"
            )
    labels, known = _labels_of(grains, "label", grains_at, "grain")
    labels, centres = labels[known], centres[known]  # a grain without a label ends no contact
    order = np.argsort(labels, kind="stable")
    a, has_a = _labels_of(pairs, "label_a", source, "contacts")
    b, has_b = _labels_of(pairs, "label_b", source, "contacts")
    drawn = has_a & has_b
    ends = []
    for wanted in (a[drawn], b[drawn]):
        at = np.clip(np.searchsorted(labels[order], wanted), 0, max(len(labels) - 1, 0))
        found = labels[order][at] == wanted if len(labels) else np.zeros(len(wanted), bool)
        if not found.all():
            raise ValueError(
                f"{_FN}: label {int(wanted[~found][0])} of contacts table {source} is not in the grain table"
            )
        ends.append(centres[order[at]])
    return np.stack([ends[0], ends[1] - ends[0]], axis=1).reshape(-1, 2, 3), drawn


def _scale(volume: Any, table: Any) -> tuple[float, float, float]:
    if volume.spacing is not None:
        return tuple(float(s) for s in volume.spacing)  # type: ignore[return-value]
    recorded = table.attrs.get("spacing")
    try:
        values = [float(s) for s in recorded] if recorded is not None else []
    except (TypeError, ValueError):
        values = []
    if len(values) == 3 and all(np.isfinite(v) and v > 0 for v in values):
        return values[0], values[1], values[2]
    return 1.0, 1.0, 1.0


def _takes_units() -> bool:
    """Whether the napari here takes ``units`` in a layer's arguments (0.5 on);
    with none installed (npe2 alone) the layers say it for the napari to come."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        release = version("napari")
    except PackageNotFoundError:
        return True
    numbers = [int(n) if n.isdigit() else 0 for n in release.split(".")[:2]]
    return tuple(numbers) >= (0, 5)


def _units(unit: Any) -> dict[str, Any]:
    """The layer arguments that give napari the unit of each axis, or none."""
    from voxelworks.io._formats import normal_unit

    named = _NAPARI_UNITS.get(normal_unit(unit) or "")
    return {"units": (named,) * 3} if named is not None and _takes_units() else {}


def read_result(path: str | os.PathLike[str] | Sequence[str]) -> list[LayerData]:
    """The layers of one result: labels, grain centres and (where a contacts
    table is beside it) the contacts as vectors. ``path`` may come as a list of
    one path, as napari hands over a single file."""
    from voxelworks.io import open_volume

    if not isinstance(path, str | os.PathLike):
        if len(path) != 1:
            raise ValueError(f"{_FN}: opens one label volume at a time, got {len(path)} paths")
        path = path[0]
    p = Path(path)
    grains_at = table_beside(p)
    if grains_at is None:
        raise ValueError(
            f"voxelworks napari reader: {p} has no grain table beside it ({_stem(p)}.csv or {_stem(p)}.parquet)"
        )
    volume = open_volume(p, what="label volume")
    if volume.dtype.kind not in "iub":
        raise ValueError(f"voxelworks napari reader: {p} holds {volume.dtype}, but a label volume holds integers")
    grains = _table(grains_at, "grain")
    scale = _scale(volume, grains)
    unit = volume.unit or grains.attrs.get("unit")
    name = _stem(p)
    meta = {"unit": unit, "source": str(p)}
    units = _units(unit)
    labels = _labels(volume)
    layers: list[LayerData] = [
        (
            labels,
            {"name": name, "scale": scale, **units, "multiscale": isinstance(labels, list), "metadata": meta},
            "labels",
        )
    ]
    centres = _centres(grains, grains_at)
    layers.append(
        (
            centres,
            {
                "name": f"{name} centres",
                "scale": scale,
                **units,
                "features": grains,
                "size": 2.0,
                "metadata": {**meta, "table": str(grains_at)},
            },
            "points",
        )
    )
    pairs_at = table_beside(p, "contacts")
    if pairs_at is not None:
        pairs = _table(pairs_at, "contacts")
        vectors, drawn = _branches(pairs, grains, centres, grains_at, pairs_at)
        if not drawn.all():
            import warnings

            warnings.warn(
                f"{_FN}: {int((~drawn).sum())} of the {len(pairs)} contacts of {pairs_at} have no label_a or "
                "label_b (an empty cell): they are not drawn",
                ContactsLeftOut,
                stacklevel=2,
            )
        layers.append(
            (
                vectors,
                {
                    "name": f"{name} contacts",
                    "scale": scale,
                    **units,
                    "features": pairs[drawn].reset_index(drop=True),
                    "edge_width": 0.5,
                    "metadata": {**meta, "table": str(pairs_at)},
                },
                "vectors",
            )
        )
    return layers
