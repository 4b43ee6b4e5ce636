"""Every code block of the README and of the site's pages (docs/) runs as written,
each page in order in an empty folder of its own: the console blocks' voxelworks
commands (their shown output lines must be what the commands print) and the Python
blocks, each on its own. The column tables of the pages are the schema's, the
examples the site shows exist, and the README links only to pages that exist."""

import os
import re
import shlex
from pathlib import Path

import pytest

import gaugeWorks  # noqa: F401  (loaded before the test captures output)
import regionWorks  # noqa: F401
import sieveWorks  # noqa: F401

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README] + sorted((ROOT / "docs").rglob("*.md"))
FENCE = re.compile(r"^```(.*)$")
INCLUDE = re.compile(r'^--8<-- "([^"]+)"$', re.M)

for name in ("pandas", "tifffile", "zarr", "click", "matplotlib", "dask.dataframe"):
    pytest.importorskip(name)


def blocks(page):
    """(kind, attributes, text) of each fenced block: ```python title="x" gives
    ("python", 'title="x"', ...)."""
    found, kind, attributes, body = [], None, "", []
    for line in page.read_text(encoding="utf-8").splitlines():
        fence = FENCE.match(line)
        if kind is None and fence:
            info = fence[1].strip().split(None, 1)
            kind, attributes, body = (info[0] if info else ""), (info[1] if len(info) > 1 else ""), []
        elif kind is not None and line == "```":
            found.append((kind, attributes, "\n".join(body) + "\n"))
            kind = None
        elif kind is not None:
            body.append(line)
    assert kind is None, f"{page.name}: a code block is not closed"
    return found


def runnable(page):
    return any(
        kind == "python" and "--8<--" not in text or kind == "console" and console_steps(text)
        for kind, _, text in blocks(page)
    )


def console_steps(text):
    """(arguments, shown output lines) of each `$ voxelworks` line; other
    commands (pip, napari) are the reader's set-up."""
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            command = shlex.split(line[2:], comments=True)
            steps.append((command, []))
        elif steps:
            steps[-1][1].append(line)
    return [(command[1:], shown) for command, shown in steps if command[0] == "voxelworks"]


def _page_with(marker):
    holding = [page for page in PAGES if marker in page.read_text(encoding="utf-8")]
    assert len(holding) == 1, f"{marker} is on {len(holding)} pages"
    return holding[0]


def _table_after(marker):
    text = _page_with(marker).read_text(encoding="utf-8")
    rows = []
    for line in text[text.index(marker) :].splitlines()[2:]:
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
def test_column_tables_are_the_schema(heading, groups):
    """Each page's table of columns is the schema's, row for row, and the function
    that makes the table lists every one of its columns in its docstring."""
    from voxelworks import tables

    def row(c):
        return f"| `{c.name}` | {c.dtype} | {c.unit} | {c.space} | {c.meaning} |"

    header = ["| column | element type | unit | space | meaning |", "|---|---|---|---|---|"]
    assert _table_after(heading) == header + [row(c) for c in tables.SCHEMA if c.group in groups]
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


def test_the_readme_is_a_front_page_whose_links_and_images_exist():
    text = README.read_text(encoding="utf-8")
    assert text.startswith("# voxelworks\n\n```\nmake demo ") and "\nmake test " in text
    assert len(text.splitlines()) <= 300
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    local = [t for t in targets if "://" not in t]
    assert local and all((ROOT / t).is_file() for t in local), [t for t in local if not (ROOT / t).is_file()]


def test_every_page_is_in_the_site_and_every_shown_example_exists():
    yml = (ROOT / "mkdocs.yml").read_text(encoding="utf-8")
    pages = sorted(str(p.relative_to(ROOT / "docs")) for p in (ROOT / "docs").rglob("*.md"))
    assert [p for p in pages if f": {p}\n" not in yml] == []
    shown = [path for page in PAGES for path in INCLUDE.findall(page.read_text(encoding="utf-8"))]
    assert shown and all((ROOT / path).is_file() for path in shown)
    assert {Path(p).name for p in shown} >= {p.name for p in (ROOT / "examples").glob("*.py")} - {
        "grains.py",  # the demo's import of the package's synthetic grains
        "viewer_screenshots.py",  # needs the viewers' own packages; Formats and viewers says how to run it
    }


@pytest.mark.slow
@pytest.mark.parametrize("page", [p for p in PAGES if runnable(p)], ids=lambda p: str(p.relative_to(ROOT)))
def test_page_blocks_run_as_written(page, tmp_path, monkeypatch, capsys):
    from voxelworks.cli import main

    monkeypatch.chdir(tmp_path)
    for kind, _, text in blocks(page):
        if kind == "console":
            for args, shown in console_steps(text):
                assert main(args + ["--quiet"] if args[0] != "synthetic" else args) == 0, capsys.readouterr().err
                printed = capsys.readouterr().out.splitlines()
                assert printed == shown, args
        elif kind == "python" and "--8<--" not in text:
            exec(compile(text, str(page), "exec"), {"__name__": "docs"})
            capsys.readouterr()
    if page.name == "grading.md":
        # The D-values the page quotes are those of the grains it segments.
        from voxelworks.io import read_table

        monkeypatch.syspath_prepend(str(ROOT / "examples"))
        from readme_figure import grading_sentence

        lines = page.read_text(encoding="utf-8").splitlines()
        quoted = lines[lines.index("<!-- grading of the segmented grains -->") + 1]
        assert quoted == grading_sentence(read_table(tmp_path / "segmented.csv").attrs["grading"])
        assert os.path.getsize(ROOT / "docs" / "grading.png") < 100_000  # a small PNG


@pytest.mark.slow
def test_the_grading_figure_is_made_as_the_examples_page_shows(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    import readme_figure

    readme_figure.main(["--out", str(tmp_path / "grading.png")])
    assert 0 < (tmp_path / "grading.png").stat().st_size < 100_000


def _named(text):
    return set(re.findall(r"`(voxelworks(?:\.[A-Za-z_]\w*)+)(?![\w/])", text))


def test_every_dotted_name_the_pages_give_exists():
    """A name such as `voxelworks.io.write_grains_vtp` in the README or a page is one
    that a reader can import or reach, so that the pages follow the package's moves."""
    import importlib

    missing = []
    for page in PAGES:
        for name in sorted(_named(page.read_text(encoding="utf-8"))):
            parts = name.split(".")
            for cut in range(len(parts), 0, -1):
                try:
                    found = importlib.import_module(".".join(parts[:cut]))
                    break
                except ImportError:
                    continue
            try:
                for part in parts[cut:]:
                    found = getattr(found, part)
            except AttributeError:
                missing.append(f"{page.relative_to(ROOT)}: {name}")
    assert missing == []
