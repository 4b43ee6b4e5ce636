"""The ``voxelworks`` command: read a volume or a mesh, measure, write a table,
a volume or figures. Errors end the run with one line on standard error and
exit code 2 (wrong usage) or 1 (a failure); progress goes to standard error and
the last line says what was written where.

Inputs larger than the memory budget (``--memory``, by default a quarter of
this machine's memory) are measured through ``voxelworks.dask``, chunk by chunk.
The commands need the ``cli`` extra (click, tqdm, pandas, tifffile, zarr, ...).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit code (0, 1 for a failure, 2 for wrong usage)."""
    args = list(sys.argv[1:] if argv is None else argv)
    try:
        import click

        from voxelworks._commands import cli, one_line
    except ImportError as error:  # installed without its extra
        print(f"voxelworks: error: the command line needs {error.name or 'its extra'}: "
              "pip install 'voxelworks[cli]'", file=sys.stderr)
        return 1
    try:
        cli.main(args=args, prog_name="voxelworks", standalone_mode=False)
    except click.UsageError as error:
        hint = f" (see {error.ctx.command_path} --help)" if error.ctx is not None else ""
        click.echo(f"voxelworks: error: {one_line(Exception(error.format_message()))}{hint}", err=True)
        return 2
    except click.ClickException as error:
        click.echo(f"voxelworks: error: {one_line(Exception(error.format_message()))}", err=True)
        return error.exit_code
    except (click.exceptions.Abort, KeyboardInterrupt):
        click.echo("voxelworks: interrupted; nothing was left half-written", err=True)
        return 130
    except click.exceptions.Exit as done:
        return int(done.exit_code)
    except ImportError as error:  # a reader the input needs is missing
        click.echo(f"voxelworks: error: {one_line(error)}; pip install 'voxelworks[cli]'", err=True)
        return 1
    except MemoryError:
        click.echo("voxelworks: error: out of memory; lower --memory to process the input chunk by chunk", err=True)
        return 1
    except Exception as error:  # any other failure is one line, never a traceback
        click.echo(f"voxelworks: error: {one_line(error)}", err=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
