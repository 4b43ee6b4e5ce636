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


def _line_after(marker):
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    return lines[lines.index(marker) + 1]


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
        ("<!-- columns of the interface grey -->", ("interface",)),
    ],
    ids=["grains", "pairs", "geometry", "interface"],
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
    grey = np.ones(labels.shape, np.uint16)
    cases = (
        (True, None, ("pair", "geometry")),
        (False, None, ("pair",)),
        (True, grey, ("pair", "geometry", "interface")),
    )
    for geometry, grey_volume, groups in cases:
        pairs = tables.contacts(labels, geometry=geometry, grey=grey_volume).pairs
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
    # The D-values the first section quotes are those of the grains it segments.
    from voxelworks.io import read_table

    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(README), "examples"))
    from readme_figure import grading_sentence

    numbers = read_table(tmp_path / "segmented.csv").attrs["grading"]
    assert _line_after("<!-- grading of the segmented grains -->") == grading_sentence(numbers)
    assert os.path.getsize(os.path.join(os.path.dirname(README), "docs", "grading.png")) < 100_000  # a small PNG
