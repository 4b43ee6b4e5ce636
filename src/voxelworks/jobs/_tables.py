"""The jobs of the tables: ``measure``, a table of grains, and ``contacts``,
the touching pairs (with the coordination numbers and the fabric)."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Any

from voxelworks import io as vio
from voxelworks._core import checks
from voxelworks._core.progress import Progress
from voxelworks.jobs._run import (
    DEFAULT_MEMORY,
    FabricCaution,
    Input,
    OptionConflict,
    PathLike,
    Reading,
    Refused,
    Result,
    Run,
    call_text,
    header,
    lit,
    many,
    write_table,
)


def measure(
    labels: Input,
    output: PathLike,
    *,
    grey: Input | None = None,
    spacing: Sequence[float] | None = None,
    unit: str | None = None,
    figures: PathLike | None = None,
    figure_format: str = "png",
    coordination: bool = True,
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """One row per grain of ``labels`` (``voxelworks.tables.measure``) written to
    ``output`` (.csv, .parquet or .vtp) with its voxel size, unit and provenance,
    and with ``figures`` its figures in that folder. Chunk by chunk where the
    labels (and grey) need more than ``memory``.

    Example: ``voxelworks.jobs.measure("grains.tif", "grains.csv", grey="grey.tif")``.
    """
    from voxelworks import tables
    from voxelworks.figures import figure_set

    fn = "voxelworks.jobs.measure"
    command = command or call_text(
        "measure", labels, output, grey=grey, spacing=spacing, unit=unit, figures=figures, memory=memory
    )
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    if spacing is not None:
        checks.spacing(spacing, fn)
    run.inputs_named(labels=labels, grey=grey)
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES + (".vtp",))
        drawing = figure_set("measure")
        drawn = run.figures(figures, drawing.names(), figure_format)
        lab = run.open(labels, "labels")
        gry = run.open(grey, "grey") if grey is not None else None
        spacing, unit = run.calibration(spacing, unit, lab if lab.spacing or gry is None else gry)
        with run.about_files({"labels": lab, "grey": gry}):
            checks.labels(header(lab), fn)
            if gry is not None:
                checks.same_grid(header(gry), lab.shape, fn, "grey", "labels")
        chunked = tables.needs_chunks(lab.shape, run.budget.bytes, grey=gry is not None)
        try:
            if chunked:
                with run.dask():
                    volume = lab.chunked(vio.file_chunks(lab.format))
                    gv = gry.chunked(volume.chunks) if gry else None
                    table = tables.measure(
                        volume, gv, spacing=spacing, coordination=coordination, compute=True, progress=progress
                    )
            else:
                volume = run.read(lab, "labels")
                gv = run.read(gry, "grey") if gry else None
                table = tables.measure(volume, gv, spacing=spacing, coordination=coordination, progress=progress)
        except tables.ContactOverflow as error:
            raise Refused(
                fn,
                f"{lit(error.problem)}; pass {{coordination}} to leave the coordination numbers out",
                {"coordination": "coordination=False"},
            ) from None
        metadata = run.metadata(spacing, unit)
        if len(table):
            from voxelworks.packing import grading

            metadata["grading"] = grading(table).numbers()
        if out.suffix.lower() == ".vtp":
            vio.write_grains_vtp(table, out, overwrite=overwrite)
        else:
            write_table(run, table, out, metadata)
        summary = f"wrote {many(len(table), 'grain')} ({len(table.columns)} columns) to {lit(out)}"
        if drawn:
            run.step("figures")
            paths = drawing.draw(
                table, volume, drawn[0].parent, unit=unit or "voxels", overwrite=overwrite, figure_format=figure_format
            )
            summary += f" and {many(len(paths), 'figure')} to {lit(Path(str(figures)))}/"
    return Result(run.outputs, summary, table=table, counts={"grains": len(table)})


def contacts(
    labels: Input,
    output: PathLike,
    *,
    coordination: PathLike | None = None,
    spacing: Sequence[float] | None = None,
    connectivity: int = 26,
    fabric: PathLike | None = None,
    weight: str = "count",
    grey: Input | None = None,
    min_faces: int = 0,
    min_area: float = 0.0,
    min_interface_grey: float | None = None,
    min_branch_grey: float | None = None,
    figures: PathLike | None = None,
    figure_format: str = "png",
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """The touching pairs of ``labels`` (``voxelworks.tables.contacts``) written to
    ``output`` (.csv, .parquet or .vtp); with ``coordination`` each label's
    coordination number, with ``fabric`` the fabric tensors (.json), with
    ``figures`` the normals' figures and the coordination histogram. Chunk by
    chunk where the labels need more than ``memory``.

    Example: ``voxelworks.jobs.contacts("grains.tif", "contacts.csv", fabric="fabric.json")``.
    """
    from voxelworks import tables
    from voxelworks.figures import figure_set

    fn = "voxelworks.jobs.contacts"
    command = command or call_text(
        "contacts", labels, output, coordination=coordination, spacing=spacing, fabric=fabric, grey=grey, memory=memory
    )
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    if spacing is not None:
        checks.spacing(spacing, fn)
    for value, name in ((min_interface_grey, "min_interface_grey"), (min_branch_grey, "min_branch_grey")):
        if value is not None and grey is None:
            raise OptionConflict(fn, f"{{{name}}} needs {{grey}}")
    run.inputs_named(labels=labels, grey=grey)
    with run.together():
        out = run.table_output(output, vio.TABLE_SUFFIXES + (".vtp",))
        coord = fab = None
        for given, name in ((coordination, "coordination"), (fabric, "fabric")):
            if given is not None and Path(given).resolve() == out.resolve():
                raise OptionConflict(fn, f"{{{name}}} {lit(given)} is the same file as the output")
        if coordination is not None:
            coord = run.table_output(coordination, vio.TABLE_SUFFIXES)
        if fabric is not None:
            fab = run.output(fabric, (".json",), "fabric")
        drawing = figure_set("contacts")
        drawn = run.figures(figures, drawing.names(), figure_format)
        lab = run.open(labels, "labels")
        gry = run.open(grey, "grey") if grey is not None else None
        spacing, unit = run.calibration(spacing, None, lab)
        with run.about_files({"labels": lab, "grey": gry}):
            checks.labels(header(lab), fn)
            if gry is not None:
                checks.same_grid(header(gry), lab.shape, fn, "grey", "labels")
        keep: dict[str, Any] = {
            "min_faces": min_faces,
            "min_area": min_area,
            "min_interface_grey": min_interface_grey,
            "min_branch_grey": min_branch_grey,
        }
        vtp = out.suffix.lower() == ".vtp"
        grains = None
        if tables.needs_chunks(lab.shape, run.budget.bytes, grey=gry is not None, job="contacts"):
            with run.dask():
                with run.tasks("numbering labels (chunked)"):
                    lv = lab.chunked()
                    gv = gry.chunked(lv.chunks) if gry else None
                    lazy = tables.contacts(lv, spacing=spacing, connectivity=connectivity, grey=gv, **keep)
                pairs, numbers = run.compute("finding contacts (chunked)", *lazy)
                if vtp:  # the lines run between the grains' centres
                    grains = tables.measure(
                        lab.chunked(vio.file_chunks(lab.format)),
                        spacing=spacing,
                        coordination=False,
                        compute=True,
                        progress=progress,
                    )
        else:
            volume = run.read(lab, "labels")
            gv = run.read(gry, "grey") if gry else None
            pairs, numbers = tables.contacts(
                volume, spacing=spacing, connectivity=connectivity, progress=progress, grey=gv, **keep
            )
            if vtp:
                grains = tables.measure(volume, spacing=spacing, coordination=False, progress=progress)
        metadata = run.metadata(spacing, unit)
        if vtp:
            vio.write_contacts_vtp(pairs, grains, out, overwrite=overwrite)
        else:
            write_table(run, pairs, out, metadata)
        kept = [f"{{min_faces}} {min_faces}"] if min_faces else []
        kept += [f"{{min_area}} {min_area:g}"] if min_area else []
        kept += [f"{{min_interface_grey}} {min_interface_grey:g}"] if min_interface_grey is not None else []
        kept += [f"{{min_branch_grey}} {min_branch_grey:g}"] if min_branch_grey is not None else []
        summary = f"wrote {many(len(pairs), 'contact pair')}{' (kept: ' + ', '.join(kept) + ')' if kept else ''}"
        summary += f" to {lit(out)}"
        if coord is not None:
            write_table(run, numbers.reset_index(), coord, metadata)
            summary += f" and {many(len(numbers), 'coordination number')} to {lit(coord)}"
        if fab is not None or drawn:
            from voxelworks.packing import fabric as fabric_of
            from voxelworks.packing import write_fabric

            tensors = fabric_of(pairs, weight=weight)
            for name, tensor in tensors.items():
                caution = tensor.warning()
                if caution:
                    import warnings

                    warnings.warn(FabricCaution(f"the fabric of the {name} {caution}"), stacklevel=2)
            if fab is not None:
                write_fabric(tensors, fab, weight, overwrite=overwrite)
                summary += f", the fabric to {lit(fab)}"
            if drawn:
                from voxelworks.figures import contacts_rule

                run.step("figures")
                rule = contacts_rule(connectivity, Result([], ", ".join(kept)).said())
                paths = drawing.draw(
                    pairs,
                    numbers,
                    drawn[0].parent,
                    tensors["normals"],
                    rule,
                    overwrite=overwrite,
                    figure_format=figure_format,
                )
                summary += f" and {many(len(paths), 'figure')} to {lit(Path(str(figures)))}/"
    counts = {"pairs": len(pairs), "coordination": len(numbers)}
    return Result(run.outputs, summary, table=pairs, counts=counts)
