"""Outputs written whole or not at all: checked before any work, written under a
temporary name in their own folder and renamed when complete (never replacing
what appeared meanwhile without ``overwrite``), and, within ``outputs_together``,
put in place together when a run succeeds."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import re
import shutil
import signal
import tempfile
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple

from voxelworks._core.checks import one_line
from voxelworks._core.words import Worded, lit


def _parent_folder(p: Path, what: str) -> None:
    """The folder an output is written in must be one: a file in its place is said
    as such, not as a folder that does not exist."""
    if not p.parent.is_dir():
        if p.parent.exists() or p.parent.is_symlink():
            raise NotADirectoryError(f"{what} {p}: {p.parent} is not a folder")
        raise FileNotFoundError(f"{what} {p}: folder {p.parent} does not exist")


class OutputExists(Worded, FileExistsError):
    """An output that exists (or a run of it left unfinished) and is kept: ``str``
    names the parameter that would replace or finish it in the library's words,
    ``said`` in another front's (the command line's options)."""

    words = {"overwrite": "overwrite=True", "resume": "resume=True"}

    def __init__(self, path: str | os.PathLike[str], template: str) -> None:
        self.path, self.fn, self.template = Path(path), str(path), template
        super().__init__(self.said())


def check_output(
    path: str | os.PathLike[str], overwrite: bool, suffixes: tuple[str, ...], what: str = "output"
) -> Path:
    """Refuses, before any work, an output whose suffix is not one of ``suffixes``,
    whose folder is missing or cannot be written in, that is a folder where a
    file is written (or a file where a zarr folder is), or that exists without
    ``overwrite``."""
    p = Path(path)
    if p.suffix.lower() not in suffixes:
        raise ValueError(f"{what} {p}: the name must end in {', '.join(suffixes)}")
    _parent_folder(p, what)
    folder = p.suffix.lower() == ".zarr"
    if not folder and p.is_dir() and not p.is_symlink():
        raise IsADirectoryError(f"{what} {p}: is a folder; it is not replaced by a file")
    if folder and p.exists() and not p.is_dir():
        raise NotADirectoryError(f"{what} {p}: is a file; a zarr array is written as a folder")
    if (p.exists() or p.is_symlink()) and not overwrite:
        raise OutputExists(p, f"{lit(what)} {lit(p)} exists; pass {{overwrite}} to replace it")
    try:  # the folder's permissions and mount decide, whoever we run as
        fd, probe = tempfile.mkstemp(prefix=f".{p.stem}.", suffix=".probe", dir=p.parent)
    except OSError as error:
        raise PermissionError(
            f"{what} {p}: folder {p.parent} cannot be written in ({error.strerror or one_line(error)})"
        ) from None
    os.close(fd)
    os.unlink(probe)
    return p


class OutputIsInput(ValueError):
    """An output that would replace an input of the same run."""


def check_apart(outputs: Sequence[Path], inputs: Mapping[str, str | os.PathLike[str]]) -> None:
    """Refuses an output that is an input (after resolving links), lies inside
    one (a slice of a folder, a chunk of a zarr store) or holds one: writing it
    would replace what the run still reads."""
    for out in outputs:
        o = out.resolve()
        for what, path in inputs.items():
            i = Path(path).resolve()
            same = o == i or (o.exists() and i.exists() and os.path.samefile(o, i))
            if same:
                relation = "is"
            elif i in o.parents:
                relation = "lies inside"
            elif o in i.parents:
                relation = "holds"
            else:
                continue
            raise OutputIsInput(
                f"output {out} {relation} the {what} input {path}; the run would replace what it reads, "
                "so write the output elsewhere"
            )


def _os_error(code: int | None, message: str) -> OSError:
    """An OSError with its errno whose text is the message alone (no "[Errno N]")."""
    error = OSError(message)
    error.errno = code
    return error


_RENAME_NOREPLACE = 1
_AT_FDCWD = -100


def _renameat2() -> Any:
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):  # pragma: no cover - a C library without it
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


def _rename_no_replace(source: Path, target: Path, folder: bool) -> None:
    """Renames ``source`` to ``target`` unless ``target`` exists, in one step."""
    refused = OutputExists(
        target,
        f"output {lit(target)} appeared while it was being written; it is kept, pass {{overwrite}} to replace it",
    )
    rename = _renameat2()
    if rename is not None:
        if rename(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), _RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        if code == errno.EEXIST:
            raise refused
        if code not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
            raise _os_error(code, f"output {target}: cannot be renamed from {source.name}: {os.strerror(code)}")
    # A file system without the flag: a hard link cannot replace either.
    try:
        if folder:
            if target.exists() or target.is_symlink():
                raise refused
            os.rename(source, target)
        else:
            os.link(source, target)
            os.unlink(source)
    except FileExistsError:
        raise refused from None


_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


# Termination signals seen by the command line. An exception raised by a signal
# handler can land where Python swallows it (in a weakref callback or a
# finaliser run at that moment), so the handler also records its signal here,
# and no output is put in place once one has been seen (see atomic_path).
_stops_seen: list[Callable[[], BaseException]] = []


def stop_seen(make: Callable[[], BaseException] | None) -> None:
    """Records a termination signal (``make`` builds the exception it stands
    for); None forgets those recorded, as a new run starts."""
    if make is None:
        _stops_seen.clear()
    else:
        _stops_seen.append(make)


def raise_if_stopped() -> None:
    """Raises the exception of the first termination signal recorded, if any."""
    if _stops_seen:
        raise _stops_seen[0]()


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Signals wait until the block ends (outputs being put in place, or temporaries
    being removed), so that an interrupt cannot leave it half done; then the first
    one is acted on as it would have been. Blocking them in this thread is not
    enough: another thread (a reader's, a progress bar's) may take the signal, and
    Python runs its handler here at the next instruction, so the handlers record
    the signal instead for the length of the block."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []

    def hold(signum: int, frame: Any) -> None:
        caught.append(signum)

    handlers: dict[int, Any] = {}
    for number in _SIGNALS:
        handler = signal.getsignal(number)
        if handler not in (signal.SIG_IGN, None):  # ignored stays ignored; None: set outside Python
            handlers[number] = signal.signal(number, hold)
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        yield
    finally:
        # Unblocking runs the handlers of what arrived meanwhile (still `hold`).
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        for number, handler in handlers.items():
            signal.signal(number, handler)
        if caught:
            first = caught[0]
            handler = handlers[first]
            if callable(handler):
                handler(first, None)
            elif handler == signal.SIG_DFL:
                signal.raise_signal(first)


def _no_space(error: BaseException) -> bool:
    """Whether a failed write ran out of room: an errno, or NumPy's short write."""
    seen: set[int] = set()
    e: BaseException | None = error
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if isinstance(e, OSError) and re.search(r"\d+ requested and \d+ written", str(e)):
            return True
        for group in getattr(e, "exceptions", ()):
            if _no_space(group):
                return True
        e = e.__cause__ or e.__context__
    return False


def remove_temporary(tmp: Path) -> None:
    if tmp.is_dir() and not tmp.is_symlink():
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            tmp.unlink()


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str], *, folder: bool = False, overwrite: bool = True) -> Iterator[Path]:
    """A temporary path beside ``path`` (same suffix, so that writers that choose
    the format by suffix agree); renamed onto ``path`` when the block succeeds,
    removed when it fails or is interrupted. With ``overwrite=False`` the rename
    refuses to replace a ``path`` that exists by then (FileExistsError). A write
    that runs out of room becomes one OSError naming ``path``."""
    target = Path(path)
    prefix, suffix = f".{target.stem}.", f".partial{target.suffix}"
    try:
        if folder:
            tmp = Path(tempfile.mkdtemp(prefix=prefix, suffix=suffix, dir=target.parent))
        else:
            fd, name = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=target.parent)
            os.close(fd)
            tmp = Path(name)
    except OSError as error:
        raise _os_error(
            error.errno, f"output {target}: cannot be created in {target.parent}: {error.strerror or one_line(error)}"
        ) from None
    try:
        yield tmp
        raise_if_stopped()  # a signal whose exception was swallowed: the output stays absent
        # mkstemp and mkdtemp make private entries; give the output the
        # permissions a newly created one would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, (0o777 if folder else 0o666) & ~umask)
        if not folder and target.is_dir() and not target.is_symlink():
            raise IsADirectoryError(f"output {target}: is a folder; it is not replaced by a file")
        if _runs:
            _runs[-1].pending.append(_Pending(tmp, target, folder, overwrite))
        else:
            aside = _place(tmp, target, folder, overwrite, keep=False)
            if aside is not None:
                shutil.rmtree(aside, ignore_errors=True)
    except BaseException as error:
        with signals_held():
            remove_temporary(tmp)
        if _no_space(error):
            raise _os_error(
                errno.ENOSPC, f"output {target}: no space left on the device; the partial output was removed"
            ) from error
        raise


def _place(tmp: Path, target: Path, folder: bool, overwrite: bool, *, keep: bool) -> Path | None:
    """Renames ``tmp`` onto ``target``. An output it replaces is moved into a
    temporary folder beside it, returned (None when nothing was replaced) for the
    caller to delete or to put back; a folder always, a file only with ``keep``
    (otherwise one rename replaces it)."""
    if not overwrite:
        _rename_no_replace(tmp, target, folder)
        return None
    aside = None
    if (folder and target.is_dir() and not target.is_symlink()) or (keep and (target.exists() or target.is_symlink())):
        aside = Path(tempfile.mkdtemp(prefix=f".{target.stem}.", suffix=".old", dir=target.parent))
        os.replace(target, aside / "previous")
    try:
        os.replace(tmp, target)
    except BaseException:
        if aside is not None:
            os.replace(aside / "previous", target)
            shutil.rmtree(aside, ignore_errors=True)
        raise
    return aside


class _Pending(NamedTuple):
    tmp: Path
    target: Path
    folder: bool
    overwrite: bool


class _Run:
    """The outputs of one run, written and held under temporary names until the
    run ends, and the folders it made for them."""

    def __init__(self) -> None:
        self.pending: list[_Pending] = []
        self.folders: list[Path] = []

    def discard(self) -> None:
        for out in self.pending:
            remove_temporary(out.tmp)
        for made in reversed(self.folders):
            with contextlib.suppress(OSError):  # kept if anything else is in it by now
                made.rmdir()

    def commit(self) -> None:
        placed: list[tuple[Path, Path | None]] = []
        try:
            for out in self.pending:
                raise_if_stopped()
                placed.append((out.target, _place(out.tmp, out.target, out.folder, out.overwrite, keep=True)))
        except BaseException:
            # What this run put in place goes; what it replaced comes back.
            for target, aside in reversed(placed):
                remove_temporary(target)
                if aside is not None:
                    os.replace(aside / "previous", target)
                    shutil.rmtree(aside, ignore_errors=True)
            self.discard()
            raise
        for _, aside in placed:
            if aside is not None:
                shutil.rmtree(aside, ignore_errors=True)


_runs: list[_Run] = []


@contextlib.contextmanager
def outputs_together() -> Iterator[None]:
    """Every output written in the block (through ``atomic_path``: tables,
    volumes, figures) stays under its temporary name until the block ends; then
    all are renamed into place, or, when the block fails or is interrupted, or a
    rename fails, none is: temporaries are removed, outputs already renamed are
    removed and the files they replaced put back, and folders made with
    ``output_folder`` are removed if empty. A run's outputs are thus complete
    together or absent together. Inside another such block (a job that the
    command line runs), the outputs join the enclosing run and land with it."""
    if _runs:
        yield
        return
    run = _Run()
    _runs.append(run)
    try:
        yield
    except BaseException:
        with signals_held():
            _runs.remove(run)
            run.discard()
        raise
    placed = False
    try:
        with signals_held():
            _runs.remove(run)
            run.commit()
            placed = True
    except KeyboardInterrupt as stop:
        if placed and run.pending:
            # The signal came while the outputs were being put in place, and waited for
            # them: the run's outputs are complete, and saying otherwise would be false.
            stop.add_note("its outputs were complete and put in place before it took effect")
        raise


def written_at(path: str | os.PathLike[str]) -> Path:
    """Where the output ``path`` written in this run can be read back now: its
    temporary name while the run holds it (``outputs_together``), else ``path``."""
    target = Path(path)
    for out in _runs[-1].pending if _runs else ():
        if out.target == target:
            return out.tmp
    return target


def together() -> contextlib.AbstractContextManager[None]:
    """``outputs_together`` where no run holds the outputs yet; inside one, the
    outputs join it and land with the rest of it."""
    return outputs_together()


def output_folder(path: str | os.PathLike[str], what: str = "figures") -> Path:
    """The folder ``path``, made if missing (its parent must exist); within
    ``outputs_together`` a folder made here is removed again if the run fails."""
    p = Path(path)
    if p.exists() and not p.is_dir():
        raise NotADirectoryError(f"{what} {p}: exists and is not a folder")
    _parent_folder(p, what)
    try:
        p.mkdir()
    except FileExistsError:
        return p
    except OSError as error:
        raise PermissionError(
            f"{what} {p}: cannot be made in {p.parent} ({error.strerror or one_line(error)})"
        ) from None
    if _runs:
        _runs[-1].folders.append(p)
    return p
