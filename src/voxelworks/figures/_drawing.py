"""What every figure of the package is drawn and saved with: a journal column's
width, print-sized type and fonts embedded, set in one place (every module of
``voxelworks.figures`` draws with it; the package is its public face)."""

from __future__ import annotations

import functools
import os
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar, cast

FIGURE_FORMATS = ("png", "pdf", "svg")
MM = 1 / 25.4  # inches
# Journal column widths in inches: single (85 mm) and double (177 mm).
COLUMN_WIDTHS = {"single": 85 * MM, "double": 177 * MM}
_DPI = 300  # PNG: the resolution journals ask of line art with grey levels
# The one place where the figures' type is set: print sizes (7-8 pt at a
# column's width), and fonts embedded on saving (TrueType in PDF, not Type 3;
# glyphs drawn as paths in SVG, which then needs no font on the reader's side).
_STYLE: Any = {
    "font.size": 8,
    "axes.titlesize": 8,
    "axes.labelsize": 8,
    "xtick.labelsize": 7,
    "ytick.labelsize": 7,
    "legend.fontsize": 7,
    "figure.titlesize": 8,
    "pdf.fonttype": 42,
    "ps.fonttype": 42,
    "svg.fonttype": "path",
}
_F = TypeVar("_F", bound=Callable[..., Any])


def styled(draw: _F) -> _F:
    """Draws a figure function's texts in the figures' type sizes."""

    @functools.wraps(draw)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        import matplotlib

        with matplotlib.rc_context(_STYLE):
            return draw(*args, **kwargs)

    return cast(_F, wrapper)


def new_figure(width: str | tuple[float, float] = "single", height: float | None = None) -> Any:
    """A figure one journal column wide (``width`` "single" or "double", see
    ``COLUMN_WIDTHS``; ``height`` in inches, by default three quarters of the
    width), or of a (width, height) size in inches."""
    try:
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("figures need matplotlib: pip install 'voxelworks[cli]'") from error
    if isinstance(width, tuple):
        size = width
    else:
        if width not in COLUMN_WIDTHS:
            raise ValueError(
                f"voxelworks.figures.new_figure: width must be one of {list(COLUMN_WIDTHS)}, got {width!r}"
            )
        inches = COLUMN_WIDTHS[width]
        size = (inches, 0.75 * inches if height is None else height)
    return Figure(figsize=size, layout="constrained")


def named(names: Sequence[str], figure_format: str = "png") -> tuple[str, ...]:
    """The file names of figures (given as ``name.png``) in another format."""
    check_format(figure_format, "voxelworks.figures", "figure_format")
    return tuple(str(Path(name).with_suffix(f".{figure_format}")) for name in names)


def check_format(figure_format: str, fn: str, argument: str) -> str:
    if figure_format not in FIGURE_FORMATS:
        raise ValueError(f"{fn}: {argument} must be one of {', '.join(FIGURE_FORMATS)}, got {figure_format!r}")
    return figure_format


def ordinal(n: int) -> str:
    """1st, 2nd, 3rd, 4th, ..., 11th, 12th, 13th, 21st: for "every 3rd voxel"."""
    last = {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{'th' if n % 100 in (11, 12, 13) else last}"


def unit_circle() -> Any:
    from matplotlib.patches import Circle

    return Circle((0, 0), 1.0, fill=False, color="0.3")


def save(fig: Any, path: str | os.PathLike[str], dpi: int = _DPI, *, overwrite: bool = True) -> Path:
    """Writes the figure in the format its suffix names (.png, .pdf or .svg, see
    ``FIGURE_FORMATS``; fonts embedded) under a temporary name, then renames it
    (without ``overwrite``, refusing to replace a file that exists by then).
    ``dpi`` applies to PNG. No date is written, so that the same figure gives the
    same PDF or SVG."""
    import matplotlib

    from voxelworks.io import atomic_path

    p = Path(path)
    kind = check_format(p.suffix.lower().lstrip("."), "voxelworks.figures.save", "path's suffix")
    metadata = {"png": None, "pdf": {"CreationDate": None}, "svg": {"Date": None}}[kind]
    with matplotlib.rc_context(_STYLE), atomic_path(p, overwrite=overwrite) as tmp:
        fig.savefig(tmp, dpi=dpi, format=kind, metadata=metadata)
    return p
