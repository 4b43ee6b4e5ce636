"""What both tables share: the label values turned into table rows (renumbered
densely where they are sparse), the records they return and pandas."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np

from voxelworks._core import checks, graph

# Label values beyond both of these are renumbered (in order) first, so that the
# per-label tables (a few hundred bytes a row with the contact tables) stay
# about as small as the label volume itself: a row per 64 voxels at most.
_DENSE_LIMIT = 1 << 20
_VOXELS_PER_ROW = 64


class ContactOverflow(ValueError):
    """A label touches more labels than the contact counts (8-bit) can hold.
    ``labels``: the first few such labels; ``problem``: what happened, without
    the way out (which the Python call and the command line name differently)."""

    def __init__(self, labels: list[int]) -> None:
        self.labels = labels
        self.problem = (
            f"labels {labels} touch more than 255 other labels; the contact counts of labelContacts are 8-bit"
        )
        super().__init__(f"{self.problem} (measure with coordination=False to leave them out)")


class Contacts(NamedTuple):
    pairs: Any  # DataFrame: label_a < label_b, voxels (and the geometry columns); sorted by (label_a, label_b)
    coordination: Any  # Series indexed by label: number of labels each touches (int64)


def pandas() -> Any:
    """pandas, which the tables are made of (the ``tables`` extra)."""
    try:
        import pandas as pd
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("voxelworks.measure needs pandas: pip install 'voxelworks[tables]'") from error
    return pd


# ----- label values ---------------------------------------------------------------------


class Labels(NamedTuple):
    volume: Any  # uint32, numbered 0 .. n - 1 (NumPy C-contiguous or dask)
    n: int  # rows of the per-label tables
    names: np.ndarray[Any, Any] | None  # original label of each row when renumbered, else None


def numpy_labels(labels: np.ndarray[Any, Any], fn: str) -> Labels:
    if labels.size == 0:
        return Labels(np.zeros(labels.shape, np.uint32), 1, None)
    high = int(labels.max())
    low = int(labels.min()) if np.issubdtype(labels.dtype, np.signedinteger) else 0
    checks.label_range(low, high, labels.dtype, fn)
    if high < max(_DENSE_LIMIT, labels.size // _VOXELS_PER_ROW):
        return Labels(np.ascontiguousarray(labels, dtype=np.uint32), high + 1, None)
    names, ranks = graph.dense_ranks(labels)
    return Labels(ranks, len(names), names.astype(np.int64))


def dask_labels(labels: Any, fn: str) -> Labels:
    if labels.size == 0:
        return Labels(labels.astype(np.uint32), 1, None)
    signed = np.issubdtype(labels.dtype, np.signedinteger)
    high, low = graph.compute(labels.max(), labels.min() if signed else 0)
    checks.label_range(int(low), int(high), labels.dtype, fn)
    if int(high) < max(_DENSE_LIMIT, labels.size // _VOXELS_PER_ROW):
        return Labels(labels.astype(np.uint32), int(high) + 1, None)
    names = graph.lazy_names(labels)
    return Labels(graph.rank_blocks(labels, names), len(names), names)
