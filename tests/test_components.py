"""The native connected components of voxelworks._chunks against scipy.ndimage.label:
the same labels, bit for bit, for 6, 18 and 26 neighbours on random masks of several
densities and shapes; the voxel counts against a bincount; the refusals."""

import numpy as np
import pytest

import voxelworks._chunks as _chunks

ndi = pytest.importorskip("scipy.ndimage")

STRUCTURES = {c: ndi.generate_binary_structure(3, r) for c, r in ((6, 1), (18, 2), (26, 3))}

SHAPES = [(9, 11, 13), (1, 17, 19), (15, 1, 12), (14, 13, 1), (1, 1, 40), (40, 1, 1), (2, 3, 64)]
DENSITIES = [0.05, 0.3, 0.5, 0.7, 0.95]


def expected(mask, connectivity):
    return ndi.label(mask, structure=STRUCTURES[connectivity])


@pytest.mark.parametrize("connectivity", [6, 18, 26])
@pytest.mark.parametrize("shape", SHAPES, ids=["x".join(map(str, s)) for s in SHAPES])
def test_labels_equal_scipy(rng, shape, connectivity):
    for density in DENSITIES:
        mask = rng.random(shape) < density
        want, n = expected(mask, connectivity)
        got, count = _chunks.components(mask, connectivity)
        assert got.dtype == np.int32 and count == n, density
        np.testing.assert_array_equal(got, want)
        # The zero voxels, without making the inverted mask.
        want, n = expected(~mask, connectivity)
        got, count = _chunks.components(mask, connectivity, invert=True)
        assert count == n, density
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("connectivity", [6, 18, 26])
def test_shapes_that_tell_the_neighbourhoods_apart(connectivity):
    """Voxels meeting at an edge (18, 26) or a corner (26 only), and a U whose arms
    start apart and join later (two roots, one label: the first one's)."""
    mask = np.zeros((6, 7, 8), np.uint8)
    mask[0, 0, 0] = mask[1, 1, 1] = 1  # corner
    mask[0, 3, 3] = mask[1, 4, 3] = 1  # edge in (z, y)
    mask[3, 0, 5] = mask[3, 1, 6] = 1  # edge in (y, x); a corner of the U (4, 2, 5)
    mask[4, 2:6, 1] = mask[4, 5, 1:6] = mask[4, 2:6, 5] = 1  # U opening towards y = 0
    mask[5, 0, 0] = mask[5, 6, 7] = 1
    mask[5, 0, 3] = 7  # any nonzero byte is foreground
    want, n = expected(mask != 0, connectivity)
    got, count = _chunks.components(mask, connectivity)
    np.testing.assert_array_equal(got, want)
    assert count == n == {6: 10, 18: 8, 26: 6}[connectivity]


@pytest.mark.parametrize("connectivity", [6, 26])
def test_sizes_are_the_bincount_of_the_labels(rng, connectivity):
    mask = rng.random((12, 20, 16)) < 0.45
    labels, sizes = _chunks.componentSizes(mask, connectivity)
    want, n = expected(mask, connectivity)
    np.testing.assert_array_equal(labels, want)
    assert sizes.dtype == np.int64 and sizes.size == n + 1
    np.testing.assert_array_equal(sizes, np.bincount(want.reshape(-1), minlength=n + 1))
    _, sizes = _chunks.componentSizes(mask, connectivity, invert=True)
    np.testing.assert_array_equal(sizes, np.bincount(expected(~mask, connectivity)[0].reshape(-1)))


@pytest.mark.parametrize(
    ("mask", "count"),
    [
        (np.zeros((4, 5, 6), bool), 0),
        (np.ones((4, 5, 6), bool), 1),
        (np.zeros((0, 5, 6), bool), 0),
        (np.zeros((3, 0, 2), np.uint8), 0),
    ],
    ids=["empty", "full", "no-planes", "no-rows"],
)
def test_empty_and_full(mask, count):
    labels, n = _chunks.components(mask, 26)
    assert n == count and labels.shape == mask.shape and labels.dtype == np.int32
    np.testing.assert_array_equal(labels, mask.astype(np.int32))
    _, sizes = _chunks.componentSizes(mask, 6)
    np.testing.assert_array_equal(sizes, np.bincount(mask.reshape(-1).astype(np.int64), minlength=count + 1))


@pytest.mark.parametrize(
    "view",
    [
        lambda m: m[:, ::2, :],
        lambda m: m.transpose(2, 0, 1),
        lambda m: np.asfortranarray(m),
        lambda m: m.view(np.uint8)[..., ::-1],
    ],
    ids=["strided", "transposed", "fortran", "reversed-uint8"],
)
def test_non_contiguous_masks_are_read_as_they_are(rng, view):
    mask = view(rng.random((10, 12, 14)) < 0.4)
    want, n = expected(mask != 0, 26)
    got, count = _chunks.components(mask, 26)
    assert count == n
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    ("mask", "connectivity", "message"),
    [
        (np.zeros((3, 3, 3), np.int32), 6, r"mask \(argument 1\) must be a bool or uint8 array, got int32 array"),
        (np.zeros((3, 3, 3), np.float32), 6, "must be a bool or uint8 array, got float32"),
        ([[[True]]], 6, "must be a bool or uint8 array, got list"),
        (np.zeros((3, 3), bool), 6, r"must be a 3-D \(nz, ny, nx\) array, got 2-D"),
        (np.zeros((3, 3, 3), bool), 8, r"connectivity \(argument 2\) must be 6, 18 or 26, got 8"),
    ],
    ids=["int32", "float32", "list", "2-D", "connectivity"],
)
@pytest.mark.parametrize("function", ["components", "componentSizes"])
def test_bad_arguments_are_refused(function, mask, connectivity, message):
    with pytest.raises(ValueError, match=f"{function}: (mask \\(argument 1\\) )?{message}"):
        getattr(_chunks, function)(mask, connectivity)


def test_runs_without_the_interpreter_lock(rng):
    """Two threads label at once and each gets its own labels."""
    from concurrent.futures import ThreadPoolExecutor

    masks = [rng.random((24, 24, 24)) < d for d in (0.3, 0.6)]
    with ThreadPoolExecutor(2) as pool:
        got = list(pool.map(lambda m: _chunks.components(m, 26), masks * 2))
    for (labels, n), mask in zip(got, masks * 2):
        want, count = expected(mask, 26)
        assert n == count
        np.testing.assert_array_equal(labels, want)
