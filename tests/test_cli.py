"""The voxelworks command end to end, on small files written here: every input
format, the chunked path, every output format, and each error as one line with
a non-zero exit code and no file left behind."""

import builtins
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import gaugeWorks
import sieveWorks

pd = pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
pytest.importorskip("click")
pytest.importorskip("meshio")

from voxelworks import io as vio  # noqa: E402
from voxelworks.cli import main  # noqa: E402
from voxelworks.synthetic import make_grains  # noqa: E402
from voxelworks.tables import contacts, measure  # noqa: E402

OCTAHEDRON = """\
v 1 0 0
v -1 0 0
v 0 1 0
v 0 -1 0
v 0 0 1
v 0 0 -1
f 1 3 5
f 3 2 5
f 2 4 5
f 4 1 5
f 3 1 6
f 2 3 6
f 4 2 6
f 1 4 6
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The same grains as a multi-page TIFF, a folder of slices (named so that a
    plain sort would misorder them), zarr and .npy; a grey volume; a mesh."""
    d = tmp_path_factory.mktemp("inputs")
    g = make_grains((24, 26, 28), 8, seed=3)
    labels, grey = g["labels"].astype(np.uint16), g["grey"]
    tifffile.imwrite(d / "labels.tif", labels)
    (d / "slices").mkdir()
    for z, page in enumerate(labels):
        tifffile.imwrite(d / "slices" / f"slice_{z}.tif", page)
    zarr.save_array(str(d / "labels.zarr"), labels)
    np.save(d / "labels.npy", labels)
    tifffile.imwrite(d / "grey.tif", grey, compression="zlib")  # not memory-mappable: read through zarr
    np.save(d / "flat.npy", labels[0])
    np.save(d / "other.npy", grey[:, :, 1:])
    np.save(d / "float.npy", grey)
    (d / "octahedron.obj").write_text(OCTAHEDRON)
    studs = np.zeros((6, 40, 40), np.uint16)  # label 1 touches 324 single voxels through corners
    studs[1:3, 1:-1, 1:-1] = 1
    studs[3, 1:37:2, 1:37:2] = np.arange(2, 326).reshape(18, 18)
    np.save(d / "studs.npy", studs)
    (d / "broken.tif").write_bytes(b"II*\x00 this is not a TIFF")
    (d / "labels.raw").write_bytes(labels.tobytes())
    pd.DataFrame({"z": [3, 12, 20], "y": [0, 13, 25], "x": [5, 14, 27]}).to_csv(d / "points.csv", index=False)
    return {"dir": d, "labels": labels, "grey": grey}


def run(args, capsys):
    code = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def test_measure_reads_every_format_and_both_paths_agree(files, tmp_path, capsys):
    d = files["dir"]
    expected = measure(files["labels"], files["grey"], spacing=(2.0, 1.0, 0.5))
    for i, source in enumerate(["labels.tif", "slices", "labels.zarr", "labels.npy"]):
        for memory in ["25%", "1K"]:  # the second forces the chunked path
            out = tmp_path / f"t{i}{memory}.parquet"
            code, stdout, _ = run(
                [
                    "measure",
                    d / source,
                    "--grey",
                    d / "grey.tif",
                    "--spacing",
                    2,
                    1,
                    0.5,
                    "--memory",
                    memory,
                    "-q",
                    "-o",
                    out,
                ],
                capsys,
            )
            assert code == 0
            assert stdout == f"wrote {len(expected)} grains ({len(expected.columns)} columns) to {out}\n"
            got = pd.read_parquet(out)
            exact = [
                "label",
                "voxels",
                "volume",
                "zmin",
                "xmax",
                "centre_z",
                "centre_x_phys",
                "coordination",
                "touches_border",
                "grey_min",
                "grey_max",
            ]
            pd.testing.assert_frame_equal(got[exact], expected[exact])
            pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-5)


def test_outputs_of_every_command_equal_the_modules(files, tmp_path, capsys):
    d, grey, labels = files["dir"], files["grey"], files["labels"]
    kernel = np.ones((3, 3, 3), np.float32)
    reference = np.full(grey.shape, np.nan, np.float32)
    sieveWorks.variance(grey, reference, kernel)
    for name, memory in [("v.tif", "25%"), ("v.zarr", "1K"), ("v.npy", "1K"), ("w.npy", "25%")]:
        code, out, _ = run(
            [
                "smooth",
                d / "grey.tif",
                "--kernel",
                "box",
                "--size",
                3,
                "--variance",
                "--memory",
                memory,
                "-q",
                "-o",
                tmp_path / name,
            ],
            capsys,
        )
        assert code == 0 and str(tmp_path / name) in out
        np.testing.assert_array_equal(vio.open_volume(tmp_path / name).read(), reference)

    table = np.zeros((30, 2))
    gaugeWorks.computeCorrelationFunction(grey, table, 2, 0)
    code, out, _ = run(
        [
            "correlation",
            d / "grey.tif",
            "--rows",
            30,
            "--step",
            2,
            "--figures",
            tmp_path / "figs",
            "-q",
            "-o",
            tmp_path / "c.csv",
        ],
        capsys,
    )
    assert code == 0 and "figs/correlation.png" in out
    got = pd.read_csv(tmp_path / "c.csv")
    np.testing.assert_array_equal(got.to_numpy(), table)  # CSV keeps every bit of a float64
    assert (tmp_path / "figs" / "correlation.png").stat().st_size > 0

    points = np.array([[3, 0, 5], [12, 13, 14], [20, 25, 27]], np.int32)
    values = np.zeros(3, np.float32)
    coded = (labels == 0).astype(np.uint8) * np.uint8(100)
    np.save(d / "pores.npy", labels == 0)
    gaugeWorks.porosityFieldBinary(coded, points, np.full(3, 4, np.int32), values)
    for memory in ["25%", "1K"]:
        code, _, _ = run(
            [
                "porosity",
                d / "pores.npy",
                "--points",
                d / "points.csv",
                "--half-width",
                4,
                "--memory",
                memory,
                "-q",
                "--overwrite",
                "-o",
                tmp_path / "p.csv",
            ],
            capsys,
        )
        assert code == 0
        np.testing.assert_array_equal(pd.read_csv(tmp_path / "p.csv")["porosity"].to_numpy(np.float32), values)
    code, out, _ = run(
        ["porosity", d / "pores.npy", "--grid", 10, "--half-width", 2, "-q", "-o", tmp_path / "grid.csv"], capsys
    )
    assert code == 0 and "at 18 points" in out  # z at 5, 15; y and x at 5, 15, 25

    code, out, _ = run(["curvature", d / "octahedron.obj", "-q", "-o", tmp_path / "k.csv"], capsys)
    assert code == 0 and "6 vertices" in out
    got = pd.read_csv(tmp_path / "k.csv")
    v = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
    f = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]
    np.testing.assert_array_equal(
        got[["mean_curvature", "gaussian_curvature", "area"]].to_numpy(), np.array(gaugeWorks.computeCurvatures(f, v))
    )

    pairs, numbers = contacts(labels)
    code, out, _ = run(
        ["contacts", d / "labels.npy", "--coordination", tmp_path / "n.csv", "-q", "-o", tmp_path / "pairs.csv"], capsys
    )
    assert code == 0 and f"wrote {len(pairs)} contact pairs" in out
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "pairs.csv"), pairs.astype({"normal_note": str}))
    np.testing.assert_array_equal(pd.read_csv(tmp_path / "n.csv")["coordination"], numbers)


def test_progress_goes_to_stderr_unless_quiet(files, tmp_path, capsys, monkeypatch):
    d = files["dir"]
    monkeypatch.setenv("VOXELWORKS_PROGRESS", "1")  # drawn as on a terminal
    code, out, err = run(["measure", d / "labels.npy", "-o", tmp_path / "a.csv"], capsys)
    assert code == 0 and "reading labels" in err and "measuring" in err and out.count("\n") == 1
    code, out, err = run(["measure", d / "labels.npy", "--memory", "1K", "-o", tmp_path / "b.csv"], capsys)
    assert code == 0 and "measuring (chunked)" in err and "voxel" in err
    code, out, err = run(["measure", d / "labels.npy", "-q", "-o", tmp_path / "c.csv"], capsys)
    assert code == 0 and err == "" and out.startswith("wrote")
    code, out, err = run(["measure", d / "studs.npy", "--no-coordination", "-q", "-o", tmp_path / "d.csv"], capsys)
    assert code == 0 and "coordination" not in pd.read_csv(tmp_path / "d.csv", comment="#").columns


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["measure", "{d}/missing.tif", "-o", "{o}/t.csv"], 1, "labels {d}/missing.tif: no such file"),
        (["measure", "{d}/broken.tif", "-o", "{o}/t.csv"], 1, "labels {d}/broken.tif: cannot be read as tiff"),
        (
            ["measure", "{d}/labels.raw", "-o", "{o}/t.csv"],
            1,
            "a raw file needs its layout: give --shape Z Y X and --dtype",
        ),
        (["measure", "{d}/flat.npy", "-o", "{o}/t.csv"], 1, "must be a 3-D (z, y, x) volume, got shape (26, 28)"),
        (
            ["measure", "{d}/float.npy", "-o", "{o}/t.csv"],
            1,
            "labels {d}/float.npy: must be an integer label volume (0 = background), got element type float32",
        ),
        (
            ["measure", "{d}/labels.npy", "--grey", "{d}/other.npy", "-o", "{o}/t.csv"],
            1,
            "both must be on the same grid",
        ),
        (["measure", "{d}/labels.npy", "-o", "{o}/exists.csv"], 1, "{o}/exists.csv exists; pass --overwrite"),
        (["measure", "{d}/labels.npy", "-o", "{o}/t.xlsx"], 1, "the name must end in .csv, .parquet"),
        (["measure", "{d}/labels.npy", "-o", "{o}/nowhere/t.csv"], 1, "folder {o}/nowhere does not exist"),
        (["measure", "{d}/labels.npy", "-o", "{o}/exists.csv/t.csv"], 1, "{o}/exists.csv is not a folder"),
        (
            ["measure", "{d}/labels.npy", "-o", "{o}/t.csv", "--figures", "{o}/exists.csv/figs"],
            1,
            "figures {o}/exists.csv/figs: {o}/exists.csv is not a folder",
        ),
        (
            ["measure", "{d}/labels.npy", "--memory", "lots", "-o", "{o}/t.csv"],
            2,
            "Invalid value for '--memory': must be a size such as 512M",
        ),
        (["measure", "{d}/labels.npy"], 2, "Missing option '-o' / '--output'"),
        (["measure", "{d}/labels.npy", "--spacing", "1", "2", "-o", "{o}/t.csv"], 2, "--spacing"),
        (
            ["measure", "{d}/labels.npy", "--spacing", "1", "0", "1", "-o", "{o}/t.csv"],
            2,
            "Invalid value for '--spacing': must be positive",
        ),
        (["smooth", "{d}/grey.tif", "--kernel", "box", "--size", "4", "-o", "{o}/s.npy"], 2, "must be an odd number"),
        (
            ["smooth", "{d}/grey.tif", "--kernel", "box", "--size", "51", "-o", "{o}/s.npy"],
            2,
            "Invalid value for '--size': is 51, whose half-width 25 exceeds the volume's shape (24, 26, 28)",
        ),
        (["correlation", "{d}/grey.tif", "--step", "0", "-o", "{o}/c.csv"], 2, "--step"),
        (
            ["correlation", "{d}/grey.tif", "--memory", "1K", "-o", "{o}/c.csv"],
            2,
            "Invalid value for '--memory': is 1.0 KiB, but the correlation needs about 68.2 KiB in memory and has no "
            "chunked path",
        ),
        (["porosity", "{d}/labels.npy", "--half-width", "2", "-o", "{o}/p.csv"], 2, "give either --points"),
        (
            ["porosity", "{d}/float.npy", "--grid", "4", "--half-width", "2", "-o", "{o}/p.csv"],
            1,
            "binary volume {d}/float.npy: must hold integers 0 .. 255",
        ),
        (
            ["porosity", "{d}/labels.npy", "--points", "{d}/octahedron.obj", "--half-width", "2", "-o", "{o}/p.csv"],
            1,
            "points {d}/octahedron.obj: ",
        ),
        (["curvature", "{d}/points.csv", "-o", "{o}/k.csv"], 1, "mesh {d}/points.csv: cannot be read"),
        (
            ["measure", "{d}/studs.npy", "-o", "{o}/t.csv"],
            1,
            "labels [1] touch more than 255 other labels; the "
            "contact counts of labelContacts are 8-bit; pass "
            "--no-coordination",
        ),
        (["frobnicate"], 2, "No such command 'frobnicate'"),
        (
            ["contacts", "{d}/labels.npy", "--grey", "{d}/other.npy", "-o", "{o}/t.csv"],
            1,
            "grey {d}/other.npy: has shape (24, 26, 27), but labels have shape (24, 26, 28)",
        ),
    ],
    ids=[
        "missing",
        "unreadable",
        "raw-no-layout",
        "2-D",
        "float-labels",
        "grid",
        "exists",
        "suffix",
        "no-folder",
        "file-as-folder",
        "file-as-figures-folder",
        "memory",
        "no-output",
        "spacing-count",
        "spacing-zero",
        "even-size",
        "big-window",
        "step",
        "budget",
        "no-points",
        "float-binary",
        "bad-points",
        "bad-mesh",
        "overflow",
        "no-command",
        "contacts-grey-grid",
    ],
)
def test_errors_are_one_line_and_leave_no_file(files, tmp_path, capsys, args, code, message):
    d = files["dir"]
    (tmp_path / "exists.csv").write_text("keep me\n")
    before = sorted(os.listdir(tmp_path))
    got, out, err = run([a.format(d=d, o=tmp_path) for a in args], capsys)
    assert got == code
    # Progress bars erase themselves (carriage returns); what stays is one line.
    assert err.endswith("\n") and err.count("\n") == 1 and "Traceback" not in err
    shown = err.split("\r")[-1]
    assert shown.startswith("voxelworks: error: ") and message.format(d=d, o=tmp_path) in shown
    assert sorted(os.listdir(tmp_path)) == before and (tmp_path / "exists.csv").read_text() == "keep me\n"
    assert not [name for name in os.listdir(d) if "partial" in name]


def test_failed_or_interrupted_writes_leave_nothing_half_written(tmp_path):
    target = tmp_path / "t.csv"
    target.write_text("old\n")

    class Exploding:
        def to_csv(self, path, index):
            with open(path, "w") as f:
                f.write("half")
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vio.write_table(Exploding(), target)
    assert os.listdir(tmp_path) == ["t.csv"] and target.read_text() == "old\n"
    with pytest.raises(RuntimeError), vio.atomic_path(tmp_path / "v.zarr", folder=True) as tmp:
        (tmp / "chunk").write_text("x")
        raise RuntimeError
    assert os.listdir(tmp_path) == ["t.csv"]
    vio.write_volume(np.zeros((2, 2, 2), np.float32), tmp_path / "v.zarr")
    vio.write_volume(np.ones((2, 2, 2), np.float32), tmp_path / "v.zarr")  # a folder replaced as a whole
    assert sorted(os.listdir(tmp_path)) == ["t.csv", "v.zarr"]
    assert vio.open_volume(tmp_path / "v.zarr").read().sum() == 8


@pytest.mark.slow
def test_installed_command_end_to_end(files, tmp_path):
    """The entry point itself: a run with figures, and a failure without a traceback."""
    exe = shutil.which("voxelworks", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("the voxelworks script is not installed in this environment")
    d = files["dir"]
    done = subprocess.run(
        [
            exe,
            "measure",
            d / "labels.tif",
            "--grey",
            d / "grey.tif",
            "--figures",
            tmp_path / "figs",
            "-o",
            tmp_path / "grains.csv",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith(f"and 5 figures to {tmp_path / 'figs'}/")
    assert sorted(os.listdir(tmp_path / "figs")) == [
        "coordination.png",
        "grading.png",
        "grain_sizes.png",
        "label_slice.png",
        "long_axes.png",
    ]
    failed = subprocess.run(
        [exe, "measure", d / "labels.tif", "-o", tmp_path / "grains.csv"], capture_output=True, text=True, timeout=120
    )
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert (
        failed.stderr == f"voxelworks: error: output {tmp_path / 'grains.csv'} exists; pass --overwrite to replace it\n"
    )
    assert (
        "Example: voxelworks measure"
        in subprocess.run([exe, "measure", "--help"], capture_output=True, text=True, timeout=120).stdout
    )


def test_without_the_cli_extra_the_command_says_what_to_install(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "click", None)
    monkeypatch.delitem(sys.modules, "voxelworks.cli._commands")
    assert main(["measure", "x.tif", "-o", "t.csv"]) == 1
    assert capsys.readouterr().err == (
        "voxelworks: error: the command line needs click: pip install 'voxelworks[cli]'\n"
    )


def test_a_slice_unlike_the_first_is_refused_on_both_paths(files, tmp_path, capsys):
    folder = tmp_path / "slices"
    shutil.copytree(files["dir"] / "slices", folder)
    tifffile.imwrite(folder / "slice_7.tif", files["labels"][7, :, 1:])
    for memory in ["25%", "1K"]:
        code, _, err = run(["measure", folder, "-q", "-o", tmp_path / "t.csv", "--memory", memory], capsys)
        assert (
            code == 1
            and "slice_7.tif: slice 7 is uint16 of shape (26, 27), the first slice uint16 of shape (26, 28)" in err
        )
    assert not (tmp_path / "t.csv").exists()


@pytest.mark.parametrize(
    "args, option",
    [
        (["measure", "{d}/labels.npy", "--spacing", "1", "0", "1"], "--spacing"),
        (["measure", "{d}/labels.npy", "--spacing", "1", "nan", "1"], "--spacing"),
        (["measure", "{d}/labels.npy", "--spacing", "1e308", "1e308", "1"], "--spacing"),
        (["measure", "{d}/labels.npy", "--memory", "0"], "--memory"),
        (["contacts", "{d}/labels.npy", "--memory", "lots"], "--memory"),
        (["smooth", "{d}/grey.tif", "--kernel", "box", "--size", "4"], "--size"),
        (["smooth", "{d}/grey.tif", "--kernel", "gauss", "--size", "601"], "--size"),
        (["smooth", "{d}/grey.tif", "--kernel", "gauss", "--size", "5", "--sigma", "-1"], "--sigma"),
        (["smooth", "{d}/grey.tif", "--kernel", "gauss", "--size", "5", "--sigma", "1e-300"], "--sigma"),
        (["smooth", "{d}/grey.tif", "--kernel", "disc", "--size", "3"], "--kernel"),
        (["correlation", "{d}/grey.tif", "--rows", "0"], "--rows"),
        (["correlation", "{d}/grey.tif", "--rows", "70000"], "--rows"),
        (["correlation", "{d}/grey.tif", "--memory", "1K"], "--memory"),
        (["porosity", "{d}/labels.npy", "--grid", "4", "--half-width", "3000000000"], "--half-width"),
        (["porosity", "{d}/labels.npy", "--grid", "0", "--half-width", "2"], "--grid"),
        (["curvature", "{d}/octahedron.obj", "--memory", "100"], "--memory"),
        (["segment", "{d}/grey.tif", "--h", "0"], "--h"),
        (["segment", "{d}/grey.tif", "--h", "1e40"], "--h"),
        (["segment", "{d}/grey.tif", "--smooth", "gauss", "4"], "--smooth"),
        (["segment", "{d}/grey.tif", "--smooth", "box", "-3"], "--smooth"),
        (["segment", "{d}/grey.tif", "--smooth", "box", "61"], "--smooth"),
        (["segment", "{d}/grey.tif", "--spacing", "1e300", "1", "1"], "--spacing"),
        (["segment", "{d}/grey.tif", "--spacing", "1e30", "1", "1"], "--spacing"),
        (["segment", "{d}/grey.tif", "--spacing", "1", "1e-25", "1"], "--spacing"),
        (["segment", "{d}/labels.npy", "--threshold", "70000"], "--threshold"),
        (["segment", "{d}/grey.tif", "--min-voxels", "-1"], "--min-voxels"),
        (["segment", "{d}/grey.tif", "--solid", "grey"], "--solid"),
        (["contacts", "{d}/labels.npy", "--min-interface-grey", "0.9"], "--min-interface-grey needs --grey"),
        (["contacts", "{d}/labels.npy", "--min-faces", "-2"], "--min-faces"),
        (["contacts", "{d}/labels.npy", "--min-area", "-1"], "--min-area"),
        (["measure", "{d}/labels.npy", "--figures", "f", "--figure-format", "jpg"], "--figure-format"),
        (["contacts", "{d}/labels.npy", "--min-area", "nan"], "--min-area"),
        (["contacts", "{d}/labels.npy", "--min-area", "1e400"], "--min-area"),
        (["contacts", "{d}/labels.npy", "--grey", "{d}/grey.tif", "--min-interface-grey", "nan"], "--min-interface"),
        (["contacts", "{d}/labels.npy", "--grey", "{d}/grey.tif", "--min-branch-grey", "inf"], "--min-branch-grey"),
        (["segment", "{d}/grey.tif", "--h", "13um"], "--h"),
        (["segment", "{d}/grey.tif", "--spacing", "1", "1", "1", "--h", "2 furlongs"], "--h"),
        (["segment", "{d}/grey.tif", "--min-distance", "nan"], "--min-distance"),
        (["measure", "{d}/labels.raw", "--shape", "24", "26", "28", "--dtype", "complex64"], "--dtype"),
    ],
    ids=[
        "spacing-zero",
        "spacing-nan",
        "spacing-huge",
        "memory-zero",
        "memory-text",
        "size-even",
        "size-big",
        "sigma-negative",
        "sigma-tiny",
        "kernel",
        "rows-zero",
        "rows-many",
        "budget",
        "half-width",
        "grid",
        "curvature-budget",
        "h-zero",
        "h-beyond-float32",
        "smooth-even",
        "smooth-negative",
        "smooth-beyond-volume",
        "spacing-overflows",
        "spacing-beyond-float32-distances",
        "spacing-below-float32-distances",
        "threshold-beyond-element-type",
        "min-voxels-negative",
        "solid-unknown",
        "grey-filter-without-grey",
        "min-faces-negative",
        "min-area-negative",
        "figure-format",
        "min-area-nan",
        "min-area-overflow",
        "min-interface-grey-nan",
        "min-branch-grey-inf",
        "h-length-without-unit",
        "h-not-a-length",
        "min-distance-nan",
        "dtype-complex",
    ],
)
def test_a_bad_option_value_is_a_usage_error_on_every_command(files, tmp_path, capsys, monkeypatch, args, option):
    """One rule for every command: exit code 2, one line naming the option, before any work."""
    d = files["dir"]
    for reading in ("read", "chunked"):
        monkeypatch.setattr(vio.Volume, reading, lambda *a, **k: pytest.fail("read before refusing"))
    out = tmp_path / ("o.npy" if args[0] in ("smooth", "segment") else "o.csv")
    code, stdout, err = run([a.format(d=d) for a in args] + ["-q", "-o", out], capsys)
    assert code == 2 and stdout == "" and err.count("\n") == 1, err
    assert err.startswith("voxelworks: error: ") and option in err
    assert not out.exists()


@pytest.mark.parametrize("kind", ["pdf", "svg"])
@pytest.mark.parametrize("memory", ["25%", "1K"], ids=["in-memory", "chunked"])
def test_figures_in_the_format_asked_and_contacts_filtered_by_grey(files, tmp_path, capsys, kind, memory):
    """measure and contacts write every figure in the one format; contacts with
    --grey and filters write the table the library gives, and the coordination
    figure names its rule and filters."""
    d = files["dir"]
    base = ["--figure-format", kind, "--memory", memory, "-q"]
    code, out, err = run(
        ["measure", d / "labels.npy", "-o", tmp_path / "t.csv", "--figures", tmp_path / "m"] + base, capsys
    )
    assert code == 0, err
    assert sorted(p.suffix for p in (tmp_path / "m").iterdir()) == [f".{kind}"] * 5
    args = ["contacts", d / "labels.npy", "--grey", d / "grey.tif", "--min-faces", 3, "--min-interface-grey", 0.5]
    code, out, err = run(args + ["-o", tmp_path / "c.csv", "--figures", tmp_path / "c"] + base, capsys)
    assert code == 0, err
    assert "(kept: --min-faces 3, --min-interface-grey 0.5)" in out
    names = sorted(p.name for p in (tmp_path / "c").iterdir())
    assert names == sorted(
        f"{n}.{kind}" for n in ("contacts_coordination", "normals_equal_area", "normals_inclination")
    )
    want = contacts(files["labels"], grey=files["grey"], min_faces=3, min_interface_grey=0.5).pairs
    got = pd.read_csv(tmp_path / "c.csv", keep_default_na=False, na_values=[""])
    assert 0 < len(want) < len(contacts(files["labels"]).pairs)
    np.testing.assert_array_equal(got[["label_a", "label_b", "faces"]], want[["label_a", "label_b", "faces"]])
    np.testing.assert_array_equal(got["interface_grey_ratio"], want["interface_grey_ratio"])
    figure = (tmp_path / "c" / f"contacts_coordination.{kind}").read_bytes()
    assert (b"/FontFile2" in figure) if kind == "pdf" else figure.lstrip().startswith(b"<?xml")


# ----- inputs that are there but cannot be read --------------------------------------------


@contextlib.contextmanager
def _fifo(path):
    """A FIFO at path. Should a command open it after all, a writer that closes
    at once ends its wait (with an empty read) instead of hanging the suite."""
    os.mkfifo(path)

    def release():
        with contextlib.suppress(OSError):
            os.close(os.open(path, os.O_WRONLY))

    writer = threading.Thread(target=release, daemon=True)
    writer.start()
    try:
        yield
    finally:
        # Ends the writer's own wait: again until it ends, as it may reach its open
        # only after a first reader came and went.
        for _ in range(200):
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(0.05)
            if not writer.is_alive():
                break


def _unreadable(monkeypatch, path):
    """What a file without read permission gives a user other than root (who
    may read anything): os.access says no, and opening it fails."""
    access, open_ = os.access, builtins.open
    monkeypatch.setattr(os, "access", lambda p, mode, **k: os.fspath(p) != str(path) and access(p, mode, **k))

    def refusing_open(file, *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and os.fspath(file) == str(path):
            raise PermissionError(13, "Permission denied", str(path))
        return open_(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", refusing_open)


# Each input of each command: {bad} is the input that cannot be read, named as
# the good file it stands for.
UNREADABLE_INPUTS = [
    (["measure", "{bad}", "-o", "{o}/t.csv"], "labels.npy"),
    (["measure", "{d}/labels.npy", "--grey", "{bad}", "-o", "{o}/t.csv"], "grey.tif"),
    (["contacts", "{bad}", "-o", "{o}/t.csv"], "labels.tif"),
    (["contacts", "{d}/labels.npy", "--grey", "{bad}", "-o", "{o}/t.csv"], "grey.tif"),
    (["smooth", "{bad}", "--kernel", "box", "--size", "3", "-o", "{o}/s.npy"], "grey.tif"),
    (["correlation", "{bad}", "-o", "{o}/c.csv"], "grey.tif"),
    (["porosity", "{bad}", "--grid", "4", "--half-width", "2", "-o", "{o}/p.csv"], "labels.npy"),
    (["porosity", "{d}/labels.npy", "--points", "{bad}", "--half-width", "2", "-o", "{o}/p.csv"], "points.csv"),
    (["curvature", "{bad}", "-o", "{o}/k.csv"], "octahedron.obj"),
    (["segment", "{bad}", "-o", "{o}/l.npy"], "grey.tif"),
    (["track", "{bad}", "{d}/grey.tif", "{d}/grey.tif", "-o", "{o}/t.csv"], "labels.npy"),
    (["track", "{d}/labels.npy", "{d}/grey.tif", "{bad}", "-o", "{o}/t.csv"], "grey.tif"),
    (
        ["track", "{d}/labels.npy", "{d}/grey.tif", "{d}/grey.tif", "--labels1", "{bad}", "-o", "{o}/t.csv"],
        "labels.npy",
    ),
]


@pytest.mark.parametrize("kind", ["unreadable", "folder", "fifo"])
@pytest.mark.parametrize(
    "args, name",
    UNREADABLE_INPUTS,
    ids=["measure", "grey", "contacts", "contacts-grey", "smooth", "correlation", "porosity", "points"]
    + ["curvature", "segment", "track-labels", "track-grey1", "track-labels1"],
)
def test_an_input_that_cannot_be_read_is_a_failure_of_one_line(files, tmp_path, capsys, monkeypatch, args, name, kind):
    """Exit code 1 and one line naming the file, as for a missing or damaged
    input, never click's usage error (2) and never a wait on a FIFO."""
    d, bad = files["dir"], tmp_path / "in" / name
    bad.parent.mkdir()
    with contextlib.ExitStack() as stack:
        if kind == "unreadable":
            shutil.copyfile(d / name, bad)
            _unreadable(monkeypatch, bad)
        elif kind == "folder":
            bad.mkdir()
        else:
            stack.enter_context(_fifo(bad))
        code, out, err = run([a.format(d=d, o=tmp_path, bad=bad) for a in args], capsys)
    assert code == 1 and out == "" and err.count("\n") == 1, err
    line = err.split("\r")[-1]
    assert line.startswith("voxelworks: error: ") and str(bad) in line, line
    assert kind != "fifo" or "is a FIFO, not a regular file" in line, line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


# ----- outputs that would replace an input -----------------------------------------------


@pytest.fixture
def own_inputs(files, tmp_path):
    """Inputs this test may lose: a zarr store, a .npy and a link to it, a folder of slices, points."""
    labels = files["labels"]
    zarr.save_array(str(tmp_path / "grey.zarr"), files["grey"])
    np.save(tmp_path / "labels.npy", labels)
    (tmp_path / "link.npy").symlink_to(tmp_path / "labels.npy")
    (tmp_path / "slices").mkdir()
    for z, page in enumerate(labels):
        tifffile.imwrite(tmp_path / "slices" / f"s{z}.tif", page)
    (tmp_path / "points.csv").write_text("z,y,x\n1,2,3\n")
    return tmp_path


@pytest.mark.parametrize(
    "args, output, given",
    [
        (
            ["segment", "{o}/grey.zarr", "-o", "{o}/grey.zarr", "--figures", "{o}/f", "--memory", "2M"],
            "{o}/grey.zarr",
            "is the grey input {o}/grey.zarr",
        ),
        (
            ["smooth", "{o}/labels.npy", "--kernel", "box", "--size", "3", "-o", "{o}/link.npy"],
            "{o}/link.npy",
            "is the grey input {o}/labels.npy",
        ),
        (["measure", "{o}/slices", "-o", "{o}/slices/t.csv"], "{o}/slices/t.csv", "lies inside the labels input"),
        (
            ["contacts", "{o}/grey.zarr", "-o", "{o}/t.csv", "--figures", "{o}/grey.zarr"],
            "{o}/grey.zarr/",
            "lies inside the labels input {o}/grey.zarr",
        ),
        (
            ["porosity", "{o}/labels.npy", "--points", "{o}/points.csv", "--half-width", "1", "-o", "{o}/points.csv"],
            "{o}/points.csv",
            "is the points input {o}/points.csv",
        ),
    ],
    ids=["segment-zarr-over-itself", "through-a-link", "table-in-slices", "figures-in-store", "points"],
)
def test_an_output_that_would_replace_an_input_is_refused_before_work(
    own_inputs, capsys, monkeypatch, args, output, given
):
    o = own_inputs
    before = {p: p.read_bytes() for p in sorted(o.rglob("*")) if p.is_file()}
    monkeypatch.setattr(vio, "open_volume", lambda *a, **k: pytest.fail("opened before refusing"))
    code, out, err = run([a.format(o=o) for a in args] + ["--overwrite"], capsys)
    assert code == 2 and out == "" and err.count("\n") == 1, err
    assert err.startswith(f"voxelworks: error: output {output.format(o=o)}") and given.format(o=o) in err
    assert {p: p.read_bytes() for p in sorted(o.rglob("*")) if p.is_file()} == before
    assert not (o / "f").exists()


# ----- what is read, and what is said while reading ---------------------------------------


@pytest.mark.parametrize(
    "make, option",
    [
        (lambda p: np.save(p, np.array([[[{"a": 1}]]], dtype=object), allow_pickle=True), []),
        (lambda p: p.write_text("z,y,x\n1,2,3\n"), []),
        (lambda p: np.savez(p.with_suffix(".npz"), a=np.zeros((2, 2, 2))) or p.with_suffix(".npz").rename(p), []),
        (lambda p: np.save(p, np.array([[1, 2, {}]], dtype=object), allow_pickle=True), ["--points"]),
    ],
    ids=["objects", "text", "npz", "points-objects"],
)
def test_a_npy_that_is_not_one_is_refused_in_our_terms(files, tmp_path, capsys, make, option):
    bad = tmp_path / "bad.npy"
    make(bad)
    volume = files["dir"] / "labels.npy" if option else bad
    args = ["porosity", volume, *option, *([bad] if option else ["--grid", "2"]), "--half-width", "1"]
    code, _, err = run([*args, "-o", tmp_path / "p.csv"], capsys)
    assert code == 1 and err.count("\n") == 1, err
    assert f"{bad}: " in err and "expected a NumPy .npy file of a plain numeric dtype" in err
    assert "allow_pickle" not in err and "unsafe" not in err


def test_bars_are_drawn_on_a_terminal_or_when_asked(files, tmp_path, capsys, monkeypatch):
    """A run whose standard error goes to a file holds its one error line there."""
    d = files["dir"]
    args = ["segment", d / "grey.tif", "--threshold", "1e9", "-o", tmp_path / "l.npy"]  # refused after reading
    code, _, err = run(args, capsys)
    assert code == 1 and err.startswith("voxelworks: error: ") and err.count("\n") == 1 and "\r" not in err
    monkeypatch.setenv("VOXELWORKS_PROGRESS", "1")
    code, _, err = run(args, capsys)
    assert code == 1 and "reading grey" in err


def test_the_voxel_bar_starts_afresh_under_each_pass(monkeypatch):
    """Time left is that of the pass shown: every pass restarts the count and the clock."""
    import tqdm

    from voxelworks.cli._bars import bars

    monkeypatch.setenv("VOXELWORKS_PROGRESS", "1")
    made = []
    real = tqdm.tqdm
    monkeypatch.setattr(tqdm, "tqdm", lambda *a, **k: made.append(real(*a, **k)) or made[-1])
    with bars(False) as report:
        report("largest distance", 0, 1000)
        report("largest distance", 600, 1000)
        import time

        time.sleep(0.05)
        report("markers", 0, 1000)
        assert (made[0].desc, made[0].n, made[0].total) == ("markers", 0, 1000)
        assert made[0].format_dict["elapsed"] < 0.05
        report("markers", 250, 1000)
        report("labels", 0, 3000)
        report("labels", 3000, 3000)
        assert (made[0].desc, made[0].n, made[0].total) == ("labels", 3000, 3000)
        assert made[0].unit == "voxel"


def test_chunked_segment_names_its_passes(files, tmp_path, capsys, monkeypatch, any_budget_chunks):
    monkeypatch.setenv("VOXELWORKS_PROGRESS", "1")
    code, _, err = run(["segment", files["dir"] / "grey.tif", "--memory", "64K", "-o", tmp_path / "l.zarr"], capsys)
    assert code == 0, err
    assert "threshold" in err and "markers" in err and "voxel" in err and "writing (chunked)" in err


@pytest.mark.slow
def test_an_interrupt_while_the_commands_import_is_one_line(tmp_path):
    """The interrupt lands on the first import inside main, as a ^C right after start would."""
    script = (
        "import builtins, os, signal, sys\n"
        "from voxelworks.cli import main\n"
        "real = builtins.__import__\n"
        "def interrupting(name, *args, **kwargs):\n"
        "    if name == 'click':\n"
        "        builtins.__import__ = real\n"
        "        os.kill(os.getpid(), signal.SIGINT)\n"
        "    return real(name, *args, **kwargs)\n"
        "builtins.__import__ = interrupting\n"
        "sys.exit(main(['synthetic', sys.argv[1]]))\n"
    )
    # Not an interrupt ignored from a background job of a shell without job control.
    default = lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)  # noqa: E731
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=120, preexec_fn=default
    )
    assert done.returncode == 130, done.stderr
    assert done.stderr == "voxelworks: interrupted; nothing was left half-written\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("sender", ["this thread", "another thread"])
@pytest.mark.parametrize(
    "sent, code, said",
    [(signal.SIGTERM, 143, "stopped by SIGTERM"), (signal.SIGINT, 130, "interrupted")],
    ids=["term", "int"],
)
def test_a_signal_while_the_outputs_are_put_in_place_waits_and_is_said_as_it_was(
    files, tmp_path, capsys, monkeypatch, sender, sent, code, said
):
    """A signal that lands while a run renames its outputs over the old ones waits
    for the renames; the run then stops as the signal asks and says that its outputs
    are complete, not that nothing was left, and leaves no folder of the old ones."""
    from voxelworks.io import _atomic

    out = tmp_path / "t.csv"
    out.write_text("old\n")
    real = _atomic._place

    def place(*args, **kwargs):
        if sender == "this thread":
            os.kill(os.getpid(), sent)
        else:
            thread = threading.Thread(target=os.kill, args=(os.getpid(), sent))
            thread.start()
            thread.join()
        return real(*args, **kwargs)

    monkeypatch.setattr(_atomic, "_place", place)
    # As a terminal's command gets them, whatever this process inherited (a background
    # job of a shell without job control ignores interrupts).
    handlers = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
    before = {number: signal.signal(number, handler) for number, handler in handlers.items()}
    try:
        got, stdout, err = run(["measure", files["dir"] / "labels.npy", "-q", "--overwrite", "-o", out], capsys)
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)
    assert got == code and stdout == "", err
    assert err == f"voxelworks: {said}; its outputs were complete and put in place before it took effect\n"
    assert out.read_text() != "old\n" and (tmp_path / "t.csv.json").is_file()
    assert sorted(os.listdir(tmp_path)) == ["t.csv", "t.csv.json"]


@pytest.mark.slow
def test_an_interrupt_while_the_package_is_imported_is_one_line(tmp_path):
    """Run as the command, the package's own import answers an interrupt with the
    command's line and 130, as main does once it runs."""
    script = tmp_path / "bin" / "voxelworks"  # as the installed entry point is named
    script.parent.mkdir()
    script.write_text(
        "import builtins, os, signal, sys\n"
        "real = builtins.__import__\n"
        "def interrupting(name, *args, **kwargs):\n"
        "    if name == 'voxelworks.cli._main':\n"
        "        builtins.__import__ = real\n"
        "        os.kill(os.getpid(), signal.SIGINT)\n"
        "    return real(name, *args, **kwargs)\n"
        "builtins.__import__ = interrupting\n"
        "from voxelworks.cli import main\n"
        "sys.exit(main(['synthetic', sys.argv[1]]))\n"
    )
    default = lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)  # noqa: E731
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(
        [sys.executable, str(script), str(out)], capture_output=True, text=True, timeout=120, preexec_fn=default
    )
    assert done.returncode == 130, done.stderr
    assert done.stderr == "voxelworks: interrupted; nothing was left half-written\n"
    assert os.listdir(out) == []


def test_chunked_segment_draws_its_figures_from_the_labels_it_wrote(
    files, tmp_path, capsys, monkeypatch, any_budget_chunks
):
    """The figures read the written labels back by planes: drawing them does not
    segment the scan a second time through the lazy graph."""
    from voxelworks.segmentation import _chunked

    calls = []
    real = _chunked._window_labels
    monkeypatch.setattr(_chunked, "_window_labels", lambda *a, **k: calls.append(1) or real(*a, **k))
    segment = ["segment", files["dir"] / "grey.tif", "--memory", "64K", "-q"]
    assert run([*segment, "-o", tmp_path / "plain.zarr"], capsys)[0] == 0
    alone = len(calls)
    code, stdout, err = run([*segment, "-o", tmp_path / "l.zarr", "--figures", tmp_path / "f"], capsys)
    assert code == 0 and "2 figures" in stdout, err
    assert alone > 0 and len(calls) == 2 * alone


def test_an_output_that_appears_while_the_run_writes_it_is_said_in_the_options_words(
    files, tmp_path, capsys, monkeypatch
):
    """Found only as the outputs land, after the command's own checks: still one
    line naming --overwrite, the output that appeared kept as it is."""
    from voxelworks.io import _atomic

    out = tmp_path / "t.csv"
    real = _atomic._place

    def place(tmp, target, *args, **kwargs):
        if target == out:
            out.write_text("theirs\n")
        return real(tmp, target, *args, **kwargs)

    monkeypatch.setattr(_atomic, "_place", place)
    code, stdout, err = run(["measure", files["dir"] / "labels.npy", "-q", "-o", out], capsys)
    assert code == 1 and stdout == "" and err.count("\n") == 1, err
    assert f"output {out} appeared while it was being written; it is kept, pass --overwrite to replace it" in err
    assert out.read_text() == "theirs\n"
