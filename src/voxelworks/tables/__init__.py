"""Tables of grains and of their contacts, from label volumes in memory or chunked
(dask), with the same columns on both paths: ``measure`` (one row per grain) and
``contacts`` (one row per touching pair, with the contact's geometry). Every
column of both is declared once in ``SCHEMA``."""

from voxelworks.tables._contacts import CONNECTIVITIES, MIN_FACES, NOTES, contacts
from voxelworks.tables._labels import ContactOverflow, Contacts
from voxelworks.tables._measure import BYTES_PER_VOXEL, measure, needs_chunks
from voxelworks.tables._schema import (
    AXES,
    BOX_COLUMNS,
    COLUMNS,
    GEOMETRY_COLUMNS,
    GREY_COLUMNS,
    INTERFACE_COLUMNS,
    LONG_AXIS,
    LONG_AXIS_VOXELS,
    MODULE_AXIS_COLUMNS,
    PAIR_COLUMNS,
    PHYSICAL_AXIS_COLUMNS,
    SCHEMA,
    Column,
)

__all__ = [
    "measure",
    "contacts",
    "needs_chunks",
    "Contacts",
    "ContactOverflow",
    "Column",
    "SCHEMA",
    "COLUMNS",
    "GREY_COLUMNS",
    "PAIR_COLUMNS",
    "GEOMETRY_COLUMNS",
    "INTERFACE_COLUMNS",
    "LONG_AXIS",
    "LONG_AXIS_VOXELS",
    "CONNECTIVITIES",
    "NOTES",
    "MIN_FACES",
    "AXES",
    "BYTES_PER_VOXEL",
    "BOX_COLUMNS",
    "MODULE_AXIS_COLUMNS",
    "PHYSICAL_AXIS_COLUMNS",
]
