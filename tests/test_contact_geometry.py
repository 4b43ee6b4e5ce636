"""voxelworks.contacts with geometry: the native pair sums against a plain NumPy
reference, known answers on touching balls, the reasons for undefined normals,
and the chunked path equal to the in-memory one."""

import numpy as np
import pytest
import reference as ref
from packings import balls, lattice, two_balls

import voxelworks
from voxelworks import _chunks
from voxelworks.tables import GEOMETRY_COLUMNS

pd = pytest.importorskip("pandas")
da = pytest.importorskip("dask.array")

NORMAL = ["normal_z", "normal_y", "normal_x"]
BRANCH = ["branch_z", "branch_y", "branch_x"]


def grains(rng, shape=(14, 17, 19), seeds=25):
    """Nearest-seed cells with a few holes of background: faces, edges and corners
    between many labels, label values not in order."""
    points = rng.random((seeds, 3)) * shape
    values = rng.permutation(np.arange(1, 3 * seeds))[:seeds]
    g = np.indices(shape).reshape(3, -1).T
    nearest = np.argmin(((g[:, None, :] - points[None]) ** 2).sum(axis=2), axis=1)
    labels = values[nearest].reshape(shape).astype(np.uint32)
    labels[rng.random(shape) < 0.05] = 0
    return labels


@pytest.mark.parametrize("connectivity", [6, 18, 26])
def test_pair_sums_equal_the_reference(rng, connectivity, simd_path):
    labels = grains(rng)
    codes, sums = ref.contact_sums(labels, connectivity)
    got = _chunks.contactSums(
        labels, (0, 0, 0), (0, *labels.shape[:1], 0, labels.shape[1], 0, labels.shape[2]), connectivity, True
    )
    np.testing.assert_array_equal(got[0], codes)
    np.testing.assert_array_equal(got[1], sums)
    # Without geometry: the same pairs and zones, no faces.
    plain = _chunks.contactSums(labels, (0, 0, 0), (0, 14, 0, 17, 0, 19), connectivity, False)
    np.testing.assert_array_equal(plain[0], codes)
    np.testing.assert_array_equal(plain[1][:, :4], sums[:, :4])
    assert not plain[1][:, 4:].any()


def test_the_table_follows_the_sums(rng):
    labels = grains(rng)
    codes, sums = ref.contact_sums(labels, 26)
    spacing = (2.0, 0.5, 1.0)
    pairs, coordination = voxelworks.contacts(labels, spacing=spacing)
    assert list(pairs.columns) == ["label_a", "label_b", "voxels"] + GEOMETRY_COLUMNS
    np.testing.assert_array_equal(pairs.label_a, codes >> 32)
    np.testing.assert_array_equal(pairs.label_b, codes & 0xFFFFFFFF)
    np.testing.assert_array_equal(pairs.voxels, sums[:, 0])
    np.testing.assert_array_equal(pairs.faces, sums[:, 4:7].sum(axis=1))
    np.testing.assert_allclose(pairs.area, sums[:, 4:7] @ [0.5, 2.0, 1.0])
    centre = sums[:, 1:4] / sums[:, :1]
    np.testing.assert_allclose(pairs[["centre_z", "centre_y", "centre_x"]], centre)
    np.testing.assert_allclose(pairs[["centre_z_phys", "centre_y_phys", "centre_x_phys"]], centre * spacing)
    # Branch vectors: between the grains' centres as measure gives them, scaled.
    grain = voxelworks.measure(labels).set_index("label")[["centre_z", "centre_y", "centre_x"]].astype(float)
    want = (grain.loc[pairs.label_b].to_numpy() - grain.loc[pairs.label_a].to_numpy()) * spacing
    np.testing.assert_allclose(pairs[BRANCH], want, atol=1e-4)
    np.testing.assert_allclose(pairs.branch_length, np.linalg.norm(want, axis=1), atol=1e-4)
    # Coordination: every label present, each pair counted at both ends (0 for a label touching nothing).
    ends = np.concatenate([pairs.label_a, pairs.label_b])
    labels_, counts = np.unique(ends, return_counts=True)
    present = np.unique(labels[labels > 0])
    assert coordination.index.tolist() == present.tolist()
    assert coordination.loc[labels_].tolist() == counts.tolist()
    assert (coordination.drop(labels_) == 0).all()
    defined = pairs.normal_note == "fitted"
    assert defined.any() and np.isnan(pairs.loc[~defined, NORMAL]).all().all()
    np.testing.assert_allclose(np.linalg.norm(pairs.loc[defined, NORMAL], axis=1), 1.0)


def directions(count, seed=19):
    v = np.random.default_rng(seed).normal(size=(count, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


@pytest.mark.parametrize(
    "radius, spacing",
    [(12, (1.0, 1.0, 1.0)), (16, (1.0, 1.0, 1.0)), (12, (1.5, 1.0, 0.75))],
    ids=["r12", "r16", "r12-anisotropic"],
)
def test_two_balls_give_their_normal_and_branch(radius, spacing):
    """Balls overlapping by 2 (physical units) meet on a disc halfway between their
    centres: its normal is their direction, the branch vector their distance."""
    jitter = np.random.default_rng(radius).random((50, 3)) - 0.5
    errors = []
    for d, j in zip(directions(50), jitter, strict=True):
        labels, centres = two_balls(radius, d, 2.0, spacing, j)
        pairs, _ = voxelworks.contacts(labels, spacing=spacing)
        assert len(pairs) == 1 and pairs.normal_note[0] == "fitted"
        n = pairs[NORMAL].to_numpy()[0]
        errors.append(np.degrees(np.arccos(min(1.0, n @ d))))  # oriented: from 1 towards 2
        branch = pairs[BRANCH].to_numpy()[0]
        assert np.all(np.abs(branch - (centres[1] - centres[0])) <= max(spacing) * 0.5)
        assert pairs.branch_angle[0] == pytest.approx(
            np.degrees(np.arccos(min(1.0, abs(branch @ n) / np.linalg.norm(branch))))
        )
    assert max(errors) < 5.0, f"largest error {max(errors):.2f} degrees"


@pytest.mark.parametrize(
    "cells, note",
    [
        ({(1, 1, 1): 1, (2, 2, 2): 2}, "no shared face"),  # one voxel each, touching at a corner
        ({(1, 1, 1): 1, (2, 2, 1): 2}, "no shared face"),  # along an edge
        ({(1, 1, 1): 1, (1, 1, 2): 2}, "too few faces"),  # one face
        ({**{(1, 1, x): 1 for x in range(1, 9)}, **{(2, 1, x): 2 for x in range(1, 9)}}, "faces in a line"),
        (
            {
                **{(1, y, x): 1 for y in range(1, 4) for x in range(1, 4)},
                **{(z, y, x): 2 for z in range(2, 5) for y in range(1, 4) for x in range(1, 4) if (y, x) != (2, 2)},
                **{(2, 2, 2): 3},
                **{(z, 2, 2): 1 for z in range(3, 5)},
            },
            "not flat",
        ),
    ],
    ids=["corner", "edge", "one-face", "line", "not-flat"],
)
def test_an_undefined_normal_is_nan_with_its_reason(cells, note):
    labels = np.zeros((6, 6, 10), np.uint32)
    for where, value in cells.items():
        labels[where] = value
    pairs, _ = voxelworks.contacts(labels)
    row = pairs[(pairs.label_a == 1) & (pairs.label_b == 2)].iloc[0]
    assert row.normal_note == note
    assert np.isnan(row[NORMAL].to_numpy(float)).all()
    assert np.isfinite(row[BRANCH].to_numpy(float)).all()


def test_connectivity_decides_which_grains_touch():
    labels = np.zeros((4, 4, 4), np.uint32)
    labels[1, 1, 1], labels[1, 1, 2], labels[1, 2, 2], labels[2, 2, 2] = 1, 2, 3, 4
    # 1-2 share a face, 1-3 an edge, 1-4 a corner.
    expected = {
        6: {(1, 2), (2, 3), (3, 4)},
        18: {(1, 2), (1, 3), (2, 3), (2, 4), (3, 4)},
        26: {(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)},
    }
    for connectivity, want in expected.items():
        pairs, _ = voxelworks.contacts(labels, connectivity=connectivity)
        assert set(zip(pairs.label_a, pairs.label_b, strict=True)) == want
    with pytest.raises(ValueError, match="voxelworks.contacts: connectivity must be 6, 18 or 26, got 8"):
        voxelworks.contacts(labels, connectivity=8)


@pytest.mark.parametrize("chunks", [(9, 11, 13), (5, 31, 7)])
def test_chunks_cut_through_contacts_give_the_same_table(chunks):
    labels = lattice((3, 3, 3), (12, 12, 12), 7.0).astype(np.int64) * 1000  # renumbered inside
    whole = voxelworks.contacts(labels, spacing=(1.0, 0.5, 0.5))
    assert len(whole.pairs) >= 54 and (whole.pairs.normal_note == "fitted").mean() > 0.9
    chunked = voxelworks.contacts(da.from_array(labels, chunks=chunks), spacing=(1.0, 0.5, 0.5), compute=True)
    pd.testing.assert_frame_equal(chunked.pairs, whole.pairs)
    pd.testing.assert_series_equal(chunked.coordination, whole.coordination)
    lazy = voxelworks.contacts(da.from_array(labels, chunks=chunks), geometry=False)
    pd.testing.assert_frame_equal(lazy.pairs.compute(), whole.pairs[["label_a", "label_b", "voxels"]])


def test_a_label_touching_thousands_is_listed():
    """No 8-bit count stands in the way: a slab touched by 300 studs."""
    labels = np.zeros((4, 36, 36), np.uint32)
    labels[1] = 1
    labels[2, ::2, ::2] = np.arange(2, 2 + 18 * 18).reshape(18, 18)
    for source in (labels, da.from_array(labels, chunks=(2, 10, 10))):
        pairs, coordination = voxelworks.contacts(source, compute=True)
        assert coordination.loc[1] == 324 and len(pairs) == 324 and coordination.dtype == np.int64


def test_ball_contacts_against_radius_eight():
    """Small balls still give a normal within reach of the true one."""
    errors = []
    for d in directions(50):
        labels, _ = two_balls(8, d, 2.0)
        pairs, _ = voxelworks.contacts(labels)
        errors.append(np.degrees(np.arccos(min(1.0, pairs[NORMAL].to_numpy()[0] @ d))))
    assert max(errors) < 6.0, f"largest error {max(errors):.2f} degrees"


@pytest.mark.parametrize(
    "radius, spacing, overlap, worst, mean",
    [
        (12, (1.0, 1.0, 1.0), 2.0, 6.1, 0.7),
        (16, (1.0, 1.0, 1.0), 2.0, 3.6, 0.5),
        (12, (1.5, 1.0, 0.75), 2.0, 6.1, 0.8),
        (8, (1.0, 1.0, 1.0), 2.0, 6.8, 1.2),
        (8, (1.5, 1.0, 0.75), 2.0, 9.0, 1.3),
        (12, (1.0, 1.0, 1.0), 1.0, 6.8, 1.2),
        (8, (1.0, 1.0, 1.0), 1.0, 11.4, 2.0),
    ],
    ids=["r12", "r16", "r12-anisotropic", "r8", "r8-anisotropic", "r12-overlap-1", "r8-overlap-1"],
)
def test_ball_normals_within_the_readme_figures(radius, spacing, overlap, worst, mean):
    """The README's figures for the normal, on 200 random directions with
    sub-voxel centres: the largest and the mean angle to the true normal."""
    jitter = np.random.default_rng(radius + 7).random((200, 3)) - 0.5
    errors = []
    for d, j in zip(directions(200, seed=7), jitter, strict=True):
        labels, _ = two_balls(radius, d, overlap, spacing, j)
        pairs, _ = voxelworks.contacts(labels, spacing=spacing)
        assert pairs.normal_note[0] == "fitted"
        errors.append(np.degrees(np.arccos(min(1.0, pairs[NORMAL].to_numpy()[0] @ d))))
    assert max(errors) <= worst and np.mean(errors) <= mean, f"{max(errors):.2f}, mean {np.mean(errors):.2f}"


def voronoi_cells(seed, shape=(24, 48, 96), spacing=(2.0, 1.0, 0.5), count=40):
    """Nearest-seed cells in physical space: the contact of cells a and b lies in
    the plane halfway between their seeds, whose normal is known exactly."""
    rng = np.random.default_rng(seed)
    s = np.asarray(spacing)
    seeds = rng.random((count, 3)) * np.asarray(shape) * s
    points = np.indices(shape).reshape(3, -1).T * s
    nearest = ((points[:, None, :] - seeds[None]) ** 2).sum(-1).argmin(1)
    return (nearest.reshape(shape) + 1).astype(np.uint32), seeds


def test_small_voronoi_contacts_never_point_the_wrong_way():
    """Contacts of every size at an anisotropic spacing: a plane fitted to a
    few faces that lie along a strip is perpendicular to the contact; such
    normals are NaN ("faces disagree"), and the fitted ones are within the
    README's figures: 6 to 10 faces a median of 10 degrees off, more than 50 a
    median of 0.6, none more than 50 (once 107, pointing backwards)."""
    spacing = (2.0, 1.0, 0.5)
    errors, faces, notes = [], [], []
    for seed in range(12):
        labels, seeds = voronoi_cells(seed, spacing=spacing)
        pairs, _ = voxelworks.contacts(labels, spacing=spacing)
        notes += pairs.normal_note.tolist()
        fitted = pairs[pairs.normal_note == "fitted"]
        assert voxelworks.fabric(pairs)["normals"].left_out == len(pairs) - len(fitted)
        true = seeds[fitted.label_b - 1] - seeds[fitted.label_a - 1]
        true /= np.linalg.norm(true, axis=1, keepdims=True)
        cosine = np.einsum("ij,ij->i", fitted[NORMAL].to_numpy(), true)
        errors += np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0))).tolist()
        faces += fitted.faces.tolist()
    errors, faces = np.array(errors), np.array(faces)
    small = (faces >= 6) & (faces <= 10)
    assert small.sum() > 50 and notes.count("faces disagree") > 0
    assert errors.max() <= 50.0, f"largest {errors.max():.1f} degrees"
    assert np.median(errors[small]) <= 10.0, f"median {np.median(errors[small]):.1f} degrees"
    assert np.median(errors[faces > 50]) <= 0.6


def test_empty_and_background_volumes():
    for source in (
        np.zeros((3, 4, 5), np.uint8),
        np.zeros((0, 4, 5), np.uint8),
        da.zeros((3, 4, 5), chunks=2, dtype=np.uint16),
    ):
        pairs, coordination = voxelworks.contacts(source, compute=True)
        assert len(pairs) == 0 and len(coordination) == 0
        assert list(pairs.columns) == ["label_a", "label_b", "voxels"] + GEOMETRY_COLUMNS


@pytest.mark.parametrize("geometry", [True, False])
def test_one_ball_alone_has_no_contacts_and_coordination_zero(geometry):
    pairs, coordination = voxelworks.contacts(balls([(6, 6, 6)], 4.0, (13, 13, 13)), geometry=geometry)
    assert len(pairs) == 0 and coordination.to_dict() == {1: 0}


@pytest.mark.parametrize(
    "origin, core, connectivity, match",
    [
        ((0, 0, 0), (0, 5, 0, 4, 0, 4), 26, r"core \(argument 3\) must hold bounds 0 <= low <= high <= 4 along axis 0"),
        ((0, 0, 0), (0, 4, 2, 1, 0, 4), 26, r"core \(argument 3\) must hold bounds .* along axis 1, got \(2, 1\)"),
        ((0, 0, 0), (0, 4, 0, 4, -1, 4), 26, r"core \(argument 3\) must hold bounds .* along axis 2"),
        ((0, 0, 0), (0, 4, 0, 4), 26, r"core \(argument 3\) must hold 6 bounds"),
        ((-1, 0, 0), (0, 4, 0, 4, 0, 4), 26, r"origin \(argument 2\) must hold coordinates in 0"),
        ((0, 0, 0), (0, 4, 0, 4, 0, 4), 4, r"connectivity \(argument 4\) must be 6, 18 or 26, got 4"),
    ],
    ids=["beyond", "reversed", "negative", "short", "origin", "connectivity"],
)
def test_the_native_pass_refuses_bounds_outside_its_block(origin, core, connectivity, match):
    block = np.ones((4, 4, 4), np.uint32)
    with pytest.raises(ValueError, match=f"contactSums: {match}"):
        _chunks.contactSums(block, origin, core, connectivity, True)


def test_sums_that_could_have_wrapped_are_refused():
    from voxelworks.tables._contacts import _check_bounds

    sums = np.zeros((1, 19), np.int64)
    sums[0, 4] = 2**20  # faces of one pair: bounded by 2**20 * (2 * 2**21 + 1)**2 > 2**62
    _check_bounds(sums, (8, 8, 8), "f")
    with pytest.raises(ValueError, match=r"f: a contact of this volume of shape \(2097152, 8, 8\) is too large"):
        _check_bounds(sums, (2**21, 8, 8), "f")


def test_the_row_layouts_name_the_native_columns():
    """Python reads the sums by the names _chunks exports: each name is the column
    that holds what it says, for the per-label and the per-pair rows."""
    from voxelworks._core import layout

    labels = np.zeros((2, 3, 4), np.uint32)
    labels[1, 1:3, :2], labels[1, 1:3, 2:] = 5, 9  # two blocks meeting across x at 1.5
    z, y, x = np.nonzero(labels == 5)
    rows = _chunks.labelSums(labels, (10, 20, 30))
    row = dict(zip(layout.SUMS, rows[rows[:, layout.sum_column("label")] == 5][0], strict=True))
    assert (row["label"], row["voxels"]) == (5, 4)
    assert [row[f"{a}_{e}"] for e in ("min", "max") for a in "zyx"] == [11, 21, 30, 11, 22, 31]
    assert [row[f"sum_{a}"] for a in "zyx"] == [(z + 10).sum(), (y + 20).sum(), (x + 30).sum()]
    assert (row["sum_zy_low"], row["sum_zy_high"]) == (((z + 10) * (y + 20)).sum(), 0)
    codes, sums = _chunks.contactSums(labels, (0, 0, 0), (0, 2, 0, 3, 0, 4), 6, True)
    pair = dict(zip(layout.CONTACTS, sums[0], strict=True))
    assert codes.tolist() == [5 << 32 | 9]
    assert [pair["zone_voxels"], pair["faces_z"], pair["faces_y"], pair["faces_x"], pair["signed_x"]] == [4, 0, 0, 2, 2]
    assert [pair["mid2_sum_z"], pair["mid2_sum_y"], pair["mid2_sum_x"]] == [4, 6, 6]
