"""The job of the segmentation: a grey-level scan into a label volume, in memory
or by windows (resumable into .zarr)."""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np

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
    many,
    version,
)


def identity(path: Path) -> dict[str, Any]:
    """What tells one input file from another for a resumed run: its resolved
    path, size and modification time (a rewritten scan is another input)."""
    state = path.stat()
    return {"path": str(path.resolve()), "bytes": state.st_size, "modified_ns": state.st_mtime_ns}


@contextlib.contextmanager
def _unfinished(fn: str) -> Iterator[None]:
    """A stopped run's blocks, and a resume that does not match them, are a
    matter of the options given (start afresh, resume, or the same options)."""
    try:
        yield
    except (FileExistsError, ValueError) as error:
        raise OptionConflict(fn, error.template if isinstance(error, vio.OutputExists) else lit(error)) from None


def segment(
    grey: Input,
    output: PathLike,
    *,
    spacing: Sequence[float] | None = None,
    threshold: float | str = "otsu",
    window: int | None = None,
    solid: str = "bright",
    smooth: tuple[str, int] | None = None,
    h: float | str = 1.0,
    min_distance: float | str | None = None,
    min_voxels: int = 64,
    split: str = "watershed",
    connectivity: int = 6,
    halo: int | None = None,
    figures: PathLike | None = None,
    figure_format: str = "png",
    resume: bool = False,
    memory: Any = DEFAULT_MEMORY,
    overwrite: bool = False,
    progress: Progress | None = None,
    fmt: str | None = None,
    reading: Reading | None = None,
    command: str | None = None,
) -> Result:
    """The grains of the grey-level scan ``grey`` (``voxelworks.segment``) written
    to ``output`` (.tif, .tiff, .zarr or .npy; uint32, 0 = pore) with the voxel
    size; by windows where the scan needs more than ``memory`` (resumable into
    .zarr with ``resume``). ``h`` and ``min_distance`` are voxels, or lengths
    with their unit ('13um'). The result's ``record`` is the segmentation's.

    Example: ``voxelworks.jobs.segment("scan.h5", "labels.zarr", memory="2G")``.
    """
    from voxelworks import segmentation as segmenting
    from voxelworks.figures import figure_set

    fn = "voxelworks.jobs.segment"
    command = command or call_text("segment", grey, output, spacing=spacing, h=h, figures=figures, memory=memory)
    run = Run(fn, memory, progress, overwrite, command, fmt, reading)
    run.inputs_named(grey=grey)
    with run.together():
        out = vio.check_output(output, overwrite, vio.VOLUME_SUFFIXES)
        if resume and out.suffix.lower() != ".zarr":
            raise checks.ArgumentError(
                fn, "resume", f"applies to a .zarr output: a run can be resumed into a .zarr output, got {out.name}"
            )
        if not resume:
            with _unfinished(fn):
                vio.refuse_unfinished(out)
        out = run.output(out, vio.VOLUME_SUFFIXES)
        drawing = figure_set("segment")
        run.figures(figures, drawing.names(), figure_format)
        vol = run.open(grey, "grey")
        spacing, unit = run.calibration(spacing, None, vol)
        with run.about_files({"grey": vol}):
            checks.grey_values(header(vol), fn)
        # A length with its unit becomes voxels of this scan; a bare number is voxels already.
        in_voxels = functools.partial(
            checks.length_in_voxels, spacing=spacing, unit=unit, fn=fn, spelled=vio.normal_unit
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
        with run.about_files({"grey": vol}):
            # The library's rules in their one home; they need the volume's header only.
            segmenting.check_options(shape=vol.shape, dtype=vol.dtype, **options)
        # What a kept run must share with this one to be finished by it: checked now, before any pass.
        key = {"input": identity(vol.path), "halo": halo, **options, "version": version()}
        if resume:
            with _unfinished(fn):
                vio.refuse_unfinished(out, key)
        chunked = segmenting.needs_chunks(vol.shape, run.budget.bytes)
        if chunked:
            if split == "none":
                raise OptionConflict(
                    fn,
                    "{split} none applies to inputs that fit in {memory} (the chunked path grows watershed "
                    "markers only)",
                )
            if threshold == "local" or min_distance is not None:
                given = "{threshold} local" if threshold == "local" else "{min_distance}"
                raise OptionConflict(
                    fn, f"{given} applies to inputs that fit in {{memory}} (the chunked path does not take it)"
                )
        elif halo is not None:
            raise OptionConflict(fn, "{halo} applies to the chunked path only (inputs larger than {memory})")
        kept = 0
        if chunked:
            with run.dask():
                volume = vol.chunked()
                labels, record = segmenting.segment(
                    volume, halo=halo, memory=run.budget.bytes, progress=progress, **options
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
                        compute=run.runner("writing (chunked)"),
                        spacing=spacing,
                        unit=unit,
                        labels=True,
                    )
                else:
                    vio.write_volume(
                        labels,
                        out,
                        compute=run.runner("writing (chunked)"),
                        overwrite=overwrite,
                        spacing=spacing,
                        unit=unit,
                        labels=True,
                    )
        else:
            volume = run.read(vol, "grey")
            labels, record = segmenting.segment(volume, progress=progress, **options)
            if progress is not None:
                progress("writing", 0, int(labels.size))
            vio.write_volume(labels, out, overwrite=overwrite, spacing=spacing, unit=unit, labels=True)
        share = 100.0 * record.solid_voxels / max(1, int(np.prod(vol.shape, dtype=np.int64)))
        limit = f"local threshold, window {record.window}" if record.window else f"threshold {record.threshold:g}"
        summary = f"wrote {many(record.grains, 'grain')} ({share:.1f}% solid, {limit}) to {lit(out)}"
        if kept:
            summary += f" ({many(kept, 'block')} kept from the stopped run)"
        if figures:
            run.step("figures")
            if hasattr(labels, "dask"):
                # The written labels, read back by planes: the lazy graph would segment again.
                labels = vio.open_volume(vio.written_at(out)).chunked()
            paths = drawing.draw(volume, labels, record, figures, overwrite=overwrite, figure_format=figure_format)
            summary += f" and {many(len(paths), 'figure')} to {lit(Path(figures))}/"
    return Result(run.outputs, summary, record=record, counts={"grains": record.grains, "kept blocks": kept})
