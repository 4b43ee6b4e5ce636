"""voxelworks.track and voxelworks.strain on known truth: textured grains,
each moved rigidly, both scans rendered from the grains themselves (tests/motion.py)."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("scipy")

from motion import packing, rigid, rotation, scene, textured_grain  # noqa: E402

import voxelworks  # noqa: E402
from voxelworks.strain import PAIRS  # noqa: E402
from voxelworks.tracking import rotation_vectors  # noqa: E402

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


def test_dask_input_is_refused_with_a_hint():
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match=r"voxelworks\.track: grey0 must be an in-memory array .*compute\(\)"):
        voxelworks.track(np.ones((8, 8, 8), np.uint8), da.zeros((8, 8, 8)), np.zeros((8, 8, 8)))


def test_phase_correlation_finds_a_whole_volume_shift(rng):
    from voxelworks.tracking import phase_shift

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


@pytest.mark.parametrize(
    "kin, table, match",
    [
        ("not a table", None, r"voxelworks\.strain: kinematics must be the table of voxelworks\.track"),
        (pd.DataFrame({"label": [1]}), None, r"voxelworks\.strain: kinematics lacks the columns"),
    ],
    ids=["type", "columns"],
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
        (["--memory", "1K"], 2, "--memory"),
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
