# Private native helpers of voxelworks (built from _chunks/): the one-pass tables,
# the contacts, segment's markers and watershed, the CSV writer, the correlation
# centres and the chunked adapter voxelworks.dask.
from collections.abc import Callable

import numpy as np
import numpy.typing as npt

SUM_COLUMNS: tuple[str, ...]
CONTACT_COLUMNS: tuple[str, ...]

def labelSums(block: npt.ArrayLike, origin: npt.ArrayLike) -> npt.NDArray[np.int64]: ...
def mergeSums(tables: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]: ...
def inertiaTables(
    sums: npt.ArrayLike, centres: npt.ArrayLike, fill: float = 0.0
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]: ...
def symmetricEigen(matrices: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
def windowTallies(
    block: npt.ArrayLike, origin: npt.ArrayLike, points: npt.ArrayLike, halfWidths: npt.ArrayLike
) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]: ...
def average(block: npt.ArrayLike, kernel: npt.ArrayLike, fill: float) -> npt.NDArray[np.float32]: ...
def variance(block: npt.ArrayLike, kernel: npt.ArrayLike, fill: float) -> npt.NDArray[np.float32]: ...
def centralMoments(
    sums: npt.ArrayLike,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64]]: ...
def labelTables(
    sums: npt.ArrayLike, rows: int, shape: npt.ArrayLike, minimumCount: int
) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
def windowQuotients(sums: npt.ArrayLike, counts: npt.ArrayLike) -> npt.NDArray[np.float32]: ...
def correlationCentres(shape: npt.ArrayLike, rows: int, step: int) -> npt.NDArray[np.int64]: ...
def contactSums(
    block: npt.ArrayLike, origin: npt.ArrayLike, core: npt.ArrayLike, connectivity: int, geometry: bool
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def blockTable(
    block: npt.ArrayLike,
    core: npt.ArrayLike,
    origin: npt.ArrayLike,
    shape: npt.ArrayLike,
    grey: npt.ArrayLike | None,
    visit: npt.ArrayLike | None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64] | None, npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def csvRows(columns: list[npt.NDArray[np.generic]], start: int, stop: int) -> bytes: ...
def distanceMarkers(
    distance: npt.ArrayLike, h: float, progress: Callable[[int, int], object] | None = None
) -> tuple[npt.NDArray[np.int32], int]: ...
def distanceWatershed(
    distance: npt.ArrayLike,
    markers: npt.ArrayLike,
    mask: npt.ArrayLike,
    progress: Callable[[int, int], object] | None = None,
) -> npt.NDArray[np.int32]: ...
def components(
    mask: npt.ArrayLike, connectivity: int = 6, invert: bool = False
) -> tuple[npt.NDArray[np.int32], int]: ...
def componentSizes(
    mask: npt.ArrayLike, connectivity: int = 6, invert: bool = False
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]: ...
def grainMotion(
    labels: npt.ArrayLike,
    first: npt.ArrayLike,
    second: npt.ArrayLike,
    boxes: npt.ArrayLike,
    starts: npt.ArrayLike,
    spacing: npt.ArrayLike,
    margin: int,
    search: int,
    tolerance: float,
    maxIterations: int,
    minVoxels: int,
    minNcc: float,
    windows: npt.ArrayLike,
) -> npt.NDArray[np.float64]: ...
