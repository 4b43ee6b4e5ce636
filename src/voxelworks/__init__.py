"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules:
one public function per job, each taking NumPy arrays (and dask arrays where a
chunked path exists), checking its arguments and choosing the in-memory or the
chunked path under a memory budget.

- ``measure(labels, grey)``: the table of grains (``voxelworks.tables``, which also
  holds the column schema);
- ``contacts(labels)``: touching pairs with their geometry (``voxelworks.contact_geometry``);
- ``fabric(pairs)``: fabric tensors of contact normals, branch vectors or long axes
  (``voxelworks.fabric``);
- ``smooth(grey, "gauss", 5)``: moving average or variance (``voxelworks.filters``);
- ``correlation(grey, rows)``: two-point correlation (``voxelworks.twopoint``);
- ``porosity(binary, points, half_width=r)``: local porosity (``voxelworks.pores``);
- ``curvature(faces, vertices)``: surface curvatures (``voxelworks.surfaces``);
- ``segment(grey)``: a grey-level scan turned into grains, labels and a record
  (``voxelworks.segmentation``; scipy and edt, imported when called).

Tables are pandas DataFrames (imported when called).
"""

from voxelworks.contact_geometry import contacts
from voxelworks.fabric import fabric
from voxelworks.filters import smooth
from voxelworks.pores import porosity
from voxelworks.segmentation import Segmentation, segment
from voxelworks.surfaces import curvature
from voxelworks.tables import ContactOverflow, Contacts, measure
from voxelworks.twopoint import correlation

__all__ = [
    "measure",
    "contacts",
    "fabric",
    "smooth",
    "correlation",
    "porosity",
    "curvature",
    "segment",
    "Segmentation",
    "Contacts",
    "ContactOverflow",
]
