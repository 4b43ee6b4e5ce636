"""The ``voxelworks`` command: read a volume or a mesh, measure, write a table,
a volume or figures. Errors end the run with one line on standard error and
exit code 2 (wrong usage) or 1 (a failure); progress goes to standard error and
the last line says what was written where. Every output of a run is checked
before any work, and the outputs are put in place together when the run
succeeds, or none is.

Inputs larger than the memory budget (``--memory``, by default a quarter of
the memory available when the run starts) are measured through ``voxelworks.dask``, chunk by chunk.
The commands need the ``cli`` extra (click, tqdm, pandas, tifffile, zarr, ...).
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from types import FrameType
from typing import Any

from voxelworks import _INTERRUPTED, _NOTHING_LEFT, _quiet_interrupt

NOTHING_LEFT = _NOTHING_LEFT
INTERRUPTED = _INTERRUPTED


class Stopped(KeyboardInterrupt):
    """A termination signal (SIGTERM, SIGHUP) seen as an interrupt, so that
    every clean-up an interrupt runs (temporary outputs removed, writers
    stopped) runs for it too."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@contextlib.contextmanager
def _termination_as_interrupt() -> Iterator[None]:
    names = [name for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name)]
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    from voxelworks.io import stop_seen  # imported here: a handler must not import

    stop_seen(None)

    def _stop(signum: int, frame: FrameType | None) -> None:
        stop_seen(lambda: Stopped(signum))
        raise Stopped(signum)

    previous: dict[int, Any] = {}
    for name in names:
        number = getattr(signal, name)
        if signal.getsignal(number) is signal.SIG_IGN:  # nohup: a hang-up stays ignored
            continue
        previous[number] = signal.signal(number, _stop)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _left(stop: BaseException) -> str:
    """What an interrupted run left: nothing, or the blocks a resumable write kept (its note)."""
    notes = getattr(stop, "__notes__", [])
    return "; ".join(notes) if notes else NOTHING_LEFT


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code (0, 1 for a failure, 2 for
    wrong usage, 130 after an interrupt, 128 + the signal's number after
    SIGTERM or SIGHUP)."""
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        if signal.getsignal(signal.SIGINT) is _quiet_interrupt:  # from here on, main says it
            signal.signal(signal.SIGINT, signal.default_int_handler)
        import click

        from voxelworks.cli._commands import ARGS, DONE, cli
        from voxelworks.io import outputs_together
        from voxelworks.jobs import one_line
    except ImportError as error:  # installed without its extra
        print(
            f"voxelworks: error: the command line needs {error.name or 'its extra'}: pip install 'voxelworks[cli]'",
            file=sys.stderr,
        )
        return 1
    except KeyboardInterrupt:  # the imports take a good part of a second
        print(INTERRUPTED, file=sys.stderr)
        return 130
    try:
        # The context is made and invoked here rather than by click's main, which
        # prints a blank line before it turns an interrupt into Abort. The run's
        # outputs are put in place together when the command ends, and only then
        # is it said what was written.
        with _termination_as_interrupt(), cli.make_context("voxelworks", args) as ctx:
            ctx.meta[ARGS] = args  # what the tables record of the run
            with outputs_together():
                cli.invoke(ctx)
            for line in ctx.meta.get(DONE, []):
                click.echo(line)
    except click.UsageError as error:
        hint = f" (see {error.ctx.command_path} --help)" if error.ctx is not None else ""
        click.echo(f"voxelworks: error: {one_line(Exception(error.format_message()))}{hint}", err=True)
        return 2
    except click.ClickException as error:
        click.echo(f"voxelworks: error: {one_line(Exception(error.format_message()))}", err=True)
        return error.exit_code
    except Stopped as stopped:
        click.echo(f"voxelworks: stopped by {signal.Signals(stopped.signum).name}; {_left(stopped)}", err=True)
        return 128 + stopped.signum
    except (click.exceptions.Abort, KeyboardInterrupt) as interrupt:
        click.echo(f"voxelworks: interrupted; {_left(interrupt)}", err=True)
        return 130
    except click.exceptions.Exit as done:
        return int(done.exit_code)
    except ImportError as error:  # a reader the input needs is missing
        from voxelworks.io import MissingExtra

        extra = "" if isinstance(error, MissingExtra) else "; pip install 'voxelworks[cli]'"
        click.echo(f"voxelworks: error: {one_line(error)}{extra}", err=True)
        return 1
    except MemoryError:
        click.echo("voxelworks: error: out of memory; lower --memory to process the input chunk by chunk", err=True)
        return 1
    except Exception as error:  # any other failure is one line, never a traceback
        from voxelworks.io import OutputExists

        kept = "; ".join(getattr(error, "__notes__", []))
        # An output that appeared while the run wrote it is found as the outputs land,
        # after the command's own translation: said here in its options' words.
        said = error.said({"overwrite": "--overwrite"}) if isinstance(error, OutputExists) else str(error)
        click.echo(f"voxelworks: error: {one_line(Exception(said))}{'; ' + kept if kept else ''}", err=True)
        return 1
    return 0
