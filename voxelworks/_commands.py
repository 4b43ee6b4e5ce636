"""The commands of ``voxelworks`` (click), their progress bars and their checks;
``voxelworks.cli.main`` runs them and turns every failure into one line."""

from __future__ import annotations

import contextlib
import math
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import click
import numpy as np

from voxelworks import io as vio

DEFAULT_MEMORY = "25%"
# Bytes per voxel that a command holds on the in-memory path: labels as read,
# as uint32 and their uint32 contact volume; a grey volume filtered from
# float32 into float32; an 8-bit porosity coding.
_WORKING = {"measure": 12, "contacts": 8, "smooth": 8, "porosity": 1, "correlation": 4}
_SIZE_UNITS = {"": 1, "B": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}


class Failure(click.ClickException):
    exit_code = 1


def physical_memory() -> int:
    try:
        return int(os.sysconf("SC_PAGE_SIZE")) * int(os.sysconf("SC_PHYS_PAGES"))
    except (ValueError, OSError, AttributeError):  # pragma: no cover - not Linux
        return 8 * 2**30


def parse_memory(text: str) -> int:
    """'25%' of physical memory, or a size such as '512M', '8G', '2.5G', '1000000'."""
    t = text.strip().upper()
    if not t.endswith("%"):
        t = t.removesuffix("B").removesuffix("I")  # 8G, 8GB and 8GiB alike
    try:
        if t.endswith("%"):
            share = float(t[:-1])
            if not 0 < share <= 100:
                raise ValueError
            return int(physical_memory() * share / 100)
        unit = t[-1] if t and t[-1] in _SIZE_UNITS else ""
        value = float(t[: len(t) - len(unit)])
        if not value > 0 or not math.isfinite(value):
            raise ValueError
        return int(value * _SIZE_UNITS[unit])
    except ValueError:
        raise click.BadParameter(f"expected a size such as 512M, 8G or 25% of memory, got {text!r}") from None


# ----- progress -----------------------------------------------------------------------


class Progress:
    """Progress bars on standard error (none when quiet)."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet

    def bar(self, total: int | None, desc: str) -> Any:
        from tqdm import tqdm

        return tqdm(total=total, desc=desc, disable=self.quiet, file=sys.stderr, leave=False, unit="step",
                    dynamic_ncols=True)

    def read(self, volume: vio.Volume, what: str) -> np.ndarray[Any, Any]:
        with self.bar(volume.shape[0], f"reading {what} {volume.path.name}") as bar:
            bar.unit = "slice"
            return volume.read(bar.update)

    @contextlib.contextmanager
    def voxels(self, desc: str) -> Iterator[Callable[[str, int, int], None]]:
        """A bar counting the voxels measured: the progress callback of measure and contacts."""
        with self.bar(None, desc) as bar:
            bar.unit, bar.unit_scale = "voxel", True

            def report(step: str, done: int, total: int) -> None:
                if bar.total != total:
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
        import dask

        with self.tasks(desc):
            return dask.compute(*collections)

    def runner(self, desc: str) -> Callable[[Any], Any]:
        return lambda x: self.compute(desc, x)[0]


class _Steps:
    def __init__(self, bar: Any) -> None:
        self.bar, self.started = bar, False

    def __call__(self, name: str) -> None:
        if self.started:
            self.bar.update(1)
        self.started = True
        self.bar.set_postfix_str(name)

    def __enter__(self) -> _Steps:
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.started and exc[0] is None:
            self.bar.update(1)
        self.bar.close()


def _DaskBar(bar: Any) -> Any:
    from dask.callbacks import Callback

    class DaskBar(Callback):  # type: ignore[misc]
        def _start_state(self, dsk: Any, state: Any) -> None:
            bar.reset(total=sum(len(state[k]) for k in ("ready", "waiting", "running", "finished")))

        def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
            bar.update(1)

    return DaskBar()


# ----- shared options -----------------------------------------------------------------


def _options(fn: Callable[..., Any]) -> Callable[..., Any]:
    fn = click.option("--quiet", "-q", is_flag=True, help="No progress bars.")(fn)
    fn = click.option("--memory", default=DEFAULT_MEMORY, show_default=True, metavar="SIZE", callback=_memory_option,
                      help="Memory budget: inputs that need more are processed chunk by chunk "
                           "(512M, 8G, or a share of this machine's memory such as 25%).")(fn)
    fn = click.option("--overwrite", is_flag=True, help="Replace the output if it exists.")(fn)
    fn = click.option("--format", "fmt", type=click.Choice(vio.VOLUME_FORMATS), default=None,
                      help="Format of the input volumes, where their names do not tell.")(fn)
    return fn


def _memory_option(ctx: Any, param: Any, value: str) -> str:
    parse_memory(value)
    return value


def _open(path: str, fmt: str | None, what: str) -> vio.Volume:
    return vio.open_volume(path, fmt, what=what)


def _chunked(command: str, memory: str, *volumes: vio.Volume) -> bool:
    budget = parse_memory(memory)
    need = sum(int(np.prod(v.shape, dtype=np.int64)) * _WORKING[command] for v in volumes)
    return need > budget


def _dask_config(memory: str) -> Any:
    import dask

    # Chunks small enough that a few per thread fit well inside the budget.
    size = max(2**20, min(128 * 2**20, parse_memory(memory) // 16))
    return dask.config.set({"array.chunk-size": size})


def _done(message: str) -> None:
    click.echo(message)


def one_line(error: BaseException) -> str:
    text = str(error) or type(error).__name__
    return " ".join(text.split())


# ----- commands -----------------------------------------------------------------------

EXAMPLE = "Example: voxelworks {}"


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
@click.argument("labels", type=click.Path())
@click.option("--grey", type=click.Path(), help="Grey-level volume on the same grid: adds grey_mean, grey_std, "
                                                "grey_min, grey_max.")
@click.option("--spacing", nargs=3, type=float, default=(1.0, 1.0, 1.0), show_default=True, metavar="Z Y X",
              help="Voxel size along z, y, x.")
@click.option("--unit", default=None, help="Name of the spacing's unit, for the figures [voxels, or 'units' "
                                           "with --spacing].")
@click.option("--figures", type=click.Path(file_okay=False), help="Write the grain-size, orientation, "
                                                                   "coordination and slice figures (PNG) here.")
@click.option("--no-coordination", is_flag=True, help="Leave out the coordination numbers (and the memory of "
                                                        "the contacts).")
@click.option("-o", "--output", required=True, type=click.Path(), help="Table to write: .csv or .parquet.")
@_options
def measure(labels: str, grey: str | None, spacing: tuple[float, float, float], unit: str | None,
            figures: str | None, no_coordination: bool, output: str, fmt: str | None, overwrite: bool, memory: str,
            quiet: bool) -> None:
    """One row per grain of the label volume LABELS (integers, 0 = background):
    voxel count, volume, box, centre, principal moments and axes, equivalent
    diameter, elongation, flatness, contact with the volume's faces,
    coordination number, and with --grey the grey-level statistics.

    \b
    Example: voxelworks measure grains.tif --grey grey.tif --spacing 2 0.5 0.5 -o grains.csv --figures figs
    """
    from voxelworks.tables import _check_spacing
    from voxelworks.tables import measure as table_of

    _check_spacing(spacing, "--spacing")
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    if figures:
        _check_figures(figures, overwrite)
    show = Progress(quiet)
    lab = _open(labels, fmt, "labels")
    gry = _open(grey, fmt, "grey") if grey else None
    if gry is not None and gry.shape != lab.shape:
        raise Failure(f"grey {gry.path} has shape {gry.shape}, but labels {lab.path} have shape {lab.shape}; "
                      "both must be on the same grid")
    _check_integer(lab, "labels")
    if _chunked("measure", memory, *([lab] + ([gry] if gry else []))):
        with _dask_config(memory):
            lv = _lazy(lab)
            gv = _lazy(gry, lv.chunks) if gry else None
            with show.voxels("measuring (chunked)") as bar:
                table = table_of(lv, gv, spacing=spacing, coordination=not no_coordination, compute=True,
                                 progress=bar)
        volume = lv
    else:
        lv = show.read(lab, "labels")
        gv = show.read(gry, "grey") if gry else None
        with show.voxels("measuring") as bar:
            table = table_of(lv, gv, spacing=spacing, coordination=not no_coordination, progress=bar)
        volume = lv
    vio.write_table(table, out)
    written = f"wrote {len(table)} grains ({len(table.columns)} columns) to {out}"
    if figures:
        from voxelworks.figures import measure_figures

        name = unit or ("voxels" if tuple(spacing) == (1.0, 1.0, 1.0) else "units")
        with show.steps(["figures"], "drawing figures") as step:
            step("figures")
            paths = measure_figures(table, volume, figures, unit=name)
        written += f" and {len(paths)} figures to {Path(figures)}/"
    _done(written)


def _lazy(volume: vio.Volume, chunks: Any = "auto") -> Any:
    """The volume as a dask array; a memory-mapped one read chunk by chunk, never copied whole."""
    from voxelworks._onepass import from_mapped

    source = getattr(volume, "_source", None)
    return from_mapped(source, chunks) if isinstance(source, np.memmap) else volume.chunked(chunks)


def _check_integer(volume: vio.Volume, what: str) -> None:
    if not np.issubdtype(volume.dtype, np.integer):
        raise Failure(f"{what} {volume.path}: must hold integer labels (0 = background), "
                      f"got element type {volume.dtype}")


def _check_figures(folder: str, overwrite: bool, names: Sequence[str] | None = None) -> None:
    from voxelworks.figures import MEASURE_FIGURES

    p = Path(folder)
    if p.exists() and not p.is_dir():
        raise Failure(f"figures {p}: exists and is not a folder")
    if not p.exists() and not p.parent.is_dir():
        raise Failure(f"figures {p}: folder {p.parent} does not exist")
    for name in names or MEASURE_FIGURES:
        if (p / name).exists() and not overwrite:
            raise Failure(f"figure {p / name} exists; pass --overwrite to replace it")


@cli.command(short_help="Pairs of touching labels and their coordination numbers.")
@click.argument("labels", type=click.Path())
@click.option("-o", "--output", required=True, type=click.Path(), help="Pairs table to write: .csv or .parquet.")
@click.option("--coordination", type=click.Path(), help="Also write each label's coordination number "
                                                        "(.csv or .parquet).")
@_options
def contacts(labels: str, output: str, coordination: str | None, fmt: str | None, overwrite: bool, memory: str,
             quiet: bool) -> None:
    """The pairs of labels that touch in LABELS (label_a < label_b, and the
    contact voxels of the pair), one row per pair. Two labels touch when a voxel
    of one has a corner neighbour of the other.

    \b
    Example: voxelworks contacts grains.tif -o contacts.csv --coordination coordination.csv
    """
    from voxelworks.tables import contacts as contacts_of

    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    coord = vio.check_output(coordination, overwrite, vio.TABLE_SUFFIXES) if coordination else None
    if coord is not None and coord.resolve() == out.resolve():
        raise Failure(f"--coordination {coord} is the same file as the output")
    show = Progress(quiet)
    lab = _open(labels, fmt, "labels")
    _check_integer(lab, "labels")
    if _chunked("contacts", memory, lab):
        with _dask_config(memory):
            with show.voxels("finding contacts (chunked)") as bar:
                pairs, numbers = contacts_of(_lazy(lab), compute=True, progress=bar)
    else:
        volume = show.read(lab, "labels")
        with show.voxels("finding contacts") as bar:
            pairs, numbers = contacts_of(volume, progress=bar)
    vio.write_table(pairs, out)
    written = f"wrote {len(pairs)} contact pairs to {out}"
    if coord is not None:
        vio.write_table(numbers.reset_index(), coord)
        written += f" and {len(numbers)} coordination numbers to {coord}"
    _done(written)


def _kernel(kind: str, size: int, sigma: float | None) -> np.ndarray[Any, Any]:
    if kind == "box":
        return np.ones((size,) * 3, np.float32)
    s = (size - 1) / 4 if sigma is None else sigma
    if not s > 0:
        raise click.BadParameter(f"must be positive, got {s}", param_hint="--sigma")
    r = np.arange(size) - size // 2
    g = np.exp(-(r[:, None, None] ** 2 + r[None, :, None] ** 2 + r[None, None, :] ** 2) / (2 * s * s))
    return (g / g.sum()).astype(np.float32)


def _odd(ctx: Any, param: Any, value: int) -> int:
    if value < 1 or value % 2 == 0:
        raise click.BadParameter(f"must be an odd number of voxels (1, 3, 5, ...), got {value}")
    return value


@cli.command(short_help="Moving average or variance under a box or gauss window.")
@click.argument("grey", type=click.Path())
@click.option("--kernel", type=click.Choice(["box", "gauss"]), required=True, help="Window weights.")
@click.option("--size", type=int, required=True, callback=_odd, help="Window edge in voxels (odd).")
@click.option("--sigma", type=float, default=None, help="Standard deviation of the gauss kernel in voxels "
                                                         "[(size - 1) / 4].")
@click.option("--variance", is_flag=True, help="The moving variance instead of the moving average.")
@click.option("--fill", type=float, default=float("nan"), show_default=True,
              help="Value of the border the window does not fit in (half the window wide).")
@click.option("-o", "--output", required=True, type=click.Path(), help="Volume to write: .tif, .tiff, .zarr or .npy "
                                                                       "(float32).")
@_options
def smooth(grey: str, kernel: str, size: int, sigma: float | None, variance: bool, fill: float, output: str,
           fmt: str | None, overwrite: bool, memory: str, quiet: bool) -> None:
    """Moving average (or variance) of the grey-level volume GREY under a box or
    gauss window, in float32; the border the window does not fit in holds --fill.

    \b
    Example: voxelworks smooth grey.tif --kernel gauss --size 5 -o smooth.tif
    """
    out = vio.check_output(output, overwrite, vio.VOLUME_SUFFIXES)
    weights = _kernel(kernel, size, sigma)
    show = Progress(quiet)
    vol = _open(grey, fmt, "grey")
    _check_numeric(vol, "grey")
    if any(size // 2 > n for n in vol.shape):
        raise Failure(f"--size {size}: the window's half-width {size // 2} exceeds the volume's shape {vol.shape}")
    name = "variance" if variance else "average"
    if _chunked("smooth", memory, vol):
        import voxelworks.dask as vd

        with _dask_config(memory):
            result = getattr(vd, name)(vol.chunked(), weights, fill=fill)
            vio.write_volume(result, out, compute=show.runner(f"{name} (chunked) and writing"))
    else:
        import sieveWorks

        data = np.ascontiguousarray(show.read(vol, "grey"), dtype=np.float32)
        result = np.full(data.shape, fill, np.float32)
        with show.steps([name, "writing"], f"moving {name}") as step:
            step(name)
            getattr(sieveWorks, name)(data, result, weights)
            step("writing")
            vio.write_volume(result, out)
    _done(f"wrote the moving {name} ({kernel} {size}^3) of {vol.path.name}, {vol.shape} float32, to {out}")


def _check_numeric(volume: vio.Volume, what: str) -> None:
    if not (np.issubdtype(volume.dtype, np.integer) or np.issubdtype(volume.dtype, np.floating)):
        raise Failure(f"{what} {volume.path}: must hold numbers, got element type {volume.dtype}")


def _in_memory_only(command: str, memory: str, volume: vio.Volume) -> None:
    if _chunked(command, memory, volume):
        need = int(np.prod(volume.shape, dtype=np.int64)) * _WORKING[command]
        raise Failure(f"{volume.path} needs about {need / 2**30:.1f} GiB in memory, more than the budget "
                      f"--memory {memory}; {command} has no chunked path, so raise --memory to run it")


@cli.command(short_help="Two-point correlation function of a grey-level volume.")
@click.argument("grey", type=click.Path())
@click.option("--rows", type=click.IntRange(min=1), default=100, show_default=True,
              help="Number of distances: the shortest distinct offset lengths.")
@click.option("--step", type=click.IntRange(min=1), default=1, show_default=True,
              help="Spacing of the centre voxels along each axis.")
@click.option("--threads", type=click.IntRange(min=0), default=0, show_default=True, help="0: all cores.")
@click.option("--figures", type=click.Path(file_okay=False), help="Write the correlation curve (PNG) here.")
@click.option("-o", "--output", required=True, type=click.Path(), help="Table to write: .csv or .parquet.")
@_options
def correlation(grey: str, rows: int, step: int, threads: int, figures: str | None, output: str, fmt: str | None,
                overwrite: bool, memory: str, quiet: bool) -> None:
    """Two-point correlation of the grey-level volume GREY: for each of the
    --rows shortest distinct offset lengths d (in voxels), the mean of
    f(p) f(p + d) over centres p every --step voxels.

    \b
    Example: voxelworks correlation grey.tif --rows 200 --step 2 -o correlation.csv --figures figs
    """
    import gaugeWorks

    pd = _pandas()
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    if figures:
        _check_figures(figures, overwrite, ["correlation.png"])
    show = Progress(quiet)
    vol = _open(grey, fmt, "grey")
    _check_numeric(vol, "grey")
    _in_memory_only("correlation", memory, vol)
    data = np.ascontiguousarray(show.read(vol, "grey"), dtype=np.float32)
    table = np.zeros((rows, 2), np.float64)
    with show.steps(["correlation"], "correlation") as bar:
        bar(f"{rows} distances, step {step}")
        gaugeWorks.computeCorrelationFunction(data, table, step, threads)
    frame = pd.DataFrame({"distance": table[:, 0], "correlation": table[:, 1]})
    vio.write_table(frame, out)
    written = f"wrote the correlation at {rows} distances (step {step}) to {out}"
    if figures:
        from voxelworks.figures import correlation_curve, correlation_levels, save

        Path(figures).mkdir(exist_ok=True)
        fig = correlation_curve(table, *correlation_levels(data, rows, step), step)
        written += f" and the curve to {save(fig, Path(figures) / 'correlation.png')}"
    _done(written)


def _pandas() -> Any:
    import pandas

    return pandas


def _read_points(path: str) -> np.ndarray[Any, Any]:
    p = Path(path)
    if not p.is_file():
        raise Failure(f"points {p}: no such file")
    try:
        if p.suffix.lower() == ".npy":
            pts = np.load(p, allow_pickle=False)
        else:
            frame = _pandas().read_csv(p)
            cols = [c for c in ("z", "y", "x") if c in frame.columns]
            pts = frame[["z", "y", "x"]].to_numpy() if len(cols) == 3 else frame.to_numpy()
    except (OSError, ValueError) as error:
        raise Failure(f"points {p}: cannot be read: {one_line(error)}") from error
    if pts.ndim != 2 or pts.shape[1] != 3:
        raise Failure(f"points {p}: must be rows of (z, y, x), got shape {pts.shape}")
    if not np.issubdtype(pts.dtype, np.integer):
        if not np.issubdtype(pts.dtype, np.floating) or not np.all(pts == np.round(pts)):
            raise Failure(f"points {p}: must be whole voxel coordinates")
    if pts.size and (pts.min() < -(2**31) or pts.max() > 2**31 - 1):
        raise Failure(f"points {p}: coordinates must fit in 32 bits")
    return pts.astype(np.int32)


@cli.command(short_help="Local porosity at points of a binary volume.")
@click.argument("binary", type=click.Path())
@click.option("--points", type=click.Path(), help="Points (z, y, x): a .csv with columns z, y, x or an "
                                                   "(N, 3) .npy.")
@click.option("--grid", type=click.IntRange(min=1), help="Instead of --points: every GRID voxels along each axis.")
@click.option("--half-width", type=click.IntRange(min=0), required=True, help="Window half-width R: windows of "
                                                                              "(2R + 1)^3 voxels.")
@click.option("-o", "--output", required=True, type=click.Path(), help="Table to write: .csv or .parquet.")
@_options
def porosity(binary: str, points: str | None, grid: int | None, half_width: int, output: str, fmt: str | None,
             overwrite: bool, memory: str, quiet: bool) -> None:
    """Local porosity of BINARY at points: the mean of the voxel values, limited
    to 100, in the window around each point, clipped to the volume, leaving out
    voxels of value 255. Code pores as 100 and solid as 0 (a true/false volume is
    read as 100/0) for a percentage.

    \b
    Example: voxelworks porosity pores.tif --grid 10 --half-width 5 -o porosity.csv
    """
    pd = _pandas()
    if (points is None) == (grid is None):
        raise click.UsageError("give either --points FILE or --grid STEP")
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    show = Progress(quiet)
    vol = _open(binary, fmt, "binary volume")
    if vol.dtype != np.bool_ and not np.issubdtype(vol.dtype, np.integer):
        raise Failure(f"binary volume {vol.path}: must hold integers 0 .. 255 (or true/false), "
                      f"got element type {vol.dtype}")
    if points is not None:
        pts = _read_points(points)
    else:
        axes = [np.arange(grid // 2, n, grid) for n in vol.shape]  # type: ignore[operator]
        pts = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.int32)
    half = np.full(len(pts), half_width, np.int32)
    if _chunked("porosity", memory, vol):
        import voxelworks.dask as vd

        with _dask_config(memory):
            coded = _code_binary(vol.chunked())
            values = show.compute("porosity (chunked)", vd.porosityFieldBinary(coded, pts, half))[0]
    else:
        import gaugeWorks

        coded = _code_binary(show.read(vol, "binary volume"))
        values = np.zeros(len(pts), np.float32)
        with show.steps(["porosity"], "porosity") as step:
            step(f"{len(pts)} points")
            gaugeWorks.porosityFieldBinary(np.ascontiguousarray(coded), pts, half, values)
    frame = pd.DataFrame({"z": pts[:, 0], "y": pts[:, 1], "x": pts[:, 2], "half_width": half, "porosity": values})
    vio.write_table(frame, out)
    _done(f"wrote the porosity at {len(pts)} points to {out}")


def _code_binary(volume: Any) -> Any:
    if volume.dtype == np.bool_:
        return volume.astype(np.uint8) * np.uint8(100)
    high, low = volume.max(), volume.min()
    if hasattr(high, "compute"):
        import dask

        high, low = dask.compute(high, low)
    if int(low) < 0 or int(high) > 255:
        raise Failure(f"binary volume: values must lie in 0 .. 255, got {int(low)} .. {int(high)}")
    return volume.astype(np.uint8)


@cli.command(short_help="Curvatures at the vertices of a triangulated surface.")
@click.argument("mesh", type=click.Path())
@click.option("-o", "--output", required=True, type=click.Path(), help="Table to write: .csv or .parquet.")
@click.option("--overwrite", is_flag=True, help="Replace the output if it exists.")
@click.option("--quiet", "-q", is_flag=True, help="No progress bars.")
def curvature(mesh: str, output: str, overwrite: bool, quiet: bool) -> None:
    """Signed mean curvature, Gaussian curvature and mixed area at every vertex of
    the triangulated surface MESH (.ply, .obj, .stl, .off, .vtk, .vtu and the
    other formats meshio reads; only its triangles are used).

    \b
    Example: voxelworks curvature surface.ply -o curvatures.csv
    """
    import gaugeWorks

    pd = _pandas()
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    show = Progress(quiet)
    path = Path(mesh)
    if not path.is_file():
        raise Failure(f"mesh {path}: no such file")
    import meshio

    with show.steps(["reading", "curvatures"], f"curvatures of {path.name}") as step:
        step("reading")
        try:
            surface = meshio.read(path)
        except Exception as error:  # meshio raises many kinds for a file it cannot parse
            raise Failure(f"mesh {path}: cannot be read: {one_line(error)}") from error
        faces = [c.data for c in surface.cells if c.type == "triangle"]
        if not faces:
            raise Failure(f"mesh {path}: holds no triangles")
        tri = np.concatenate(faces).astype(np.int64)
        vertices = np.asarray(surface.points, dtype=np.float64)
        if vertices.ndim != 2 or vertices.shape[1] != 3:
            raise Failure(f"mesh {path}: vertices must be 3-D points, got shape {vertices.shape}")
        if tri.size and (tri.min() < 0 or tri.max() >= len(vertices)):
            raise Failure(f"mesh {path}: a triangle names a vertex that does not exist")
        step("curvatures")
        rows = np.array(gaugeWorks.computeCurvatures(tri.tolist(), vertices.tolist()), dtype=np.float64)
    rows = rows.reshape(-1, 3)
    frame = pd.DataFrame({"vertex": np.arange(len(vertices)), "x": vertices[:, 0], "y": vertices[:, 1],
                          "z": vertices[:, 2], "mean_curvature": rows[:, 0], "gaussian_curvature": rows[:, 1],
                          "area": rows[:, 2]})
    vio.write_table(frame, out)
    _done(f"wrote the curvatures of {len(vertices)} vertices ({len(tri)} triangles) to {out}")


@cli.command(short_help="A small synthetic scan of grains to try the commands on.")
@click.argument("folder", type=click.Path(file_okay=False), default=".")
@click.option("--size", type=click.IntRange(min=16, max=1024), default=96, show_default=True,
              help="Edge of the cubic volume in voxels.")
@click.option("--grains", type=click.IntRange(min=1), default=40, show_default=True, help="Grains to place.")
@click.option("--seed", type=int, default=7, show_default=True)
@click.option("--overwrite", is_flag=True, help="Replace the files if they exist.")
def synthetic(folder: str, size: int, grains: int, seed: int, overwrite: bool) -> None:
    """Writes a synthetic scan of ellipsoidal grains into FOLDER: the labels as
    grains.tif, grains.npy and grains.zarr, a noisy grey-level rendering as
    grey.tif and grey.zarr, and the pore space as pores.tif (100 = pore,
    0 = grain), to try the other commands on.

    \b
    Example: voxelworks synthetic --size 64 --grains 20
    """
    from voxelworks.synthetic import make_grains

    where = Path(folder)
    names = ["grains.tif", "grains.npy", "grains.zarr", "grey.tif", "grey.zarr", "pores.tif"]
    if not where.is_dir():
        raise Failure(f"folder {where} does not exist")
    paths = [vio.check_output(where / n, overwrite, vio.VOLUME_SUFFIXES) for n in names]
    made = make_grains((size,) * 3, grains, seed)
    volumes = {"grains": made["labels"], "grey": made["grey"],
               "pores": np.where(made["labels"] == 0, 100, 0).astype(np.uint8)}
    for path in paths:
        vio.write_volume(volumes[path.stem], path)
    _done(f"wrote {made['n'] - 1} grains on a {size}^3 grid to {', '.join(str(p) for p in paths)}")
