"""Fields over a volume: ``smooth`` (moving average or variance of the grey
levels), ``correlation`` (the two-point correlation function), ``porosity``
(local porosity around points), ``curvature`` (curvatures over a surface mesh),
and the offsets that ``voxelworks.dask.setVoronoi`` searches (``offset_shells``).

Names that each job has its own of carry its name here: ``smooth_needs_chunks``
and ``porosity_needs_chunks`` (whether a volume of a shape takes the chunked
path under a memory budget), and the columns of each table."""

from voxelworks._core.checks import KERNELS
from voxelworks.fields._filters import kernel_weights, smooth
from voxelworks.fields._filters import needs_chunks as smooth_needs_chunks
from voxelworks.fields._pores import COLUMNS as POROSITY_COLUMNS
from voxelworks.fields._pores import code_binary, grid_points, porosity
from voxelworks.fields._pores import needs_chunks as porosity_needs_chunks
from voxelworks.fields._surfaces import COLUMNS as CURVATURE_COLUMNS
from voxelworks.fields._surfaces import curvature
from voxelworks.fields._twopoint import COLUMNS as CORRELATION_COLUMNS
from voxelworks.fields._twopoint import MAX_ROWS as MAX_CORRELATION_ROWS
from voxelworks.fields._twopoint import check_budget as check_correlation_budget
from voxelworks.fields._twopoint import correlation
from voxelworks.fields._twopoint import levels as correlation_levels
from voxelworks.fields._voronoi import offset_shells

__all__ = [
    "smooth",
    "kernel_weights",
    "smooth_needs_chunks",
    "KERNELS",
    "correlation",
    "correlation_levels",
    "check_correlation_budget",
    "MAX_CORRELATION_ROWS",
    "CORRELATION_COLUMNS",
    "porosity",
    "grid_points",
    "code_binary",
    "porosity_needs_chunks",
    "POROSITY_COLUMNS",
    "curvature",
    "CURVATURE_COLUMNS",
    "offset_shells",
]
