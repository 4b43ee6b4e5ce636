"""Inputs that setVoronoi expects from its caller."""

from typing import Any

import numpy as np


def offset_shells(k: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The offset list and shell index for a search margin of k voxels.

    Returns (offsets, shell): every integer offset (dz, dy, dx) of length at
    most k, sorted by increasing length (ties in (dz, dy, dx) order) as an
    int32 (m, 3) array, and shell[d] = the number of offsets shorter than d for
    d = 0..k, as int32. A voxel at distance G from the nearest seed is then
    searched over the offsets of length floor(G) up to floor(G) + 1.

    >>> offsets, shell = offset_shells(2)
    >>> shell.tolist()
    [0, 1, 27]
    >>> len(offsets), offsets[:2].tolist()
    (33, [[0, 0, 0], [-1, 0, 0]])
    """
    r = np.arange(-k, k + 1)
    d = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    length = np.sqrt((d.astype(np.float64) ** 2).sum(1))
    d, length = d[length <= k], length[length <= k]
    order = np.argsort(length, kind="stable")  # meshgrid order breaks ties
    d, length = d[order], length[order]
    return d.astype(np.int32), np.searchsorted(length, np.arange(k + 1)).astype(np.int32)
