"""``voxelworks track``: how each grain moved and turned between two scans,
as a table (and with --strain the packing's strain per grain). Registered on
the command group by ``voxelworks._commands``."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import click

from voxelworks import _checks
from voxelworks import io as vio
from voxelworks._commands import Progress, _apart, _done, _header, _options, _spacing, _translate, _volume_at

# Bytes per voxel held while tracking: the labels as uint32, both scans as
# float32, and the phase correlation's two half spectra and its result.
BYTES_PER_VOXEL = 4 + 4 + 4 + 8 + 8 + 8


@click.command(short_help="How each grain moved and turned between two scans (and the strain).")
@click.argument("labels", type=click.Path())
@click.argument("grey0", type=click.Path())
@click.argument("grey1", type=click.Path())
@click.option("--labels1", type=click.Path(), help="Labels of the second scan: adds the matched label of each grain.")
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
@click.option("-o", "--output", required=True, type=click.Path(), help="Table to write: .csv or .parquet.")
@_options
def track(
    labels: str,
    grey0: str,
    grey1: str,
    labels1: str | None,
    spacing: tuple[float, float, float],
    search: int,
    margin: int,
    strain: bool,
    output: str,
    fmt: str | None,
    overwrite: bool,
    memory: str,
    quiet: bool,
) -> None:
    """For each grain of the label volume LABELS (the first scan's grains), its
    displacement, rotation and correlation between the grey-level scans GREY0
    and GREY1 (same grid), and whether the match converged (voxelworks.track).
    With --strain, the per-grain strain columns of voxelworks.strain.

    \b
    Example: voxelworks track grains.tif grey0.tif grey1.tif -o kinematics.csv --strain
    """
    from voxelworks._commands import parse_memory
    from voxelworks.tracking import track as track_grains

    fn = "voxelworks track"
    with _translate(options={"spacing": "--spacing"}):
        _checks.spacing(spacing, fn)
    out = vio.check_output(output, overwrite, vio.TABLE_SUFFIXES)
    inputs = {"labels": labels, "grey0": grey0, "grey1": grey1, "labels1": labels1}
    _apart([out], inputs)
    show = Progress(quiet)
    vols = {"labels": _volume_at(labels, fmt, "labels")}
    vols["grey0"] = _volume_at(grey0, fmt, "grey0")
    vols["grey1"] = _volume_at(grey1, fmt, "grey1")
    if labels1:
        vols["labels1"] = _volume_at(labels1, fmt, "labels1")
    files = {k: (k, v.path) for k, v in vols.items()}
    shape = vols["labels"].shape
    with _translate(options={"memory": "--memory"}, files=files):
        _checks.labels(_header(vols["labels"]), fn)
        for k in ("grey0", "grey1"):
            _checks.same_grid(_header(vols[k]), shape, fn, k, "labels")
        if "labels1" in vols:
            _checks.labels(_header(vols["labels1"]), fn, "labels1")
            _checks.same_grid(_header(vols["labels1"]), shape, fn, "labels1", "labels")
        need = _checks.voxels(shape) * (BYTES_PER_VOXEL + (4 if "labels1" in vols else 0))
        _checks.within_budget(need, parse_memory(memory), fn, "tracking")
    arrays = {k: show.read(v, k) for k, v in vols.items()}
    with _translate(files=files), show.bar(None, "tracking") as bar:
        bar.unit = "grain"

        def report(step: str, done: int, total: int) -> None:
            bar.total = total
            bar.update(done - bar.n)

        table = track_grains(
            arrays["labels"],
            arrays["grey0"],
            arrays["grey1"],
            spacing=spacing,
            labels1=arrays.get("labels1"),
            search=search,
            margin=margin,
            progress=report,
        )
    if strain:
        from voxelworks.strain import strain as strain_of

        per_grain = strain_of(table)
        table = table.merge(per_grain, on="label", how="left")
    name = "voxels" if tuple(spacing) == (1.0, 1.0, 1.0) else "units"
    metadata: dict[str, Any] = {"spacing": list(spacing), "unit": name}
    vio.write_table(table, out, overwrite=overwrite, metadata=metadata)
    converged = int(table["converged"].sum())
    _done(f"wrote {len(table)} grains ({converged} converged, {len(table.columns)} columns) to {Path(out)}")
