"""The one adapter from the package's progress protocol (``progress(step, done,
total)``) to a bar on standard error."""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Callable, Iterator
from typing import Any

# Progress bars are drawn when standard error is a terminal; this variable
# forces them on (1) or off (0), as for a log that should show them.
PROGRESS_ENV = "VOXELWORKS_PROGRESS"

# What a step counts, from its name (the first word that matches): voxels for the
# passes over a volume, tasks for the jobs' other chunked steps (dask's).
_UNITS = (
    ("reading", "slice"),
    ("measuring", "voxel"),
    ("(chunked)", "task"),
    ("tracking", "grain"),
    ("placing", "grain"),
)


def shown(quiet: bool) -> bool:
    forced = os.environ.get(PROGRESS_ENV, "").strip().lower()
    if quiet or forced in ("0", "no", "off"):
        return False
    return forced in ("1", "yes", "on") or sys.stderr.isatty()


def unit_of(step: str, total: int) -> str:
    for word, unit in _UNITS:
        if word in step:
            return unit
    return "voxel" if total > 1 else "step"


@contextlib.contextmanager
def bars(quiet: bool) -> Iterator[Callable[[str, int, int], None] | None]:
    """A progress callback drawing one bar: none when quiet, nor (unless forced by
    VOXELWORKS_PROGRESS=1) where standard error is not a terminal, so that a log
    of a refused run holds its one error line. Each step (or a step that starts
    afresh) restarts the bar under its own name, so that the time left is that
    of the step shown."""
    if not shown(quiet):
        yield None
        return
    from tqdm import tqdm

    bar: Any = tqdm(total=None, file=sys.stderr, leave=False, unit="step", unit_scale=True, dynamic_ncols=True)
    current = [""]

    def report(step: str, done: int, total: int) -> None:
        if step != current[0] or bar.total != total or done < bar.n:
            current[0] = step
            bar.unit = unit_of(step, total)
            bar.set_description_str(step, refresh=False)
            bar.reset(total=total)
        bar.update(done - bar.n)

    try:
        yield report
    finally:
        bar.close()
