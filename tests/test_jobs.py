"""The jobs under the command line: every output (the tables' metadata files and
the figures in their format included) refused before any voxel is read, the
voxel size and its unit kept by every table, and one budget per run."""

import numpy as np
import pytest

pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("click")
pytest.importorskip("dask.array")

from voxelworks import io as vio  # noqa: E402
from voxelworks import jobs  # noqa: E402
from voxelworks._core import checks  # noqa: E402
from voxelworks.cli import main  # noqa: E402
from voxelworks.synthetic import make_grains  # noqa: E402


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    """Labels and grey as ImageJ TIFFs whose voxels are 0.5 mm, and the labels as .npy."""
    d = tmp_path_factory.mktemp("scans")
    g = make_grains((24, 26, 28), 8, seed=3)
    mm = {"imagej": True, "resolution": (2.0, 2.0), "metadata": {"spacing": 0.5, "unit": "mm"}}
    tifffile.imwrite(d / "labels.tif", g["labels"].astype(np.uint16), **mm)
    tifffile.imwrite(d / "grey.tif", g["grey"].astype(np.float32), **mm)
    np.save(d / "labels.npy", g["labels"].astype(np.uint16))
    (d / "octahedron.obj").write_text(
        "v 1 0 0\nv -1 0 0\nv 0 1 0\nv 0 -1 0\nv 0 0 1\nv 0 0 -1\n"
        "f 1 3 5\nf 3 2 5\nf 2 4 5\nf 4 1 5\nf 3 1 6\nf 2 3 6\nf 4 2 6\nf 1 4 6\n"
    )
    return d


@pytest.fixture
def nothing_read(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a volume was read before the outputs were checked")

    monkeypatch.setattr(vio.Volume, "read", refuse)
    monkeypatch.setattr(vio.Volume, "chunked", refuse)


TABLE_COMMANDS = {
    "measure": ["measure", "{d}/labels.tif"],
    "contacts": ["contacts", "{d}/labels.tif"],
    "correlation": ["correlation", "{d}/grey.tif"],
    "porosity": ["porosity", "{d}/labels.npy", "--grid", "4", "--half-width", "2"],
    "curvature": ["curvature", "{d}/octahedron.obj"],
    "track": ["track", "{d}/labels.tif", "{d}/grey.tif", "{d}/grey.tif"],
}


@pytest.mark.parametrize("args", TABLE_COMMANDS.values(), ids=TABLE_COMMANDS.keys())
def test_an_existing_metadata_file_is_refused_before_any_work(scans, tmp_path, capsys, nothing_read, args):
    beside = tmp_path / "t.csv.json"
    beside.write_text("{}")
    code = main([a.format(d=scans) for a in args] + ["-q", "-o", str(tmp_path / "t.csv")])
    err = capsys.readouterr().err
    assert code == 1 and err == f"voxelworks: error: output {beside} exists; pass --overwrite to replace it\n"
    assert not (tmp_path / "t.csv").exists() and beside.read_text() == "{}"


def test_track_checks_its_figures_in_the_format_asked_before_any_work(scans, tmp_path, capsys, nothing_read):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "displacement_slice.pdf").write_bytes(b"%PDF")
    args = [a.format(d=scans) for a in TABLE_COMMANDS["track"]]
    code = main(
        [*args, "-q", "--figures", str(tmp_path / "d"), "--figure-format", "pdf", "-o", str(tmp_path / "t.csv")]
    )
    err = capsys.readouterr().err
    assert code == 1 and "displacement_slice.pdf exists" in err and err.count("\n") == 1
    assert not (tmp_path / "t.csv").exists()


def test_the_jobs_check_the_metadata_file_too(scans, tmp_path, nothing_read):
    (tmp_path / "t.csv.json").write_text("{}")
    with pytest.raises(FileExistsError, match="t.csv.json exists"):
        jobs.measure(scans / "labels.tif", tmp_path / "t.csv")


@pytest.mark.parametrize("memory", ["25%", "1K"], ids=["in-memory", "chunked"])
def test_every_table_keeps_the_voxel_size_and_unit_of_its_input(scans, tmp_path, capsys, memory):
    runs = {
        "grains.csv": ["measure", scans / "labels.tif"],
        "contacts.parquet": ["contacts", scans / "labels.tif", "--coordination", tmp_path / "n.csv"],
        "motion.csv": ["track", scans / "labels.tif", scans / "grey.tif", scans / "grey.tif", "--strain"],
    }
    for name, args in runs.items():
        code = main([*map(str, args), "-q", "--memory", memory, "-o", str(tmp_path / name)])
        assert code == 0, capsys.readouterr().err
    for name in [*runs, "n.csv"]:
        attrs = vio.read_table(tmp_path / name).attrs
        assert (attrs["spacing"], attrs["unit"]) == ([0.5, 0.5, 0.5], "mm"), name
        assert attrs["command"].startswith("voxelworks ") and attrs["version"] and attrs["inputs"]


def test_a_job_records_its_call_and_voxels_where_no_size_is_known(scans, tmp_path):
    result = jobs.measure(scans / "labels.npy", tmp_path / "t.parquet", coordination=False)
    attrs = vio.read_table(tmp_path / "t.parquet").attrs
    assert (attrs["spacing"], attrs["unit"]) == ([1.0, 1.0, 1.0], "voxels")
    assert attrs["command"].startswith("voxelworks.jobs.measure(") and "labels.npy" in attrs["command"]
    assert result.written == [tmp_path / "t.parquet"] and result.counts["grains"] == len(result.table)
    assert str(result).startswith(f"wrote {len(result.table)} grains")


@pytest.fixture
def shrinking_memory(monkeypatch):
    """The memory available: plenty at the first look, almost none at every later one."""
    looks = []

    def available():
        looks.append(1)
        return 2**40 if len(looks) == 1 else 2**10

    monkeypatch.setattr(checks, "available_memory", available)
    return looks


@pytest.mark.parametrize("job", ["measure", "contacts", "track"])
def test_the_budget_is_parsed_once_at_the_start(scans, tmp_path, shrinking_memory, job):
    steps = []
    inputs = {
        "measure": [scans / "labels.tif"],
        "contacts": [scans / "labels.tif"],
        "track": [scans / "labels.tif", scans / "grey.tif", scans / "grey.tif"],
    }[job]
    result = getattr(jobs, job)(*inputs, tmp_path / "t.csv", memory="25%", progress=lambda *s: steps.append(s[0]))
    assert len(shrinking_memory) == 1 and result.written
    assert any(s.startswith("reading labels") for s in steps)  # in memory, as the first look allows
    assert not any("chunked" in s or "blocks" in s for s in steps)


def test_the_chunks_are_sized_from_the_first_look(scans, tmp_path, monkeypatch):
    import dask

    looks = []

    def available():
        looks.append(1)
        return 4 * 2**14 if len(looks) == 1 else 2**40  # a budget of 16 KiB, then plenty

    monkeypatch.setattr(checks, "available_memory", available)
    sizes = []
    jobs.measure(
        scans / "labels.tif",
        tmp_path / "t.csv",
        memory="25%",
        progress=lambda *s: sizes.append(dask.config.get("array.chunk-size")),
    )
    assert len(looks) == 1 and set(sizes) - {"128MiB"} == {jobs.Budget(2**14).chunk_bytes}


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda d, o: jobs.correlation(d / "grey.tif", o, memory="1K"), "memory"),
        (lambda d, o: jobs.curvature(d / "octahedron.obj", o, memory=100), "memory"),
    ],
    ids=["correlation", "curvature"],
)
def test_work_without_a_chunked_path_is_refused_naming_the_budget(scans, tmp_path, call, argument):
    with pytest.raises(checks.ArgumentError, match=r"is 1.0 KiB|is 100 B") as refused:
        call(scans, tmp_path / "t.csv")
    assert refused.value.argument == argument and "needs about" in str(refused.value)


def test_options_that_do_not_go_together_are_said_in_each_fronts_words(scans, tmp_path, capsys):
    with pytest.raises(jobs.OptionConflict, match="min_interface_grey needs grey"):
        jobs.contacts(scans / "labels.tif", tmp_path / "c.csv", min_interface_grey=0.5)
    assert main(["contacts", str(scans / "labels.tif"), "--min-interface-grey", "0.5", "-o", str(tmp_path / "c.csv")])
    assert "--min-interface-grey needs --grey" in capsys.readouterr().err


def test_the_formats_command_prints_the_registry(capsys):
    assert main(["formats"]) == 0
    out = capsys.readouterr().out
    assert out.splitlines()[0].split() == ["format", "suffixes", "read", "write", "voxel", "size", "extra"]
    assert all(row["format"] in out for row in vio.format_table())
    assert main(["measure", "--help"]) == 0 and "nifti" in capsys.readouterr().out
