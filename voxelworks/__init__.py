"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules.

``voxelworks.measure(labels, grey)`` and ``voxelworks.contacts(labels)`` return
tables (pandas, imported when called); the module behind them is
``voxelworks.measure`` in ``sys.modules``, whose names import as usual:
``from voxelworks.measure import COLUMNS``.
"""

from voxelworks.measure import Contacts, ContactOverflow, contacts, measure

__all__ = ["measure", "contacts", "Contacts", "ContactOverflow"]
