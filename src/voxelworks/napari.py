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
  ``label_a`` to that of ``label_b``, with the contacts' columns as features.

Registered through the ``napari.manifest`` entry point (``napari.yaml``); napari
itself is not imported here, so the reader runs under npe2 alone.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np

__all__ = ["get_reader", "read_result", "table_beside", "VOLUME_SUFFIXES"]

VOLUME_SUFFIXES = (".zarr", ".tif", ".tiff")
_CENTRES = ["centre_z", "centre_y", "centre_x"]
# A volume read whole up to this size; a larger one is handed over chunked
# (dask), so that opening it does not hold it in memory.
WHOLE_BYTES = 1 << 29

LayerData = tuple[Any, dict[str, Any], str]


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


def _centres(table: Any, source: Path) -> np.ndarray[Any, Any]:
    missing = [c for c in ["label", *_CENTRES] if c not in table.columns]
    if missing:
        raise ValueError(
            f"voxelworks napari reader: grain table {source} has no column {missing[0]} "
            "(a table of voxelworks measure has label, centre_z, centre_y, centre_x)"
        )
    return np.column_stack([table[c].to_numpy(np.float64) for c in _CENTRES])


def _branches(pairs: Any, grains: Any, centres: np.ndarray[Any, Any], source: Path) -> np.ndarray[Any, Any]:
    """(N, 2, 3): each pair's start (grain label_a's centre) and its step to
    grain label_b's centre, in voxels."""
    for column in ("label_a", "label_b"):
        if column not in pairs.columns:
            raise ValueError(
                f"voxelworks napari reader: contacts table {source} has no column {column} "
                "(a table of voxelworks contacts has label_a and label_b)"
            )
    labels = grains["label"].to_numpy(np.int64)
    order = np.argsort(labels, kind="stable")
    ends = []
    for column in ("label_a", "label_b"):
        wanted = pairs[column].to_numpy(np.int64)
        at = np.clip(np.searchsorted(labels[order], wanted), 0, max(len(labels) - 1, 0))
        found = labels[order][at] == wanted if len(labels) else np.zeros(len(wanted), bool)
        if not found.all():
            raise ValueError(
                f"voxelworks napari reader: label {int(wanted[~found][0])} of contacts table {source} "
                "is not in the grain table"
            )
        ends.append(centres[order[at]])
    return np.stack([ends[0], ends[1] - ends[0]], axis=1)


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


def read_result(path: str | os.PathLike[str] | Sequence[str]) -> list[LayerData]:
    """The layers of one result: labels, grain centres and (where a contacts
    table is beside it) the contacts as vectors. ``path`` may come as a list of
    one path, as napari hands over a single file."""
    from voxelworks.io import open_volume, read_table

    if not isinstance(path, str | os.PathLike):
        if len(path) != 1:
            raise ValueError(f"voxelworks napari reader: opens one label volume at a time, got {len(path)} paths")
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
    grains = read_table(grains_at)
    scale = _scale(volume, grains)
    unit = volume.unit or grains.attrs.get("unit")
    name = _stem(p)
    meta = {"unit": unit, "source": str(p)}
    labels = _labels(volume)
    layers: list[LayerData] = [
        (labels, {"name": name, "scale": scale, "multiscale": isinstance(labels, list), "metadata": meta}, "labels")
    ]
    centres = _centres(grains, grains_at)
    layers.append(
        (
            centres,
            {
                "name": f"{name} centres",
                "scale": scale,
                "features": grains,
                "size": 2.0,
                "metadata": {**meta, "table": str(grains_at)},
            },
            "points",
        )
    )
    pairs_at = table_beside(p, "contacts")
    if pairs_at is not None:
        pairs = read_table(pairs_at)
        layers.append(
            (
                _branches(pairs, grains, centres, pairs_at),
                {
                    "name": f"{name} contacts",
                    "scale": scale,
                    "features": pairs,
                    "edge_width": 0.5,
                    "metadata": {**meta, "table": str(pairs_at)},
                },
                "vectors",
            )
        )
    return layers
