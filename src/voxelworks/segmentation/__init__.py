"""From a grey-level scan to grains: ``segment(grey)`` returns a uint32 label volume
(0 = pore, grains 1..N) and a ``Segmentation`` record. The route and its steps are
described in ``_segment``; the steps live in ``_steps``, the chunked route in ``_chunked``.
``compare_labels(truth, found)`` (``_compare``) scores a segmentation against a known one."""

from voxelworks.segmentation._chunked import WindowsDisagree
from voxelworks.segmentation._compare import LabelComparison, compare_labels
from voxelworks.segmentation._segment import SOLID, SPLITS, check_options, needs_chunks, segment, smoothing_kernel
from voxelworks.segmentation._steps import (
    BYTES_PER_VOXEL,
    CHUNKED_STEPS,
    EXACT_BINS,
    FINE_BINS,
    LOCAL_K,
    SEGMENT_STEPS,
    Segmentation,
    otsu_threshold,
)

__all__ = [
    "segment",
    "compare_labels",
    "LabelComparison",
    "check_options",
    "Segmentation",
    "otsu_threshold",
    "smoothing_kernel",
    "needs_chunks",
    "SEGMENT_STEPS",
    "CHUNKED_STEPS",
    "FINE_BINS",
    "LOCAL_K",
    "SOLID",
    "BYTES_PER_VOXEL",
    "EXACT_BINS",
    "SPLITS",
    "WindowsDisagree",
]
