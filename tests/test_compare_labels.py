"""voxelworks.compare_labels: the verdicts on hand-made cases (a perfect match, a
split, a merge, a miss, a false grain, a tie at one half), against a plain reference
written from the definitions on random volumes (both ways of counting the table, and
labels far above the voxel count), and the refusals."""

from fractions import Fraction

import numpy as np
import pytest

import voxelworks
from voxelworks.segmentation import _compare


def hand_made():
    """One row per case, on a (1, 5, 12) grid."""
    truth = np.zeros((1, 5, 12), np.uint16)
    found = np.zeros((1, 5, 12), np.uint32)
    truth[0, 0, :4] = 1
    found[0, 0, :4] = 7  # a perfect match
    truth[0, 1, :9] = 2
    found[0, 1, :3], found[0, 1, 3:6], found[0, 1, 6:9] = 3, 4, 5  # a split in thirds: no match
    truth[0, 2, :6], truth[0, 2, 6:8] = 3, 4
    found[0, 2, :8] = 9  # a merge that matches the larger grain (IoU 6/8)
    truth[0, 3, :4] = 5  # a miss
    found[0, 4, :4] = 11  # a false grain
    return truth, found


def test_hand_made_cases():
    result = voxelworks.compare_labels(*hand_made())
    np.testing.assert_array_equal(result.matches, [[1, 7], [3, 9]])
    np.testing.assert_array_equal(result.iou, [1.0, 0.75])
    for field, want in [("splits", [2]), ("merges", [9]), ("misses", [2, 4, 5]), ("false_grains", [3, 4, 5, 11])]:
        got = getattr(result, field)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want, err_msg=field)
    assert result.counts == {"truth": 5, "found": 6, "matched": 2, "split": 1, "merged": 1, "missed": 3, "false": 4}


def test_swapping_the_volumes_swaps_the_verdicts():
    truth, found = hand_made()
    ahead, back = voxelworks.compare_labels(truth, found), voxelworks.compare_labels(found, truth)
    np.testing.assert_array_equal(back.matches, ahead.matches[:, ::-1])
    for a, b in [("splits", "merges"), ("merges", "splits"), ("misses", "false_grains"), ("false_grains", "misses")]:
        np.testing.assert_array_equal(getattr(back, a), getattr(ahead, b))


def test_a_renumbered_volume_matches_perfectly(rng):
    truth = rng.integers(0, 40, (8, 9, 10)).astype(np.int32)
    table = np.concatenate([[0], rng.permutation(np.arange(1, 40)) + 1000])
    result = voxelworks.compare_labels(truth, table[truth])
    assert result.counts == {"truth": 39, "found": 39, "matched": 39, "split": 0, "merged": 0, "missed": 0, "false": 0}
    np.testing.assert_array_equal(result.matches[:, 1], table[result.matches[:, 0]])
    assert (result.iou == 1.0).all()


def test_a_tie_at_one_half_goes_to_the_lowest_pair():
    """A truth grain of two voxels, each found as a grain of its own: IoU exactly 0.5 twice."""
    truth = np.array([[[1, 1, 0, 2]]])
    found = np.array([[[5, 4, 0, 0]]])
    result = voxelworks.compare_labels(truth, found)
    np.testing.assert_array_equal(result.matches, [[1, 4]])
    np.testing.assert_array_equal(result.iou, [0.5])
    np.testing.assert_array_equal(result.false_grains, [5])
    np.testing.assert_array_equal(result.misses, [2])
    np.testing.assert_array_equal(result.splits, [1])


def reference(truth, found, share):
    """The verdicts from the definitions, one pair of labels at a time, in exact fractions."""
    ts = [int(v) for v in np.unique(truth) if v]
    fs = [int(v) for v in np.unique(found) if v]
    size_t = {t: np.count_nonzero(truth == t) for t in ts}
    size_f = {f: np.count_nonzero(found == f) for f in fs}
    shared = {(t, f): np.count_nonzero((truth == t) & (found == f)) for t in ts for f in fs}
    iou = {k: Fraction(v, size_t[k[0]] + size_f[k[1]] - v) for k, v in shared.items() if v}
    strict = {k for k, v in iou.items() if v > Fraction(1, 2)}
    used_t, used_f = {t for t, _ in strict}, {f for _, f in strict}
    matched = set(strict)
    for t, f in sorted(k for k, v in iou.items() if v == Fraction(1, 2)):
        if t not in used_t and f not in used_f:
            matched.add((t, f))
            used_t.add(t)
            used_f.add(f)
    matches = sorted(matched)
    splits = [t for t in ts if sum(shared[t, f] >= share * size_t[t] and shared[t, f] > 0 for f in fs) >= 2]
    merges = [f for f in fs if sum(shared[t, f] >= share * size_f[f] and shared[t, f] > 0 for t in ts) >= 2]
    return {
        "matches": matches,
        "iou": [float(iou[k]) for k in matches],
        "splits": splits,
        "merges": merges,
        "misses": [t for t in ts if t not in used_t],
        "false_grains": [f for f in fs if f not in used_f],
    }


def blobs(rng, labels, offset=0):
    """Labels painted as small boxes, so that grains overlap in every way."""
    volume = np.zeros((10, 12, 14), np.int64)
    for label in range(1, labels + 1):
        lo = rng.integers(0, [9, 11, 13])
        hi = lo + rng.integers(1, 5, 3)
        volume[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]] = label + offset
    return volume


@pytest.mark.parametrize(
    ("dense", "offset", "dtype"),
    [(True, 0, np.uint16), (False, 0, np.int32), (True, 2**40, np.uint64)],
    ids=["bincount", "sorted-pairs", "labels-above-the-voxel-count"],
)
@pytest.mark.parametrize("share", [0.1, 0.25, 0.5])
def test_equals_the_definitions(rng, monkeypatch, dense, offset, dtype, share):
    if not dense:
        monkeypatch.setattr(_compare, "DENSE_CELLS", 0)
    for _ in range(4):
        truth = blobs(rng, 30)
        found = blobs(rng, 90 if not dense else 30, offset).astype(dtype)
        got = voxelworks.compare_labels(truth, found, share=share)
        want = reference(truth, found, share)
        np.testing.assert_array_equal(got.matches, np.array(want["matches"], np.int64).reshape(-1, 2))
        np.testing.assert_array_equal(got.iou, want["iou"])
        for field in ("splits", "merges", "misses", "false_grains"):
            np.testing.assert_array_equal(getattr(got, field), want[field], err_msg=field)


@pytest.mark.parametrize(
    ("truth", "found", "options", "error", "message"),
    [
        (np.zeros((2, 2, 2), int), np.zeros((2, 2, 3), int), {}, ValueError, r"found has shape \(2, 2, 3\), but truth"),
        (np.full((2, 2, 2), -1), np.zeros((2, 2, 2), int), {}, ValueError, "truth must not be negative"),
        (np.zeros((2, 2, 2)), np.zeros((2, 2, 2), int), {}, TypeError, "truth must be an integer label volume"),
        (np.zeros((2, 2)), np.zeros((2, 2), int), {}, ValueError, "truth must be a 3-D"),
        (np.zeros((2, 2, 2), int), np.full((2, 2, 2), 2**63, np.uint64), {}, ValueError, "found must fit in int64"),
        (
            np.zeros((2, 2, 2), int),
            np.zeros((2, 2, 2), int),
            {"share": 0.6},
            ValueError,
            r"share must lie in \(0, 0.5\]",
        ),
        (np.zeros((2, 2, 2), int), np.zeros((2, 2, 2), int), {"share": 0}, ValueError, "share must be finite and > 0"),
    ],
    ids=["shape", "negative", "float", "2-D", "above-int64", "share-high", "share-zero"],
)
def test_bad_arguments_are_refused(truth, found, options, error, message):
    with pytest.raises(error, match="voxelworks.compare_labels: " + message):
        voxelworks.compare_labels(truth, found, **options)
