"""The job of the synthetic scans: grains to try the other jobs on."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from voxelworks import io as vio
from voxelworks._core.progress import Progress
from voxelworks.jobs._run import PathLike, Result, Run, call_text, lit, many


def synthetic(
    folder: PathLike = ".",
    *,
    size: int = 96,
    grains: int = 40,
    seed: int = 7,
    shear: float | None = None,
    move: Sequence[float] | None = None,
    overwrite: bool = False,
    progress: Progress | None = None,
    command: str | None = None,
) -> Result:
    """A synthetic scan of ellipsoidal grains written into ``folder`` (made if
    missing): grains.tif, grains.npy, grains.zarr, grey.tif, grey.zarr and
    pores.tif; with ``shear`` or ``move`` a second scan of the same grains after
    that motion (grey1.tif, grains1.tif).

    Example: ``voxelworks.jobs.synthetic("try", size=64, grains=20)``.
    """
    from voxelworks.synthetic import loaded_pair, make_grains, simple_shear

    fn = "voxelworks.jobs.synthetic"
    command = command or call_text("synthetic", folder, size=size, grains=grains, seed=seed, shear=shear, move=move)
    run = Run(fn, 1, progress, overwrite, command)  # no input: nothing to budget
    names = ["grains.tif", "grains.npy", "grains.zarr", "grey.tif", "grey.zarr", "pores.tif"]
    second = shear is not None or move is not None
    if second:
        names += ["grey1.tif", "grains1.tif"]
    with run.together():
        where = vio.output_folder(folder, "folder")
        paths = [run.output(where / n, vio.VOLUME_SUFFIXES) for n in names]

        def placed(step: str, done: int, total: int) -> None:
            if progress is not None:
                progress("placing grains", done, total)

        made = make_grains((size,) * 3, grains, seed, progress=placed)
        volumes = {
            "grains": made["labels"],
            "grey": made["grey"],
            "pores": np.where(made["labels"] == 0, 100, 0).astype(np.uint8),
        }
        if second:
            run.step("rendering both scans")
            motion = simple_shear(shear or 0.0, (size,) * 3, tuple(move or (0.0, 0.0, 0.0)))
            pair = loaded_pair(made, motion, seed)
            volumes.update(grey=pair["grey0"], grey1=pair["grey1"], grains1=pair["labels1"])
        for i, path in enumerate(paths):
            if progress is not None:
                progress("writing", i, len(paths))
            vio.write_volume(volumes[path.stem], path, overwrite=overwrite)
    summary = f"wrote {many(made['n'] - 1, 'grain')} on a {size}^3 grid to {', '.join(lit(p) for p in paths)}"
    return Result(run.outputs, summary, counts={"grains": made["n"] - 1})
