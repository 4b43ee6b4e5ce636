"""The jobs of the fields: ``smooth`` (a volume out), ``correlation``,
``porosity`` and ``curvature`` (a table out)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from voxelworks import io as vio
from voxelworks._core import checks
from voxelworks._core.progress import Progress
from voxelworks.jobs._run import (
    DEFAULT_MEMORY,
    Input,
    OptionConflict,
    PathLike,
    Reading,
    Result,
    Run,
    call_text,
    header,
    lit,
    write_table,
)


def smooth(
    grey: Input,
    output: PathLike,
    *,
    kernel: str,
    size: int,
    sigma: float | None = None,
    variance: bool = False,
    fill: float = float("nan"),
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """The moving average (or variance) of ``grey`` under a box or gauss window
    of ``size`` voxels, float32, written to ``output`` (.tif, .tiff, .zarr, .npy)
    with the input's voxel size; chunk by chunk where it needs more than ``memory``.

    Example: ``voxelworks.jobs.smooth("grey.tif", "smooth.tif", kernel="gauss", size=5)``.
    """
    from voxelworks import fields

    fn = "voxelworks.jobs.smooth"
    command = command or call_text("smooth", grey, output, kernel=kernel, size=size, sigma=sigma, memory=memory)
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    size = checks.odd_size(size, fn)
    run.inputs_named(grey=grey)
    with run.together():
        out = run.output(output, vio.VOLUME_SUFFIXES)
        vol = run.open(grey, "grey")
        with run.about_files({"grey": vol}):
            checks.numeric(header(vol), fn, "grey")
        checks.kernel_shape_known(size, vol.shape, fn)  # from the header, before anything is built or read
        weights = fields.kernel_weights(kernel, size, sigma, fn=fn)
        name = "variance" if variance else "average"
        if fields.smooth_needs_chunks(vol.shape, run.budget.bytes):
            with run.dask():
                result = fields.smooth(vol.chunked(), weights, variance=variance, fill=fill)
                vio.write_volume(
                    result,
                    out,
                    compute=run.runner(f"{name} (chunked) and writing"),
                    overwrite=overwrite,
                    spacing=vol.spacing,
                    unit=vol.unit,
                    labels=False,
                )
        else:
            data = run.read(vol, "grey")
            result = fields.smooth(data, weights, variance=variance, fill=fill, progress=progress)
            run.step("writing")
            vio.write_volume(result, out, overwrite=overwrite, spacing=vol.spacing, unit=vol.unit, labels=False)
    summary = f"wrote the moving {name} ({kernel} {size}^3) of {lit(vol.path.name)}, {vol.shape} float32, to {lit(out)}"
    return Result(run.outputs, summary)


def correlation(
    grey: Input,
    output: PathLike,
    *,
    rows: int = 100,
    step: int = 1,
    threads: int = 0,
    figures: PathLike | None = None,
    figure_format: str = "png",
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """The two-point correlation of ``grey`` at ``rows`` distances written to
    ``output`` (.csv or .parquet), with ``figures`` its curve. There is no
    chunked path: a volume that needs more than ``memory`` is refused before it
    is read.

    Example: ``voxelworks.jobs.correlation("grey.tif", "correlation.csv", rows=200)``.
    """
    from voxelworks import fields

    fn = "voxelworks.jobs.correlation"
    command = command or call_text("correlation", grey, output, rows=rows, step=step, figures=figures, memory=memory)
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    run.inputs_named(grey=grey)
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES)
        curve = run.figures(figures, ["correlation.png"], figure_format)
        vol = run.open(grey, "grey")
        with run.about_files({"grey": vol}):
            checks.numeric(header(vol), fn, "grey")
        fields.check_correlation_budget(vol.shape, run.budget.bytes, fn)  # before anything is read
        data = run.read(vol, "grey")
        frame = fields.correlation(data, rows, step, threads, memory=run.budget.bytes, progress=progress)
        spacing, unit = run.calibration(None, None, vol)
        write_table(run, frame, out, run.metadata(spacing, unit))
        summary = f"wrote the correlation at {rows} distances (step {step}) to {lit(out)}"
        if curve:
            from voxelworks.figures import correlation_curve, correlation_levels, save

            run.step("figures")
            fig = correlation_curve(frame.to_numpy(), *correlation_levels(data, rows, step), step)
            summary += f" and the curve to {lit(save(fig, curve[0], overwrite=overwrite))}"
    return Result(run.outputs, summary, table=frame)


def porosity(
    binary: Input,
    output: PathLike,
    *,
    points: PathLike | None = None,
    grid: int | None = None,
    half_width: int,
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """The local porosity of ``binary`` at ``points`` (a .csv or .npy of z, y, x)
    or every ``grid`` voxels, in windows of half-width ``half_width``, written
    to ``output`` (.csv or .parquet); chunk by chunk where it needs more than
    ``memory``.

    Example: ``voxelworks.jobs.porosity("pores.tif", "porosity.csv", grid=10, half_width=5)``.
    """
    from voxelworks import fields

    fn = "voxelworks.jobs.porosity"
    command = command or call_text(
        "porosity", binary, output, points=points, grid=grid, half_width=half_width, memory=memory
    )
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    if (points is None) == (grid is None):
        raise OptionConflict(fn, "give either {points} or {grid}")
    run.inputs_named(**{"binary volume": binary, "points": points})
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES)
        vol = run.open(binary, "binary volume")
        with run.about_files({"binary": vol}):
            checks.binary(header(vol), fn)
        try:
            pts = checks.points(vio.read_points(points), fn) if points is not None else None
        except checks.ArgumentError as error:
            if error.argument != "points":
                raise
            raise ValueError(f"points {points}: {error.detail}") from None
        if fields.porosity_needs_chunks(vol.shape, run.budget.bytes):
            with run.dask(), run.tasks("porosity (chunked)"):
                frame = fields.porosity(vol.chunked(), pts, grid=grid, half_width=half_width)
        else:
            data = run.read(vol, "binary volume")
            frame = fields.porosity(data, pts, grid=grid, half_width=half_width, progress=progress)
        spacing, unit = run.calibration(None, None, vol)
        write_table(run, frame, out, run.metadata(spacing, unit))
    return Result(run.outputs, f"wrote the porosity at {len(frame)} points to {lit(out)}", table=frame)


def curvature(
    mesh: PathLike,
    output: PathLike,
    *,
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    command: str | None = None,
) -> Result:
    """The curvatures at the vertices of the triangulated surface ``mesh`` written
    to ``output`` (.csv or .parquet). There is no chunked path: a surface that
    needs more than ``memory`` is refused.

    Example: ``voxelworks.jobs.curvature("surface.ply", "curvatures.csv")``.
    """
    from voxelworks.fields import curvature as curvature_of

    fn = "voxelworks.jobs.curvature"
    command = command or call_text("curvature", mesh, output, memory=memory)
    run = Run(fn, memory, progress, overwrite, command)
    run.inputs_named(mesh=mesh)
    path = Path(mesh)
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES)
        run.step("reading")
        vertices, tri = vio.read_mesh(path)
        try:
            frame = curvature_of(tri, vertices, memory=run.budget.bytes, progress=progress)
        except (checks.ArgumentError, checks.ElementTypeError) as error:
            if error.argument not in ("faces", "vertices"):
                raise
            raise ValueError(f"mesh {path}: {error.detail}") from None
        # A mesh's coordinates carry no unit this job could know.
        write_table(run, frame, out, run.metadata((1.0, 1.0, 1.0), None))
    summary = f"wrote the curvatures of {len(frame)} vertices ({len(tri)} triangles) to {lit(out)}"
    return Result(run.outputs, summary, table=frame)
