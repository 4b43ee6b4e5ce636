"""The packing as a whole: ``fabric(table)``, second-order tensors of the contact
normals, branch vectors or grains' long axes (their figures are
``voxelworks.figures``'), and ``grading(table)``, the grading curve with its
D-values, Cu and Cc."""

from voxelworks.packing._fabric import MIN_DIRECTIONS, WEIGHTS, Fabric, fabric, fabric_json, tensor_of, write_fabric
from voxelworks.packing._grading import PERCENTS, SIZES, Grading, grading, sieve_sizes

__all__ = [
    "fabric",
    "Fabric",
    "tensor_of",
    "fabric_json",
    "write_fabric",
    "MIN_DIRECTIONS",
    "WEIGHTS",
    "grading",
    "Grading",
    "sieve_sizes",
    "SIZES",
    "PERCENTS",
]
