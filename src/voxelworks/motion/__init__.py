"""Grains through time: ``track(labels, grey0, grey1)``, how each grain of a
first scan moved and turned by a second scan, and ``strain(kinematics, table)``,
the packing's strain from the grains' displacements (a Delaunay tessellation of
the centres, the tetrahedra that count said in ``voxelworks.motion._strain``)."""

from voxelworks.motion._strain import LONG_EDGE, SLIVER_QUALITY, strain, tetrahedra
from voxelworks.motion._tracking import STATUS, phase_shift, rotation_vectors, track

__all__ = [
    "track",
    "STATUS",
    "rotation_vectors",
    "phase_shift",
    "strain",
    "tetrahedra",
    "SLIVER_QUALITY",
    "LONG_EDGE",
]
