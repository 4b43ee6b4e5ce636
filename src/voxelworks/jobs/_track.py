"""The job of the motion: each grain tracked between two scans (and the strain),
in memory or by blocks."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

from voxelworks import io as vio
from voxelworks._core import checks
from voxelworks._core.progress import Progress
from voxelworks.jobs._run import (
    DEFAULT_MEMORY,
    Input,
    PathLike,
    Reading,
    Result,
    Run,
    call_text,
    header,
    lit,
    many,
    write_table,
)

# Bytes per voxel held while tracking in memory: the labels as uint32, both scans
# as float32, and the phase correlation's two half spectra and its result (and 4
# more for the second scan's labels). Beyond the budget, the block path reads the
# windows of the files each block needs.
TRACK_BYTES_PER_VOXEL = 4 + 4 + 4 + 8 + 8 + 8
LABELS1_BYTES_PER_VOXEL = 4


def track_need(shape: Sequence[int], labels1: bool) -> int:
    """The bytes tracking in memory holds for volumes of this shape."""
    return checks.voxels(shape) * (TRACK_BYTES_PER_VOXEL + (LABELS1_BYTES_PER_VOXEL if labels1 else 0))


def track(
    labels: Input,
    grey0: Input,
    grey1: Input,
    output: PathLike,
    *,
    labels1: Input | None = None,
    spacing: Sequence[float] | None = None,
    search: int = 5,
    margin: int = 2,
    strain: bool = False,
    figures: PathLike | None = None,
    figure_format: str = "png",
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """How each grain of ``labels`` moved and turned between the scans ``grey0``
    and ``grey1`` (``voxelworks.motion.track``), with ``strain`` the per-grain
    strain, written to ``output`` (.csv or .parquet) with the voxel size, its
    unit and the provenance; by blocks where the volumes need more than
    ``memory``.

    Example: ``voxelworks.jobs.track("grains.tif", "grey0.tif", "grey1.tif", "kinematics.csv", strain=True)``.
    """
    from voxelworks.figures import figure_set
    from voxelworks.motion import track as track_grains

    fn = "voxelworks.jobs.track"
    command = command or call_text(
        "track", labels, grey0, grey1, output, labels1=labels1, spacing=spacing, strain=strain, memory=memory
    )
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    if spacing is not None:
        checks.spacing(spacing, fn)
    run.inputs_named(labels=labels, grey0=grey0, grey1=grey1, labels1=labels1)
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES)
        drawing = figure_set("track")
        drawn = run.figures(figures, drawing.names(strain=strain), figure_format)
        given = {"labels": labels, "grey0": grey0, "grey1": grey1, "labels1": labels1}
        vols = {k: run.open(v, k) for k, v in given.items() if v is not None}
        spacing, unit = run.calibration(spacing, None, vols["labels"])
        shape = vols["labels"].shape
        with run.about_files(vols):
            checks.labels(header(vols["labels"]), fn)
            for k in ("grey0", "grey1"):
                checks.same_grid(header(vols[k]), shape, fn, k, "labels")
            if "labels1" in vols:
                checks.labels(header(vols["labels1"]), fn, "labels1")
                checks.same_grid(header(vols["labels1"]), shape, fn, "labels1", "labels")
        chunked = run.budget.over(track_need(shape, "labels1" in vols))
        step = "tracking (by blocks)" if chunked else "tracking"

        def report(name: str, done: int, total: int) -> None:
            if progress is not None:
                progress(step, done, total)

        def tracked(arrays: dict[str, Any]) -> Any:
            with run.about_files(vols):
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

        if chunked:  # the block path: each block reads the windows of the files it needs
            with run.dask():
                arrays = {"labels": vols["labels"].chunked(vio.file_chunks(vols["labels"].format))}
                arrays.update({k: v.chunked(arrays["labels"].chunks) for k, v in vols.items() if k != "labels"})
                table = tracked(arrays)
        else:
            arrays = {k: run.read(v, k) for k, v in vols.items()}
            table = tracked(arrays)
        if strain:
            from voxelworks.motion import strain as strain_of

            table = table.merge(strain_of(table), on="label", how="left")
        write_table(run, table, out, run.metadata(spacing, unit))
        converged = int(table["converged"].sum())
        # Matches a user must not take for motion, said where they are not rare.
        doubted = ", ".join(
            f"{int(n)} {status}"
            for status in ("disagrees with neighbours", "non-finite grey values")
            if (n := (table["status"] == status).sum())
        )
        summary = (
            f"wrote {many(len(table), 'grain')} ({converged} converged{', ' + doubted if doubted else ''}, "
            f"{len(table.columns)} columns) to {lit(Path(out))}"
        )
        if drawn:
            run.step("figures")
            paths = drawing.draw(
                table,
                arrays["labels"],
                drawn[0].parent,
                unit=unit or "voxels",
                overwrite=overwrite,
                figure_format=figure_format,
            )
            summary += f" and {many(len(paths), 'figure')} to {lit(Path(str(figures)))}/"
    return Result(run.outputs, summary, table=table, counts={"grains": len(table), "converged": converged})
