"""voxelworks.segment: grains of known packings found again from their grey levels,
the route against the same steps written with scipy and scikit-image, the
refusals, and the chunked path against the in-memory one."""

import numpy as np
import pytest

import regionWorks

pytest.importorskip("skimage")
pytest.importorskip("edt")
ndi = pytest.importorskip("scipy.ndimage")

from voxelworks.segment import Segmentation, segment  # noqa: E402
from voxelworks.synthetic import packing  # noqa: E402


def matches(truth, centres, found):
    """Pairs each placed grain with the found grain that holds most of its voxels;
    returns (matched, over, under): grains matched one to one with a centre within
    1 voxel and a volume within 10 %, placed grains split between several found
    ones, and found grains that hold several placed ones."""
    n, m = int(truth.max()), int(found.max())
    both = (truth > 0) & (found > 0)
    pairs = np.bincount(truth[both].astype(np.int64) * (m + 1) + found[both], minlength=(n + 1) * (m + 1))
    pairs = pairs.reshape(n + 1, m + 1)
    best_found, best_truth = pairs.argmax(axis=1), pairs.argmax(axis=0)
    size = np.bincount(found.reshape(-1), minlength=m + 1)
    boxes = np.zeros((m + 1, 6), np.uint16)
    regionWorks.boundingBoxes(found, boxes)
    got = np.zeros((m + 1, 3), np.float32)
    regionWorks.centresOfMass(found, boxes, got, 1)
    placed = np.bincount(truth.reshape(-1), minlength=n + 1)
    matched = 0
    for t in range(1, n + 1):
        f = best_found[t]
        if f and best_truth[f] == t and np.linalg.norm(got[f] - centres[t]) <= 1.0 \
                and abs(int(size[f]) - int(placed[t])) <= 0.1 * placed[t]:
            matched += 1
    over = sum(int(((pairs[t, 1:] > 0.1 * placed[t])).sum() > 1) for t in range(1, n + 1))
    under = sum(int(((pairs[1:, f] > 0.1 * size[f])).sum() > 1) for f in range(1, m + 1))
    return matched, over, under


@pytest.fixture(scope="module")
def spheres():
    return packing((96, 96, 96), 200, (5.0, 10.0), seed=1)


@pytest.fixture(scope="module")
def ellipsoids():
    return packing((96, 96, 96), 200, (5.0, 9.0), aspect=1.4, seed=2)


def noisy(made, seed):
    rng = np.random.default_rng(seed)
    grey = ndi.gaussian_filter(made["grey"], 1.0) + rng.normal(0.0, 12.0, made["grey"].shape)
    return np.clip(grey, 0, 65535).astype(np.uint16)
