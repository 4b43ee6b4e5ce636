"""The one registry of formats: the lists the package shows are views of it,
paths find their format through it, and the napari manifest and the formats
page say what it holds."""

import dataclasses
import re
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("pandas")
pytest.importorskip("tifffile")
yaml = pytest.importorskip("yaml")

from voxelworks import io as vio  # noqa: E402
from voxelworks.io import _registry as registry  # noqa: E402
from voxelworks.io import napari as reader  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]


def test_the_lists_keep_their_names_and_values():
    assert vio.VOLUME_FORMATS == ("tiff", "tiff-folder", "zarr", "npy", "hdf5", "raw", "metaimage", "nrrd", "nifti")
    assert vio.VOLUME_SUFFIXES == (".tif", ".tiff", ".zarr", ".npy")
    assert vio.TABLE_SUFFIXES == (".csv", ".parquet")
    assert vio.FORMATS is registry.FORMATS and all(isinstance(f, vio.Format) for f in vio.FORMATS)
    assert len({(f.name, f.kind) for f in vio.FORMATS}) == len(vio.FORMATS)
    assert {f.kind for f in vio.FORMATS} <= set(registry.KINDS)


@pytest.mark.parametrize(
    ("name", "make", "raw", "expected"),
    [
        ("SCAN.TIF", "file", False, "tiff"),
        ("scan.nii.gz", "file", False, "nifti"),
        ("scan.nii", "file", False, "nifti"),
        ("scan.nxs", "file", False, "hdf5"),
        ("scan.zarr", "folder", False, "zarr"),
        ("array", "zarr", False, "zarr"),
        ("slices", "folder", False, "tiff-folder"),
        ("scan.bin", "file", True, "raw"),
        ("scan.bin", "file", False, None),
    ],
)
def test_a_path_finds_its_format(tmp_path, name, make, raw, expected):
    p = tmp_path / name
    if make == "file":
        p.write_bytes(b"")
    else:
        p.mkdir()
        if make == "zarr":
            (p / ".zarray").write_text("{}")
    assert vio.format_of(p, vio.RawLayout((1, 1, 1), "uint8") if raw else None) == expected


def test_unknown_suffixes_are_written_as_before(tmp_path):
    """A table of another suffix is CSV, a volume TIFF, as they always were."""
    import pandas as pd

    table = pd.DataFrame({"label": [1, 2], "volume": [3.0, 4.5]})
    vio.write_table(table, tmp_path / "t.txt", metadata={"unit": "um"})
    back = vio.read_table(tmp_path / "t.txt")
    pd.testing.assert_frame_equal(back, table)
    assert back.attrs == {"unit": "um"}
    vio.write_volume(np.zeros((2, 3, 4), np.uint8), tmp_path / "v.img")
    assert vio.open_volume(tmp_path / "v.img", "tiff").shape == (2, 3, 4)


def test_the_formats_table_and_help(monkeypatch):
    rows = vio.format_table()
    assert [r["format"] for r in rows] == [f.name for f in vio.FORMATS]
    tiff = rows[0]
    assert tiff == {
        "format": "tiff",
        "kind": "volume",
        "suffixes": ".tif, .tiff",
        "read": True,
        "write": True,
        "voxel_size": True,
        "extra": "cli",
        "installed": True,
    }
    missing = dataclasses.replace(vio.FORMATS[4], module="voxelworks_no_such_module")
    monkeypatch.setattr(registry, "FORMATS", (missing,))
    assert [(r["format"], r["extra"], r["installed"]) for r in registry.format_table()] == [("hdf5", "hdf5", False)]
    monkeypatch.undo()
    text = vio.formats_help()
    assert all(name in text for name in vio.VOLUME_FORMATS) and ".nii.gz" in text and "\n" not in text


def test_napari_manifest_agrees_with_the_registry():
    manifest = yaml.safe_load((ROOT / "src/voxelworks/io/napari.yaml").read_text())
    (entry,) = manifest["contributions"]["readers"]
    assert sorted(entry["filename_patterns"]) == sorted(f"*{s}" for s in registry.NAPARI_SUFFIXES)
    assert reader.VOLUME_SUFFIXES == registry.NAPARI_SUFFIXES
    assert entry["accepts_directories"] == any(
        f.folder is not None for f in vio.FORMATS if any(s in f.suffixes for s in registry.NAPARI_SUFFIXES)
    )


def test_the_formats_page_lists_the_registry():
    page = (ROOT / "docs/reference/formats.md").read_text()
    rows = [line for line in page.splitlines() if re.match(r"\| `[\w-]+` \| (volume|table|points|mesh) \|", line)]
    said = []
    for line in rows:
        cells = [c.strip() for c in line.strip("|").split("|")]
        name, kind, suffixes, read, write, kept, extra = cells
        said.append(
            {
                "format": name.strip("`"),
                "kind": kind,
                "suffixes": ", ".join(re.findall(r"`([^`]+)`", suffixes)) or suffixes,
                "read": read == "yes",
                "write": write == "yes",
                "voxel_size": kept == "yes",
                "extra": extra.strip("`") if extra != "—" else None,
            }
        )
    expected = [{k: v for k, v in r.items() if k != "installed"} for r in vio.format_table()]
    assert said == expected
