"""The row layouts of the native tables of sums, read from ``voxelworks._chunks``
(which fixes them): ``SUMS`` for the per-label rows of labelSums, mergeSums and
blockTable, ``CONTACTS`` for the per-pair rows of contactSums. Python code takes
a column's position from here, never as a number of its own."""

from __future__ import annotations

import voxelworks._chunks as _chunks

SUMS: tuple[str, ...] = tuple(_chunks.SUM_COLUMNS)
CONTACTS: tuple[str, ...] = tuple(_chunks.CONTACT_COLUMNS)
SUM_WIDTH = len(SUMS)
CONTACT_WIDTH = len(CONTACTS)


def sum_column(name: str) -> int:
    """The position of a column of the per-label sums."""
    return SUMS.index(name)


def contact_column(name: str) -> int:
    """The position of a column of the per-pair contact sums."""
    return CONTACTS.index(name)
