"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules:
one public function per job, each taking NumPy arrays (and dask arrays where a
chunked path exists), checking its arguments and choosing the in-memory or the
chunked path under a memory budget.

- ``measure(labels, grey)``, ``contacts(labels)``: tables of grains and of their
  contacts (``voxelworks.tables``, which also holds the column schema);
- ``smooth(grey, "gauss", 5)``: moving average or variance (``voxelworks.filters``);
- ``correlation(grey, rows)``: two-point correlation (``voxelworks.twopoint``);
- ``porosity(binary, points, half_width=r)``: local porosity (``voxelworks.pores``);
- ``curvature(faces, vertices)``: surface curvatures (``voxelworks.surfaces``).

Tables are pandas DataFrames (imported when called).
"""

from voxelworks.filters import smooth
from voxelworks.pores import porosity
from voxelworks.surfaces import curvature
from voxelworks.tables import ContactOverflow, Contacts, contacts, measure
from voxelworks.twopoint import correlation

__all__ = ["measure", "contacts", "smooth", "correlation", "porosity", "curvature", "Contacts", "ContactOverflow"]
