"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules:
one public function per job, each taking NumPy arrays (and dask arrays where a
chunked path exists), checking its arguments and choosing the in-memory or the
chunked path under a memory budget.

- ``measure(labels, grey)``: the table of grains (``voxelworks.tables``, which also
  holds the column schema of both tables);
- ``contacts(labels)``: touching pairs with their geometry (``voxelworks.tables``);
- ``grading(table)``: the grading curve and its D-values, Cu and Cc (``voxelworks.packing``);
- ``fabric(pairs)``: fabric tensors of contact normals, branch vectors or long axes
  (``voxelworks.packing``);
- ``smooth(grey, "gauss", 5)``: moving average or variance (``voxelworks.fields``);
- ``correlation(grey, rows)``: two-point correlation (``voxelworks.fields``);
- ``porosity(binary, points, half_width=r)``: local porosity (``voxelworks.fields``);
- ``curvature(faces, vertices)``: surface curvatures (``voxelworks.fields``);
- ``segment(grey)``: a grey-level scan turned into grains, labels and a record
  (``voxelworks.segmentation``; scipy and edt, imported when called);
- ``compare_labels(truth, found)``: matches, splits, merges, misses and false grains
  of a segmentation against a known one (``voxelworks.segmentation``);
- ``track(labels, grey0, grey1)``: how each grain moved and turned between two
  scans (``voxelworks.motion``); ``strain(kinematics, table)``: the packing's
  strain from the grains' displacements (``voxelworks.motion``).

Tables are pandas DataFrames (imported when called). Files in and out live in
``voxelworks.io``, the command line in ``voxelworks.cli``; ``voxelworks._core`` holds
what every job shares (argument checks, dask helpers, threads, the progress
protocol). A ``progress=`` callback is called as ``progress(step, done, total)`` by
every function that takes one (see ``voxelworks._core.progress``). The names are
imported on first use, so that the command line (``voxelworks.cli``) starts, and answers an
interrupt, before NumPy and the native modules are loaded.
"""

from __future__ import annotations

import sys

# What the command says when it is interrupted before it wrote anything (its one home).
_NOTHING_LEFT = "nothing was left half-written"
_INTERRUPTED = f"voxelworks: interrupted; {_NOTHING_LEFT}"


def _quiet_interrupt(signum: int, frame: object) -> None:
    sys.stderr.write(_INTERRUPTED + "\n")
    raise SystemExit(130)


def _command_starting() -> None:
    """Run as the ``voxelworks`` command, an interrupt from here until ``cli.main``
    takes over (the imports take tens of milliseconds, more on a cold cache) ends
    the run with the command's one line and exit code 130, not a traceback. This is
    the first line of the command's own code; ``main`` puts Python's handler back."""
    script = sys.argv[0] if sys.argv else ""
    entry = getattr(sys.modules.get("__main__"), "__file__", None)
    if entry != script or script.replace("\\", "/").rsplit("/", 1)[-1] != "voxelworks":
        return
    import signal

    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _quiet_interrupt)


_command_starting()

import importlib  # noqa: E402
import importlib.util  # noqa: E402
import types  # noqa: E402
from typing import TYPE_CHECKING, Any  # noqa: E402

if TYPE_CHECKING:
    from voxelworks.fields import correlation, curvature, porosity, smooth
    from voxelworks.motion import strain, track
    from voxelworks.packing import Grading, fabric, grading
    from voxelworks.segmentation import LabelComparison, Segmentation, compare_labels, segment
    from voxelworks.tables import ContactOverflow, Contacts, contacts, measure

# Each public name and the module it lives in.
_HOMES = {
    "measure": "tables",
    "contacts": "tables",
    "fabric": "packing",
    "grading": "packing",
    "Grading": "packing",
    "smooth": "fields",
    "correlation": "fields",
    "porosity": "fields",
    "curvature": "fields",
    "segment": "segmentation",
    "Segmentation": "segmentation",
    "compare_labels": "segmentation",
    "LabelComparison": "segmentation",
    "Contacts": "tables",
    "ContactOverflow": "tables",
    "track": "motion",
    "strain": "motion",
}

__all__ = [
    "measure",
    "contacts",
    "fabric",
    "grading",
    "Grading",
    "smooth",
    "correlation",
    "porosity",
    "curvature",
    "segment",
    "Segmentation",
    "compare_labels",
    "LabelComparison",
    "Contacts",
    "ContactOverflow",
    "track",
    "strain",
]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        # A public submodule (voxelworks.io, voxelworks.dask, ...) reached as an attribute.
        if name.startswith("_") or importlib.util.find_spec(f"voxelworks.{name}") is None:
            raise AttributeError(f"module 'voxelworks' has no attribute {name!r}")
        return importlib.import_module(f"voxelworks.{name}")
    value = getattr(importlib.import_module(f"voxelworks.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))


class _Package(types.ModuleType):
    """Importing the submodule ``voxelworks.fabric`` would bind the package's name
    ``fabric`` to that module; the public name stays the function, as an eager
    ``from voxelworks.fabric import fabric`` in this file would leave it."""

    def __setattr__(self, name: str, value: Any) -> None:
        if name in _HOMES and isinstance(value, types.ModuleType):
            return
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
