"""Every format the package reads or writes, declared once: its suffixes, its
reader and writer, what it holds, the extra that brings its library and whether
it records a voxel size. Opening, writing, the suffix lists, the napari
reader's patterns and the formats table are all read from here, so that a
format added here is found everywhere."""

from __future__ import annotations

import importlib
import importlib.util
from dataclasses import dataclass
from pathlib import Path
from typing import Any

__all__ = [
    "Format",
    "FORMATS",
    "SCANNER_FORMATS",
    "named",
    "volume_format_of",
    "table_format_of",
    "format_table",
    "formats_help",
    "volume_writer_of",
    "VOLUME_FORMATS",
    "VOLUME_SUFFIXES",
    "TABLE_SUFFIXES",
    "NAPARI_SUFFIXES",
]

KINDS = ("volume", "table", "points", "mesh")


@dataclass(frozen=True)
class Format:
    """One format. ``reader(path, options)`` and ``writer`` are None where the
    package does not read or write it, else the function as ``module.name`` within
    ``voxelworks.io`` (imported when used: the modules that hold them read this
    registry too); ``extra`` is the pip extra
    (``voxelworks[extra]``) that installs ``module``, the library its reader
    or writer imports (None: NumPy or the package alone). ``folder`` is None for
    a file; for a folder, the names one of which it holds (empty: any folder)."""

    name: str
    suffixes: tuple[str, ...]
    reader: str | None
    writer: str | None
    kind: str
    extra: str | None
    module: str | None
    keeps_voxel_size: bool
    folder: tuple[str, ...] | None = None
    label: str = ""  # how the docs and the formats table name it

    @property
    def installed(self) -> bool:
        """Whether the library the format needs can be imported."""
        return self.module is None or importlib.util.find_spec(self.module) is not None

    def read(self, *args: Any, **kwargs: Any) -> Any:
        if self.reader is None:
            raise ValueError(f"the {self.name} format is written by this package, not read")
        return _function(self.reader)(*args, **kwargs)

    def write(self, *args: Any, **kwargs: Any) -> Any:
        if self.writer is None:
            raise ValueError(f"the {self.name} format is read by this package, not written")
        return _function(self.writer)(*args, **kwargs)

    def ends(self, name: str) -> str | None:
        """The longest of the suffixes that ``name`` ends with (any case), or None."""
        found = [s for s in self.suffixes if name.lower().endswith(s)]
        return max(found, key=len) if found else None


def _function(where: str) -> Any:
    """The function ``module.name`` of ``voxelworks.io``."""
    module, name = where.rsplit(".", 1)
    return getattr(importlib.import_module(f"voxelworks.io.{module}"), name)


_ZARR_MARKERS = ("zarr.json", ".zarray", ".zgroup")

FORMATS: tuple[Format, ...] = (
    # Volumes, in the order of VOLUME_FORMATS.
    Format("tiff", (".tif", ".tiff"), "_volumes.read_tiff", "_volumes.write_tiff", "volume", "cli", "tifffile", True,
           label="TIFF (ImageJ, OME-TIFF)"),
    Format("tiff-folder", (), "_volumes.read_tiff_folder", None, "volume", "cli", "tifffile", False, folder=(),
           label="folder of TIFF slices"),
    Format("zarr", (".zarr",), "_volumes.read_zarr", "_volumes.write_zarr", "volume", "dask", "zarr", True,
           folder=_ZARR_MARKERS, label="zarr, OME-Zarr"),
    Format("npy", (".npy",), "_volumes.read_npy", "_volumes.write_npy", "volume", None, None, False, label="NumPy"),
    Format("hdf5", (".h5", ".hdf5", ".hdf", ".nxs"), "_formats.read_hdf5", None, "volume", "hdf5", "h5py", True,
           label="HDF5"),
    Format("raw", (".raw",), "_formats.read_raw", None, "volume", None, None, False, label="raw binary"),
    Format("metaimage", (".mhd", ".mha"), "_formats.read_metaimage", None, "volume", None, None, True,
           label="MetaImage"),
    Format("nrrd", (".nrrd", ".nhdr"), "_formats.read_nrrd", None, "volume", "nrrd", "nrrd", True, label="NRRD"),
    Format("nifti", (".nii", ".nii.gz"), "_formats.read_nifti", None, "volume", "nifti", "nibabel", True,
           label="NIfTI"),
    # Tables: the spacing and unit they were measured with are in their metadata.
    Format("csv", (".csv",), "_tables.read_csv", "_tables.write_csv", "table", "tables", "pandas", True,
           label="CSV (metadata in NAME.csv.json)"),
    Format("parquet", (".parquet",), "_tables.read_parquet", "_tables.write_parquet", "table", "cli", "pyarrow", True,
           label="Parquet"),
    # Grains and contacts for ParaView, in physical coordinates: no voxel size to keep.
    Format("vtp", (".vtp",), None, "_vtk.write_grains_vtp", "points", None, None, False, label="VTK PolyData"),
    # Points (markers, probes) and surfaces in.
    Format("points", (".csv", ".npy"), "_volumes.read_points", None, "points", "tables", "pandas", False,
           label="points (z, y, x)"),
    Format("mesh", (".ply", ".obj", ".stl", ".off", ".vtk", ".vtu"), "_volumes.read_mesh", None, "mesh", "cli",
           "meshio", False, label="triangle mesh"),
)  # fmt: skip

SCANNER_FORMATS = ("hdf5", "raw", "metaimage", "nrrd", "nifti")


def named(name: str, kind: str = "volume") -> Format:
    """The format of ``kind`` called ``name``; KeyError for another."""
    for entry in FORMATS:
        if entry.name == name and entry.kind == kind:
            return entry
    raise KeyError(name)


def of_kind(kind: str) -> tuple[Format, ...]:
    return tuple(f for f in FORMATS if f.kind == kind)


def _by_suffix(path: Path, kind: str) -> Format | None:
    """The format of ``kind`` whose suffix ends the name, the longest suffix
    winning (``scan.nii.gz`` is NIfTI)."""
    found = [(len(s), f) for f in of_kind(kind) if (s := f.ends(path.name)) is not None]
    return max(found, key=lambda pair: pair[0])[1] if found else None


def volume_format_of(path: Path, raw: bool = False) -> Format | None:
    """The volume format a path is read as: by its suffix; else, for a folder,
    the first format whose marker files it holds (a zarr array or group), then
    a folder of slices; else raw where a raw layout is given for a file."""
    entry = _by_suffix(path, "volume")
    if entry is not None:
        return entry
    if path.is_dir():
        folders = sorted((f for f in of_kind("volume") if f.folder is not None), key=lambda f: not f.folder)
        for f in folders:
            if not f.folder or any((path / marker).exists() for marker in f.folder):
                return f
        return None
    if raw and path.is_file():
        return named("raw")  # the layout was given: whatever the name, it is read as raw voxels
    return None


def table_format_of(path: Path) -> Format:
    """The table format of a path by its suffix; CSV for any other suffix, as
    tables have always been written."""
    return _by_suffix(path, "table") or named("csv", "table")


def suffixes(kind: str, writes: bool = False) -> tuple[str, ...]:
    """The suffixes of the formats of ``kind`` (those written, with ``writes``), in order."""
    return tuple(s for f in of_kind(kind) if f.writer is not None or not writes for s in f.suffixes)


def volume_writer_of(path: Path) -> Format:
    """The volume format written to a path by its suffix; TIFF for any other
    suffix, as volumes have always been written."""
    written = [f for f in of_kind("volume") if f.writer is not None and f.ends(path.name)]
    return written[0] if written else named("tiff")


# The names and suffixes that the package's options and checks list.
VOLUME_FORMATS = tuple(f.name for f in of_kind("volume") if f.reader is not None)
VOLUME_SUFFIXES = suffixes("volume", writes=True)
TABLE_SUFFIXES = suffixes("table", writes=True)
# What the napari reader opens: the label volumes written with their voxel size.
NAPARI_SUFFIXES = tuple(s for f in of_kind("volume") if f.writer is not None and f.keeps_voxel_size for s in f.suffixes)


def format_table() -> list[dict[str, Any]]:
    """One row per format, as ``voxelworks formats`` prints them: ``format``
    (its name), ``kind``, ``suffixes`` (text), ``read`` and ``write`` (booleans),
    ``voxel_size`` (whether the format records one), ``extra`` (the pip extra, or
    None) and ``installed`` (whether its library can be imported here)."""
    return [
        {
            "format": f.name,
            "kind": f.kind,
            "suffixes": ", ".join(f.suffixes) or ("a folder" if f.folder is not None else ""),
            "read": f.reader is not None,
            "write": f.writer is not None,
            "voxel_size": f.keeps_voxel_size,
            "extra": f.extra,
            "installed": f.installed,
        }
        for f in FORMATS
    ]


def formats_help() -> str:
    """A short text naming the volume formats read, for a command's help."""
    parts = []
    for f in of_kind("volume"):
        if f.reader is None:
            continue
        said = ", ".join(f.suffixes) if f.suffixes else "a folder"
        parts.append(f"{f.name} ({said})")
    return "Volumes are read from " + "; ".join(parts) + ". The suffix chooses, or give the format by name."
