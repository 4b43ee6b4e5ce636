"""The commands of ``voxelworks`` (click): each parses its options, calls its
job (``voxelworks.jobs``) and says the job's closing line; ``voxelworks.cli.main``
runs them and turns every failure into one line (the exit codes are listed in
``voxelworks.cli``). The choices an option offers are the library's own lists."""

from __future__ import annotations

import contextlib
import math
import shlex
import sys
import warnings
from collections.abc import Callable, Iterator, Mapping
from typing import Any, cast

import click

from voxelworks import io as vio
from voxelworks import jobs
from voxelworks.cli._bars import PROGRESS_ENV, bars
from voxelworks.fields import MAX_CORRELATION_ROWS
from voxelworks.jobs import CONNECTIVITIES, INT32_MAX, KERNELS, SOLID, SPLITS, THRESHOLDS, WEIGHTS

DEFAULT_MEMORY = jobs.DEFAULT_MEMORY
DONE = "voxelworks.done"
ARGS = "voxelworks.args"
__all__ = ["cli", "DONE", "ARGS", "PROGRESS_ENV", "Failure"]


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


# ----- a command runs its job ------------------------------------------------------

# The parameters the library's messages name that no one option sets: the raw
# layout (two options) and the call a resumable write is finished by.
_SAID_WORDS = {"raw": "--shape Z Y X and --dtype", "call": "command"}


def _option_names(ctx: Any, said: Mapping[str, str]) -> dict[str, str]:
    """The command's options by the names of the parameters they set."""
    names = {
        p.name: max(p.opts, key=len) for p in ctx.command.params if isinstance(p, click.Option) and p.name and p.opts
    }
    return {**names, **said}


@contextlib.contextmanager
def _translate(names: Mapping[str, str]) -> Iterator[None]:
    """The library's refusals in the command line's terms: a bad value of an
    option is a usage error naming the option (exit 2), as are options that do
    not go together; a bad input file is a failure naming the file (exit 1)."""
    try:
        yield
    except (jobs.ArgumentError, jobs.ElementTypeError) as error:
        if error.argument in names and not getattr(error, "input_seen", False):
            raise click.BadParameter(error.detail, param_hint=f"'{names[error.argument]}'") from None
        raise
    except jobs.OptionConflict as error:
        raise click.UsageError(error.said(names)) from None
    except jobs.Refused as error:
        raise Failure(error.said(names)) from None
    except vio.OutputIsInput as error:
        raise click.UsageError(str(error)) from None
    except (vio.InputRefused, vio.OutputExists) as error:
        raise Failure(error.said({**_SAID_WORDS, **names})) from None
    except BaseException as error:  # an interrupt or a failure whose notes say what a run kept
        notes = getattr(error, "__notes__", None)
        if notes:
            notes[:] = [n.said({**_SAID_WORDS, **names}) if isinstance(n, jobs.Worded) else n for n in notes]
        raise


@contextlib.contextmanager
def _warnings_as_lines(names: Mapping[str, str]) -> Iterator[None]:
    """The cautions a job gives (a voxel size that cannot be used, a spacing
    that differs from the file's, a fabric not to be trusted) as one line each
    on standard error, when they are given."""
    cautions = (vio.UnusableVoxelSize, jobs.SpacingDiffers, jobs.FabricCaution)
    with warnings.catch_warnings():
        for kind in cautions:
            warnings.simplefilter("always", kind)
        shown = warnings.showwarning

        def line(message: Any, category: Any, filename: str, lineno: int, file: Any = None, text: Any = None) -> None:
            if not issubclass(category, cautions):
                shown(message, category, filename, lineno, file, text)
                return
            said = message.said(names) if isinstance(message, jobs.Worded) else str(message)
            click.echo(f"voxelworks: warning: {jobs.one_line(Exception(said))}", err=True)

        warnings.showwarning = cast(Any, line)
        yield


def _reading_of(ctx: Any) -> jobs.Reading:
    meta = ctx.meta
    shape, dtype = meta.get("voxelworks.shape"), meta.get("voxelworks.dtype")
    if (shape is None) != (dtype is None):
        raise click.UsageError("a raw input needs both --shape Z Y X and --dtype")
    raw = None
    if shape is not None:
        byte_order = meta.get("voxelworks.byte_order") or "little"
        raw = vio.RawLayout(tuple(shape), dtype, byte_order, int(meta.get("voxelworks.header_bytes") or 0))
    return jobs.Reading(
        allow_gaps=bool(meta.get("voxelworks.allow_gaps")),
        data_files_anywhere=bool(meta.get("voxelworks.data_files_anywhere")),
        dataset=meta.get("voxelworks.dataset"),
        raw=raw,
    )


def _run(
    job: Callable[..., jobs.Result],
    *args: Any,
    quiet: bool,
    reading: bool = True,
    said: Mapping[str, str] | None = None,
    **options: Any,
) -> None:
    """Runs the command's job with its options, its bars and the command as typed;
    its closing line is said by ``cli.main`` once every output is in place."""
    ctx = click.get_current_context()
    names = _option_names(ctx, said or {})
    typed = shlex.join(["voxelworks", *map(str, ctx.find_root().meta.get(ARGS, sys.argv[1:]))])
    if reading:
        options["reading"] = _reading_of(ctx)
    with _translate(names), _warnings_as_lines(names), bars(quiet) as progress:
        result = job(*args, progress=progress, command=typed, **options)
    ctx.meta.setdefault(DONE, []).append(result.said(names))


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
        try:
            vio.element_type(value)
        except ValueError as error:
            raise click.BadParameter(str(error)) from None
    _remember(ctx, param, value)


def _memory(fn: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--memory",
        default=DEFAULT_MEMORY,
        show_default=True,
        metavar="SIZE",
        help="Memory budget: inputs that need more are processed chunk by chunk where the command "
        "can, and refused where it cannot (512M, 8G, or a share of the memory available "
        "when the run starts, such as 25%).",
    )(fn)


# ----- commands -----------------------------------------------------------------------


@click.group(
    context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100}, epilog=vio.formats_help()
)
@click.version_option(package_name="voxelworks", prog_name="voxelworks")
def cli() -> None:
    """Exact measurements of 3-D images: tables of grains and contacts, filters,
    correlations, porosity and surface curvatures, from the volume formats of
    `voxelworks formats`.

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
    _run(
        jobs.measure,
        labels,
        output,
        quiet=quiet,
        said={"coordination": "--no-coordination"},
        grey=grey,
        spacing=spacing,
        unit=unit,
        figures=figures,
        figure_format=figure_format,
        coordination=not no_coordination,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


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
    fabric: str | None,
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
    _run(
        jobs.contacts,
        labels,
        output,
        quiet=quiet,
        coordination=coordination,
        spacing=spacing,
        connectivity=int(connectivity),
        fabric=fabric,
        weight=weight,
        grey=grey,
        min_faces=min_faces,
        min_area=min_area,
        min_interface_grey=min_interface_grey,
        min_branch_grey=min_branch_grey,
        figures=figures,
        figure_format=figure_format,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


@cli.command(short_help="Moving average or variance under a box or gauss window.")
@click.argument("grey", type=_path())
@click.option("--kernel", type=click.Choice(KERNELS), required=True, help="Window weights.")
@click.option("--size", type=int, required=True, help="Window edge in voxels (odd).")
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
    _run(
        jobs.smooth,
        grey,
        output,
        quiet=quiet,
        kernel=kernel,
        size=size,
        sigma=sigma,
        variance=variance,
        fill=fill,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


@cli.command(short_help="Two-point correlation function of a grey-level volume.")
@click.argument("grey", type=_path())
@_shown(
    "--rows",
    click.IntRange(min=1, max=MAX_CORRELATION_ROWS),
    100,
    "Number of distances: the shortest distinct offset lengths.",
)
@_shown("--step", click.IntRange(min=1, max=INT32_MAX), 1, "Spacing of the centre voxels along each axis.")
@click.option(
    "--threads", type=click.IntRange(min=0, max=INT32_MAX), default=0, show_default=True, help="0: all cores."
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
    _run(
        jobs.correlation,
        grey,
        output,
        quiet=quiet,
        rows=rows,
        step=step,
        threads=threads,
        figures=figures,
        figure_format=figure_format,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


@cli.command(short_help="Local porosity at points of a binary volume.")
@click.argument("binary", type=_path())
@click.option(
    "--points",
    type=_path(),
    help="Points (z, y, x): a .csv of three columns (with a header line z,y,x or none) or an (N, 3) .npy.",
)
@click.option(
    "--grid",
    type=click.IntRange(min=1, max=INT32_MAX),
    help="Instead of --points: every GRID voxels along each axis.",
)
@click.option(
    "--half-width",
    type=click.IntRange(min=0, max=INT32_MAX),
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
    _run(
        jobs.porosity,
        binary,
        output,
        quiet=quiet,
        points=points,
        grid=grid,
        half_width=half_width,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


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
    _run(
        jobs.curvature,
        mesh,
        output,
        quiet=quiet,
        reading=False,
        memory=memory,
        overwrite=overwrite,
    )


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
    _run(
        jobs.synthetic,
        folder,
        quiet=quiet,
        reading=False,
        size=size,
        grains=grains,
        seed=seed,
        shear=shear,
        move=move,
        overwrite=overwrite,
    )


def _threshold_option(ctx: Any, param: Any, value: str) -> float | str:
    named = {t.lower(): t for t in THRESHOLDS}
    if value.strip().lower() in named:
        return named[value.strip().lower()]
    try:
        number = float(value)
    except ValueError:
        expected = " or ".join(repr(t) for t in THRESHOLDS)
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
    metavar="|".join(THRESHOLDS) + "|VALUE",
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
    _run(
        jobs.segment,
        grey,
        output,
        quiet=quiet,
        spacing=spacing,
        threshold=threshold,
        window=window,
        solid=solid,
        smooth=smooth,
        h=h,
        min_distance=min_distance,
        min_voxels=min_voxels,
        split=split,
        connectivity=int(connectivity),
        halo=halo,
        figures=figures,
        figure_format=figure_format,
        resume=resume,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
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
    _run(
        jobs.track,
        labels,
        grey0,
        grey1,
        output,
        quiet=quiet,
        labels1=labels1,
        spacing=spacing,
        search=search,
        margin=margin,
        strain=strain,
        figures=figures,
        figure_format=figure_format,
        memory=memory,
        overwrite=overwrite,
        fmt=fmt,
    )


@cli.command(short_help="The formats read and written, and whether their extra is installed.")
def formats() -> None:
    """The formats voxelworks reads and writes: their suffixes, whether each is
    read and written, whether it keeps the voxel size, and the extra its reader
    needs (installed or not).

    \b
    Example: voxelworks formats
    """
    rows = [
        [
            row["format"],
            row["suffixes"],
            _yes(row["read"]),
            _yes(row["write"]),
            _yes(row["voxel_size"]),
            "-" if row["extra"] is None else f"{row['extra']} ({'installed' if row['installed'] else 'not installed'})",
        ]
        for row in vio.format_table()
    ]
    head = ["format", "suffixes", "read", "write", "voxel size", "extra"]
    widths = [max(len(str(r[i])) for r in [head, *rows]) for i in range(len(head))]
    for row in [head, *rows]:
        click.echo("  ".join(str(v).ljust(w) for v, w in zip(row, widths, strict=True)).rstrip())


def _yes(value: bool) -> str:
    return "yes" if value else "no"


# Every command that reads a volume names the formats it reads.
for _command in cli.commands.values():
    if any(p.name == "fmt" for p in _command.params):
        _command.epilog = vio.formats_help()
