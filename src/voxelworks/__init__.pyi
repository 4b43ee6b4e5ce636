# The package's public names, written once: type checkers read them here, and
# the lazy loader of __init__.py imports each from its subpackage on first use.
# Relative imports only (the loader reads nothing else as a name); "name as name"
# is how a stub says that a name is the package's own, not a private import.

from . import cli as cli
from . import dask as dask
from . import fields as fields
from . import figures as figures
from . import io as io
from . import jobs as jobs
from . import motion as motion
from . import packing as packing
from . import segmentation as segmentation
from . import synthetic as synthetic
from . import tables as tables
from .fields import correlation as correlation
from .fields import curvature as curvature
from .fields import porosity as porosity
from .fields import smooth as smooth
from .motion import strain as strain
from .motion import track as track
from .packing import Grading as Grading
from .packing import fabric as fabric
from .packing import grading as grading
from .segmentation import LabelComparison as LabelComparison
from .segmentation import Segmentation as Segmentation
from .segmentation import compare_labels as compare_labels
from .segmentation import segment as segment
from .tables import ContactOverflow as ContactOverflow
from .tables import Contacts as Contacts
from .tables import contacts as contacts
from .tables import measure as measure

# The command's interrupt handling, defined in __init__.py for voxelworks.cli.
_NOTHING_LEFT: str
_INTERRUPTED: str

def _quiet_interrupt(signum: int, frame: object) -> None: ...
