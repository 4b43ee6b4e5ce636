"""The commands of ``voxelworks`` (click), their progress bars and their checks;
``voxelworks.cli.main`` runs them and turns every failure into one line (the
exit codes are listed in ``voxelworks.cli``). The choices an option offers are
the library's own lists (``voxelworks._core.checks``)."""

from __future__ import annotations

import contextlib
import functools
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, cast

import click
import numpy as np

from voxelworks import io as vio
from voxelworks._core import checks
from voxelworks._core.checks import CONNECTIVITIES, KERNELS, SOLID, SPLITS, WEIGHTS
from voxelworks.fields import MAX_CORRELATION_ROWS
from voxelworks.io import file_chunks, normal_unit

DEFAULT_MEMORY = "25%"
# Progress bars are drawn when standard error is a terminal; this variable
# forces them on (1) or off (0), as for a log that should show them.
PROGRESS_ENV = "VOXELWORKS_PROGRESS"
DONE = "voxelworks.done"
ARGS = "voxelworks.args"


class Failure(click.ClickException):
    exit_code = 1


def _path(file_okay: bool = True) -> click.Path:
    """A path argument or option. Whether an input can be read is the readers'
    to say (one line naming the file, exit code 1, as for a missing or damaged
    one): click's own check would make a file it cannot read a usage error."""
    return click.Path(file_okay=file_okay, readable=False)


class _Finite(click.FloatRange):
    """A number within a range: NaN compares false with both ends and would pass
    click's own range, and an infinity (or 1e400) is no value a filter can use."""

    def convert(self, value: Any, param: Any, ctx: Any) -> Any:
        number = super().convert(value, param, ctx)
        if not math.isfinite(number):
            self.fail(f"{value!r} is not a finite number.", param, ctx)
        return number


def parse_memory(text: str) -> int:
    """'25%' of the memory available now, or a size such as '512M', '8G', '2.5G', '1000000'."""
    with _translate(options={"memory": "--memory"}):
        return checks.memory(text, "voxelworks")


@contextlib.contextmanager
def _translate(
    options: dict[str, str] | None = None, files: dict[str, tuple[str, Path]] | None = None
) -> Iterator[None]:
    """The library's refusals in the command line's terms: a bad value of an
    option is a usage error naming the option (exit 2); a bad input file is a
    failure naming the file (exit 1)."""
    try:
        yield
    except (checks.ArgumentError, checks.ElementTypeError) as error:
        if options and error.argument in options:
            raise click.BadParameter(error.detail, param_hint=f"'{options[error.argument]}'") from None
        if files and error.argument in files:
            what, path = files[error.argument]
            raise Failure(f"{what} {path}: {error.detail}") from None
        raise


def _header(volume: vio.Volume) -> np.ndarray[Any, Any]:
    """A stand-in with the volume's shape and element type and no voxels of its
    own, for the checks that run before anything is read."""
    return np.broadcast_to(np.zeros((), volume.dtype), volume.shape)


# ----- progress -----------------------------------------------------------------------


def _bars_shown(quiet: bool) -> bool:
    forced = os.environ.get(PROGRESS_ENV, "").strip().lower()
    if quiet or forced in ("0", "no", "off"):
        return False
    return forced in ("1", "yes", "on") or sys.stderr.isatty()


class Progress:
    """Progress bars on standard error: none when quiet, nor (unless forced by
    VOXELWORKS_PROGRESS=1) where standard error is not a terminal, so that a log
    of a refused run holds its one error line."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = not _bars_shown(quiet)

    def bar(self, total: int | None, desc: str) -> Any:
        from tqdm import tqdm

        return tqdm(
            total=total, desc=desc, disable=self.quiet, file=sys.stderr, leave=False, unit="step", dynamic_ncols=True
        )

    def read(self, volume: vio.Volume, what: str) -> np.ndarray[Any, Any]:
        with self.bar(volume.shape[0], f"reading {what} {volume.path.name}") as bar:
            bar.unit = "slice"
            return volume.read(bar.update)

    @contextlib.contextmanager
    def voxels(self, desc: str) -> Iterator[Callable[[str, int, int], None]]:
        """A bar counting voxels: the progress callback ``(step, done, total)`` of
        measure, contacts and segment. Each step (a pass over the volume) starts
        the bar afresh under its own name, so that the time left is that of the
        pass shown."""
        with self.bar(None, desc) as bar:
            bar.unit, bar.unit_scale = "voxel", True
            shown = [desc]

            def report(step: str, done: int, total: int) -> None:
                if step != shown[0] or bar.total != total or done < bar.n:
                    shown[0] = step
                    bar.reset(total=total)
                    bar.set_description_str(step, refresh=False)
                bar.update(done - bar.n)

            yield report

    def steps(self, names: Sequence[str], desc: str) -> Any:
        return _Steps(self.bar(len(names), desc))

    @contextlib.contextmanager
    def tasks(self, desc: str) -> Iterator[None]:
        """A bar counting the finished tasks of every dask computation in the block."""
        with self.bar(None, desc) as bar, _DaskBar(bar):
            bar.unit = "task"
            yield

    def compute(self, desc: str, *collections: Any) -> Any:
        """dask.compute with a bar counting finished tasks."""
        from voxelworks._core.graph import compute

        with self.tasks(desc):
            return compute(*collections)

    def runner(self, desc: str) -> Callable[[Any], Any]:
        return lambda x: self.compute(desc, x)[0]


class _Steps:
    def __init__(self, bar: Any) -> None:
        self.bar, self.started, self.current = bar, False, ""

    def __call__(self, name: str, done: int = 0, total: int = 1) -> None:
        """A step begins: the command's own call, or the library's progress
        protocol (``voxelworks._core.progress``) whose later counts within a step
        leave the bar as it is."""
        if self.started and name == self.current:
            return
        if self.started:
            self.bar.update(1)
        self.started, self.current = True, name
        self.bar.set_postfix_str(name)

    def __enter__(self) -> _Steps:
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.started and exc[0] is None:
            self.bar.update(1)
        self.bar.close()


def _DaskBar(bar: Any) -> Any:
    from dask.callbacks import Callback

    class DaskBar(Callback):
        def _start_state(self, dsk: Any, state: Any) -> None:
            bar.reset(total=sum(len(state[k]) for k in ("ready", "waiting", "running", "finished")))

        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            bar.update(1)

    return cast(Any, DaskBar)()  # dask's Callback.__init__ is unannotated


# ----- shared options -----------------------------------------------------------------


def _remember(ctx: Any, param: Any, value: Any) -> None:
    ctx.meta[f"voxelworks.{param.name}"] = value


def _options(fn: Callable[..., Any]) -> Callable[..., Any]:
    fn = _reading(fn)
    fn = click.option(
        "--data-files-anywhere",
        is_flag=True,
        expose_value=False,
        callback=_remember,
        help="Read a data file that a header (MetaImage, NRRD) or an HDF5 link names outside the header's "
        "folder (refused by default: a file from elsewhere must not choose what is read).",
    )(fn)
    fn = click.option(
        "--allow-gaps",
        is_flag=True,
        expose_value=False,
        callback=_remember,
        help="Read a folder of slices whose numbering has a gap or a repeat, as the slices are.",
    )(fn)
    fn = click.option("--quiet", "-q", is_flag=True, help="No progress bars (drawn only on a terminal).")(fn)
    fn = _memory(fn)
    fn = click.option("--overwrite", is_flag=True, help="Replace the output if it exists.")(fn)
    fn = click.option(
        "--format",
        "fmt",
        type=click.Choice(vio.VOLUME_FORMATS),
        default=None,
        help="Format of the input volumes, where their names do not tell.",
    )(fn)
    return fn


def _spacing(help: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """The --spacing option of the commands that measure in a unit (checked by the library)."""
    return click.option(
        "--spacing",
        nargs=3,
        type=float,
        default=None,
        metavar="Z Y X",
        help=help + " [the voxel size the input file records, else 1 1 1]",
    )


def _output(help: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """The -o/--output option every command writes its result to."""
    return click.option("-o", "--output", required=True, type=_path(), help=help)


def _figures(help: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """The --figures option, a folder the command's figures are written into, and
    --figure-format, the one format they are all written in."""
    from voxelworks.figures import FIGURE_FORMATS

    def both(fn: Callable[..., Any]) -> Callable[..., Any]:
        fn = _shown(
            "--figure-format",
            click.Choice(FIGURE_FORMATS),
            "png",
            "Format of the figures: png (300 dpi), or pdf or svg (vector, fonts embedded); "
            "each one or two journal columns (85 or 177 mm) wide.",
        )(fn)
        return click.option("--figures", type=_path(file_okay=False), help=help)(fn)

    return both


def _shown(name: str, type: Any, default: Any, help: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """An option whose default the help shows (a choice takes the library's own list of values)."""
    return click.option(name, type=type, default=default, show_default=True, help=help)


# ----- reading the formats of voxelworks.io ----------------------------------------


def _reading(fn: Callable[..., Any]) -> Callable[..., Any]:
    """The options that say how to read an HDF5 or a raw input (kept in the
    context, so that every command takes them without naming them)."""
    kept: dict[str, Any] = {"expose_value": False, "callback": _remember}
    fn = click.option(
        "--header-bytes",
        type=click.IntRange(min=0),
        default=0,
        show_default=True,
        help="Raw input: bytes to skip before the first voxel.",
        **kept,
    )(fn)
    fn = click.option(
        "--byte-order",
        type=click.Choice(["little", "big"]),
        default="little",
        show_default=True,
        help="Raw input: the order of each voxel's bytes.",
        **kept,
    )(fn)
    fn = click.option(
        "--dtype",
        metavar="TYPE",
        help="Raw input: element type (uint8, uint16, float32, ...).",
        expose_value=False,
        callback=_element_type,
    )(fn)
    fn = click.option(
        "--shape", nargs=3, type=click.IntRange(min=1), metavar="Z Y X", help="Raw input: its shape.", **kept
    )(fn)
    return click.option(
        "--dataset", metavar="PATH", help="HDF5 input: the dataset to read (or name it as FILE.h5:PATH).", **kept
    )(fn)


def _element_type(ctx: Any, param: Any, value: str | None) -> None:
    if value is not None:
        from voxelworks.io import element_type

        try:
            element_type(value)
        except ValueError as error:
            raise click.BadParameter(str(error)) from None
    _remember(ctx, param, value)


def _read_options(ctx: Any) -> dict[str, Any]:
    meta = ctx.meta
    shape, dtype = meta.get("voxelworks.shape"), meta.get("voxelworks.dtype")
    if (shape is None) != (dtype is None):
        raise click.UsageError("a raw input needs both --shape Z Y X and --dtype")
    raw = None
    if shape is not None:
        from voxelworks.io import RawLayout

        byte_order = meta.get("voxelworks.byte_order") or "little"
        raw = RawLayout(tuple(shape), dtype, byte_order, int(meta.get("voxelworks.header_bytes") or 0))
    return {"dataset": meta.get("voxelworks.dataset"), "raw": raw}


def _calibration(
    spacing: tuple[float, float, float] | None, unit: str | None, volume: vio.Volume, fn: str
) -> tuple[tuple[float, float, float], str | None]:
    """The spacing a command measures with: --spacing where given, else the
    voxel size the input records, else 1 1 1; and the unit: --unit, else the
    file's where its size is used. A --spacing that differs from the file's is
    said once on standard error."""
    recorded = volume.spacing
    if spacing is None:
        return (recorded or (1.0, 1.0, 1.0)), unit or (volume.unit if recorded else None)
    if recorded is not None and not np.allclose(spacing, recorded, rtol=1e-6, atol=0):
        said = " ".join(f"{s:g}" for s in recorded) + (f" {volume.unit}" if volume.unit else "")
        given = " ".join(f"{s:g}" for s in spacing)
        click.echo(
            f"voxelworks: warning: --spacing {given} differs from the voxel size {volume.path} records "
            f"({said}); {fn.split()[-1]} uses --spacing",
            err=True,
        )
        return spacing, unit
    return spacing, unit or (volume.unit if recorded else None)


def _memory(fn: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--memory",
        default=DEFAULT_MEMORY,
        show_default=True,
        metavar="SIZE",
        callback=_memory_option,
        help="Memory budget: inputs that need more are processed chunk by chunk where the command "
        "can, and refused where it cannot (512M, 8G, or a share of the memory available "
        "when the run starts, such as 25%).",
    )(fn)


def _memory_option(ctx: Any, param: Any, value: str) -> str:
    parse_memory(value)
    return value


# The readers' parameters, as their messages name them, and the options that set them.
_READER_WORDS = {"data_files_anywhere=True": "--data-files-anywhere", "but memory is": "but --memory is"}


def _volume_at(path: str, fmt: str | None, what: str) -> vio.Volume:
    """The input opened as the command's options say, under its --memory budget; a
    voxel size the file records but no measurement can use is said in one line."""
    import warnings

    from voxelworks.io import UnusableVoxelSize

    ctx = click.get_current_context()
    gaps = bool(ctx.meta.get("voxelworks.allow_gaps"))
    anywhere = bool(ctx.meta.get("voxelworks.data_files_anywhere"))
    try:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always", UnusableVoxelSize)
            volume = vio.open_volume(
                path,
                fmt,
                what=what,
                allow_gaps=gaps,
                data_files_anywhere=anywhere,
                memory=ctx.params.get("memory"),
                **_read_options(ctx),
            )
    except ValueError as error:
        text = str(error)
        for word, option in _READER_WORDS.items():
            text = text.replace(word, option)
        raise Failure(text) from None
    for warning in said:
        if issubclass(warning.category, UnusableVoxelSize):
            click.echo(f"voxelworks: warning: {checks.one_line(Exception(warning.message))}", err=True)
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return volume


def _apart(outputs: Sequence[Path | None], inputs: dict[str, str | None]) -> None:
    """Refuses, as wrong usage and before anything is read, an output that would
    replace one of the run's inputs."""
    try:
        vio.check_apart([o for o in outputs if o is not None], {k: v for k, v in inputs.items() if v})
    except vio.OutputIsInput as error:
        raise click.UsageError(str(error)) from None


def _dask_config(memory: str) -> Any:
    import dask

    from voxelworks._core.runtime import share_allocator_arenas, threads

    share_allocator_arenas(threads())

    # Chunks small enough that a few per thread fit well inside the budget.
    size = max(2**20, min(128 * 2**20, parse_memory(memory) // 16))
    return dask.config.set({"array.chunk-size": size})


def _identity(path: Path) -> dict[str, Any]:
    """What tells one input file from another for a resumed run: its resolved
    path, size and modification time (a rewritten scan is another input)."""
    state = path.stat()
    return {"path": str(path.resolve()), "bytes": state.st_size, "modified_ns": state.st_mtime_ns}


def _version() -> str:
    from importlib.metadata import version

    return version("voxelworks")


def _provenance(inputs: dict[str, Any]) -> dict[str, Any]:
    """What a table records of the run that made it: the command as typed, its
    input files (as absolute paths) and the package's version."""
    import shlex

    args = click.get_current_context().find_root().meta.get(ARGS, sys.argv[1:])
    given = {k: str(Path(v).absolute()) for k, v in inputs.items() if v}
    return {"command": shlex.join(["voxelworks", *map(str, args)]), "inputs": given, "version": _version()}


def _many(n: int, thing: str, things: str | None = None) -> str:
    """``n`` things, in the singular for one."""
    return f"{n} {thing if n == 1 else things or thing + 's'}"


def _done(message: str) -> None:
    """The run's last line, said by ``cli.main`` once every output is in place."""
    click.get_current_context().meta.setdefault(DONE, []).append(message)


# ----- commands -----------------------------------------------------------------------


@click.group(context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
@click.version_option(package_name="voxelworks", prog_name="voxelworks")
def cli() -> None:
    """Exact measurements of 3-D images: tables of grains and contacts, filters,
    correlations, porosity and surface curvatures, from TIFF stacks, folders of
    TIFF slices, zarr or .npy files.

    \b
    Example: voxelworks measure grains.tif --grey grey.tif -o grains.csv
    """


@cli.command(short_help="Table of grains, one row per label, from a label volume.")
@click.argument("labels", type=_path())
@click.option(
    "--grey",
    type=_path(),
    help="Grey-level volume on the same grid: adds grey_mean, grey_std, grey_min, grey_max.",
)
@_spacing("Voxel size along z, y, x.")
@click.option(
    "--unit", default=None, help="Name of the spacing's unit, for the figures [voxels, or 'units' with --spacing]."
)
@_figures("Write the grain-size, orientation, coordination, slice and grading figures here.")
@click.option(
    "--no-coordination", is_flag=True, help="Leave out the coordination numbers (and the memory of the contacts)."
)
@_output("Table to write: .csv, .parquet, or .vtp (a point cloud for ParaView).")
@_options
def measure(
    labels: str,
    grey: str | None,
    spacing: tuple[float, float, float] | None,
    unit: str | None,
    figures: str | None,
    figure_format: str,
    no_coordination: bool,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """One row per grain of the label volume LABELS (integers, 0 = background):
    voxel count, volume, box, centre, principal moments and axes (in voxels and
    in physical space), equivalent diameter, elongation, flatness, contact with
    the volume's faces, coordination number, and with --grey the grey-level
    statistics.

    \b
    Example: voxelworks measure grains.tif --grey grey.tif --spacing 2 0.5 0.5 -o grains.csv --figures figs
    """
    from voxelworks import tables
    from voxelworks.figures import MEASURE_FIGURES

    fn = "voxelworks measure"
    if spacing is not None:
        with _translate(options={"spacing": "--spacing"}):
            checks.spacing(spacing, fn)
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES + (".vtp",))
    inputs = {"labels": labels, "grey": grey}
    _apart([out], inputs)
    _check_figures(figures, overwrite, MEASURE_FIGURES, inputs, figure_format)
    show = Progress(quiet)
    lab = _volume_at(labels, fmt, "labels")
    gry = _volume_at(grey, fmt, "grey") if grey else None
    spacing, unit = _calibration(spacing, unit, lab if lab.spacing or gry is None else gry, fn)
    with _translate(files={"labels": ("labels", lab.path), "grey": ("grey", gry.path if gry else Path())}):
        checks.labels(_header(lab), fn)
        if gry is not None:
            checks.same_grid(_header(gry), lab.shape, fn, "grey", "labels")
    try:
        if tables.needs_chunks(lab.shape, memory, grey=gry is not None):
            with _dask_config(memory):
                lv = lab.chunked(file_chunks(lab.format))
                gv = gry.chunked(lv.chunks) if gry else None
                with show.voxels("measuring (chunked)") as bar:
                    table = tables.measure(
                        lv, gv, spacing=spacing, coordination=not no_coordination, compute=True, progress=bar
                    )
            volume = lv
        else:
            lv = show.read(lab, "labels")
            gv = show.read(gry, "grey") if gry else None
            with show.voxels("measuring") as bar:
                table = tables.measure(lv, gv, spacing=spacing, coordination=not no_coordination, progress=bar)
            volume = lv
    except tables.ContactOverflow as error:
        raise Failure(f"{error.problem}; pass --no-coordination to leave the coordination numbers out") from None
    name = unit or ("voxels" if tuple(spacing) == (1.0, 1.0, 1.0) else "units")
    metadata: dict[str, Any] = {"spacing": list(spacing), "unit": name, **_provenance(inputs)}
    if len(table):
        from voxelworks.packing import grading

        metadata["grading"] = grading(table).numbers()
    if out.suffix.lower() == ".vtp":
        from voxelworks.io import write_grains_vtp

        write_grains_vtp(table, out, overwrite=overwrite)
    else:
        vio.write_table(table, out, overwrite=overwrite, metadata=metadata)
    written = f"wrote {_many(len(table), 'grain')} ({len(table.columns)} columns) to {out}"
    if figures:
        from voxelworks.figures import measure_figures

        with show.steps(["figures"], "drawing figures") as step:
            step("figures")
            paths = measure_figures(table, volume, figures, unit=name, overwrite=overwrite, figure_format=figure_format)
        written += f" and {_many(len(paths), 'figure')} to {Path(figures)}/"
    _done(written)


def _check_figures(
    folder: str | None,
    overwrite: bool,
    names: Sequence[str],
    inputs: dict[str, str | None],
    figure_format: str = "png",
) -> list[Path]:
    """The figures' paths in ``figure_format``, each checked as an output is (the
    folder is made now, and removed again if the run fails)."""
    from voxelworks.figures import named

    if not folder:
        return []
    names = named(names, figure_format)
    _apart([Path(folder) / name for name in names], inputs)
    where = vio.output_folder(folder)
    return [vio.check_output(where / name, overwrite, (f".{figure_format}",), "figure") for name in names]


@cli.command(short_help="Pairs of touching labels, each contact's geometry, and the fabric.")
@click.argument("labels", type=_path())
@_output("Pairs table to write: .csv, .parquet, or .vtp (lines between grain centres, for ParaView).")
@click.option("--coordination", type=_path(), help="Also write each label's coordination number (.csv or .parquet).")
@_spacing("Voxel size along z, y, x.")
@_shown(
    "--connectivity",
    click.Choice([str(c) for c in CONNECTIVITIES]),
    "26",
    "Neighbours that make a contact: shared faces (6), faces and edges (18), or any (26).",
)
@click.option(
    "--fabric",
    "fabric_out",
    type=_path(),
    help="Also write the fabric tensors of the normals and branch vectors (.json).",
)
@_shown("--weight", click.Choice(WEIGHTS), "count", "Weight of each contact in the fabric.")
@click.option(
    "--grey",
    type=_path(),
    help="Grey-level volume on the same grid: adds interface_grey and interface_grey_ratio.",
)
@_shown(
    "--min-faces",
    click.IntRange(min=0),
    0,
    "Keep the contacts of at least this many shared voxel faces (before the fabric and the coordination).",
)
@_shown(
    "--min-area",
    _Finite(min=0.0),
    0.0,
    "Keep the contacts of at least this shared area, in the spacing's unit squared.",
)
@click.option(
    "--min-interface-grey",
    type=_Finite(min=0.0),
    default=None,
    metavar="RATIO",
    help="With --grey: keep the contacts whose interface grey is at least RATIO times the solid's mean grey.",
)
@click.option(
    "--min-branch-grey",
    type=_Finite(min=0.0),
    default=None,
    metavar="RATIO",
    help="With --grey: keep the contacts whose least grey between the two grains' centres is at least RATIO "
    "times the solid's mean grey.",
)
@_figures("Write the figures of the contact normals here.")
@_options
def contacts(
    labels: str,
    output: str,
    coordination: str | None,
    spacing: tuple[float, float, float] | None,
    connectivity: str,
    fabric_out: str | None,
    weight: str,
    grey: str | None,
    min_faces: int,
    min_area: float,
    min_interface_grey: float | None,
    min_branch_grey: float | None,
    figures: str | None,
    figure_format: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """The pairs of labels that touch in LABELS (label_a < label_b), one row per
    pair: the contact zone's voxels, shared faces and area, centre, normal (from
    a to b), the branch vector between the grains' centres and its angle to the
    normal. Two labels touch when a voxel of one has a neighbour of the other
    (--connectivity). With --grey, the grey across each contact and between the
    grains' centres; --min-faces, --min-area, --min-interface-grey and
    --min-branch-grey leave out the contacts that the scan's blur made across
    narrow gaps.

    \b
    Example: voxelworks contacts grains.tif -o contacts.csv --fabric fabric.json --figures figs
    Example: voxelworks contacts grains.tif --grey grey.tif --min-interface-grey 0.9 -o contacts.csv
    """
    from voxelworks import tables
    from voxelworks.figures import CONTACT_FIGURES
    from voxelworks.tables import contacts as contacts_of

    fn = "voxelworks contacts"
    if spacing is not None:
        with _translate(options={"spacing": "--spacing"}):
            checks.spacing(spacing, fn)
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES + (".vtp",))
    coord = vio.check_output(coordination, overwrite, vio.TABLE_SUFFIXES) if coordination else None
    fab = vio.check_output(fabric_out, overwrite, (".json",), "--fabric") if fabric_out else None
    for other, name in ((coord, "--coordination"), (fab, "--fabric")):
        if other is not None and other.resolve() == out.resolve():
            raise Failure(f"{name} {other} is the same file as the output")
    for value, option in ((min_interface_grey, "--min-interface-grey"), (min_branch_grey, "--min-branch-grey")):
        if value is not None and grey is None:
            raise click.UsageError(f"{option} needs --grey")
    inputs = {"labels": labels, "grey": grey}
    _apart([out, coord, fab], inputs)
    drawn = _check_figures(figures, overwrite, CONTACT_FIGURES, inputs, figure_format)
    show = Progress(quiet)
    lab = _volume_at(labels, fmt, "labels")
    gry = _volume_at(grey, fmt, "grey") if grey else None
    spacing, _ = _calibration(spacing, None, lab, fn)
    with _translate(files={"labels": ("labels", lab.path), "grey": ("grey", gry.path if gry else Path())}):
        checks.labels(_header(lab), fn)
        if gry is not None:
            checks.same_grid(_header(gry), lab.shape, fn, "grey", "labels")
    conn = int(connectivity)
    keep: dict[str, Any] = {
        "min_faces": min_faces,
        "min_area": min_area,
        "min_interface_grey": min_interface_grey,
        "min_branch_grey": min_branch_grey,
    }
    vtp = out.suffix.lower() == ".vtp"
    if tables.needs_chunks(lab.shape, memory, grey=gry is not None, job="contacts"):
        with _dask_config(memory):
            with show.tasks("numbering labels (chunked)"):
                lv = lab.chunked()
                gv = gry.chunked(lv.chunks) if gry else None
                lazy = contacts_of(lv, spacing=spacing, connectivity=conn, grey=gv, **keep)
            pairs, numbers = show.compute("finding contacts (chunked)", *lazy)
            if vtp:  # the lines run between the grains' centres
                with show.voxels("grain centres (chunked)") as bar:
                    grains = tables.measure(
                        lab.chunked(file_chunks(lab.format)),
                        spacing=spacing,
                        coordination=False,
                        compute=True,
                        progress=bar,
                    )
    else:
        volume = show.read(lab, "labels")
        gv = show.read(gry, "grey") if gry else None
        steps = ["numbering labels", "contacts"] + (["interface grey"] if gry else []) + ["table"]
        with show.steps(steps, "finding contacts") as step:
            pairs, numbers = contacts_of(volume, spacing=spacing, connectivity=conn, progress=step, grey=gv, **keep)
        if vtp:
            with show.voxels("grain centres") as bar:
                grains = tables.measure(volume, spacing=spacing, coordination=False, progress=bar)
    if vtp:
        from voxelworks.io import write_contacts_vtp

        write_contacts_vtp(pairs, grains, out, overwrite=overwrite)
    else:
        vio.write_table(pairs, out, overwrite=overwrite)
    kept = [f"--min-faces {min_faces}"] if min_faces else []
    kept += [f"--min-area {min_area:g}"] if min_area else []
    kept += [f"--min-interface-grey {min_interface_grey:g}"] if min_interface_grey is not None else []
    kept += [f"--min-branch-grey {min_branch_grey:g}"] if min_branch_grey is not None else []
    written = f"wrote {_many(len(pairs), 'contact pair')}{' (kept: ' + ', '.join(kept) + ')' if kept else ''} to {out}"
    if coord is not None:
        vio.write_table(numbers.reset_index(), coord, overwrite=overwrite)
        written += f" and {_many(len(numbers), 'coordination number')} to {coord}"
    if fab is not None or figures:
        from voxelworks.figures import fabric_figures
        from voxelworks.packing import fabric, write_fabric

        tensors = fabric(pairs, weight=weight)
        for name, tensor in tensors.items():
            caution = tensor.warning()
            if caution:
                click.echo(f"voxelworks: warning: the fabric of the {name} {caution}", err=True)
        if fab is not None:
            write_fabric(tensors, fab, weight, overwrite=overwrite)
            written += f", the fabric to {fab}"
        if figures:
            from voxelworks.figures import contacts_rule, coordination_histogram, save

            paths = fabric_figures(pairs, figures, tensors["normals"], overwrite=overwrite, figure_format=figure_format)
            rule = contacts_rule(conn, ", ".join(kept))
            paths.append(save(coordination_histogram(numbers.to_frame(), rule), drawn[2], overwrite=overwrite))
            written += f" and {_many(len(paths), 'figure')} to {Path(figures)}/"
    _done(written)


def _odd(ctx: Any, param: Any, value: int) -> int:
    with _translate(options={"size": "--size"}):
        return checks.odd_size(value, "voxelworks smooth")


@cli.command(short_help="Moving average or variance under a box or gauss window.")
@click.argument("grey", type=_path())
@click.option("--kernel", type=click.Choice(KERNELS), required=True, help="Window weights.")
@click.option("--size", type=int, required=True, callback=_odd, help="Window edge in voxels (odd).")
@click.option(
    "--sigma", type=float, default=None, help="Standard deviation of the gauss kernel in voxels [(size - 1) / 4]."
)
@click.option("--variance", is_flag=True, help="The moving variance instead of the moving average.")
@click.option(
    "--fill",
    type=float,
    default=float("nan"),
    show_default=True,
    help="Value of the border the window does not fit in (half the window wide).",
)
@click.option(
    "-o", "--output", required=True, type=_path(), help="Volume to write: .tif, .tiff, .zarr or .npy (float32)."
)
@_options
def smooth(
    grey: str,
    kernel: str,
    size: int,
    sigma: float | None,
    variance: bool,
    fill: float,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """Moving average (or variance) of the grey-level volume GREY under a box or
    gauss window, in float32; the border the window does not fit in holds --fill.

    \b
    Example: voxelworks smooth grey.tif --kernel gauss --size 5 -o smooth.tif
    """
    from voxelworks import fields

    fn = "voxelworks smooth"
    out = vio.check_output(output, overwrite, vio.VOLUME_SUFFIXES)
    _apart([out], {"grey": grey})
    show = Progress(quiet)
    vol = _volume_at(grey, fmt, "grey")
    options = {"size": "--size", "sigma": "--sigma", "kernel": "--size", "memory": "--memory"}
    with _translate(options=options, files={"grey": ("grey", vol.path)}):
        checks.numeric(_header(vol), fn, "grey")
        checks.kernel_shape_known(size, vol.shape, fn)  # from the header, before anything is built or read
        weights = fields.kernel_weights(kernel, size, sigma, fn=fn)
    name = "variance" if variance else "average"
    if fields.smooth_needs_chunks(vol.shape, memory):
        with _dask_config(memory), _translate(options=options):
            result = fields.smooth(vol.chunked(), weights, variance=variance, fill=fill)
            vio.write_volume(
                result,
                out,
                compute=show.runner(f"{name} (chunked) and writing"),
                overwrite=overwrite,
                spacing=vol.spacing,
                unit=vol.unit,
                labels=False,
            )
    else:
        data = show.read(vol, "grey")
        with show.steps([name, "writing"], f"moving {name}") as step, _translate(options=options):
            result = fields.smooth(data, weights, variance=variance, fill=fill, progress=step)
            step("writing")
            vio.write_volume(result, out, overwrite=overwrite, spacing=vol.spacing, unit=vol.unit, labels=False)
    _done(f"wrote the moving {name} ({kernel} {size}^3) of {vol.path.name}, {vol.shape} float32, to {out}")


@cli.command(short_help="Two-point correlation function of a grey-level volume.")
@click.argument("grey", type=_path())
@_shown(
    "--rows",
    click.IntRange(min=1, max=MAX_CORRELATION_ROWS),
    100,
    "Number of distances: the shortest distinct offset lengths.",
)
@_shown("--step", click.IntRange(min=1, max=checks.INT32_MAX), 1, "Spacing of the centre voxels along each axis.")
@click.option(
    "--threads", type=click.IntRange(min=0, max=checks.INT32_MAX), default=0, show_default=True, help="0: all cores."
)
@_figures("Write the correlation curve here.")
@_output("Table to write: .csv or .parquet.")
@_options
def correlation(
    grey: str,
    rows: int,
    step: int,
    threads: int,
    figures: str | None,
    figure_format: str,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """Two-point correlation of the grey-level volume GREY: for each of the
    --rows shortest distinct offset lengths d (in voxels), the mean of
    f(p) f(p + d) over centres p every --step voxels.

    \b
    Example: voxelworks correlation grey.tif --rows 200 --step 2 -o correlation.csv --figures figs
    """
    from voxelworks import fields

    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    _apart([out], {"grey": grey})
    curve = _check_figures(figures, overwrite, ["correlation.png"], {"grey": grey}, figure_format)
    show = Progress(quiet)
    vol = _volume_at(grey, fmt, "grey")
    options = {"rows": "--rows", "step": "--step", "threads": "--threads", "memory": "--memory"}
    with _translate(options=options, files={"grey": ("grey", vol.path)}):
        checks.numeric(_header(vol), "voxelworks correlation", "grey")
        fields.check_correlation_budget(vol.shape, memory, "voxelworks correlation")  # before anything is read
        data = show.read(vol, "grey")
        with show.steps(["correlation"], "correlation") as bar:
            frame = fields.correlation(data, rows, step, threads, memory=memory, progress=bar)
    vio.write_table(frame, out, overwrite=overwrite)
    written = f"wrote the correlation at {rows} distances (step {step}) to {out}"
    if curve:
        from voxelworks.figures import correlation_curve, correlation_levels, save

        fig = correlation_curve(frame.to_numpy(), *correlation_levels(data, rows, step), step)
        written += f" and the curve to {save(fig, curve[0], overwrite=overwrite)}"
    _done(written)


@cli.command(short_help="Local porosity at points of a binary volume.")
@click.argument("binary", type=_path())
@click.option(
    "--points",
    type=_path(),
    help="Points (z, y, x): a .csv of three columns (with a header line z,y,x or none) or an (N, 3) .npy.",
)
@click.option(
    "--grid",
    type=click.IntRange(min=1, max=checks.INT32_MAX),
    help="Instead of --points: every GRID voxels along each axis.",
)
@click.option(
    "--half-width",
    type=click.IntRange(min=0, max=checks.INT32_MAX),
    required=True,
    help="Window half-width R: windows of (2R + 1)^3 voxels.",
)
@_output("Table to write: .csv or .parquet.")
@_options
def porosity(
    binary: str,
    points: str | None,
    grid: int | None,
    half_width: int,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """Local porosity of BINARY at points: the mean of the voxel values, limited
    to 100, in the window around each point, clipped to the volume, leaving out
    voxels of value 255. Code pores as 100 and solid as 0 (a true/false volume is
    read as 100/0) for a percentage.

    \b
    Example: voxelworks porosity pores.tif --grid 10 --half-width 5 -o porosity.csv
    """
    from voxelworks import fields

    if (points is None) == (grid is None):
        raise click.UsageError("give either --points FILE or --grid STEP")
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    _apart([out], {"binary volume": binary, "points": points})
    show = Progress(quiet)
    vol = _volume_at(binary, fmt, "binary volume")
    fn = "voxelworks porosity"
    files = {"binary": ("binary volume", vol.path), "points": ("points", Path(points or ""))}
    with _translate(options={"grid": "--grid", "half_width": "--half-width", "memory": "--memory"}, files=files):
        checks.binary(_header(vol), fn)
        pts = checks.points(vio.read_points(points), fn) if points is not None else None
        if fields.porosity_needs_chunks(vol.shape, memory):
            with _dask_config(memory), show.tasks("porosity (chunked)"):
                frame = fields.porosity(vol.chunked(), pts, grid=grid, half_width=half_width)
        else:
            data = show.read(vol, "binary volume")
            with show.steps(["coding the volume", "porosity"], "porosity") as step:
                frame = fields.porosity(data, pts, grid=grid, half_width=half_width, progress=step)
    vio.write_table(frame, out, overwrite=overwrite)
    _done(f"wrote the porosity at {len(frame)} points to {out}")


@cli.command(short_help="Curvatures at the vertices of a triangulated surface.")
@click.argument("mesh", type=_path())
@_output("Table to write: .csv or .parquet.")
@click.option("--overwrite", is_flag=True, help="Replace the output if it exists.")
@_memory
@click.option("--quiet", "-q", is_flag=True, help="No progress bars.")
def curvature(mesh: str, output: str, overwrite: bool, memory: str, quiet: bool) -> None:
    """Signed mean curvature, Gaussian curvature and mixed area at every vertex of
    the triangulated surface MESH (.ply, .obj, .stl, .off, .vtk, .vtu and the
    other formats meshio reads; only its triangles are used).

    \b
    Example: voxelworks curvature surface.ply -o curvatures.csv
    """
    from voxelworks.fields import curvature as curvature_of

    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    _apart([out], {"mesh": mesh})
    show = Progress(quiet)
    path = Path(mesh)
    with show.steps(["reading", "curvatures"], f"curvatures of {path.name}") as step:
        step("reading")
        vertices, tri = vio.read_mesh(path)
        files = {"faces": ("mesh", path), "vertices": ("mesh", path)}
        with _translate(options={"memory": "--memory"}, files=files):
            frame = curvature_of(tri, vertices, memory=memory, progress=step)
    vio.write_table(frame, out, overwrite=overwrite)
    _done(f"wrote the curvatures of {len(frame)} vertices ({len(tri)} triangles) to {out}")


@cli.command(short_help="A small synthetic scan of grains to try the commands on.")
@click.argument("folder", type=_path(file_okay=False), default=".")
@click.option(
    "--size",
    type=click.IntRange(min=16, max=1024),
    default=96,
    show_default=True,
    help="Edge of the cubic volume in voxels.",
)
@click.option("--grains", type=click.IntRange(min=1), default=40, show_default=True, help="Grains to place.")
@click.option("--seed", type=int, default=7, show_default=True)
@click.option(
    "--shear",
    type=_Finite(-0.5, 0.5),
    default=None,
    metavar="GAMMA",
    help="Also write a second scan of the same grains after a simple shear GAMMA: x moves by GAMMA times "
    "the height above the middle plane (z), each grain rigidly (grey1.tif, grains1.tif).",
)
@click.option(
    "--move",
    nargs=3,
    type=_Finite(-64, 64),
    default=None,
    metavar="Z Y X",
    help="Also write a second scan with the whole sample moved by Z Y X voxels (after --shear, if given).",
)
@click.option("--overwrite", is_flag=True, help="Replace the files if they exist.")
@click.option("--quiet", "-q", is_flag=True, help="No progress bars.")
def synthetic(
    folder: str,
    size: int,
    grains: int,
    seed: int,
    shear: float | None,
    move: tuple[float, float, float] | None,
    overwrite: bool,
    quiet: bool,
) -> None:
    """Writes a synthetic scan of ellipsoidal grains into FOLDER (made if
    missing): the labels as grains.tif, grains.npy and grains.zarr, a noisy
    grey-level rendering as grey.tif and grey.zarr, and the pore space as
    pores.tif (100 = pore, 0 = grain), to try the other commands on.

    With --shear or --move, a second scan of the same grains after that motion
    (grey1.tif, and its labels grains1.tif) for voxelworks track: each grain
    moves rigidly, its centre by the map and its body turned by the map's
    rotation; both grey scans are then rendered with textured grains and
    partial volumes.

    \b
    Example: voxelworks synthetic --size 64 --grains 20
    Example: voxelworks synthetic loaded --size 96 --grains 60 --shear 0.04
    """
    from voxelworks.synthetic import loaded_pair, make_grains, simple_shear

    names = ["grains.tif", "grains.npy", "grains.zarr", "grey.tif", "grey.zarr", "pores.tif"]
    second = shear is not None or move is not None
    if second:
        names += ["grey1.tif", "grains1.tif"]
    where = vio.output_folder(folder, "folder")
    paths = [vio.check_output(where / n, overwrite, vio.VOLUME_SUFFIXES) for n in names]
    show = Progress(quiet)
    with show.bar(grains, "placing grains") as bar:
        bar.unit = "grain"
        made = make_grains((size,) * 3, grains, seed, progress=lambda step, done, total: bar.update(done - bar.n))
    volumes = {
        "grains": made["labels"],
        "grey": made["grey"],
        "pores": np.where(made["labels"] == 0, 100, 0).astype(np.uint8),
    }
    if second:
        with show.steps(["rendering both scans"], "rendering") as step:
            step("rendering both scans")
            pair = loaded_pair(made, simple_shear(shear or 0.0, (size,) * 3, move or (0.0, 0.0, 0.0)), seed)
        volumes.update(grey=pair["grey0"], grey1=pair["grey1"], grains1=pair["labels1"])
    with show.steps([p.name for p in paths], "writing") as step:
        for path in paths:
            step(path.name)
            vio.write_volume(volumes[path.stem], path, overwrite=overwrite)
    _done(f"wrote {_many(made['n'] - 1, 'grain')} on a {size}^3 grid to {', '.join(str(p) for p in paths)}")


_SEGMENT_OPTIONS = {
    "spacing": "--spacing",
    "threshold": "--threshold",
    "solid": "--solid",
    "smooth": "--smooth",
    "h": "--h",
    "min_voxels": "--min-voxels",
    "halo": "--halo",
    "memory": "--memory",
    "split": "--split",
    "connectivity": "--connectivity",
    "window": "--window",
    "min_distance": "--min-distance",
}


def _check_segment_options(vol: vio.Volume, options: dict[str, Any]) -> None:
    """segment's own checks of its options, run on the volume's header before
    anything is read: a refused option is a usage error naming it."""
    from voxelworks import segmentation as segmenting

    with _translate(options=_SEGMENT_OPTIONS, files={"grey": ("grey", vol.path)}):
        # The library's rules in their one home; they need the volume's header only.
        segmenting.check_options(shape=vol.shape, dtype=vol.dtype, **options)


def _threshold_option(ctx: Any, param: Any, value: str) -> float | str:
    named = {t.lower(): t for t in checks.THRESHOLDS}
    if value.strip().lower() in named:
        return named[value.strip().lower()]
    try:
        number = float(value)
    except ValueError:
        expected = " or ".join(repr(t) for t in checks.THRESHOLDS)
        raise click.BadParameter(f"expected {expected} or a grey value, got {value!r}") from None
    if not math.isfinite(number):
        raise click.BadParameter(f"expected a finite grey value, got {value!r}")
    return number


@cli.command(short_help="Grains from a grey-level scan: threshold, distance map, watershed.")
@click.argument("grey", type=_path())
@_spacing("Voxel size along z, y, x (the distance map is in its unit).")
@click.option(
    "--threshold",
    default="otsu",
    show_default=True,
    callback=_threshold_option,
    metavar="|".join(checks.THRESHOLDS) + "|VALUE",
    help="Otsu's threshold, a grey value (solid is above it, bright, or at or below it, dark), or local: "
    "each voxel against the mean and spread of the grey values in its --window (for scans whose "
    "brightness drifts; inputs that fit in --memory only).",
)
@click.option(
    "--window",
    type=int,
    default=None,
    metavar="SIZE",
    help="With --threshold local: the edge of the cubic window, odd voxels (wider than the largest grain and pore).",
)
@_shown("--solid", click.Choice(SOLID), "bright", "Which side of the threshold the grains are.")
@click.option(
    "--smooth",
    nargs=2,
    type=(click.Choice(KERNELS), int),
    default=None,
    metavar="|".join(KERNELS) + " SIZE",
    help="Moving average first, under a window of SIZE^3 voxels (odd).",
)
@click.option(
    "--h",
    "h",
    default="1",
    show_default=True,
    metavar="VOXELS|LENGTH",
    help="Least rise of a distance-map maximum above its surroundings that makes it a grain's marker: voxels "
    "(edges of the finest axis), or a length with its unit (such as 13um) in the voxel size's unit.",
)
@click.option(
    "--min-distance",
    "min_distance",
    default=None,
    metavar="VOXELS|LENGTH",
    help="Join markers whose centres lie closer than this (voxels, or a length with its unit) to a higher "
    "one's, so a long grain stays one (inputs that fit in --memory only).",
)
@_shown("--min-voxels", click.IntRange(min=0), 64, "Solid specks and pore holes with fewer voxels are removed.")
@_shown(
    "--split",
    click.Choice(SPLITS),
    "watershed",
    "How the solid is parted into grains: the watershed of the distance map, or none (each connected "
    "component of the solid is a grain; inputs that fit in --memory only).",
)
@_shown(
    "--connectivity",
    click.Choice([str(c) for c in CONNECTIVITIES]),
    "6",
    "With --split none: neighbours that join solid voxels into one grain: faces (6), faces and edges (18), "
    "or any (26).",
)
@click.option(
    "--halo",
    type=click.IntRange(min=1),
    default=None,
    help="Chunked path: voxels added around every chunk [twice the largest distance, plus 2].",
)
@_figures("Write the outlines over a grey slice and the histogram with its threshold here.")
@_output("Label volume to write: .tif, .tiff, .zarr or .npy (uint32, 0 = pore).")
@click.option(
    "--resume",
    is_flag=True,
    help="Chunked path into .zarr: finish a run that was stopped, keeping the blocks it wrote "
    "(same input and options).",
)
@_options
def segment(
    grey: str,
    spacing: tuple[float, float, float] | None,
    threshold: float | str,
    window: int | None,
    solid: str,
    smooth: tuple[str, int] | None,
    h: str,
    min_distance: str | None,
    min_voxels: int,
    split: str,
    connectivity: str,
    halo: int | None,
    figures: str | None,
    figure_format: str,
    output: str,
    resume: bool,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """Separates the grains of the grey-level scan GREY: optional smoothing,
    a threshold (Otsu's by default), removal of small specks and holes, the
    distance map of the solid, one marker per maximum that rises at least --h,
    and a watershed from the markers over the solid (--split none: each connected
    component of the solid is a grain instead). Writes the labels (uint32,
    0 = pore, grains 1..N) that `voxelworks measure` reads. For a scan whose
    brightness drifts, --threshold local --window SIZE compares each voxel with its
    window's mean and spread; for long grains, --min-distance joins the markers
    whose centres lie closer than it.

    \b
    Example: voxelworks segment grey.tif --smooth gauss 3 -o grains.tif --figures figs
    """
    from voxelworks import segmentation as segmenting
    from voxelworks.figures import SEGMENT_FIGURES

    out = vio.check_output(output, overwrite, vio.VOLUME_SUFFIXES)
    if resume and out.suffix.lower() != ".zarr":
        raise click.BadParameter(f"a run can be resumed into a .zarr output, got {out.name}", param_hint="'--resume'")
    if not resume:
        try:
            vio.refuse_unfinished(out)
        except FileExistsError as error:
            raise click.UsageError(str(error)) from None
    _apart([out], {"grey": grey})
    _check_figures(figures, overwrite, SEGMENT_FIGURES, {"grey": grey}, figure_format)
    show = Progress(quiet)
    vol = _volume_at(grey, fmt, "grey")
    spacing, unit = _calibration(spacing, None, vol, "voxelworks segment")
    with _translate(
        options={"spacing": "--spacing", "h": "--h", "min_distance": "--min-distance"},
        files={"grey": ("grey", vol.path)},
    ):
        checks.spacing(spacing, "voxelworks segment")
        checks.grey_values(_header(vol), "voxelworks segment")
        # A length with its unit becomes voxels of this scan; a bare number is voxels already.
        in_voxels = functools.partial(
            checks.length_in_voxels, spacing=spacing, unit=unit, fn="voxelworks segment", spelled=normal_unit
        )
        markers_rise = in_voxels(h, argument="h")
        apart = None if min_distance is None else in_voxels(min_distance, argument="min_distance")
    options: dict[str, Any] = {
        "spacing": spacing,
        "threshold": threshold,
        "solid": solid,
        "smooth": smooth,
        "h": markers_rise,
        "min_voxels": min_voxels,
        "split": split,
        "connectivity": int(connectivity),
        "window": window,
        "min_distance": apart,
    }
    _check_segment_options(vol, options)
    # What a kept run must share with this one to be finished by it: checked now, before any pass.
    key = {"input": _identity(vol.path), "halo": halo, **options, "version": _version()}
    if resume:
        try:
            vio.refuse_unfinished(out, key)
        except ValueError as error:
            raise click.UsageError(str(error)) from None
    kept = 0
    if segmenting.needs_chunks(vol.shape, memory):
        if split == "none":
            raise click.UsageError(
                "--split none applies to inputs that fit in --memory (the chunked path grows watershed markers only)"
            )
        if threshold == "local" or min_distance is not None:
            given = "--threshold local" if threshold == "local" else "--min-distance"
            raise click.UsageError(
                f"{given} applies to inputs that fit in --memory (the chunked path does not take it)"
            )
        with _dask_config(memory):
            volume = vol.chunked()
            with show.voxels("segmenting (chunked)") as bar, _translate(options={"h": "--h"}):
                labels, record = segmenting.segment(
                    volume, halo=halo, memory=parse_memory(memory), progress=bar, **options
                )
            if out.suffix.lower() == ".zarr":
                # Every block is kept as it is written, so that a stopped run can be finished;
                # the input's digest, from the first pass, tells a resume whether it changed.
                kept = vio.write_zarr_resumable(
                    labels,
                    out,
                    key,
                    content=record.input_digest,
                    resume=resume,
                    overwrite=overwrite,
                    compute=show.runner("writing (chunked)"),
                    spacing=spacing,
                    unit=unit,
                    labels=True,
                )
            else:
                vio.write_volume(
                    labels,
                    out,
                    compute=show.runner("writing (chunked)"),
                    overwrite=overwrite,
                    spacing=spacing,
                    unit=unit,
                    labels=True,
                )
    else:
        if halo is not None:
            raise click.UsageError("--halo applies to the chunked path only (inputs larger than --memory)")
        volume = show.read(vol, "grey")
        with show.voxels("segmenting") as bar:
            with _translate(options={"h": "--h"}):
                labels, record = segmenting.segment(volume, progress=bar, **options)
            bar("writing", 0, int(labels.size))
            vio.write_volume(labels, out, overwrite=overwrite, spacing=spacing, unit=unit, labels=True)
    share = 100.0 * record.solid_voxels / max(1, int(np.prod(vol.shape, dtype=np.int64)))
    limit = f"local threshold, window {record.window}" if record.window else f"threshold {record.threshold:g}"
    written = f"wrote {_many(record.grains, 'grain')} ({share:.1f}% solid, {limit}) to {out}"
    if kept:
        written += f" ({_many(kept, 'block')} kept from the stopped run)"
    if figures:
        from voxelworks.figures import segment_figures

        with show.steps(["figures"], "drawing figures") as step:
            step("figures")
            if hasattr(labels, "dask"):
                # The written labels, read back by planes: the lazy graph would segment again.
                labels = vio.open_volume(vio.written_at(out)).chunked()
            paths = segment_figures(volume, labels, record, figures, overwrite=overwrite, figure_format=figure_format)
        written += f" and {_many(len(paths), 'figure')} to {Path(figures)}/"
    _done(written)


# ----- track ------------------------------------------------------------------------

# Bytes per voxel held while tracking: the labels as uint32, both scans as
# float32, and the phase correlation's two half spectra and its result.
TRACK_BYTES_PER_VOXEL = 4 + 4 + 4 + 8 + 8 + 8


def _track_table(
    arrays: dict[str, Any],
    spacing: Sequence[float],
    search: int,
    margin: int,
    show: Progress,
    files: dict[str, tuple[str, Path]],
    desc: str,
) -> Any:
    from voxelworks.motion import track as track_grains

    with _translate(files=files), show.bar(None, desc) as bar:
        bar.unit = "grain"

        def report(step: str, done: int, total: int) -> None:
            bar.total = total
            bar.update(done - bar.n)

        return track_grains(
            arrays["labels"],
            arrays["grey0"],
            arrays["grey1"],
            spacing=spacing,
            labels1=arrays.get("labels1"),
            search=search,
            margin=margin,
            progress=report,
        )


@cli.command(short_help="How each grain moved and turned between two scans (and the strain).")
@click.argument("labels", type=_path())
@click.argument("grey0", type=_path())
@click.argument("grey1", type=_path())
@click.option("--labels1", type=_path(), help="Labels of the second scan: adds the matched label of each grain.")
@_spacing("Voxel size along z, y, x.")
@click.option(
    "--search",
    type=click.IntRange(0, 64),
    default=5,
    show_default=True,
    help="Integer search around the whole-volume guess, in voxels along each axis.",
)
@click.option(
    "--margin",
    type=click.IntRange(0, 64),
    default=2,
    show_default=True,
    help="Voxels around each grain that its match also compares.",
)
@click.option("--strain", is_flag=True, help="Add the per-grain strain from the tessellation of the grain centres.")
@_figures(
    "Write the displacement, rotation (and with --strain the deviatoric strain) of the grains over a slice of "
    "LABELS and as histograms, and the rotation axes (PNG) here."
)
@_output("Table to write: .csv or .parquet.")
@_options
def track(
    labels: str,
    grey0: str,
    grey1: str,
    labels1: str | None,
    spacing: tuple[float, float, float] | None,
    search: int,
    margin: int,
    strain: bool,
    figures: str | None,
    figure_format: str,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """For each grain of the label volume LABELS (the first scan's grains), its
    displacement, rotation and correlation between the grey-level scans GREY0
    and GREY1 (same grid), and whether the match converged (voxelworks.track).
    With --strain, the per-grain strain columns of voxelworks.motion.strain.

    \b
    Example: voxelworks track grains.tif grey0.tif grey1.tif -o kinematics.csv --strain --figures figs
    """
    from voxelworks.figures import figure_names

    fn = "voxelworks track"
    if spacing is not None:
        with _translate(options={"spacing": "--spacing"}):
            checks.spacing(spacing, fn)
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    inputs = {"labels": labels, "grey0": grey0, "grey1": grey1, "labels1": labels1}
    _apart([out], inputs)
    _check_figures(figures, overwrite, figure_names(strain, figure_format), inputs)
    show = Progress(quiet)
    vols = {"labels": _volume_at(labels, fmt, "labels")}
    vols["grey0"] = _volume_at(grey0, fmt, "grey0")
    vols["grey1"] = _volume_at(grey1, fmt, "grey1")
    if labels1:
        vols["labels1"] = _volume_at(labels1, fmt, "labels1")
    spacing, _ = _calibration(spacing, None, vols["labels"], fn)
    files = {k: (k, v.path) for k, v in vols.items()}
    shape = vols["labels"].shape
    with _translate(options={"memory": "--memory"}, files=files):
        checks.labels(_header(vols["labels"]), fn)
        for k in ("grey0", "grey1"):
            checks.same_grid(_header(vols[k]), shape, fn, k, "labels")
        if "labels1" in vols:
            checks.labels(_header(vols["labels1"]), fn, "labels1")
            checks.same_grid(_header(vols["labels1"]), shape, fn, "labels1", "labels")
        need = checks.voxels(shape) * (TRACK_BYTES_PER_VOXEL + (4 if "labels1" in vols else 0))
        chunked = checks.over_budget(need, parse_memory(memory))
    config = _dask_config(memory) if chunked else contextlib.nullcontext()
    with config:
        if chunked:  # the block path: each block reads the windows of the files it needs
            chunks = file_chunks(vols["labels"].format)
            arrays = {"labels": vols["labels"].chunked(chunks)}
            arrays.update({k: v.chunked(arrays["labels"].chunks) for k, v in vols.items() if k != "labels"})
        else:
            arrays = {k: show.read(v, k) for k, v in vols.items()}
        table = _track_table(
            arrays, spacing, search, margin, show, files, "tracking (by blocks)" if chunked else "tracking"
        )
    if strain:
        from voxelworks.motion import strain as strain_of

        per_grain = strain_of(table)
        table = table.merge(per_grain, on="label", how="left")
    name = "voxels" if tuple(spacing) == (1.0, 1.0, 1.0) else "units"
    metadata: dict[str, Any] = {"spacing": list(spacing), "unit": name, **_provenance(inputs)}
    vio.write_table(table, out, overwrite=overwrite, metadata=metadata)
    converged = int(table["converged"].sum())
    # Matches a user must not take for motion, said where they are not rare.
    doubted = ", ".join(
        f"{int(n)} {status}"
        for status in ("disagrees with neighbours", "non-finite grey values")
        if (n := (table["status"] == status).sum())
    )
    written = (
        f"wrote {_many(len(table), 'grain')} ({converged} converged{', ' + doubted if doubted else ''}, "
        f"{len(table.columns)} columns) to {Path(out)}"
    )
    if figures:
        from voxelworks.figures import motion_figures

        with show.steps(["figures"], "drawing figures") as step:
            step("figures")
            paths = motion_figures(
                table, arrays["labels"], figures, unit=name, overwrite=overwrite, figure_format=figure_format
            )
        written += f" and {_many(len(paths), 'figure')} to {Path(figures)}/"
    _done(written)
