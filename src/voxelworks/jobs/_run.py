"""What every job shares: its inputs opened under the run's one budget, its
outputs checked before any work, the voxel size and provenance its tables
record, and its progress through the package's one protocol."""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple, cast

import numpy as np

from voxelworks import io as vio
from voxelworks._core import checks
from voxelworks._core.budget import Budget
from voxelworks._core.progress import Progress, start
from voxelworks._core.words import Worded as Worded
from voxelworks._core.words import lit as lit

PathLike = str | os.PathLike[str]
Input = PathLike | vio.Volume
DEFAULT_MEMORY = "25%"


class Reading(NamedTuple):
    """How the inputs are read, where their names do not say it all: a folder of
    slices with a gap in its numbering, a data file outside a header's folder,
    an HDF5 dataset, the layout of a raw file."""

    allow_gaps: bool = False
    data_files_anywhere: bool = False
    dataset: str | None = None
    raw: vio.RawLayout | None = None


class OptionConflict(Worded, ValueError):
    """Options that do not go together, or that the path the job takes does not
    take; refused before any work."""

    def __init__(self, fn: str, template: str) -> None:
        self.fn, self.template = fn, template
        super().__init__(f"{fn}: {self.said()}")


class Refused(Worded, ValueError):
    """Input the job refuses that an option would let through (a failure, not
    wrong usage)."""

    def __init__(self, fn: str, template: str, words: Mapping[str, str] | None = None) -> None:
        self.fn, self.template, self.words = fn, template, dict(words or {})
        super().__init__(f"{fn}: {self.said()}")


class SpacingDiffers(Worded, UserWarning):
    """A spacing given that differs from the voxel size the input records: the
    given one is used."""

    def __init__(self, fn: str, template: str) -> None:
        self.fn, self.template = fn, template
        super().__init__(self.said())


class FabricCaution(UserWarning):
    """A fabric tensor whose principal directions are not to be trusted."""


@dataclass
class Result(Worded):
    """What a job made: the paths it wrote (in place once its run ends), the
    table or record it computed, the counts its closing line says, and that
    line (``str(result)``; ``said`` names the options in another front's words)."""

    written: list[Path]
    template: str
    table: Any = None
    record: Any = None
    counts: dict[str, int] = field(default_factory=dict)

    def __str__(self) -> str:
        return self.said()


def many(n: int, thing: str, things: str | None = None) -> str:
    """``n`` things, in the singular for one."""
    return f"{n} {thing if n == 1 else things or thing + 's'}"


def call_text(name: str, *args: Any, **options: Any) -> str:
    """The job's call as a user would type it (options left at None or False out)."""
    shown = [repr(str(a) if isinstance(a, os.PathLike) else a) for a in args]
    shown += [f"{k}={_shown(v)}" for k, v in options.items() if v is not None and v is not False]
    return f"voxelworks.jobs.{name}({', '.join(shown)})"


def _shown(value: Any) -> str:
    if isinstance(value, os.PathLike):
        return repr(str(value))
    if isinstance(value, Budget):
        return repr(value.given or value.bytes)
    return repr(value)


def version() -> str:
    from importlib.metadata import version as installed

    return installed("voxelworks")


class Run:
    """One run of a job: its name, its budget (parsed once, here), its progress
    callback, and the inputs and outputs it names."""

    def __init__(
        self,
        fn: str,
        memory: Any,
        progress: Progress | None,
        overwrite: bool,
        command: str,
        fmt: str | None = None,
        reading: Reading | None = None,
    ) -> None:
        self.fn, self.progress, self.overwrite, self.command = fn, progress, overwrite, command
        self.budget = Budget.parse(memory, fn)
        self.fmt, self.reading = fmt, reading or Reading()
        self.inputs: dict[str, str] = {}
        self.outputs: list[Path] = []
        self.started = False  # whether the voxels are being read

    @contextlib.contextmanager
    def together(self) -> Iterator[None]:
        """The run's outputs land together or not at all; a parameter refused once
        the voxels are being read is marked ``input_seen`` (the input refused
        it, not the parameter alone)."""
        with vio.outputs_together():
            try:
                yield
            except (checks.ArgumentError, checks.ElementTypeError) as error:
                if self.started:
                    error.input_seen = True  # type: ignore[union-attr]
                raise

    def dask(self) -> contextlib.AbstractContextManager[None]:
        """dask set for the chunked path under the run's budget."""
        self.started = True
        return self.budget.dask()

    # ----- outputs, every one checked before any work -------------------------------

    def inputs_named(self, **inputs: Input | None) -> None:
        """The run's input files, as outputs are kept apart from them and as its
        tables record them."""
        for what, given in inputs.items():
            if given is None:
                continue
            self.inputs[what] = str(given.path if isinstance(given, vio.Volume) else given)

    def output(self, path: PathLike, suffixes: tuple[str, ...], what: str = "output") -> Path:
        out = vio.check_output(path, self.overwrite, suffixes, what)
        self._apart([out])
        self.outputs.append(out)
        return out

    def table_output(self, path: PathLike, suffixes: tuple[str, ...], what: str = "output") -> Path:
        """A table and, beside a .csv, the metadata file written with it."""
        out = self.output(path, suffixes, what)
        if out.suffix.lower() == ".csv":
            self.output(vio.metadata_path(out), (".json",), what)
        return out

    def figures(self, folder: PathLike | None, names: Sequence[str], figure_format: str) -> list[Path]:
        """The figures' paths in ``figure_format``, each checked as an output is (the
        folder is made now, and removed again if the run fails)."""
        from voxelworks.figures import named

        if not folder:
            return []
        names = named(names, figure_format)
        self._apart([Path(folder) / name for name in names])
        where = vio.output_folder(folder)
        paths = [vio.check_output(where / name, self.overwrite, (f".{figure_format}",), "figure") for name in names]
        self.outputs.extend(paths)
        return paths

    def _apart(self, outputs: Sequence[Path]) -> None:
        vio.check_apart(list(outputs), self.inputs)

    # ----- inputs ------------------------------------------------------------------

    def open(self, given: Input, what: str) -> vio.Volume:
        """An input opened (not read) under the run's budget."""
        if isinstance(given, vio.Volume):
            return given
        r = self.reading
        return vio.open_volume(
            given,
            self.fmt,
            what=what,
            allow_gaps=r.allow_gaps,
            data_files_anywhere=r.data_files_anywhere,
            dataset=r.dataset,
            raw=r.raw,
            memory=self.budget.bytes,
        )

    def read(self, volume: vio.Volume, what: str) -> np.ndarray[Any, Any]:
        """The whole volume in memory, a step of ``volume.shape[0]`` slices."""
        self.started = True
        progress = self.progress
        if progress is None:
            return volume.read()
        step, total, done = f"reading {what} {volume.path.name}", volume.shape[0], [0]
        start(progress, step, total)

        def advance(n: int) -> None:
            done[0] += n
            progress(step, done[0], total)

        return volume.read(advance)

    @contextlib.contextmanager
    def about_files(self, files: Mapping[str, vio.Volume | None]) -> Iterator[None]:
        """The library's refusal of an array said of the file it came from."""
        try:
            yield
        except (checks.ArgumentError, checks.ElementTypeError) as error:
            volume = files.get(error.argument)
            if volume is None:
                raise
            raise ValueError(f"{what_of(error.argument)} {volume.path}: {error.detail}") from None

    # ----- the voxel size -----------------------------------------------------------

    def calibration(
        self, spacing: Sequence[float] | None, unit: str | None, volume: vio.Volume
    ) -> tuple[tuple[float, float, float], str | None]:
        """The spacing a job measures with: ``spacing`` where given, else the voxel
        size the input records, else 1 1 1; and its unit: ``unit``, else the
        file's, else "voxels" where no voxel size is known (None: a spacing given
        in a unit nobody named)."""
        # The library's rule (checks.calibration), and what a run adds to it: the unit
        # given, "voxels" where no size is known, and a word where a given size differs.
        space, kept = checks.calibration(spacing, [volume], self.fn)
        recorded = volume.spacing
        if spacing is not None and recorded is not None and not np.allclose(space, recorded, rtol=1e-6, atol=0):
            said = " ".join(f"{s:g}" for s in recorded) + (f" {volume.unit}" if volume.unit else "")
            text = " ".join(f"{s:g}" for s in space)
            warnings.warn(
                SpacingDiffers(
                    self.fn,
                    f"{{spacing}} {text} differs from the voxel size {lit(volume.path)} records ({lit(said)}); "
                    f"{self.fn.split('.')[-1]} uses {{spacing}}",
                ),
                stacklevel=3,
            )
        if unit:
            return space, unit
        return space, "voxels" if spacing is None and recorded is None else kept

    def metadata(self, spacing: Sequence[float], unit: str | None) -> dict[str, Any]:
        """What a table records of the run that made it: the voxel size and its
        unit, the command (as typed, or the job's call), its input files (as
        absolute paths) and the package's version."""
        return {
            "spacing": [float(s) for s in spacing],
            "unit": unit,
            "command": self.command,
            "inputs": {k: str(Path(v).absolute()) for k, v in self.inputs.items()},
            "version": version(),
        }

    # ----- chunked work ---------------------------------------------------------------

    @contextlib.contextmanager
    def tasks(self, step: str) -> Iterator[None]:
        """Every dask computation in the block reported as ``step``, counting tasks."""
        if self.progress is None:
            yield
            return
        progress: Progress = self.progress
        from dask.callbacks import Callback

        class Tasks(Callback):
            total = done = 0

            def _start_state(self, dsk: Any, state: Any) -> None:
                self.total = sum(len(state[k]) for k in ("ready", "waiting", "running", "finished"))
                self.done = 0
                start(progress, step, self.total)

            def _posttask(self, key: Any, result: Any, dsk: Any, state: Any, worker_id: Any) -> None:
                self.done += 1
                progress(step, self.done, self.total)

        with cast(Any, Tasks)():  # dask's Callback.__init__ is unannotated
            yield

    def compute(self, step: str, *collections: Any) -> Any:
        from voxelworks._core.graph import compute

        with self.tasks(step):
            return compute(*collections)

    def runner(self, step: str) -> Callable[[Any], Any]:
        return lambda x: self.compute(step, x)[0]

    def step(self, name: str) -> None:
        start(self.progress, name)


def what_of(argument: str) -> str:
    return {"binary": "binary volume", "faces": "mesh", "vertices": "mesh"}.get(argument, argument)


def header(volume: vio.Volume) -> np.ndarray[Any, Any]:
    """A stand-in with the volume's shape and element type and no voxels of its
    own, for the checks that run before anything is read."""
    return np.broadcast_to(np.zeros((), volume.dtype), volume.shape)


def write_table(run: Run, table: Any, out: Path, metadata: Mapping[str, Any]) -> None:
    vio.write_table(table, out, overwrite=run.overwrite, metadata=metadata)
