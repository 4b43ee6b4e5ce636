"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules.

``voxelworks.measure(labels, grey)`` and ``voxelworks.contacts(labels)`` return
tables (pandas, imported when called); they and the column schema live in
``voxelworks.tables``: ``from voxelworks.tables import COLUMNS``.
"""

from voxelworks.contact_geometry import contacts
from voxelworks.fabric import fabric
from voxelworks.tables import ContactOverflow, Contacts, measure

__all__ = ["measure", "contacts", "fabric", "Contacts", "ContactOverflow"]
