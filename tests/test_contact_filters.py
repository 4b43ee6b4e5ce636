"""Contacts worth counting: the grey across each contact against a plain NumPy
reference (in memory and chunked), the filters and the coordination numbers
they leave, their refusals, and their effect on a blurred, noisy packing whose
true contacts are known."""

import os

import numpy as np
import pytest
import reference as ref
from test_contact_geometry import grains

import voxelworks

pd = pytest.importorskip("pandas")
da = pytest.importorskip("dask.array")
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.float32], ids=["uint16", "int32", "float32"])
@pytest.mark.parametrize("chunks", [None, (5, 8, 19), (3, 17, 7)], ids=["in-memory", "chunks-a", "chunks-b"])
def test_interface_grey_equals_the_reference(rng, dtype, chunks):
    labels = grains(rng)
    grey = rng.integers(0, 4000, labels.shape).astype(dtype)
    if dtype == np.float32:
        grey = grey + rng.random(labels.shape).astype(np.float32)
    lab, gry = (labels, grey) if chunks is None else (da.from_array(labels, chunks), da.from_array(grey, chunks))
    pairs = voxelworks.contacts(lab, grey=gry, compute=True).pairs
    means, solid = ref.interface_grey(labels, grey)
    want = [means.get((a, b), (0, np.nan)) for a, b in zip(pairs["label_a"], pairs["label_b"], strict=True)]
    np.testing.assert_array_equal(pairs["faces"], [w[0] for w in want])
    got, expected = pairs["interface_grey"].to_numpy(), np.array([w[1] for w in want])
    if np.issubdtype(dtype, np.integer):  # integer sums are exact in float64
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(pairs["interface_grey_ratio"], expected / solid)
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-14)
        np.testing.assert_allclose(pairs["interface_grey_ratio"], expected / solid, rtol=1e-13)
    assert np.isnan(got[pairs["faces"].to_numpy() == 0]).all()  # no shared face, no interface
    assert len(means) == int((pairs["faces"] > 0).sum())  # every pair that shares a face is listed
    # A minimum is exact whatever the blocks: the same bits on every path.
    least = [ref.branch_grey_min(labels, grey, a, b) for a, b in zip(pairs["label_a"], pairs["label_b"], strict=True)]
    np.testing.assert_array_equal(pairs["branch_grey_min"], least)
    np.testing.assert_array_equal(pairs["branch_grey_ratio"], np.array(least) / solid)


def test_interface_grey_does_not_depend_on_the_threads(rng, monkeypatch):
    labels = grains(rng, shape=(70, 12, 13), seeds=40)
    grey = (rng.random(labels.shape) * 1000).astype(np.float32)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    one = voxelworks.contacts(labels, grey=grey).pairs
    monkeypatch.delenv("OMP_NUM_THREADS")
    monkeypatch.setattr("voxelworks.tables._interface.threads", lambda: 4)
    many = voxelworks.contacts(labels, grey=grey).pairs
    pd.testing.assert_frame_equal(one, many)


@pytest.mark.parametrize(
    "keep",
    [
        {"min_faces": 4},
        {"min_area": 9.0},
        {"min_interface_grey": 0.97},
        {"min_branch_grey": 0.92},
        {"min_faces": 2, "min_interface_grey": 0.9},
    ],
    ids=["faces", "area", "interface-grey", "branch-grey", "faces-and-grey"],
)
@pytest.mark.parametrize("chunked", [False, True], ids=["in-memory", "chunked"])
def test_filters_keep_the_rows_they_say_and_recount_coordination(rng, keep, chunked):
    labels = grains(rng)
    grey = rng.integers(900, 1100, labels.shape).astype(np.uint16)
    spacing = (1.5, 1.0, 0.75)
    every = voxelworks.contacts(labels, grey=grey, spacing=spacing)
    lab, gry = (da.from_array(labels, (7, 9, 10)), da.from_array(grey, (7, 9, 10))) if chunked else (labels, grey)
    got = voxelworks.contacts(lab, grey=gry, spacing=spacing, compute=True, **keep)
    p = every.pairs
    column = {
        "min_faces": "faces",
        "min_area": "area",
        "min_interface_grey": "interface_grey_ratio",  # NaN (no shared face) fails
        "min_branch_grey": "branch_grey_ratio",
    }
    wanted = np.logical_and.reduce([p[column[name]] >= value for name, value in keep.items()])
    assert 0 < wanted.sum() < len(p)  # the case filters something and keeps something
    pd.testing.assert_frame_equal(got.pairs, p[wanted].reset_index(drop=True))
    ends = np.concatenate([got.pairs["label_a"], got.pairs["label_b"]])
    counted = pd.Series(ends).value_counts()
    expected = counted.reindex(every.coordination.index, fill_value=0).astype(np.int64)
    pd.testing.assert_series_equal(got.coordination, expected, check_names=False)
    assert got.coordination.name == "coordination" and list(got.coordination.index) == list(every.coordination.index)


def test_the_fabric_rests_on_the_kept_contacts():
    """Two large contacts along z and a bridge of one face along x: without the
    bridge the normals are all along z."""
    labels = np.zeros((12, 8, 20), np.uint8)
    labels[0:6, :, 0:8], labels[6:12, :, 0:8] = 1, 2  # 64 shared faces along z
    labels[0:6, :, 12:20], labels[6:12, :, 12:20] = 3, 4
    labels[2, 3, 8:12] = 1  # a thread from 1 to 3: one face along x
    labels[2, 3, 11] = 3
    kept = voxelworks.contacts(labels, min_faces=2).pairs
    assert list(zip(kept["label_a"], kept["label_b"], strict=True)) == [(1, 2), (3, 4)]
    assert voxelworks.fabric(kept)["normals"].eigenvalues[0] == pytest.approx(1.0)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"min_interface_grey": 0.9}, ValueError, "min_interface_grey needs a grey volume"),
        ({"min_branch_grey": 0.9}, ValueError, "min_branch_grey needs a grey volume"),
        ({"grey": np.ones((4, 4, 8)), "geometry": False}, ValueError, "grey needs geometry=True"),
        ({"min_faces": 2, "geometry": False}, ValueError, "min_faces needs geometry=True"),
        ({"min_area": 1.0, "geometry": False}, ValueError, "min_area needs geometry=True"),
        ({"min_faces": -1}, ValueError, "min_faces must be a whole number >= 0, got -1"),
        ({"min_faces": 2.5}, ValueError, "min_faces must be a whole number >= 0, got 2.5"),
        ({"min_area": float("nan")}, ValueError, "min_area must be finite"),
        ({"grey": np.zeros((4, 4, 4))}, ValueError, r"grey has shape \(4, 4, 4\), but labels have shape \(4, 4, 8\)"),
        ({"grey": np.zeros((4, 4, 8)), "min_interface_grey": -0.5}, ValueError, "min_interface_grey must be"),
        ({"grey": np.zeros((4, 4, 8), bool)}, TypeError, "grey must hold integer or floating-point values"),
    ],
    ids=[
        "grey-filter-without-grey",
        "branch-filter-without-grey",
        "grey-without-geometry",
        "faces-without-geometry",
        "area-without-geometry",
        "negative",
        "fraction",
        "nan-area",
        "grey-grid",
        "negative-ratio",
        "bool-grey",
    ],
)
def test_refusals_name_the_argument(kwargs, error, match):
    labels = np.zeros((4, 4, 8), np.uint8)
    labels[:, :, :4], labels[:, :, 4:] = 1, 2
    with pytest.raises(error, match=f"voxelworks.contacts: {match}"):
        voxelworks.contacts(labels, **kwargs)


def test_the_grey_filter_removes_bridged_contacts_and_keeps_true_ones(monkeypatch):
    """A small packing rendered with blur and noise, segmented: the contacts the
    segmentation adds across gaps go, the true ones stay, and the normals'
    anisotropy moves towards the packing's own."""
    monkeypatch.syspath_prepend(EXAMPLES)
    import contact_filters

    rows, c = contact_filters.table(size=56, grains=40, blur=1.2, noise=8.0, seed=3)
    by_name = {name: row for name, *row in rows}
    true_all, false_all, _, _ = by_name["none"]
    assert false_all >= 5 and true_all >= 20  # the blur made false contacts
    assert np.nanmedian(c["false ratio"]) < np.nanmedian(c["true ratio"])
    assert np.nanmedian(c["false branch"]) < 0.8 < np.nanmedian(c["true branch"])
    true_kept, false_kept, _, _ = by_name["--min-faces 5"]
    assert true_kept == true_all and false_kept < false_all  # bridges share few faces
    for grey_filter in ("--min-interface-grey 0.85", "--min-branch-grey 0.85"):
        true_kept, false_kept, _, _ = by_name[grey_filter]
        assert false_kept == 0 and true_kept >= 0.85 * true_all, grey_filter
