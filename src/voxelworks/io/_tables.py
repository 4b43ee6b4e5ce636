"""Tables on disk: a pandas DataFrame to .csv (numeric columns through the native
writer, the same text as pandas writes) or .parquet, with its metadata, and back."""

from __future__ import annotations

import json
import os
import re
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

import voxelworks._chunks as _chunks
from voxelworks.io._atomic import atomic_path, together


def _native(table: Any) -> Any:
    """The table with big-endian (byte-swapped) columns in this machine's order,
    which Parquet writers require."""
    swapped = [
        c
        for c in table.columns
        if getattr(table[c].dtype, "byteorder", "=") not in ("=", "|") and not table[c].dtype.isnative
    ]
    if not swapped:
        return table
    table = table.copy(deep=False)
    for c in swapped:
        table[c] = table[c].to_numpy().astype(table[c].dtype.newbyteorder("="))
    return table


def metadata_path(path: str | os.PathLike[str]) -> Path:
    """Where a .csv table's metadata is kept: a JSON file beside it, named after it
    (``grains.csv`` -> ``grains.csv.json``), so that the CSV itself stays plain."""
    p = Path(path)
    return p.with_name(p.name + ".json")


def write_table(
    table: Any, path: str | os.PathLike[str], *, overwrite: bool = True, metadata: Mapping[str, Any] | None = None
) -> Path:
    """A pandas DataFrame to .csv or .parquet, atomically, without its index.
    ``metadata`` (names and JSON values: the spacing and unit a table was
    measured with, the command and inputs that made it) goes into a .parquet's
    key-value metadata as the frame's ``attrs``, and beside a .csv into
    ``metadata_path(path)``, written with the table (both land, or neither), so
    that the CSV opens as it is in any reader; ``read_table`` reads both back."""
    p = Path(path)
    meta = dict(metadata or {})
    with together():
        from voxelworks.io._registry import table_format_of

        kept_inside = table_format_of(p).name == "parquet"  # Parquet keeps the metadata in the file
        with atomic_path(p, overwrite=overwrite) as tmp:
            table_format_of(p).write(table, tmp, meta)
        if meta and not kept_inside:
            with atomic_path(metadata_path(p), overwrite=overwrite) as tmp:
                tmp.write_text(json.dumps(meta, indent=1) + "\n", encoding="utf-8")
    return p


def write_parquet(table: Any, path: Path, meta: Mapping[str, Any]) -> None:
    """A .parquet with ``meta`` in its key-value metadata."""
    out = _native(table)
    if meta:
        out = out.copy(deep=False)
        out.attrs = {**out.attrs, **meta}
    out.to_parquet(path, index=False)


def write_csv(table: Any, path: Path, meta: Mapping[str, Any]) -> None:
    """A plain .csv (``write_table`` puts ``meta`` beside it)."""
    columns = _plain_columns(table)
    if columns is not None:
        with open(path, "w", encoding="utf-8", newline="") as f:
            _write_csv_rows(f, table, columns)
    else:
        table.to_csv(path, index=False)


# Rows formatted per call of the native writer: a few MiB of text at a time.
CSV_ROWS = 1 << 15


def _plain_columns(table: Any) -> list[np.ndarray[Any, Any]] | None:
    """The columns of a table that the native writer formats exactly as pandas'
    to_csv would (two or more NumPy columns of booleans, integers, float32 or
    float64, under names that need no quoting); None for any other table."""
    names = list(getattr(table, "columns", ()))
    simple = all(isinstance(n, str) and n and not _CSV_SPECIAL.search(n) for n in names)
    if len(names) < 2 or len(set(names)) < len(names) or not simple:
        return None
    columns = []
    for name in names:
        dtype = table[name].dtype
        plain = isinstance(dtype, np.dtype) and dtype.isnative and dtype.kind in "biuf" and dtype.itemsize <= 8
        if not plain or (dtype.kind == "f" and dtype.itemsize == 2):
            return None
        columns.append(table[name].to_numpy())
    return columns


_CSV_SPECIAL = re.compile(r'[,"\r\n]')


def _write_csv_rows(f: Any, table: Any, columns: list[np.ndarray[Any, Any]]) -> None:
    f.write(",".join(table.columns) + "\n")
    f.flush()
    raw = f.buffer
    for start in range(0, len(table), CSV_ROWS):
        raw.write(_chunks.csvRows(columns, start, min(start + CSV_ROWS, len(table))))
    raw.flush()


def read_table(path: str | os.PathLike[str]) -> Any:
    """A table written by ``write_table``, with its metadata in ``attrs`` (from the
    JSON file beside a .csv; a .csv of an earlier version kept it in leading
    ``# name: value`` lines, which are read too)."""
    from voxelworks.io._registry import table_format_of

    p = Path(path)
    return table_format_of(p).read(p)


def read_parquet(p: Path) -> Any:
    import pandas as pd

    return pd.read_parquet(p)


def read_csv(p: Path) -> Any:
    """A .csv with its metadata (the JSON beside it, or leading ``# `` lines)."""
    import pandas as pd

    meta: dict[str, Any] = {}
    with open(p, encoding="utf-8") as f:
        while True:
            start = f.tell()
            line = f.readline()
            if not line.startswith("# ") or ": " not in line:
                f.seek(start)
                break
            name, value = line[2:].rstrip("\n").split(": ", 1)
            meta[name] = json.loads(value)
        table = pd.read_csv(f)
    beside = metadata_path(p)
    if beside.is_file():
        try:
            meta.update(json.loads(beside.read_text(encoding="utf-8")))
        except ValueError as error:
            raise ValueError(f"{beside}: is not the JSON metadata of {p.name} ({error})") from None
    table.attrs.update(meta)
    return table
