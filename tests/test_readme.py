"""Every code block of the README runs as written, in order, in an empty folder:
the console blocks' voxelworks commands (their shown output lines must be what
the commands print) and the Python blocks, each on its own."""

import os
import re
import shlex

import pytest

import gaugeWorks  # noqa: F401  (loaded before the test captures output)
import regionWorks  # noqa: F401
import sieveWorks  # noqa: F401

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)

for name in ("pandas", "tifffile", "zarr", "click", "matplotlib", "dask.dataframe"):
    pytest.importorskip(name)


def blocks():
    with open(README, encoding="utf-8") as f:
        return [(m.group(1), m.group(2)) for m in BLOCK.finditer(f.read())]


def console_steps(text):
    """(arguments, shown output lines) of each `$ voxelworks` line; other
    commands (pip) are the reader's set-up."""
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            command = shlex.split(line[2:], comments=True)
            steps.append((command, []))
        elif steps:
            steps[-1][1].append(line)
    return [(command[1:], shown) for command, shown in steps if command[0] == "voxelworks"]


@pytest.mark.slow
def test_readme_blocks_run_as_written(tmp_path, monkeypatch, capsys):
    from voxelworks.cli import main

    monkeypatch.chdir(tmp_path)
    kinds = [kind for kind, _ in blocks()]
    assert kinds.count("python") >= 4 and kinds.count("console") >= 2
    for kind, text in blocks():
        if kind == "console":
            for args, shown in console_steps(text):
                assert main(args + ["--quiet"] if args[0] != "synthetic" else args) == 0, capsys.readouterr().err
                printed = capsys.readouterr().out.splitlines()
                assert printed == shown, args
        elif kind == "python":
            exec(compile(text, README, "exec"), {"__name__": "readme"})
            capsys.readouterr()
