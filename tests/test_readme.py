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


def _readme_table(heading):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(heading)
    lines = text[start:].splitlines()[2:]
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        rows.append(line)
    return rows


@pytest.mark.parametrize(
    ("heading", "groups"),
    [
        ("<!-- columns of the grain table -->", ("grain", "grey")),
        ("<!-- columns of the pairs table -->", ("pair",)),
        ("<!-- columns of the contact geometry -->", ("geometry",)),
    ],
    ids=["grains", "pairs", "geometry"],
)
def test_readme_column_tables_are_the_schema(heading, groups):
    """Each README table of columns is the schema's, row for row, and the function
    that makes the table lists every one of its columns in its docstring."""
    from voxelworks import tables

    def row(c):
        return f"| `{c.name}` | {c.dtype} | {c.unit} | {c.space} | {c.meaning} |"

    header = ["| column | element type | unit | space | meaning |", "|---|---|---|---|---|"]
    assert _readme_table(heading) == header + [row(c) for c in tables.SCHEMA if c.group in groups]
    doc = (tables.measure if "grain" in groups else tables.contacts).__doc__ or ""
    assert all(f"``{c.name}``" in doc for c in tables.SCHEMA if c.group in groups)


def test_the_pairs_table_holds_the_schema_columns_in_order():
    import numpy as np

    from voxelworks import tables

    labels = np.zeros((4, 4, 8), np.uint8)
    labels[:, :, :4], labels[:, :, 4:] = 1, 2
    for geometry, groups in ((True, ("pair", "geometry")), (False, ("pair",))):
        pairs = tables.contacts(labels, geometry=geometry).pairs
        assert list(pairs.columns) == [c.name for c in tables.SCHEMA if c.group in groups]
        assert [str(t) for t in pairs.dtypes] == [c.dtype for c in tables.SCHEMA if c.group in groups]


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
