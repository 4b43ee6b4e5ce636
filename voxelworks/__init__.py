"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules.

``voxelworks.measure(labels, grey)`` and ``voxelworks.contacts(labels)`` return
tables (pandas, imported when called); they and the column schema live in
``voxelworks.tables``: ``from voxelworks.tables import COLUMNS``.
``voxelworks.segment(grey)`` turns a grey-level scan into grains (labels and a
record; scipy, scikit-image and edt, imported when called).
"""

from voxelworks.segment import Segmentation, segment
from voxelworks.tables import ContactOverflow, Contacts, contacts, measure

__all__ = ["measure", "contacts", "Contacts", "ContactOverflow", "segment", "Segmentation"]
