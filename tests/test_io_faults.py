"""Files under faults: a full disk, termination signals, an output that appears
while another is written, inputs that would lose data, outputs of the wrong
kind, and readers that print, warn or exit. Each ends in one line naming the
file, and leaves no temporary behind."""

import contextlib
import errno
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")
pytest.importorskip("click")
pytest.importorskip("meshio")

from voxelworks import io as vio  # noqa: E402
from voxelworks.cli import main  # noqa: E402


def run(args, capsys):
    code = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def one_error_line(err):
    """The error line, after progress bars that erased themselves (and any warning
    the run gave before it failed, such as a fabric of too few contacts)."""
    err = "".join(line for line in err.splitlines(keepends=True) if not line.startswith("voxelworks: warning: "))
    assert err.endswith("\n") and err.count("\n") == 1 and "Traceback" not in err, err
    line = err.split("\r")[-1]
    assert line.startswith("voxelworks: error: ")
    return line


@contextlib.contextmanager
def mounted_tmpfs(folder, options):
    folder.mkdir()
    try:
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True, timeout=20
        )
    except (OSError, subprocess.SubprocessError) as error:
        pytest.skip(f"cannot mount a tmpfs here: {error}")
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=20)


@pytest.fixture
def full_disk(tmp_path):
    """A 2 MiB file system: each output below needs more."""
    with mounted_tmpfs(tmp_path / "small", "size=2m") as folder:
        yield folder


@pytest.fixture(scope="module")
def grey(tmp_path_factory):
    d = tmp_path_factory.mktemp("grey")
    volume = np.random.default_rng(5).random((40, 64, 400), dtype=np.float32)  # 4 MB, of which no codec makes 2
    np.save(d / "grey.npy", volume)
    return d / "grey.npy", volume


# ----- a full disk -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["out.npy", "out.tif", "out.zarr"])
@pytest.mark.parametrize("memory", ["25%", "256K"], ids=["in-memory", "chunked"])
def test_a_full_disk_is_one_line_and_leaves_nothing(full_disk, grey, capfd, name, memory):
    before = time.monotonic()
    code = main(
        [
            "smooth",
            str(grey[0]),
            "--kernel",
            "box",
            "--size",
            "3",
            "--variance",
            "--memory",
            memory,
            "-q",
            "-o",
            str(full_disk / name),
        ]
    )
    out, err = capfd.readouterr()
    assert code == 1 and out == ""
    assert one_error_line(err) == (
        f"voxelworks: error: output {full_disk / name}: no space left on the device; the partial output was removed\n"
    )
    assert os.listdir(full_disk) == []
    assert time.monotonic() - before < 60


def test_a_full_disk_while_writing_a_table(full_disk):
    table = pd.DataFrame({"a": np.arange(300_000), "b": np.arange(300_000) * 0.5})
    with pytest.raises(OSError, match="no space left on the device") as raised:
        vio.write_table(table, full_disk / "t.csv", metadata={"unit": "mm"})
    assert str(raised.value).startswith(f"output {full_disk / 't.csv'}: ")
    assert os.listdir(full_disk) == []


# ----- termination signals ---------------------------------------------------------------


@pytest.fixture(scope="module")
def big_grey(tmp_path_factory):
    """Large enough that writing its smoothed copy takes a while."""
    path = tmp_path_factory.mktemp("big") / "grey.npy"
    np.save(path, np.random.default_rng(6).random((256, 256, 256), dtype=np.float32))
    return path


@pytest.mark.slow
@pytest.mark.parametrize(
    "name, sent, code, said",
    [
        ("out.npy", signal.SIGTERM, 143, "stopped by SIGTERM"),
        ("out.tif", signal.SIGHUP, 129, "stopped by SIGHUP"),
        ("out.zarr", signal.SIGTERM, 143, "stopped by SIGTERM"),
        ("out.zarr", signal.SIGINT, 130, "interrupted"),
    ],
    ids=["npy-term", "tif-hup", "zarr-term", "zarr-int"],
)
def test_a_signal_mid_write_leaves_nothing(big_grey, tmp_path, name, sent, code, said):
    out = tmp_path / "out"
    out.mkdir()
    # The installed command, as users run it: under `python -m voxelworks.cli` an
    # interrupt handled mid-write is at times followed, as the interpreter unwinds
    # runpy, by the process's own death by SIGINT (exit -2 instead of 130).
    installed = Path(sys.executable).with_name("voxelworks")
    command = [str(installed)] if installed.exists() else [sys.executable, "-m", "voxelworks.cli"]
    command += [
        "smooth",
        str(big_grey),
        "--kernel",
        "box",
        "--size",
        "5",
        "--memory",
        "8M",
        "-q",
        "-o",
        str(out / name),
    ]
    # A run under nohup ignores hang-ups by design, and a background job of a shell
    # without job control ignores interrupts: the command here must inherit neither.
    process = subprocess.Popen(
        command,
        stderr=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGHUP, signal.SIGINT)],
    )
    try:
        deadline = time.monotonic() + 120
        while not any("partial" in n for n in os.listdir(out)):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.05)  # writers at work (the whole run takes seconds)
        process.send_signal(sent)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == code, stderr
    assert "wrote" not in stdout
    # The last line alone is ours (an editable install may log its rebuild check first); no blank line before it.
    assert (
        stderr.endswith(f"\nvoxelworks: {said}; nothing was left half-written\n")
        or stderr == f"voxelworks: {said}; nothing was left half-written\n"
    )
    assert not stderr.endswith(f"\n\nvoxelworks: {said}; nothing was left half-written\n")
    time.sleep(0.3)  # a writer left running would bring chunks back by now
    assert os.listdir(out) == []


# ----- no silent replacement -------------------------------------------------------------


@pytest.mark.parametrize("folder", [False, True], ids=["file", "folder"])
def test_an_output_that_appears_meanwhile_is_kept(tmp_path, folder):
    target = tmp_path / ("v.zarr" if folder else "t.csv")
    with pytest.raises(FileExistsError, match=f"output {target} appeared while it was being written; it is kept"):
        with vio.atomic_path(target, folder=folder, overwrite=False) as tmp:
            if folder:
                (tmp / "chunk").write_text("new")
                target.mkdir()
                (target / "chunk").write_text("first")
            else:
                tmp.write_text("new")
                target.write_text("first")
    assert (target / "chunk" if folder else target).read_text() == "first"
    assert os.listdir(tmp_path) == [target.name]
    with vio.atomic_path(target, folder=folder, overwrite=True) as tmp:  # --overwrite replaces
        (tmp / "chunk" if folder else tmp).write_text("new")
    assert (target / "chunk" if folder else target).read_text() == "new"


def test_two_runs_to_one_output_do_not_both_succeed(tmp_path):
    table = pd.DataFrame({"a": [1, 2]})
    vio.write_table(table, tmp_path / "same.csv", overwrite=False)
    with pytest.raises(FileExistsError):
        vio.write_table(table.assign(a=[3, 4]), tmp_path / "same.csv", overwrite=False)
    assert pd.read_csv(tmp_path / "same.csv")["a"].tolist() == [1, 2]


# ----- outputs refused before any work ---------------------------------------------------


@pytest.fixture
def read_only(tmp_path):
    with mounted_tmpfs(tmp_path / "ro", "ro,size=1m") as folder:
        yield folder


@pytest.mark.parametrize(
    "output, overwrite, message",
    [
        ("{ro}/t.csv", False, "output {ro}/t.csv: folder {ro} cannot be written in (Read-only file system)"),
        ("{o}/dir.csv", True, "output {o}/dir.csv: is a folder; it is not replaced by a file"),
        ("{o}/dir.csv", False, "output {o}/dir.csv: is a folder; it is not replaced by a file"),
        ("{o}/file.zarr", True, "output {o}/file.zarr: is a file; a zarr array is written as a folder"),
    ],
    ids=["read-only-folder", "folder-as-table", "folder-as-table-no-overwrite", "file-as-zarr"],
)
def test_outputs_that_cannot_be_written_are_refused_before_the_work(
    read_only, grey, tmp_path, capsys, monkeypatch, output, overwrite, message
):
    (tmp_path / "dir.csv").mkdir()
    (tmp_path / "file.zarr").write_text("keep")
    suffix = output.rsplit(".", 1)[1]
    read = []
    monkeypatch.setattr(vio, "open_volume", lambda *a, **k: read.append(a) or pytest.fail("read before refusing"))
    command = ["measure", grey[0]] if suffix == "csv" else ["smooth", grey[0], "--kernel", "box", "--size", "3"]
    code, _, err = run(command + ["-o", output.format(ro=read_only, o=tmp_path)] + ["--overwrite"] * overwrite, capsys)
    assert code == 1 and read == []
    assert one_error_line(err) == f"voxelworks: error: {message.format(ro=read_only, o=tmp_path)}\n"
    assert (tmp_path / "file.zarr").read_text() == "keep" and os.listdir(tmp_path / "dir.csv") == []


@pytest.fixture
def labels_file(tmp_path):
    labels = np.zeros((12, 16, 16), np.uint16)
    labels[2:6, 2:8, 2:8], labels[6:10, 2:8, 2:8] = 1, 2
    np.save(tmp_path / "labels.npy", labels)
    np.save(tmp_path / "grey.npy", np.random.default_rng(3).random((12, 16, 16), dtype=np.float32))
    return tmp_path


_FIGURE_RUNS = {
    "measure": ["measure", "{o}/labels.npy", "-o", "{o}/t.csv"],
    "contacts": ["contacts", "{o}/labels.npy", "-o", "{o}/t.csv"],
    "segment": ["segment", "{o}/grey.npy", "--min-voxels", "0", "-o", "{o}/l.npy"],
    "correlation": ["correlation", "{o}/grey.npy", "--rows", "5", "-o", "{o}/t.csv"],
}


@pytest.mark.parametrize("figures", ["{ro}", "{ro}/new"], ids=["read-only-folder", "folder-in-read-only"])
@pytest.mark.parametrize("command", sorted(_FIGURE_RUNS))
def test_figures_that_cannot_be_written_are_refused_before_the_work(
    read_only, labels_file, capsys, monkeypatch, command, figures
):
    o, before = labels_file, sorted(os.listdir(labels_file))
    monkeypatch.setattr(vio, "open_volume", lambda *a, **k: pytest.fail("read before refusing"))
    args = [a.format(o=o) for a in _FIGURE_RUNS[command]] + ["--figures", figures.format(ro=read_only)]
    code, out, err = run(args, capsys)
    assert code == 1 and out == "" and "Read-only file system" in one_error_line(err)
    assert sorted(os.listdir(o)) == before


def _no_space(*args, **kwargs):
    raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("command", sorted(_FIGURE_RUNS))
def test_a_run_that_fails_on_its_last_output_leaves_none(labels_file, capsys, monkeypatch, command):
    """The table or labels written first go too, and so does the figures folder the run made."""
    figure = pytest.importorskip("matplotlib.figure")
    o, before = labels_file, sorted(os.listdir(labels_file))
    monkeypatch.setattr(figure.Figure, "savefig", _no_space)
    args = [a.format(o=o) for a in _FIGURE_RUNS[command]] + ["--figures", o / "figs", "-q"]
    code, out, err = run(args, capsys)
    assert code == 1 and out == "" and "no space left" in one_error_line(err)
    assert sorted(os.listdir(o)) == before


@pytest.mark.parametrize("how", ["tmpfs", "writer"])
def test_synthetic_failing_on_one_file_leaves_none(tmp_path, capsys, monkeypatch, how):
    """grains.tif (1 MiB) fits on the disk, grains.npy next to it does not: neither stays."""
    if how == "tmpfs":
        folder = tmp_path / "small"
        mounted = mounted_tmpfs(folder, "size=1536k")
    else:
        folder, mounted = tmp_path, contextlib.nullcontext(tmp_path)
        monkeypatch.setattr(np, "save", _no_space)  # the .npy writer
    with mounted:
        code, out, err = run(["synthetic", folder, "--size", 64, "--grains", 3], capsys)
        assert code == 1 and out == "" and "grains.npy: no space left on the device" in one_error_line(err)
        assert os.listdir(folder) == []


def test_outputs_are_put_in_place_together_or_not_at_all(tmp_path):
    """A rename that fails (an output that appeared meanwhile) takes back those
    already made, and puts back what they replaced."""
    (tmp_path / "a.csv").write_text("old table\n")
    vio.write_volume(np.zeros((2, 2, 2), np.uint8), tmp_path / "v.zarr")
    before = zarr.open(str(tmp_path / "v.zarr" / "0"))[:]  # an OME-Zarr image: level 0
    with pytest.raises(FileExistsError, match="c.csv appeared while it was being written"):
        with vio.outputs_together():
            vio.write_table(pd.DataFrame({"a": [1]}), tmp_path / "a.csv", overwrite=True)
            vio.write_volume(np.ones((3, 3, 3), np.uint8), tmp_path / "v.zarr", overwrite=True)
            vio.write_table(pd.DataFrame({"a": [2]}), tmp_path / "c.csv", overwrite=False)
            assert (tmp_path / "a.csv").read_text() == "old table\n"  # nothing is renamed yet
            (tmp_path / "c.csv").write_text("appeared\n")
    assert (tmp_path / "a.csv").read_text() == "old table\n" and (tmp_path / "c.csv").read_text() == "appeared\n"
    np.testing.assert_array_equal(zarr.open(str(tmp_path / "v.zarr" / "0"))[:], before)
    assert sorted(os.listdir(tmp_path)) == ["a.csv", "c.csv", "v.zarr"]
    with vio.outputs_together():
        vio.write_table(pd.DataFrame({"a": [1]}), tmp_path / "a.csv", overwrite=True)
        vio.write_volume(np.ones((3, 3, 3), np.uint8), tmp_path / "v.zarr", overwrite=True)
    assert pd.read_csv(tmp_path / "a.csv")["a"].tolist() == [1]
    assert zarr.open(str(tmp_path / "v.zarr" / "0")).shape == (3, 3, 3)
    assert sorted(os.listdir(tmp_path)) == ["a.csv", "c.csv", "v.zarr"]


# ----- inputs that would lose data -------------------------------------------------------


@pytest.fixture(scope="module")
def stack():
    return np.random.default_rng(7).integers(0, 200, (11, 24, 20), dtype=np.uint8)


def _tiff_cases(d, stack):
    tifffile.imwrite(d / "shapes.tif", stack[:10])
    tifffile.imwrite(d / "shapes.tif", stack[10, :12, :12], append=True)
    tifffile.imwrite(d / "types.tif", stack[:10])
    tifffile.imwrite(d / "types.tif", stack[10].astype(np.uint16), append=True)
    whole = d / "whole.tif"
    tifffile.imwrite(whole, stack, compression="zlib")
    data = whole.read_bytes()
    (d / "truncated.tif").write_bytes(data[: len(data) * 2 // 3])


@pytest.mark.parametrize(
    "name, message",
    [
        (
            "shapes.tif",
            "{d}/shapes.tif: page 10 is uint8 of shape (12, 12), page 0 uint8 of shape (24, 20); every "
            "page of a volume must be alike",
        ),
        ("types.tif", "{d}/types.tif: page 10 is uint16 of shape (24, 20), page 0 uint8 of shape (24, 20)"),
        ("truncated.tif", "{d}/truncated.tif: cannot be read as tiff: the file is truncated"),
    ],
    ids=["two-shapes", "two-types", "truncated-zlib"],
)
def test_tiff_files_that_would_lose_pages_are_refused(tmp_path, stack, capfd, name, message):
    _tiff_cases(tmp_path, stack)
    code = main(["measure", str(tmp_path / name), "-q", "-o", str(tmp_path / "t.csv")])
    _, err = capfd.readouterr()  # tifffile's own log lines are not printed
    assert code == 1 and f"labels {message.format(d=tmp_path)}" in one_error_line(err)
    assert not (tmp_path / "t.csv").exists()


def test_tiff_pages_are_all_read_whatever_the_writing(tmp_path, stack, monkeypatch):
    """Pages appended one call at a time form one volume; a compressed file is
    read through one open file, in one pass, on both paths."""
    for page in stack:
        tifffile.imwrite(tmp_path / "appended.tif", page, append=True)
    tifffile.imwrite(tmp_path / "zlib.tif", stack, compression="zlib")
    opened = []

    class Counted(tifffile.TiffFile):
        def __init__(self, *args, **kwargs):
            opened.append(args[0])
            super().__init__(*args, **kwargs)

    for name in ["appended.tif", "zlib.tif"]:
        volume = vio.open_volume(tmp_path / name)
        monkeypatch.setattr(tifffile, "TiffFile", Counted)
        opened.clear()
        np.testing.assert_array_equal(volume.read(), stack)
        assert len(opened) == 1
        np.testing.assert_array_equal(volume.chunked((4, 24, 20)).compute(scheduler="sync"), stack)
        monkeypatch.undo()


@pytest.mark.parametrize(
    "names, message",
    [
        (
            [f"s{z}.tif" for z in range(11) if z != 7],
            "slice number 7 is missing between s6.tif and s8.tif",
        ),
        (
            [f"img{z:03d}.tif" for z in range(10)] + ["img005 (copy).tif"],
            "slices img005 (copy).tif and img005.tif both have number 5",
        ),
        ([f"s{z}.tif" for z in range(10)] + ["thumbnail.tif"], "slice thumbnail.tif has no number, unlike s0.tif"),
        ([f"s{z}.tif" for z in (0, 1, 2, 6, 7, 8)], "slice number 3 to 5 is missing between s2.tif and s6.tif"),
    ],
    ids=["gap", "copy", "stray", "long-gap"],
)
def test_a_gap_or_a_repeat_in_the_slice_numbers_is_refused(tmp_path, stack, capsys, names, message):
    folder = tmp_path / "slices"
    folder.mkdir()
    for name, page in zip(names, stack, strict=False):
        tifffile.imwrite(folder / name, page)
    with pytest.raises(ValueError) as raised:
        vio.open_volume(folder, what="grey")
    assert str(raised.value) == f"grey {folder}: {message}; pass allow_gaps=True to read the slices as they are"
    assert vio.open_volume(folder, allow_gaps=True).shape == (len(names), 24, 20)
    code, _, err = run(["measure", folder, "-q", "-o", tmp_path / "t.csv"], capsys)
    assert code == 1 and message in one_error_line(err)
    code, _, err = run(["measure", folder, "-q", "--allow-gaps", "-o", tmp_path / "t.csv"], capsys)
    assert code == 0 and pd.read_csv(tmp_path / "t.csv", comment="#")["zmax"].max() == len(names) - 1


@pytest.mark.parametrize("kind", ["dangling-symlink", "fifo", "folder"])
def test_a_slice_that_is_not_a_file_is_refused(tmp_path, stack, kind):
    folder = tmp_path / "slices"
    folder.mkdir()
    for z, page in enumerate(stack[:8]):
        tifffile.imwrite(folder / f"z{z}.tif", page)
    odd = folder / "z5.tif"
    odd.unlink()
    if kind == "dangling-symlink":
        odd.symlink_to(tmp_path / "gone.tif")
        message = f"{odd}: slice is a symbolic link to {tmp_path / 'gone.tif'}, which does not exist"
    elif kind == "fifo":
        os.mkfifo(odd)
        message = f"{odd}: slice is a FIFO, not a regular file"
    else:
        odd.mkdir()
        message = f"{odd}: slice is a folder, not a regular file"
    with pytest.raises(ValueError) as raised:
        vio.open_volume(folder)
    assert str(raised.value) == f"volume {message}"


def test_damaged_slices_and_chunks_are_named(tmp_path, stack, capsys):
    folder = tmp_path / "slices"
    folder.mkdir()
    for z, page in enumerate(stack):
        tifffile.imwrite(folder / f"z{z}.tif", page, compression="zlib")
    data = (folder / "z3.tif").read_bytes()
    (folder / "z3.tif").write_bytes(data[:-40] + bytes(40))
    store = tmp_path / "labels.zarr"
    zarr.open_array(str(store), mode="w", shape=stack.shape, chunks=(4, 24, 20), dtype=stack.dtype)[:] = stack
    chunk = next(p for p in sorted(store.rglob("*")) if p.is_file() and p.name not in ("zarr.json", ".zarray"))
    chunk.write_bytes(b"not a chunk" * 10)
    for source, named in [(folder, folder / "z3.tif"), (store, store)]:
        for memory in ["25%", "1K"]:
            code, _, err = run(["measure", source, "--memory", memory, "-q", "-o", tmp_path / "t.csv"], capsys)
            assert code == 1 and str(named) in one_error_line(err)
    assert not (tmp_path / "t.csv").exists()


# ----- points and meshes -----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1,2,3\n4,5,6\n", [[1, 2, 3], [4, 5, 6]]),
        ("z,y,x\n1,2,3\n4,5,6\n", [[1, 2, 3], [4, 5, 6]]),
        ("x,y,z\n1,2,3\n", [[3, 2, 1]]),
        ("a,b,c\n1,2,3\n", [[1, 2, 3]]),
        ("1.0, 2.0, 3.0\n", [[1, 2, 3]]),
        ("", []),
        ("z,2,3\n1,2,3\n", "the first line 'z,2,3' is neither a header (z,y,x) nor a point"),
        ("1,2\n3,4\n", "must be rows of (z, y, x), got shape (2, 2)"),
        ("1.5,2,3\n", "must be whole voxel coordinates"),
    ],
    ids=[
        "no-header",
        "header",
        "header-by-name",
        "other-header",
        "floats",
        "empty",
        "half-header",
        "two-columns",
        "fraction",
    ],
)
def test_points_never_lose_a_row_to_a_header(tmp_path, text, expected):
    path = tmp_path / "points.csv"
    path.write_text(text)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"points {path}: " + expected.replace("(", r"\(").replace(")", r"\)")):
            vio.read_points(path)
    else:
        got = vio.read_points(path)
        assert got.dtype == np.int32 and got.reshape(-1, 3).tolist() == expected


def test_porosity_counts_every_point_of_a_headerless_csv(tmp_path, capsys):
    np.save(tmp_path / "pores.npy", np.ones((8, 8, 8), np.uint8) * 100)
    (tmp_path / "p.csv").write_text("1,2,3\n4,5,6\n")
    code, out, _ = run(
        [
            "porosity",
            tmp_path / "pores.npy",
            "--points",
            tmp_path / "p.csv",
            "--half-width",
            1,
            "-q",
            "-o",
            tmp_path / "out.csv",
        ],
        capsys,
    )
    assert code == 0 and "at 2 points" in out


def _garbage_stl(path):
    header = b"\0" * 80 + np.uint32(200).tobytes()
    path.write_bytes(header + np.random.default_rng(1).integers(0, 255, 50 * 200, dtype=np.uint8).tobytes())


@pytest.mark.parametrize(
    "name, make, message",
    [
        ("empty.ply", lambda p: p.write_bytes(b""), "cannot be read: Expected ply"),
        ("garbage.stl", _garbage_stl, "is damaged: "),
        ("text.stl", lambda p: p.write_bytes(b"\xe6\x81\x00 not a mesh"), "cannot be read: "),
    ],
    ids=["empty-ply", "garbage-stl", "undecodable-stl"],
)
def test_meshes_meshio_cannot_read_are_one_line(tmp_path, capfd, name, make, message):
    make(tmp_path / name)
    code = main(["curvature", str(tmp_path / name), "-q", "-o", str(tmp_path / "k.csv")])
    out, err = capfd.readouterr()
    assert code == 1 and out == ""
    assert one_error_line(err).startswith(f"voxelworks: error: mesh {tmp_path / name}: {message}")


# ----- tables ----------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_the_spacing_and_unit_are_recorded_and_read_back(tmp_path, capsys, suffix):
    labels = np.zeros((6, 7, 8), np.uint16)
    labels[1:4, 2:5, 2:6] = 3
    np.save(tmp_path / "labels.npy", labels)
    np.save(tmp_path / "grey.npy", np.arange(labels.size, dtype=">f4").reshape(labels.shape))  # big-endian
    out = tmp_path / f"grains{suffix}"
    code, _, err = run(
        [
            "measure",
            tmp_path / "labels.npy",
            "--grey",
            tmp_path / "grey.npy",
            "--spacing",
            2,
            0.5,
            0.25,
            "--unit",
            "mm",
            "-q",
            "-o",
            out,
        ],
        capsys,
    )
    assert code == 0, err
    table = vio.read_table(out)
    grading = table.attrs.pop("grading")
    made = {k: table.attrs.pop(k) for k in ("command", "inputs", "version")}
    assert table.attrs == {"spacing": [2.0, 0.5, 0.25], "unit": "mm"} and grading["grains"] == 1
    assert made["command"].startswith("voxelworks measure ") and made["inputs"]["labels"].endswith("labels.npy")
    assert table["label"].tolist() == [3] and table["volume"].tolist() == [36 * 0.25]
    if suffix == ".csv":
        # The CSV opens as it is in any reader; what it was measured with lies beside it.
        pd.testing.assert_frame_equal(pd.read_csv(out), table, check_dtype=False)
        assert json.loads(vio.metadata_path(out).read_text())["unit"] == "mm"


def test_a_table_without_metadata_is_plain_csv(tmp_path):
    vio.write_table(pd.DataFrame({"a": [1]}), tmp_path / "t.csv")
    assert (tmp_path / "t.csv").read_text() == "a\n1\n" and not vio.metadata_path(tmp_path / "t.csv").exists()


def test_a_table_and_its_metadata_land_together_and_earlier_comment_lines_still_read(tmp_path):
    table = pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]})
    (tmp_path / "u.csv.json").write_text("{}")
    with pytest.raises(FileExistsError):
        vio.write_table(table, tmp_path / "u.csv", overwrite=False, metadata={"unit": "mm"})
    assert not (tmp_path / "u.csv").exists()  # its metadata file is refused: neither lands
    (tmp_path / "old.csv").write_text('# unit: "mm"\na,b\n1,0.5\n')
    assert vio.read_table(tmp_path / "old.csv").attrs == {"unit": "mm"}


# ----- the synthetic scan ----------------------------------------------------------------


def test_synthetic_shows_progress_unless_quiet(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("VOXELWORKS_PROGRESS", "1")  # drawn as on a terminal
    code, out, err = run(["synthetic", tmp_path, "--size", 24, "--grains", 5], capsys)
    assert code == 0 and "placing grains" in err and out.startswith("wrote ")
    code, out, err = run(["synthetic", tmp_path, "--size", 24, "--grains", 5, "--overwrite", "--quiet"], capsys)
    assert code == 0 and err == ""


@pytest.mark.parametrize("rows", [0, 1, 70_000], ids=["empty", "one-row", "several-blocks"])
def test_csv_tables_are_written_as_pandas_writes_them(tmp_path, rows):
    """The native CSV writer against pandas' to_csv, byte for byte: shortest
    round-trip floats of both widths laid out as NumPy prints them (both sides
    of the positional range), NaN as an empty field, infinities, negative
    zero, booleans and integers of every width."""
    rng = np.random.default_rng(7)
    edges = np.array([0.0, -0.0, 1e-4, np.nextafter(1e-4, 0), 1e6, np.nextafter(1e6, 0), 1e16, 5e-324, np.nan, np.inf])
    wild = np.concatenate([edges, rng.integers(0, 2**64, rows, np.uint64).view(np.float64)])[:rows]
    scaled = rng.normal(0, 1, rows) * 10.0 ** rng.integers(-9, 19, rows)
    table = pd.DataFrame(
        {
            "label": np.arange(rows, dtype=np.uint32),
            "f64": wild,
            "f32": np.concatenate([edges.astype(np.float32), scaled.astype(np.float32)])[:rows],
            "whole": np.round(scaled),
            "small": rng.integers(-128, 127, rows).astype(np.int8),
            "u16": rng.integers(0, 2**16, rows).astype(np.uint16),
            "i64": rng.integers(-(2**63), 2**63 - 1, rows, dtype=np.int64),
            "flag": rng.random(rows) < 0.5,
        }
    )
    vio.write_table(table, tmp_path / "t.csv", metadata={"unit": "mm"})
    assert (tmp_path / "t.csv").read_text() == table.to_csv(index=False)
    assert json.loads((tmp_path / "t.csv.json").read_text()) == {"unit": "mm"}


def test_a_swallowed_termination_still_leaves_no_output(tmp_path):
    """A signal handler's exception can be swallowed (raised inside a weakref
    callback of the import machinery, say): the signal it recorded still keeps
    the output from being put in place."""
    from voxelworks.cli import Stopped

    vio.stop_seen(lambda: Stopped(signal.SIGTERM))
    try:
        with pytest.raises(Stopped):
            vio.write_table(pd.DataFrame({"a": [1], "b": [2]}), tmp_path / "t.csv")
    finally:
        vio.stop_seen(None)
    assert os.listdir(tmp_path) == []
