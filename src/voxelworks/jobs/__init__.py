"""One function per command of ``voxelworks``: what a command runs, callable
from Python with the same options (``voxelworks.jobs.segment("scan.h5",
"labels.zarr", memory="2G")`` runs what ``voxelworks segment scan.h5 -o
labels.zarr --memory 2G`` runs).

Each job takes paths (or opened ``voxelworks.io.Volume``s), checks every output
it will write before any work (tables and the metadata files beside them,
figures in the chosen format, volumes), parses its memory budget once, at its
start (``memory``: bytes, or text such as '2G' or '25%' of the memory available
then), and hands those bytes to everything it does: the choice of the chunked
path (its own estimate of the bytes it needs against the budget), dask's chunk
size, the readers' limit, the segmentation's windows. Work beyond the budget
goes chunk by chunk where the job has a chunked path, and is refused, naming
the budget and the need, where it has none. Outputs land together when the job
ends, or none does. Every table records the voxel size and its unit (the input
file's unless given; "voxels" where none is known), the command or call that
made it, its inputs and the package's version (``voxelworks.io.read_table``
gives them back as ``attrs``).

Each returns a ``Result``: the paths written, the table or record computed, its
counts, and its closing line (``str(result)``). Progress goes to ``progress(step,
done, total)`` (``voxelworks._core.progress``). Refusals name parameters:
``ArgumentError.argument``, and ``OptionConflict`` (options that do not go
together) whose ``said(names)`` names them in another front's words, as do the
warnings ``SpacingDiffers`` and the closing line (``Result.said``).
"""

from voxelworks._core.budget import Budget
from voxelworks._core.checks import (
    CONNECTIVITIES,
    INT32_MAX,
    KERNELS,
    SOLID,
    SPLITS,
    THRESHOLDS,
    WEIGHTS,
    ArgumentError,
    ElementTypeError,
    one_line,
)
from voxelworks.jobs._fields import correlation, curvature, porosity, smooth
from voxelworks.jobs._run import (
    DEFAULT_MEMORY,
    FabricCaution,
    OptionConflict,
    Reading,
    Refused,
    Result,
    SpacingDiffers,
    Worded,
)
from voxelworks.jobs._segment import segment
from voxelworks.jobs._synthetic import synthetic
from voxelworks.jobs._tables import contacts, measure
from voxelworks.jobs._track import TRACK_BYTES_PER_VOXEL, track, track_need

__all__ = [
    "measure",
    "contacts",
    "smooth",
    "correlation",
    "porosity",
    "curvature",
    "synthetic",
    "segment",
    "track",
    "Result",
    "Reading",
    "Budget",
    "DEFAULT_MEMORY",
    "OptionConflict",
    "Refused",
    "SpacingDiffers",
    "FabricCaution",
    "Worded",
    "ArgumentError",
    "ElementTypeError",
    "TRACK_BYTES_PER_VOXEL",
    "track_need",
    "CONNECTIVITIES",
    "one_line",
    "KERNELS",
    "SOLID",
    "SPLITS",
    "THRESHOLDS",
    "WEIGHTS",
    "INT32_MAX",
]
