"""The figure sets, one per job that draws: the files each writes (named ``name.png``
and written in any of ``FIGURE_FORMATS``), the option a file needs, and the function
that draws them. A job checks the set's files before any work and draws it at the
end, so the two cannot drift apart."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from voxelworks.figures._drawing import named
from voxelworks.figures._grains import (
    CONTACT_FIGURES,
    MEASURE_FIGURES,
    SEGMENT_FIGURES,
    contacts_figures,
    measure_figures,
    segment_figures,
)
from voxelworks.figures._motion import MOTION_FIGURES, motion_figures

__all__ = ["FigureSet", "FIGURE_SETS", "figure_set"]


@dataclass(frozen=True)
class FigureSet:
    """The figures one job draws: ``files`` in the order drawn, ``needs`` the option a
    file is drawn with only (file -> option name), ``draw`` the function that writes them."""

    job: str
    files: tuple[str, ...]
    draw: Callable[..., Any]
    needs: Mapping[str, str] = field(default_factory=dict)

    def names(self, figure_format: str = "png", **given: bool) -> tuple[str, ...]:
        """The file names the job writes in ``figure_format`` with the options ``given``
        (a file whose option is not given as true is left out)."""
        return named([f for f in self.files if f not in self.needs or given.get(self.needs[f], False)], figure_format)


FIGURE_SETS = {
    s.job: s
    for s in (
        FigureSet("measure", MEASURE_FIGURES, measure_figures),
        FigureSet("segment", SEGMENT_FIGURES, segment_figures),
        FigureSet("contacts", CONTACT_FIGURES, contacts_figures),
        FigureSet(
            "track", MOTION_FIGURES, motion_figures, {f: "strain" for f in MOTION_FIGURES if f.startswith("strain_")}
        ),
    )
}


def figure_set(job: str) -> FigureSet:
    """The figure set of ``job`` (one of ``FIGURE_SETS``)."""
    try:
        return FIGURE_SETS[job]
    except KeyError:
        raise ValueError(
            f"voxelworks.figures.figure_set: job must be one of {', '.join(FIGURE_SETS)}, got {job!r}"
        ) from None
