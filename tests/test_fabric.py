"""voxelworks.fabric: known answers on lattices of touching balls, axial data,
the tensors of branch vectors and long axes, and the contacts command's fabric
file and figures."""

import json

import numpy as np
import pytest
from packings import lattice

import voxelworks
from voxelworks.figures import FABRIC_FIGURES
from voxelworks.packing import fabric_json, tensor_of

pd = pytest.importorskip("pandas")


def test_a_simple_cubic_packing_is_isotropic():
    pairs, _ = voxelworks.contacts(lattice((3, 3, 3), (14, 14, 14), 8.0))
    assert len(pairs) == 54 and (pairs.normal_note == "fitted").all()  # 18 along each axis
    for weight in ("count", "area"):
        fabrics = voxelworks.fabric(pairs, weight=weight)
        for name in ("normals", "branches"):
            f = fabrics[name]
            np.testing.assert_allclose(f.eigenvalues, 1 / 3, atol=0.01, err_msg=f"{name}, {weight}")
            assert f.anisotropy < 0.03 and f.directions == 54 and f.left_out == 0


def test_a_packing_squeezed_along_z_leans_to_z():
    """A face-centred cubic packing pressed to 0.8 of its height: the balls whose
    centres differ along z move closer and overlap, those side by side in an x-y
    plane move apart (12 neighbours at 22.6 voxels become 8 at 20.5 and 4 at 22.6)."""
    pairs, _ = voxelworks.contacts(lattice((3, 3, 3), (25.6, 32, 32), 10.75, faces=True))
    f = voxelworks.fabric(pairs)["normals"]
    assert f.directions > 100 and f.anisotropy > 0.05
    angle = np.degrees(np.arccos(abs(f.eigenvectors[0][0])))
    assert angle < 5.0, f"largest principal direction {angle:.1f} degrees from z"
    assert f.eigenvalues[0] > 1 / 3 + 0.04
    np.testing.assert_allclose(f.eigenvalues.sum(), 1.0)


def test_directions_are_axial_and_weighted(rng):
    v = rng.normal(size=(40, 3))
    w = rng.random(40)
    f = tensor_of(v, w)
    flipped = tensor_of(v * rng.choice([-1.0, 1.0], size=(40, 1)) * 3.0, w)  # opposite senses, other lengths
    np.testing.assert_allclose(flipped.tensor, f.tensor, atol=1e-14)
    u = v / np.linalg.norm(v, axis=1, keepdims=True)
    np.testing.assert_allclose(f.tensor, (u.T * w) @ u / w.sum(), atol=1e-14)
    # Eigen-pairs of the tensor, largest first, unit vectors with z >= 0.
    for value, vector in zip(f.eigenvalues, f.eigenvectors, strict=True):
        np.testing.assert_allclose(f.tensor @ vector, value * vector, atol=1e-12)
        assert vector[0] >= 0
    assert list(f.eigenvalues) == sorted(f.eigenvalues, reverse=True)
    one = tensor_of([[0, 0, 2], [0, 0, -1], [np.nan, 0, 0], [0, 0, 0]])
    np.testing.assert_allclose(one.eigenvalues, [1, 0, 0], atol=1e-15)
    assert one.anisotropy == pytest.approx(1.0) and (one.directions, one.left_out) == (2, 2)


def test_long_axes_of_a_measure_table():
    labels = np.zeros((12, 12, 30), np.uint32)
    for k in range(3):
        labels[2 + 3 * k, 2:4, 3:27] = k + 1  # rods along x
    f = voxelworks.fabric(voxelworks.measure(labels))["long_axes"]
    np.testing.assert_allclose(f.eigenvectors[0], [0, 0, 1], atol=1e-6)
    assert f.anisotropy == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize(
    "table, weight, match",
    [
        ("contacts", "volume", "weight must be 'count' or 'area', got 'volume'"),
        ("measure", "area", "weight 'area' needs a contacts table"),
        ("plain", "count", "table must be a contacts table with geometry"),
    ],
    ids=["weight", "area-of-grains", "columns"],
)
def test_bad_fabric_arguments_are_refused(table, weight, match):
    labels = lattice((1, 1, 2), (10, 10, 10), 6.0)
    source = {
        "contacts": voxelworks.contacts(labels),
        "measure": voxelworks.measure(labels),
        "plain": voxelworks.contacts(labels, geometry=False),
    }[table]
    with pytest.raises(ValueError, match=f"voxelworks.fabric: {match}"):
        voxelworks.fabric(source, weight=weight)


def test_the_command_writes_the_fabric_and_figures(tmp_path, capsys):
    pytest.importorskip("click")
    pytest.importorskip("matplotlib")
    from voxelworks.cli import main

    labels = lattice((2, 2, 3), (14, 14, 14), 8.0)
    np.save(tmp_path / "labels.npy", labels)
    args = [
        "contacts",
        str(tmp_path / "labels.npy"),
        "-o",
        str(tmp_path / "c.csv"),
        "--spacing",
        "2",
        "1",
        "1",
        "--connectivity",
        "6",
        "--fabric",
        str(tmp_path / "f.json"),
        "--weight",
        "area",
        "--figures",
        str(tmp_path / "figs"),
        "-q",
    ]
    assert main(args) == 0, capsys.readouterr().err
    assert "to " + str(tmp_path / "f.json") in capsys.readouterr().out
    pairs = pd.read_csv(tmp_path / "c.csv", keep_default_na=False, na_values=[""])
    expected = voxelworks.contacts(labels, spacing=(2, 1, 1), connectivity=6).pairs
    np.testing.assert_allclose(
        pairs[["normal_z", "normal_y", "normal_x"]], expected[["normal_z", "normal_y", "normal_x"]]
    )
    saved = json.loads((tmp_path / "f.json").read_text())
    assert saved["weight"] == "area" and set(saved) >= {"normals", "branches"}
    want = voxelworks.fabric(expected, weight="area")["normals"]
    np.testing.assert_allclose(saved["normals"]["eigenvalues"], want.eigenvalues)
    for name in FABRIC_FIGURES:
        assert (tmp_path / "figs" / name).read_bytes()[:4] == b"\x89PNG"
    assert main(args) == 1  # the outputs exist: refused before any work
    assert "exists; pass --overwrite" in capsys.readouterr().err
    # Over the memory budget: chunk by chunk, the same table and fabric.
    chunked = [a.replace("c.csv", "d.csv").replace("f.json", "g.json") for a in args[:-3]] + ["--memory", "64K", "-q"]
    assert main(chunked) == 0, capsys.readouterr().err
    assert (tmp_path / "d.csv").read_bytes() == (tmp_path / "c.csv").read_bytes()
    assert (tmp_path / "g.json").read_bytes() == (tmp_path / "f.json").read_bytes()


def test_long_axes_are_physical_and_count_every_grain():
    """A 4 x 8 x 30-voxel box at spacing (1, 1, 0.1) is 4 x 8 x 3 in space:
    longest along y. A grain in the plane z = 0 (whose voxel-space axes are NaN)
    still has its physical axis and enters the fabric."""
    labels = np.zeros((12, 12, 34), np.uint32)
    labels[4:8, 2:10, 2:32] = 1
    labels[0, 5:7, 10:30] = 2  # centre z = 0
    table = voxelworks.measure(labels, spacing=(1.0, 1.0, 0.1))
    assert np.isnan(table.loc[1, "axis_2_x"])  # skipped by momentOfInertia
    f = voxelworks.fabric(table)["long_axes"]
    assert (f.directions, f.left_out) == (2, 0)
    box = voxelworks.fabric(table.iloc[:1])["long_axes"]
    np.testing.assert_allclose(box.eigenvectors[0], [0, 1, 0], atol=1e-9)


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1.0])
def test_directions_of_any_length_are_normalised(scale):
    f = tensor_of(np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 3.0]]) * scale)
    np.testing.assert_allclose(f.tensor, [[0.25, 0.25, 0], [0.25, 0.25, 0], [0, 0, 0.5]], atol=1e-15)
    assert (f.directions, f.left_out) == (2, 0)


@pytest.mark.parametrize(
    ("directions", "left_out", "warned"),
    [(1, 4, True), (29, 0, True), (30, 0, False), (40, 41, True), (40, 40, False)],
    ids=["one-of-five", "too-few", "enough", "under-half", "half"],
)
def test_a_fabric_of_too_few_directions_carries_a_warning(rng, directions, left_out, warned):
    rows = np.concatenate([rng.normal(size=(directions, 3)), np.full((left_out, 3), np.nan)])
    f = tensor_of(rows)
    assert (f.warning() is not None) == warned
    assert fabric_json({"normals": f})["normals"]["warning"] == f.warning()


def test_the_warning_reaches_the_figure_and_standard_error(tmp_path, capsys):
    pytest.importorskip("click")
    pytest.importorskip("matplotlib")
    from voxelworks.cli import main
    from voxelworks.figures import equal_area

    labels = lattice((1, 1, 2), (14, 14, 14), 8.0)  # one contact
    pairs = voxelworks.contacts(labels).pairs
    title = equal_area(pairs, voxelworks.fabric(pairs)["normals"]).axes[0].get_title()
    assert "(1 with a normal of 1 contacts)" in title and "WARNING: the fabric rests on 1 directions" in title
    np.save(tmp_path / "labels.npy", labels)
    assert main(["contacts", str(tmp_path / "labels.npy"), "-o", str(tmp_path / "c.csv"), "-q",
                 "--fabric", str(tmp_path / "f.json")]) == 0  # fmt: skip
    err = capsys.readouterr().err
    assert "voxelworks: warning: the fabric of the normals rests on 1 directions of 1 rows" in err
    assert json.loads((tmp_path / "f.json").read_text())["normals"]["warning"].startswith("rests on 1 directions")


def test_inclination_rose_is_a_quarter_beside_uniform_directions(rng):
    pytest.importorskip("matplotlib")
    from voxelworks.figures import inclination_rose, isotropic_shares

    normals = rng.normal(size=(20000, 3))
    pairs = pd.DataFrame(normals, columns=["normal_z", "normal_y", "normal_x"])
    ax = inclination_rose(pairs, bins=9).axes[0]
    assert (ax.get_thetamin(), ax.get_thetamax()) == pytest.approx((0.0, 90.0))
    bars = np.array([p.get_height() for p in ax.patches])
    reference = isotropic_shares(np.linspace(0, 90, 10))
    assert reference.sum() == pytest.approx(100.0) and reference[0] > 5 * reference[-1]  # few near z
    np.testing.assert_allclose(bars, reference, atol=1.0)  # uniform normals follow the reference
    dashed = next(line for line in ax.get_lines() if line.get_linestyle() == "--")
    np.testing.assert_allclose(dashed.get_ydata()[:-1], reference)
