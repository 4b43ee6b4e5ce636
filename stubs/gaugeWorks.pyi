# Typed signatures of the gaugeWorks extension module (two-point correlation,
# local porosity at points, curvatures of a triangulated surface), for type
# checkers and IDEs.
#
# Conventions: arguments are positional only; array inputs may be any array-like
# (converted to their element type); array outputs must be NumPy arrays of exactly
# their element type, C-contiguous, aligned and writable, else TypeError before
# any work; shapes that do not fit, or an output sharing memory with another
# argument, raise ValueError and nothing is written. Volumes are C-ordered
# (z, y, x) grids.

from collections.abc import Sequence
from typing import Annotated, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

_U8In: TypeAlias = Annotated[npt.ArrayLike, np.uint8]
_I32In: TypeAlias = Annotated[npt.ArrayLike, np.int32]
_F32In: TypeAlias = Annotated[npt.ArrayLike, np.float32]
_F32Out: TypeAlias = npt.NDArray[np.float32]
_F64Out: TypeAlias = npt.NDArray[np.float64]
# The modules refuse a float where they take an integer, so the stubs accept
# integer-like objects only (typing.SupportsInt would let a float through).
_Int: TypeAlias = SupportsIndex

def computeCorrelationFunction(grey: _F32In, table: _F64Out, step: _Int, threads: _Int, /) -> None:
    """Two-point correlation of a grey-level volume by exact offset length.

    grey: float32 (nz, ny, nx), read; values used as they are (no mean removed).
    table: float64 (nrows, 2), written: row c = (c-th smallest distinct length
        |d| of an integer offset, mean of f(p) * f(p + d) over centre voxels p and
        offsets of that length); NaN in column 1 where no pair was found. Centres
        lie every `step` voxels, far enough from the faces for their whole window.
    step: unsigned 32-bit int, at least 1.
    threads: unsigned 32-bit int, OpenMP threads, 0 for the default; the result
        has the same bits for any thread count and instruction set.
    Raises TypeError for a table of another kind, or a negative or float step or
    thread count; ValueError for step 0, a dimension plus step of 65536 or more,
    nrows of 65535 or more, or more rows than the volume has distinct offset lengths.
    Example: table = np.zeros((20, 2)); computeCorrelationFunction(grey, table, 1, 0)
    """

def computeCurvatures(
    faces: Sequence[Sequence[SupportsIndex]],
    vertices: Sequence[Sequence[SupportsFloat | SupportsIndex]],
    /,
) -> list[list[float]]:
    """Mean and Gaussian curvature and mixed area at every vertex of a triangle mesh.

    faces: F rows of three vertex indices (lists, tuples or other sequences; extra
        entries are ignored), read.
    vertices: V rows of three coordinates, read.
    Returns a new list of V rows [H, K, A]: the signed mean curvature (cotangent
    formula; its sign from the face normals), the Gaussian curvature (angle deficit
    over A) and the mixed (Voronoi) area A of the vertex. A vertex of no face gets
    [nan, inf, 0.0].
    Raises TypeError for a float or negative index, or a str in place of a row;
    ValueError for a row with fewer than three entries or an index of V or more.
    Example: rows = computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    """

def porosityFieldBinary(volume: _U8In, points: _I32In, halfWidths: _I32In, out: _F32Out, /) -> None:
    """Local porosity (mean percentage) in a cube around each of N points.

    volume: uint8 (nz, ny, nx), read: values 0 .. 100 count as they are, 101 .. 254
        as 100, and 255 is left out.
    points: int32 (N, 3), read: (z, y, x) of each point; it may lie outside.
    halfWidths: int32, at least N elements, read: half-width r of each cube
        (side 2r + 1), clipped to the volume.
    out: float32, at least N elements, written: element n = sum / count of the
        counted voxels of point n's cube in float32; NaN when none counts (an empty
        or all-255 window, a negative r). Elements from N on are not touched.
    Raises TypeError for an out array of another kind; ValueError if volume is not
    3-D, points is not (N, 3), or halfWidths or out hold fewer than N elements.
    Example: out = np.zeros(len(points), np.float32); porosityFieldBinary(coded, points, radii, out)
    """
