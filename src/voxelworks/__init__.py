"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules:
one public function per job, each taking NumPy arrays (and dask arrays where a
chunked path exists), checking its arguments and choosing the in-memory or the
chunked path under a memory budget. Each job is a subpackage whose
``__init__`` is its public face:

- ``voxelworks.tables``: ``measure(labels, grey)``, the table of grains, and
  ``contacts(labels)``, touching pairs with their geometry (and the column
  schema of both tables);
- ``voxelworks.segmentation``: ``segment(grey)``, a grey-level scan turned into
  grains, labels and a record (scipy and edt, imported when called), and
  ``compare_labels(truth, found)``, a segmentation against a known one;
- ``voxelworks.motion``: ``track(labels, grey0, grey1)``, how each grain moved
  and turned between two scans, and ``strain(kinematics, table)``, the
  packing's strain from the grains' displacements;
- ``voxelworks.packing``: ``fabric(pairs)``, fabric tensors of contact normals,
  branch vectors or long axes, and ``grading(table)``, the grading curve and
  its D-values, Cu and Cc;
- ``voxelworks.fields``: ``smooth(grey, "gauss", 5)``, ``correlation(grey,
  rows)``, ``porosity(binary, points, half_width=r)``, ``curvature(faces,
  vertices)``;
- ``voxelworks.figures``: every figure, one function each;
- ``voxelworks.io``: files in and out, the scanners' and viewers' formats, the
  napari reader (``voxelworks.io.napari``);
- ``voxelworks.synthetic`` (generated grains and scans), ``voxelworks.dask``
  (the chunked adapter) and ``voxelworks.cli`` (the command line).

The jobs' main functions are named here too (``voxelworks.measure``, ...; the
list is ``__init__.pyi``). Tables are pandas DataFrames (imported when called);
``voxelworks._core`` holds what every job shares (argument checks, dask helpers,
threads, the progress protocol). A ``progress=`` callback is called as
``progress(step, done, total)`` by every function that takes one (see
``voxelworks._core.progress``). Names and subpackages are imported on first
use, so that the command line (``voxelworks.cli``) starts, and answers an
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

import lazy_loader  # noqa: E402

# The public names are written once, in __init__.pyi (read by type checkers too),
# and imported on first use.
__getattr__, __dir__, __all__ = lazy_loader.attach_stub(__name__, __file__)


def _without_subpackages(names: list[str]) -> list[str]:
    """A star import brings the functions, not the subpackages: importing them all
    would load every extra (voxelworks.dask needs dask)."""
    with open(__file__.removesuffix(".py") + ".pyi", encoding="utf-8") as stub:
        whole = {line.split()[3] for line in stub if line.startswith("from . import ")}
    return [name for name in names if name not in whole]


__all__ = _without_subpackages(__all__)
