"""The ``voxelworks`` command: read a volume or a mesh, measure, write a table,
a volume or figures. ``main`` runs it (see ``_main``); the commands, their
options and progress bars live in ``_commands``.

Exit codes, the same for every command (``measure``, ``contacts``, ``smooth``,
``correlation``, ``porosity``, ``curvature``, ``synthetic``, ``segment``):

- 0: done; the last line on standard output says what was written where;
- 1: a failure: a missing, unreadable or unsuitable input, an output that exists
  without ``--overwrite``, input the function refuses (labels that are not
  integers, volumes on different grids, a solid phase that is empty), a full disk;
- 2: wrong usage: an unknown option, or an option's value that the library refuses
  whatever the input (``--spacing 1 0 1``, ``segment --h 0``, ``--memory lots``) or
  that the input's header already rules out (a window wider than the volume,
  ``segment --threshold 5000`` for 8-bit grey values); named, and before any
  volume is read;
- 130 after an interrupt, 128 + the signal's number after SIGTERM or SIGHUP.
"""

from voxelworks.cli._main import INTERRUPTED, NOTHING_LEFT, Stopped, main

__all__ = ["main", "Stopped", "INTERRUPTED", "NOTHING_LEFT"]
