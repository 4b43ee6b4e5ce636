"""Curvatures at the vertices of a triangulated surface: ``voxelworks.curvature``."""

from __future__ import annotations

from typing import Any, cast

import numpy as np

from voxelworks._core import checks
from voxelworks._core import progress as reporting
from voxelworks._core.progress import Progress

__all__ = ["curvature", "COLUMNS"]

COLUMNS = ("vertex", "x", "y", "z", "mean_curvature", "gaussian_curvature", "area")
# Bytes held per vertex and per face (measured on meshes of 10^4 to 10^6
# vertices): the coordinates, the module's per-vertex sums and per-face
# records, the result rows and the table.
BYTES_PER_VERTEX = 320
BYTES_PER_FACE = 96


def needs_memory(faces: int, vertices: int) -> int:
    return vertices * BYTES_PER_VERTEX + faces * BYTES_PER_FACE


def curvature(faces: Any, vertices: Any, *, memory: int | str | None = None, progress: Progress | None = None) -> Any:
    """Signed mean curvature H, Gaussian curvature K (angle deficit over the
    mixed area) and mixed area A at every vertex of the triangulated surface
    given by ``faces`` ((F, 3) vertex indices) and ``vertices`` ((V, 3) x, y, z)
    (``gaugeWorks.computeCurvatures``, bit for bit). A pandas DataFrame with the
    columns ``vertex``, ``x``, ``y``, ``z``, ``mean_curvature``,
    ``gaussian_curvature`` and ``area``. A surface needing more than ``memory``
    (bytes, or '8G', '25%') is refused: there is no chunked path. ``progress(step,
    done, total)``, if given, is called as the step starts (total: the vertices).

    Example: ``voxelworks.curvature(faces, vertices)``.
    """
    fn = "voxelworks.curvature"
    tri, points = checks.mesh(faces, vertices, fn)
    budget = None if memory is None else checks.memory(memory, fn)
    checks.within_budget(
        needs_memory(len(tri), len(points)), budget, fn, f"a surface of {len(points)} vertices and {len(tri)} triangles"
    )
    import pandas as pd

    import gaugeWorks

    reporting.start(progress, "curvatures", len(points))
    # Arrays, not lists: the module reads them straight from their buffers (its
    # stub names only the lists it also takes).
    rows = np.asarray(gaugeWorks.computeCurvatures(cast(Any, tri), cast(Any, points)), dtype=np.float64).reshape(-1, 3)
    return pd.DataFrame(
        dict(
            zip(
                COLUMNS,
                (np.arange(len(points)), points[:, 0], points[:, 1], points[:, 2], rows[:, 0], rows[:, 1], rows[:, 2]),
                strict=True,
            )
        )
    )
