"""The synthetic scan: the same grains for a seed as before, room for as many
grains as asked, and progress per grain placed."""

import hashlib

import numpy as np
import pytest

from voxelworks.synthetic import make_grains


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:16]


@pytest.mark.parametrize(
    "shape, count, seed, labels, grey",
    [
        ((24, 26, 28), 8, 3, "090d403c176f4514", "fd323a5c90f9bf76"),
        ((64, 64, 64), 20, 7, "f9e6ba92cc06698f", "05cc391ac8b6e192"),
        ((96, 96, 96), 40, 7, "5fe9d81423b03519", "c9f966f2c0f3ef05"),
    ],
    ids=["tests", "readme", "demo"],
)
def test_a_seed_gives_the_grains_it_always_gave(shape, count, seed, labels, grey):
    made = make_grains(shape, count, seed)
    assert (digest(made["labels"]), digest(made["grey"])) == (labels, grey)


def test_many_grains_get_room_and_progress():
    """300 grains in 96^3: each draws semi-axes that leave room for the others,
    so all are placed (grains up to a seventh of the edge would fill the volume
    nearly whole)."""
    placed = []
    made = make_grains((96, 96, 96), 300, seed=2, progress=lambda *call: placed.append(call))
    assert made["n"] - 1 == len(placed) >= 295
    assert placed == [("placing grains", i, 300) for i in range(1, len(placed) + 1)]
    filled = np.count_nonzero(made["labels"]) / made["labels"].size
    assert 0.05 < filled < 0.3
    assert len(np.unique(made["labels"])) == made["n"]  # every grain kept some voxels


def test_a_volume_too_small_for_grains_of_three_voxels():
    made = make_grains((16, 16, 16), 5, seed=1)
    assert made["n"] >= 2 and made["labels"].max() == made["n"] - 1
