"""The grading page's curve (docs/guides/grading.md, docs/grading.png): the commands
that page quotes run in a temporary folder, as a reader runs them, then the grading
curve of the segmented grains drawn as `voxelworks measure --figures` draws it,
saved as a small PNG, and the sentence of D-values that the page quotes.

    python examples/readme_figure.py [--out docs/grading.png]
"""

from __future__ import annotations

import argparse
import os
import tempfile
from pathlib import Path
from typing import Any

README_COMMANDS = [
    ["synthetic", "--size", "64", "--grains", "20"],
    ["segment", "grey.tif", "--smooth", "gauss", "3", "-o", "segmented.tif", "--quiet"],
    ["measure", "segmented.tif", "--grey", "grey.tif", "-o", "segmented.csv", "--quiet"],
]


def grading_sentence(numbers: dict[str, Any]) -> str:
    """The D-values line of the README, from a table's ``attrs["grading"]``."""
    d = ", ".join(f"{name} = {numbers[name]:.2f}" for name in ("D10", "D30", "D50", "D60"))
    return f"{d} voxels; Cu = {numbers['Cu']:.2f}, Cc = {numbers['Cc']:.2f} ({numbers['grains']} grains)"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = Path(__file__).resolve().parent.parent
    parser.add_argument("--out", type=Path, default=here / "docs" / "grading.png")
    args = parser.parse_args(argv)

    from voxelworks.cli import main as command
    from voxelworks.figures import grading_curve, save
    from voxelworks.io import read_table
    from voxelworks.packing import grading

    out = args.out.resolve()
    start = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        try:
            for words in README_COMMANDS:
                if command(words) != 0:
                    raise SystemExit(f"readme_figure: voxelworks {' '.join(words)} failed")
            table = read_table("segmented.csv")
        finally:
            os.chdir(start)
    out.parent.mkdir(parents=True, exist_ok=True)
    save(grading_curve(grading(table), "voxels"), out, dpi=150, overwrite=True)  # small: 500 pixels wide
    print(f"wrote {out} ({out.stat().st_size} bytes)")
    print(grading_sentence(table.attrs["grading"]))


if __name__ == "__main__":
    main()
