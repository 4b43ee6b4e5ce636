"""The one progress protocol of every function that takes ``progress=``.

``progress(step, done, total)`` is called with ``done = 0`` as each step starts,
``step`` naming it, and again with the units of the step done so far where the
step counts them (voxels for the passes over a volume, points, vertices or
grains elsewhere); ``total`` is the step's units in all (1 for a step that
counts nothing). A step may start afresh (``done`` back to 0), as the chunked
``segment`` does when a pass runs again with a wider halo. The callback's return
value is ignored; an exception it raises stops the work and is passed on.
"""

from __future__ import annotations

from collections.abc import Callable

Progress = Callable[[str, int, int], object]


def start(progress: Progress | None, step: str, total: int = 1) -> None:
    """Tells the caller's callback, if any, that a step of ``total`` units begins."""
    if progress is not None:
        progress(step, 0, total)


def counter(progress: Progress | None, step: str) -> Callable[[int, int], None] | None:
    """The ``(done, total)`` callback of a native step that counts its own units."""
    if progress is None:
        return None

    def count(done: int, total: int) -> None:
        progress(step, done, total)

    return count
