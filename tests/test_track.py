"""voxelworks.track and voxelworks.strain on known truth: textured grains,
each moved rigidly, both scans rendered from the grains themselves (tests/support/motion.py)."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")

from motion import packing, rigid, rotation, scene, textured_grain  # noqa: E402

import voxelworks  # noqa: E402
from voxelworks.motion import rotation_vectors  # noqa: E402
from voxelworks.motion._strain import PAIRS  # noqa: E402

SHAPE = (96, 96, 96)


def errors(kin, truth):
    """(displacement error in voxels, rotation error in degrees) per grain."""
    disp = kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy()
    d = np.linalg.norm(disp - truth["displacement"], axis=1)
    found = kin[["rotation_z", "rotation_y", "rotation_x"]].to_numpy()
    turns = np.array([rotation(v) for v in found])
    between = np.einsum("nji,njk->nik", turns, truth["turn"])  # R_found^T R_true
    r = np.linalg.norm(rotation_vectors(between), axis=1)
    return d, r


def accuracy(kin, truth):
    d, r = errors(kin, truth)
    return {
        "median displacement": float(np.median(d)),
        "p95 displacement": float(np.percentile(d, 95)),
        "median rotation": float(np.median(r)),
        "converged": float(kin["converged"].mean()),
        "d": d,
        "r": r,
    }


@pytest.fixture(scope="module")
def moving():
    """A dozen grains of 20 voxels across (semi-axes 14, 10.5, 7), each with its
    own motion: up to 5 voxels along each axis, up to 10 degrees about a random axis."""
    rng = np.random.default_rng(11)
    grains = packing(rng, SHAPE, 12)
    made = scene(grains, SHAPE, rng)
    kin = voxelworks.track(made.labels0, made.grey0, made.grey1, labels1=made.labels1)
    return made, kin


def test_each_grain_is_found_to_its_known_motion(moving):
    made, kin = moving
    assert len(kin) == len(made.grains) == 12
    assert kin["label"].tolist() == list(range(1, 13))
    a = accuracy(kin, made.truth())
    print({k: v for k, v in a.items() if k not in "dr"})
    assert a["median displacement"] <= 0.05
    assert a["p95 displacement"] <= 0.1
    assert a["median rotation"] <= 0.2
    assert a["converged"] >= 0.99
    wrong = (a["d"] > 1.0) | (a["r"] > 2.0)
    assert not (wrong & kin["converged"].to_numpy()).any()
    assert (kin["status"][kin["converged"]] == "converged").all()
    assert (kin["ncc"][kin["converged"]] > 0.9).all()
    # The second scan's labels under each moved centre are the same grains.
    assert (kin["matched"] == kin["label"]).all()


def test_columns_agree_with_each_other(moving):
    _, kin = moving
    for a in "zyx":
        np.testing.assert_array_equal(kin[f"displacement_{a}_phys"], kin[f"displacement_{a}"])
    rot = kin[["rotation_z", "rotation_y", "rotation_x"]].to_numpy()
    np.testing.assert_allclose(kin["rotation_angle"], np.linalg.norm(rot, axis=1))
    assert kin["converged"].dtype == bool
    assert (kin["iterations"] >= 1).all()


def test_whole_sample_motion_and_a_grain_leaving_the_field_of_view():
    """One rigid motion of the whole sample (a turn of 4 degrees about the
    volume's centre and a shift), found for every grain; a grain at the x = 0
    face that the shift carries out of the volume is reported as such."""
    rng = np.random.default_rng(5)
    turn = rotation([2.0, -2.5, 2.2])
    move = rigid(turn, [1.6, -2.3, -4.4], about=np.array(SHAPE) / 2)
    edge = textured_grain(rng, [48.0, 30.0, 4.0], [14.0, 10.5, 7.0])
    edge.frame = np.eye(3)  # the short axis along x
    move(edge)
    edge.shift[2] = -6.0  # whatever the turn does, the grain goes out through x = 0
    grains = packing(rng, SHAPE, 10, motion=move, first=[edge])
    made = scene(grains[1:] + grains[:1], SHAPE, rng)
    kin = voxelworks.track(made.labels0, made.grey0, made.grey1)
    truth = made.truth()
    inside = kin.iloc[:-1]
    a = accuracy(inside, {k: v[:-1] for k, v in truth.items()})
    print({k: v for k, v in a.items() if k not in "dr"}, len(inside))
    assert len(inside) >= 5
    assert inside["converged"].all()
    assert a["median displacement"] <= 0.05 and a["p95 displacement"] <= 0.1
    assert a["median rotation"] <= 0.2 and a["r"].max() <= 0.5
    last = kin.iloc[-1]
    assert not last["converged"]
    assert last["status"] == "left the field of view"


def test_grains_that_cannot_be_tracked_say_why():
    labels = np.zeros((24, 24, 24), np.uint16)
    labels[2:4, 2:4, 2:4] = 1  # 8 voxels
    labels[8:20, 8:20, 8:20] = 2
    flat = np.full(labels.shape, 3.0, np.float32)
    kin = voxelworks.track(labels, flat, flat, guess=(0, 0, 0))
    assert kin["status"].tolist() == ["too small", "textureless"]
    assert not kin["converged"].any()
    assert kin[["displacement_z", "rotation_x", "ncc"]].isna().all().all()


@pytest.mark.parametrize("scan", ["grey0", "grey1"])
@pytest.mark.parametrize("value", [np.nan, np.inf], ids=["nan", "inf"])
def test_a_non_finite_voxel_is_named_for_the_grain_that_reads_it(moving, scan, value):
    """One non-finite voxel inside a grain far from every face: that grain says
    so, and every other grain's row is the one of the clean scans, in memory
    and by blocks."""
    made, kin = moving
    truth = made.truth()["displacement"]
    centre = kin.loc[4, ["centre_z", "centre_y", "centre_x"]].to_numpy() + (truth[4] if scan == "grey1" else 0.0)
    spoilt = getattr(made, scan).copy()
    where = tuple(np.rint(centre).astype(int))
    spoilt[where] = value
    scans = {"grey0": made.grey0, "grey1": made.grey1, scan: spoilt}
    got = voxelworks.track(made.labels0, scans["grey0"], scans["grey1"], labels1=made.labels1)
    assert got.loc[4, "status"] == "non-finite grey values" and not got.loc[4, "converged"]
    pd.testing.assert_frame_equal(got.drop(index=4), kin.drop(index=4))
    assert not np.isfinite(spoilt[where])  # the caller's scan is left as it was
    da = pytest.importorskip("dask.array")
    chunked = [da.from_array(v, chunks=32) for v in (made.labels0, scans["grey0"], scans["grey1"], made.labels1)]
    pd.testing.assert_frame_equal(voxelworks.track(*chunked[:3], labels1=chunked[3]), got)


def test_no_grains_gives_an_empty_table():
    kin = voxelworks.track(np.zeros((8, 8, 8), np.uint8), np.zeros((8, 8, 8)), np.zeros((8, 8, 8)))
    assert len(kin) == 0 and "displacement_z" in kin.columns


@pytest.mark.parametrize(
    "change, match",
    [
        ({"labels": np.zeros((8, 8, 8), np.float32)}, r"voxelworks\.track: labels must be an integer label volume"),
        ({"grey1": np.zeros((8, 8, 9))}, r"voxelworks\.track: grey1 has shape \(8, 8, 9\), but labels have shape"),
        ({"grey0": np.zeros((8, 8))}, r"voxelworks\.track: grey0 must be a 3-D"),
        ({"labels1": np.zeros((8, 9, 8), np.int32)}, r"voxelworks\.track: labels1 has shape \(8, 9, 8\)"),
        ({"spacing": (1, -1, 1)}, r"voxelworks\.track: spacing must be positive and finite, got"),
        ({"search": -1}, r"voxelworks\.track: search must lie in 0 \.\. 64, got -1"),
        ({"margin": 2.5}, r"voxelworks\.track: margin must be an integer, got 2.5"),
        ({"guess": (1, 2)}, r"voxelworks\.track: guess must be 3 numbers .* got shape \(2,\)"),
        ({"guess": (np.nan, 0, 0)}, r"voxelworks\.track: guess must hold finite displacements"),
        ({"min_ncc": 2}, r"voxelworks\.track: min_ncc must be a number in -1 \.\. 1, got 2"),
        ({"labels": np.full((8, 8, 8), -1, np.int16)}, r"voxelworks\.track: labels must not be negative"),
        ({"labels1": np.full((8, 8, 8), -3, np.int16)}, r"voxelworks\.track: labels1 must not be negative, got -3"),
    ],
    ids=[
        "float-labels",
        "shapes",
        "2-d",
        "labels1-shape",
        "spacing",
        "search",
        "margin",
        "guess-shape",
        "guess-nan",
        "min-ncc",
        "negative-labels",
        "negative-labels1",
    ],
)
def test_wrong_arguments_are_refused(change, match):
    args = {"labels": np.ones((8, 8, 8), np.uint8), "grey0": np.zeros((8, 8, 8)), "grey1": np.zeros((8, 8, 8))}
    args.update(change)
    with pytest.raises((ValueError, TypeError), match=match):
        voxelworks.track(**args)


# ----- matches checked against their neighbours -------------------------------------------


@pytest.fixture(scope="module")
def sheared():
    """150 grains of `voxelworks synthetic` in 112^3, the second scan after a
    simple shear of 0.16: the top and bottom move 8 voxels along x from the
    middle, beyond the search of 5 from the whole-volume guess."""
    from voxelworks.synthetic import loaded_pair, make_grains, simple_shear

    made = make_grains((112, 112, 112), 150, seed=2)
    pair = loaded_pair(made, simple_shear(0.16, (112, 112, 112)), seed=2)
    kin = voxelworks.track(made["labels"], pair["grey0"], pair["grey1"])
    truth = pair["centres1"][1:] - kin[["centre_z", "centre_y", "centre_x"]].to_numpy()
    return made, pair, kin, truth


def test_a_shear_beyond_the_search_is_followed_from_grain_to_grain(sheared):
    """Grains the whole-volume guess cannot reach are searched again from their
    neighbours' motion; no wrong match is reported as converged."""
    _, _, kin, truth = sheared
    d = np.linalg.norm(kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy() - truth, axis=1)
    good = kin["converged"].to_numpy()
    assert np.abs(truth[:, 2]).max() > 8
    assert not (good & (d > 0.5)).any(), kin[good & (d > 0.5)]
    assert good.mean() >= 0.95
    far = np.abs(truth[:, 2]) > 7
    assert far.sum() >= 10 and good[far].all()


def test_a_shear_beyond_the_search_gives_the_same_table_by_blocks(sheared):
    da = pytest.importorskip("dask.array")
    made, pair, kin, _ = sheared
    got = voxelworks.track(*(da.from_array(v, chunks=40) for v in (made["labels"], pair["grey0"], pair["grey1"])))
    pd.testing.assert_frame_equal(got, kin)


def lattice_rows(wrong):
    """Kernel rows of 64 converged grains on a lattice, moving with a shear of
    0.05 (x with z), the grains of `wrong` 9 voxels off."""
    g = np.arange(4) * 20.0
    centres = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    rows = np.zeros((len(centres), 16))
    rows[:, 2] = 0.05 * centres[:, 0]
    rows[:, 3:12] = np.eye(3).ravel()
    rows[wrong, 1] += 9.0
    return centres, rows


@pytest.mark.parametrize(
    "again, status",
    [("right", "converged"), ("same wrong", "disagrees with neighbours"), ("fails", "disagrees with neighbours")],
)
def test_a_match_its_neighbours_disagree_with_is_searched_again(again, status):
    """Two grains 9 voxels off their neighbours' field (a corner one, which the
    field reaches by extrapolation): each is searched again from the field's
    value at its centre; a search that agrees replaces its row, else it is
    reported as disagreeing, its row as found, never converged."""
    from voxelworks.motion import STATUS
    from voxelworks.motion._tracking import _settle

    wrong = [21, 63]
    centres, rows = lattice_rows(wrong)
    asked = {}

    def solve(grains, shifts, report):
        asked.update(zip(grains.tolist(), shifts.tolist()))
        out = rows[grains].copy()
        if again == "right":
            out[:, 0:3] = np.array([0, 0, 1]) * 0.05 * centres[grains, :1]
        elif again == "fails":
            out[:, 14] = 2
        return out

    got = _settle(rows, centres, np.zeros((len(rows), 3)), solve)
    assert sorted(asked) == wrong
    np.testing.assert_allclose([asked[i] for i in wrong], [[0, 0, 0.05 * centres[i, 0]] for i in wrong], atol=1e-9)
    assert [STATUS[int(c)] for c in got[wrong, 14]] == [status, status]
    others = np.setdiff1d(np.arange(len(rows)), wrong)
    np.testing.assert_array_equal(got[others], rows[others])
    if again != "right":
        np.testing.assert_array_equal(got[wrong, 0:3], rows[wrong, 0:3])


def test_grains_each_moving_their_own_way_are_not_outliers(rng):
    """Neighbours whose displacements scatter widely vouch for a wide bound:
    independent motions are not flagged, and nothing is searched again."""
    from voxelworks.motion._tracking import _settle

    centres = rng.uniform(0, 100, (40, 3))
    rows = np.zeros((40, 16))
    rows[:, 0:3] = rng.uniform(-5, 5, (40, 3))

    def solve(grains, shifts, report):
        raise AssertionError(f"searched again: {grains}")

    np.testing.assert_array_equal(_settle(rows, centres, np.zeros((40, 3)), solve), rows)


# ----- the block path of dask volumes ----------------------------------------------------


@pytest.fixture
def reads(monkeypatch):
    """The windows the block path reads (their shapes), and the statuses the
    kernel returns, recorded as they happen."""
    from voxelworks import _chunks
    from voxelworks.motion import _tracking as tracking

    seen = {"windows": [], "status": []}
    read, motion = tracking._read, _chunks.grainMotion

    def recording_read(x, box, dtype):
        out = read(x, box, dtype)
        seen["windows"].append(out.shape)
        return out

    def recording_motion(*args):
        rows = motion(*args)
        seen["status"].extend(rows[:, 14].tolist())
        return rows

    monkeypatch.setattr(tracking, "_read", recording_read)
    monkeypatch.setattr(_chunks, "grainMotion", recording_motion)
    return seen


@pytest.mark.parametrize(
    "block, wander", [(32, 5), (48, 5), (32, -14)], ids=["blocks-32", "blocks-48", "tight-windows"]
)
def test_dask_volumes_are_tracked_by_blocks_to_the_same_table(moving, reads, monkeypatch, block, wander):
    """Grains tracked a block at a time from windows give the in-memory table
    bit for bit; windows too tight for a match (a negative room) make the
    grains that read beyond them run again in wider ones, to the same rows."""
    da = pytest.importorskip("dask.array")
    from voxelworks.motion import _tracking as tracking

    monkeypatch.setattr(tracking, "BLOCK", block)
    monkeypatch.setattr(tracking, "_WANDER", wander)
    made, kin = moving
    chunked = {k: da.from_array(getattr(made, k), chunks=24) for k in ("labels0", "grey0", "grey1", "labels1")}
    got = voxelworks.track(chunked["labels0"], chunked["grey0"], chunked["grey1"], labels1=chunked["labels1"])
    pd.testing.assert_frame_equal(got, kin)
    assert (5 in reads["status"]) == (wander < 0)


def test_each_block_reads_windows_of_its_grains_not_the_volume(rng, reads, monkeypatch):
    """Small grains spread over the volume, one per block: no window holds
    more than a small share of the volume, and the table is the in-memory one."""
    da = pytest.importorskip("dask.array")
    from voxelworks.motion import _tracking as tracking

    monkeypatch.setattr(tracking, "BLOCK", 24)
    labels = np.zeros((96, 96, 96), np.uint32)
    for k, (z, y, x) in enumerate(np.ndindex(4, 4, 4), start=1):
        labels[24 * z + 9 : 24 * z + 15, 24 * y + 9 : 24 * y + 15, 24 * x + 9 : 24 * x + 15] = k
    grey0 = rng.normal(size=labels.shape).astype(np.float32)
    grey1 = np.roll(grey0, (1, 0, -2), axis=(0, 1, 2))
    kin = voxelworks.track(labels, grey0, grey1)
    reads["windows"].clear()
    got = voxelworks.track(*(da.from_array(v, chunks=32) for v in (labels, grey0, grey1)))
    pd.testing.assert_frame_equal(got, kin)
    assert kin["converged"].all()
    assert max(np.prod(w) for w in reads["windows"]) < labels.size / 10


def test_block_path_guess_from_binned_scans_finds_the_shift(rng, monkeypatch):
    from voxelworks.motion import _tracking as tracking

    monkeypatch.setattr(tracking, "GUESS_VOXELS", 32**3 // 8)
    a = np.kron(rng.normal(size=(16, 16, 16)), np.ones((2, 2, 2))).astype(np.float32)  # smooth at the bins' scale
    b = np.roll(a, (4, -2, 6), axis=(0, 1, 2))
    da = pytest.importorskip("dask.array")
    np.testing.assert_array_equal(tracking._block_guess(da.from_array(a, chunks=16), da.from_array(b)), [4, -2, 6])


def test_block_path_refuses_what_the_in_memory_call_refuses():
    da = pytest.importorskip("dask.array")
    grey = da.zeros((8, 8, 8), chunks=4)
    with pytest.raises(ValueError, match=r"voxelworks\.track: labels must not be negative"):
        voxelworks.track(da.full((8, 8, 8), -1, dtype=np.int16, chunks=4), grey, grey)
    with pytest.raises(ValueError, match=r"voxelworks\.track: grey1 has shape \(8, 8, 9\)"):
        voxelworks.track(da.ones((8, 8, 8), dtype=np.uint8, chunks=4), grey, da.zeros((8, 8, 9)))


def test_phase_correlation_finds_a_whole_volume_shift(rng):
    from voxelworks.motion import phase_shift

    a = rng.normal(size=(32, 40, 36)).astype(np.float32)
    b = np.roll(a, (3, -5, 7), axis=(0, 1, 2))
    np.testing.assert_array_equal(phase_shift(a, b), [3, -5, 7])


# ----- strain ---------------------------------------------------------------------------


def kinematics(centres, displacements, converged=None):
    n = len(centres)
    cols = {"label": np.arange(1, n + 1, dtype=np.uint32)}
    for j, a in enumerate("zyx"):
        cols[f"centre_{a}_phys"] = centres[:, j]
        cols[f"displacement_{a}_phys"] = displacements[:, j]
    cols["converged"] = np.ones(n, bool) if converged is None else converged
    return pd.DataFrame(cols)


def jittered_lattice(rng, n, spacing=1.0, jitter=0.2):
    g = np.arange(n, dtype=np.float64) * spacing
    pts = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    return pts + rng.uniform(-jitter, jitter, pts.shape) * spacing


def test_a_homogeneous_affine_motion_gives_its_strain_on_every_tetrahedron(rng):
    x = jittered_lattice(rng, 5, spacing=20.0)
    grad = rng.uniform(-0.05, 0.05, (3, 3))
    u = x @ grad.T + [3.0, -1.0, 2.0]
    tets = voxelworks.strain(kinematics(x, u), per_tetrahedron=True)
    small = 0.5 * (grad + grad.T)
    green = small + 0.5 * grad.T @ grad
    assert len(tets) > 100 and tets["used"].any() and tets["hull"].any()
    for i, a in enumerate("zyx"):
        for j, b in enumerate("zyx"):
            np.testing.assert_allclose(tets[f"gradient_{a}{b}"], grad[i, j], rtol=0, atol=1e-12)
    for name, (i, j) in zip(["strain_zz", "strain_yy", "strain_xx", "strain_zy", "strain_zx", "strain_yx"], PAIRS):
        np.testing.assert_allclose(tets[name], small[i, j], rtol=0, atol=1e-12)
        np.testing.assert_allclose(tets[name.replace("strain", "green")], green[i, j], rtol=0, atol=1e-12)
    per_grain = voxelworks.strain(kinematics(x, u))
    counted = per_grain["tetrahedra"] > 0
    np.testing.assert_allclose(per_grain.loc[counted, "volumetric"], np.trace(grad), rtol=0, atol=1e-12)
    dev = small - np.trace(small) / 3 * np.eye(3)
    np.testing.assert_allclose(per_grain.loc[counted, "deviatoric"], np.sqrt(2 / 3 * (dev * dev).sum()), atol=1e-12)
    assert per_grain.loc[~counted, "strain_zz"].isna().all()


def test_a_shear_band_shows_as_a_band_of_deviatoric_strain(rng):
    """Simple shear of 0.1 (x moves with z) in the layer 5 <= z <= 7 of a
    packing 13 grains deep; the grains above move as one."""
    x = jittered_lattice(rng, 13)
    gamma = 0.1
    u = np.zeros_like(x)
    u[:, 2] = gamma * np.clip(x[:, 0] - 5.0, 0.0, 2.0)
    table = voxelworks.strain(kinematics(x, u))
    z = x[:, 0]
    counted = table["tetrahedra"].to_numpy() > 0
    band = counted & (z > 5.5) & (z < 6.5)
    away = counted & ((z < 2) | (z > 10))
    dev = table["deviatoric"].to_numpy()
    assert band.sum() > 50 and away.sum() > 300
    np.testing.assert_allclose(np.median(dev[band]), gamma / np.sqrt(3), rtol=0.1)
    np.testing.assert_allclose(dev[away], 0.0, atol=1e-12)
    np.testing.assert_allclose(table["volumetric"][away], 0.0, atol=1e-12)


def test_strain_takes_converged_grains_and_the_measure_tables_centres(rng):
    x = jittered_lattice(rng, 4, spacing=10.0)
    u = x * 0.01
    converged = np.ones(len(x), bool)
    converged[5] = False
    kin = kinematics(x, u, converged)
    kin.loc[5, "displacement_x_phys"] = 1e6  # a failed match must not leak into the strain
    table = pd.DataFrame({"label": kin["label"], **{f"centre_{a}_phys": x[:, j] for j, a in enumerate("zyx")}})
    out = voxelworks.strain(kin.drop(columns=[f"centre_{a}_phys" for a in "zyx"]), table)
    counted = out["tetrahedra"] > 0
    np.testing.assert_allclose(out.loc[counted, "volumetric"], 0.03, atol=1e-12)
    assert out.loc[5, "tetrahedra"] == 0


def two_at_one_centre():
    """A lattice of 27 grains and a 28th at the centre of grain 14, moving its own way."""
    g = np.arange(3) * 10.0
    x = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3) + np.arange(27)[:, None] * 0.1
    x = np.vstack([x, x[13]])
    u = x * 0.01
    u[-1] = 5.0
    return kinematics(x, u)


@pytest.mark.parametrize(
    "kin, table, match",
    [
        ("not a table", None, r"voxelworks\.strain: kinematics must be the table of voxelworks\.track"),
        (pd.DataFrame({"label": [1]}), None, r"voxelworks\.strain: kinematics lacks the columns"),
        (two_at_one_centre(), None, r"voxelworks\.strain: kinematics holds grains 14 and 28 at one centre"),
    ],
    ids=["type", "columns", "two-grains-at-one-centre"],
)
def test_strain_refuses_other_tables(kin, table, match):
    with pytest.raises(ValueError, match=match):
        voxelworks.strain(kin, table)


# ----- the command ----------------------------------------------------------------------


def test_command_writes_the_table_with_the_strain(moving, tmp_path, capsys):
    pytest.importorskip("click")
    from voxelworks import io as vio
    from voxelworks.cli import main

    made, kin = moving
    for name in ("labels0", "grey0", "grey1", "labels1"):
        np.save(tmp_path / f"{name}.npy", getattr(made, name))
    out = tmp_path / "kinematics.csv"
    args = ["track", "labels0.npy", "grey0.npy", "grey1.npy", "--labels1", "labels1.npy", "--strain", "-o", out]
    code = main([str(tmp_path / a) if str(a).endswith(".npy") else str(a) for a in args])
    said, err = capsys.readouterr()
    assert code == 0, err
    assert "wrote 12 grains (12 converged," in said
    table = vio.read_table(out)
    pd.testing.assert_frame_equal(table[kin.columns], kin, check_dtype=False)
    assert {"strain_zz", "deviatoric", "green_volumetric", "tetrahedra"} <= set(table.columns)


@pytest.mark.parametrize(
    "extra, code, message",
    [
        (["--spacing", "1", "0", "1"], 2, "--spacing"),
        (["--search", "-2"], 2, "--search"),
        (["--memory", "plenty"], 2, "--memory"),
    ],
    ids=["spacing", "search", "memory"],
)
def test_command_refusals_are_one_line_and_write_nothing(tmp_path, capsys, extra, code, message):
    pytest.importorskip("click")
    from voxelworks.cli import main

    labels = np.zeros((8, 8, 8), np.uint8)
    labels[2:6, 2:6, 2:6] = 1
    np.save(tmp_path / "l.npy", labels)
    np.save(tmp_path / "g.npy", np.zeros((8, 8, 8), np.float32))
    out = tmp_path / "k.csv"
    got = main(
        ["track", str(tmp_path / "l.npy"), str(tmp_path / "g.npy"), str(tmp_path / "g.npy"), "-o", str(out), *extra]
    )
    _, err = capsys.readouterr()
    assert got == code
    assert message in err and len(err.strip().splitlines()) == 1
    assert not out.exists()


def test_command_refuses_scans_on_another_grid(tmp_path, capsys):
    pytest.importorskip("click")
    from voxelworks.cli import main

    np.save(tmp_path / "l.npy", np.ones((8, 8, 8), np.uint8))
    np.save(tmp_path / "g.npy", np.zeros((8, 8, 8), np.float32))
    np.save(tmp_path / "h.npy", np.zeros((8, 8, 9), np.float32))
    out = tmp_path / "k.csv"
    got = main(["track", str(tmp_path / "l.npy"), str(tmp_path / "g.npy"), str(tmp_path / "h.npy"), "-o", str(out)])
    _, err = capsys.readouterr()
    assert got == 1
    assert "grey1" in err and "(8, 8, 9)" in err and len(err.strip().splitlines()) == 1
    assert not out.exists()


def test_a_whole_volume_shift_of_a_synthetic_scan_is_found_exactly():
    """The README's example: grains with one grey level each and noise, the
    whole scan moved by whole voxels."""
    from voxelworks.synthetic import make_grains

    made = make_grains((48, 48, 48), 10, seed=4)
    grey1 = np.roll(made["grey"], (2, -1, 3), axis=(0, 1, 2))
    kin = voxelworks.track(made["labels"], made["grey"], grey1)
    assert kin["converged"].all()
    disp = kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy()
    np.testing.assert_allclose(disp, np.broadcast_to([2, -1, 3], disp.shape), atol=1e-6)
    np.testing.assert_allclose(kin["rotation_angle"], 0.0, atol=1e-4)


# ----- figures --------------------------------------------------------------------------


@pytest.fixture
def little_table():
    """Three grains: two converged (one moved along x and turned about z, one
    moved along z and turned about y), one that did not converge."""
    table = pd.DataFrame(
        {
            "label": np.array([4, 7, 9], np.uint32),
            "displacement_z_phys": [0.0, 2.0, np.nan],
            "displacement_y_phys": [0.0, 0.0, np.nan],
            "displacement_x_phys": [3.0, 0.0, np.nan],
            "rotation_z": [5.0, 0.0, np.nan],
            "rotation_y": [0.0, -2.0, np.nan],
            "rotation_x": [0.0, 0.0, np.nan],
            "rotation_angle": [5.0, 2.0, np.nan],
            "deviatoric": [0.01, 0.03, 0.5],
            "converged": [True, True, False],
        }
    )
    plane = np.zeros((6, 8), np.uint32)
    plane[1:3, 1:4], plane[3:5, 4:7], plane[0, 7] = 4, 7, 9
    return table, plane


@pytest.mark.parametrize(
    "key, values", [("displacement", (3.0, 2.0)), ("rotation", (5.0, 2.0)), ("strain", (0.01, 0.03))]
)
def test_each_grain_of_the_slice_shows_its_value(little_table, key, values):
    from voxelworks.figures import QUANTITIES, value_histogram, value_slice

    table, plane = little_table
    quantity = next(q for q in QUANTITIES if q.key == key)
    fig = value_slice(plane, table, quantity, z=3, unit="mm")
    untracked, shown = (im.get_array() for im in fig.axes[0].get_images())
    assert np.all(shown[plane == 4] == values[0]) and np.all(shown[plane == 7] == values[1])
    assert shown.mask[(plane == 0) | (plane == 9)].all()  # the pore and the grain that did not converge
    assert (~untracked.mask == (plane == 9)).all()  # drawn grey
    assert quantity.unit("mm") in fig.axes[1].get_ylabel()
    hist = value_histogram(table, quantity, unit="mm")
    heights = [p.get_height() for p in hist.axes[0].patches]
    assert sum(heights) == 2  # the converged grains only
    assert hist.axes[0].lines[0].get_xdata()[0] == pytest.approx(np.median(values))


def test_rotation_axes_lie_where_the_equal_area_projection_puts_them(little_table):
    from voxelworks.figures import rotation_axes

    table, _ = little_table
    fig = rotation_axes(table)
    ax = fig.axes[0]
    points = ax.collections[-1].get_offsets()
    # About z: the centre; about y: the rim, on the y axis.
    np.testing.assert_allclose(np.sort(np.abs(np.asarray(points)), axis=0), [[0, 0], [0, 1]], atol=1e-9)
    assert "Rotation axes (2 converged grains of 3)" in ax.get_title()


# ----- a second scan after a known shear --------------------------------------------------


def test_synthetic_shear_is_found_as_the_strain_and_turn_it_imposed():
    """Grains of `voxelworks synthetic`, the second scan after a simple shear of
    0.04 (x moving with z) and a shift: the strain found is that shear, and
    each grain turned by the shear's rotation."""
    from voxelworks.synthetic import loaded_pair, make_grains, simple_shear

    gamma = 0.04
    made = make_grains((64, 64, 64), 40, seed=3)
    pair = loaded_pair(made, simple_shear(gamma, (64, 64, 64), (1.0, -0.5, 0.7)), seed=3)
    kin = voxelworks.track(made["labels"], pair["grey0"], pair["grey1"], labels1=pair["labels1"])
    good = kin["converged"].to_numpy()
    assert good.mean() >= 0.9
    truth = pair["centres1"][1:] - kin[["centre_z", "centre_y", "centre_x"]].to_numpy()
    d = np.linalg.norm(kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy() - truth, axis=1)
    assert np.median(d[good]) < 0.15
    # The shear turns every grain by atan(gamma / 2) about y (z towards x); small grains turn noisily.
    turn = kin[["rotation_z", "rotation_y", "rotation_x"]].to_numpy()[good]
    np.testing.assert_allclose(np.median(turn, axis=0), [0, np.degrees(np.arctan(gamma / 2)), 0], atol=0.3)
    table = voxelworks.strain(kin)
    counted = table["tetrahedra"].to_numpy() > 0
    assert counted.sum() >= 10
    # Simple shear: strain_zx = gamma / 2, every other small-strain component 0.
    np.testing.assert_allclose(table["strain_zx"][counted].mean(), gamma / 2, atol=0.1 * gamma)
    for other in ("strain_zz", "strain_yy", "strain_xx", "strain_zy", "strain_yx"):
        assert abs(table[other][counted].mean()) < 0.1 * gamma


def test_command_runs_two_synthetic_scans_through_track_with_figures(tmp_path, capsys):
    pytest.importorskip("click")
    from voxelworks import io as vio
    from voxelworks.cli import main
    from voxelworks.figures import figure_set

    assert main(["synthetic", str(tmp_path / "loaded"), "--size", "48", "--grains", "15", "--shear", "0.05"]) == 0
    said = capsys.readouterr().out
    assert "grey1.tif" in said and "grains1.tif" in said
    d = tmp_path / "loaded"
    args = ["track", d / "grains.npy", d / "grey.tif", d / "grey1.tif", "--labels1", d / "grains1.tif", "--strain"]
    args = [str(a) for a in args]
    assert main([*args, "-o", str(tmp_path / "k.csv"), "--figures", str(tmp_path / "figs"), "-q"]) == 0
    said, err = capsys.readouterr()
    assert said.strip().endswith(
        f"and {len(figure_set('track').names(strain=True))} figures to {tmp_path / 'figs'}/"
    ), err
    assert sorted(p.name for p in (tmp_path / "figs").iterdir()) == sorted(figure_set("track").names(strain=True))
    table = vio.read_table(tmp_path / "k.csv")
    assert (table["matched"][table["converged"]] == table["label"][table["converged"]]).mean() > 0.9
    # In the one format asked for.
    assert (
        main(
            [*args, "-o", str(tmp_path / "k3.csv"), "--figures", str(tmp_path / "pdf"), "--figure-format", "pdf", "-q"]
        )
        == 0
    )
    assert sorted(p.name for p in (tmp_path / "pdf").iterdir()) == sorted(figure_set("track").names("pdf", strain=True))
    assert all(n.endswith(".pdf") for n in figure_set("track").names("pdf", strain=True))
    capsys.readouterr()
    # A figure that exists already refuses the run before any work: no table, no other figure.
    (tmp_path / "figs2").mkdir()
    (tmp_path / "figs2" / "rotation_axes.png").write_bytes(b"mine")
    got = main([*args, "-o", str(tmp_path / "k2.csv"), "--figures", str(tmp_path / "figs2"), "-q"])
    _, err = capsys.readouterr()
    assert got != 0 and len(err.strip().splitlines()) == 1 and "rotation_axes.png" in err
    assert not (tmp_path / "k2.csv").exists()
    assert [p.name for p in (tmp_path / "figs2").iterdir()] == ["rotation_axes.png"]


def test_command_tracks_by_blocks_under_a_small_memory_budget(moving, tmp_path, capsys):
    pytest.importorskip("click")
    from voxelworks import io as vio
    from voxelworks.cli import main

    made, kin = moving
    for name in ("labels0", "grey0", "grey1"):
        np.save(tmp_path / f"{name}.npy", getattr(made, name))
    files = [str(tmp_path / f"{n}.npy") for n in ("labels0", "grey0", "grey1")]
    assert main(["track", *files, "-o", str(tmp_path / "k.csv"), "--memory", "8M", "-q"]) == 0, capsys.readouterr()
    table = vio.read_table(tmp_path / "k.csv")
    pd.testing.assert_frame_equal(table, kin.drop(columns="matched"), check_dtype=False)
