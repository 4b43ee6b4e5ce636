"""Volumes in (multi-page TIFF, folders of TIFF slices, zarr, .npy), points and
meshes in, and tables and volumes out (CSV, Parquet, TIFF, zarr, .npy).

Inputs are opened without reading them: memory-mapped where the format allows
(.npy, uncompressed TIFF), else read on demand, so a volume can be read whole or
handed to dask chunk by chunk. An input that would lose data when read as a
volume (TIFF pages of two kinds, a slice that is not a file) is refused, naming
the file and what differs.

Every output is written under a temporary name in its own folder and renamed
when complete: an interrupted or failed write (a full disk included) leaves no
partial file, and with ``overwrite=False`` the final rename refuses to replace
an output that appeared while this one was written. Within ``outputs_together``
(a command's run) the renames wait for the end of the block, so that the outputs
of one run are in place together or not at all.

The scanners' and viewers' formats (HDF5, MetaImage, NRRD, NIfTI, raw, OME-Zarr
and ImageJ TIFF calibration; ``voxelworks.io._formats``) and the VTK point
clouds of the tables (``write_grains_vtp``, ``write_contacts_vtp``) are named
here too; ``voxelworks.io.napari`` is the napari reader (``napari.yaml``).

Every format is declared once, in ``FORMATS`` (``voxelworks.io._registry``): its
suffixes, reader, writer, kind, extra and whether it keeps the voxel size. The
suffix lists, the formats that ``open_volume`` and ``write_volume`` find, the
napari reader's suffixes and ``format_table()`` are read from it.
"""

from voxelworks.io._atomic import (
    OutputExists,
    OutputIsInput,
    atomic_path,
    check_apart,
    check_output,
    output_folder,
    outputs_together,
    stop_seen,
    written_at,
)
from voxelworks.io._formats import (
    PYRAMID_EDGE,
    InputRefused,
    MissingExtra,
    RawLayout,
    UnusableVoxelSize,
    element_type,
    format_of,
    imagej_tiff_args,
    normal_unit,
    ome_zarr_level,
    ome_zarr_metadata,
    open_format,
    pyramid_levels,
    split_dataset,
    tiff_calibration,
    write_ome_zarr,
)
from voxelworks.io._mapped import file_chunks, from_mapped, read_rows
from voxelworks.io._registry import (
    FORMATS,
    TABLE_SUFFIXES,
    VOLUME_FORMATS,
    VOLUME_SUFFIXES,
    Format,
    format_table,
    formats_help,
)
from voxelworks.io._tables import CSV_ROWS, metadata_path, read_table, write_table
from voxelworks.io._volumes import (
    RESUME_RECORD,
    LabelsBeyondImageJ,
    Volume,
    load_npy,
    open_volume,
    read_mesh,
    read_points,
    refuse_unfinished,
    resume_folder,
    write_volume,
    write_zarr_resumable,
)
from voxelworks.io._vtk import ColumnsLeftOut, write_contacts_vtp, write_grains_vtp

__all__ = [
    "Volume",
    "open_volume",
    "check_output",
    "check_apart",
    "OutputIsInput",
    "OutputExists",
    "InputRefused",
    "outputs_together",
    "output_folder",
    "load_npy",
    "atomic_path",
    "write_table",
    "read_table",
    "metadata_path",
    "write_volume",
    "write_zarr_resumable",
    "resume_folder",
    "refuse_unfinished",
    "read_points",
    "read_mesh",
    "VOLUME_FORMATS",
    "TABLE_SUFFIXES",
    "VOLUME_SUFFIXES",
    "stop_seen",
    "written_at",
    "file_chunks",
    "from_mapped",
    "read_rows",
    "CSV_ROWS",
    "RESUME_RECORD",
    "FORMATS",
    "Format",
    "format_table",
    "formats_help",
    "LabelsBeyondImageJ",
    "RawLayout",
    "MissingExtra",
    "UnusableVoxelSize",
    "format_of",
    "split_dataset",
    "open_format",
    "tiff_calibration",
    "ome_zarr_level",
    "normal_unit",
    "element_type",
    "imagej_tiff_args",
    "write_ome_zarr",
    "ome_zarr_metadata",
    "pyramid_levels",
    "PYRAMID_EDGE",
    "write_grains_vtp",
    "write_contacts_vtp",
    "ColumnsLeftOut",
]
