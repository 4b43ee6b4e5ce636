"""regionWorks label maps: relabel and labelToFloat, setVoronoi, tetPixelLabel,
labelContacts, each against the plain NumPy versions in reference.py."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import reference as ref
from numpy.testing import assert_array_equal
from scipy import ndimage as ndi

import regionWorks as rw
from voxelworks.fields import offset_shells

# --------------------------------------------------------------------------- relabel, labelToFloat


@pytest.fixture
def labels(rng):
    return rng.integers(0, 40, (6, 7, 9), dtype=np.uint32)


@pytest.mark.parametrize("n", [0, 1, 2, 17, 40, 60], ids=lambda n: f"table{n}")
def test_relabel_matches_reference(labels, rng, n):
    table = rng.integers(0, 100, n, dtype=np.uint32)
    if n > 0:
        table[0] = 99  # never read: label 0 stays 0
    got = labels.copy()
    rw.relabel(got, table)
    assert_array_equal(got, ref.relabel(labels, table))


@pytest.mark.parametrize("n", [0, 1, 2, 17, 40, 60], ids=lambda n: f"table{n}")
def test_label_to_float_matches_reference(labels, rng, n):
    values = rng.normal(size=n).astype(np.float32)
    out = rng.normal(size=labels.shape).astype(np.float32)
    expected = ref.label_to_float(labels, values, out)
    rw.labelToFloat(labels, values, out)
    assert_array_equal(out, expected)


def test_relabel_applies_the_table_once():
    vol = np.array([0, 3, 5, 7, 3], np.uint32).reshape(1, 1, 5)
    table = np.arange(8, dtype=np.uint32)
    table[3], table[5], table[7] = 5, 7, 0  # 3 -> 5 -> 7 -> 0 is a chain, not followed
    rw.relabel(vol, table)
    assert vol.ravel().tolist() == [0, 5, 7, 0, 5]


def test_relabel_identity_and_erase(labels):
    got = labels.copy()
    rw.relabel(got, np.arange(40, dtype=np.uint32))
    assert_array_equal(got, labels)
    erase = np.arange(40, dtype=np.uint32)
    erase[7] = 0
    rw.relabel(got, erase)
    assert_array_equal(got, np.where(labels == 7, 0, labels))


def test_relabel_with_a_table_inside_the_volume_reads_it_as_rewritten():
    vol = np.array([2, 1, 3, 1, 2, 0, 1, 2], np.uint32).reshape(1, 2, 4)
    flat = vol.reshape(-1)
    expected = flat.copy()
    for i in range(expected.size):  # raster order, the table being the volume's first 4 voxels
        if 0 < expected[i] < 4:
            expected[i] = expected[expected[i]]
    rw.relabel(vol, flat[:4])
    assert_array_equal(flat, expected)


def test_label_to_float_copies_bits_and_keeps_background():
    values = np.array([1.0, np.nan, -0.0, np.inf], np.float32)
    values.view(np.uint32)[1] = 0x7FA00001  # a signalling NaN payload
    vol = np.array([0, 1, 2, 3, 4, 1], np.uint32).reshape(1, 2, 3)
    out = np.full(vol.shape, 5.5, np.float32)
    rw.labelToFloat(vol, values, out)
    bits = out.view(np.uint32).ravel()
    assert bits.tolist() == [
        np.float32(5.5).view(np.uint32),
        0x7FA00001,
        0x80000000,
        0x7F800000,
        np.float32(5.5).view(np.uint32),
        0x7FA00001,
    ]


def test_maps_on_an_empty_volume_and_converted_inputs(rng):
    empty = np.zeros((0, 4, 5), np.uint32)
    rw.relabel(empty, np.arange(5, dtype=np.uint32))
    rw.labelToFloat(empty, np.ones(5, np.float32), np.zeros((0, 4, 5), np.float32))
    vol = rng.integers(0, 6, (3, 4, 5))
    out = np.zeros(vol.shape, np.float32)
    rw.labelToFloat(vol.tolist(), [0, 1.5, 2.5, 3.5], out)  # nested lists, int64 and float64
    assert_array_equal(out, ref.label_to_float(vol, [0, 1.5, 2.5, 3.5], np.zeros(vol.shape)))


def test_label_to_float_refuses_an_output_off_the_grid(labels):
    out = np.zeros((6, 7, 8), np.float32)
    with pytest.raises(ValueError, match="labelToFloat: output field"):
        rw.labelToFloat(labels, np.ones(40, np.float32), out)
    assert not out.any()


# --------------------------------------------------------------------------- setVoronoi


def seeded(rng, shape, density, n_labels=9):
    seeds = np.zeros(shape, np.uint32)
    mask = rng.random(shape) < density
    seeds[mask] = rng.integers(1, n_labels + 1, mask.sum())
    return seeds


@pytest.mark.parametrize("k", [1, 2, 4])
@pytest.mark.parametrize("density", [0.003, 0.03, 0.4])
def test_set_voronoi_matches_reference_over_a_distance_map(rng, k, density):
    seeds = seeded(rng, (14, 15, 17), density)
    dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    offsets, shell = offset_shells(k)
    out = np.full(seeds.shape, 77, np.uint32)
    expected = ref.set_voronoi(seeds, dist, out, offsets, shell)
    rw.setVoronoi(seeds, dist, out, offsets, shell)
    assert_array_equal(out, expected)


def test_set_voronoi_follows_any_windows_and_distances(rng):
    """Unsorted offsets with repeats, windows in any order (some empty), and
    distances that are negative, NaN, zero or at the limit."""
    seeds = seeded(rng, (11, 12, 13), 0.05)
    offsets = rng.integers(-3, 4, (200, 3)).astype(np.int32)
    shell = rng.integers(0, 200, 4).astype(np.int32)
    shell[1] = shell[2] + 5 if shell[2] < 195 else 0  # a window with start after end
    dist = rng.uniform(-1, 4, seeds.shape).astype(np.float32)
    dist.ravel()[::7] = 0
    dist.ravel()[::11] = np.nan
    dist.ravel()[::13] = 3.0  # = m - 1: left alone
    out = rng.integers(0, 5, seeds.shape, dtype=np.uint32)
    expected = ref.set_voronoi(seeds, dist, out, offsets, shell)
    rw.setVoronoi(seeds, dist, out, offsets, shell)
    assert_array_equal(out, expected)


def test_set_voronoi_gives_the_nearest_seed(rng):
    seeds = seeded(rng, (16, 16, 16), 0.01)
    dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    k = int(np.ceil(dist.max())) + 1
    offsets, shell = offset_shells(k)
    out = np.zeros_like(seeds)
    big = np.pad(seeds, k)  # room for the margin around the grid of interest
    big_out = np.zeros_like(big)
    big_dist = np.pad(dist, k, constant_values=np.float32(1e9))  # the pad is never searched
    rw.setVoronoi(big, big_dist, big_out, offsets, shell)
    out = big_out[k:-k, k:-k, k:-k]

    at = np.argwhere(seeds)
    grid = np.indices(seeds.shape).reshape(3, -1).T
    d2 = ((grid[:, None, :] - at[None, :, :]) ** 2).sum(-1)
    nearest = d2.min(1)
    unique = (d2 == nearest[:, None]).sum(1) == 1
    owner = seeds[tuple(at[d2.argmin(1)].T)]
    assert_array_equal(out.ravel()[unique], owner[unique])


def test_set_voronoi_ties_go_to_the_first_offset():
    seeds = np.zeros((5, 5, 5), np.uint32)
    seeds[2, 2, 1], seeds[2, 2, 3] = 4, 6  # both at distance 1 from (2, 2, 2)
    dist = np.full(seeds.shape, -1, np.float32)
    dist[2, 2, 2] = 1.0
    offsets, shell = offset_shells(2)
    minus = np.flatnonzero((offsets == [0, 0, -1]).all(1))[0]
    plus = np.flatnonzero((offsets == [0, 0, 1]).all(1))[0]
    for first, label in [(minus, 4), (plus, 6)]:
        order = offsets.copy()
        second = plus if first == minus else minus
        lo, hi = min(first, second), max(first, second)
        order[lo], order[hi] = offsets[first], offsets[second]
        out = np.zeros_like(seeds)
        rw.setVoronoi(seeds, dist, out, order, shell)
        assert out[2, 2, 2] == label


def test_set_voronoi_with_a_single_shell_copies_the_seeds(rng):
    seeds = seeded(rng, (4, 5, 6), 0.3)
    dist = np.where(rng.random(seeds.shape) < 0.5, 0, 2).astype(np.float32)
    dist[0, 0, 0] = -0.0
    out = np.full(seeds.shape, 9, np.uint32)
    rw.setVoronoi(seeds, dist, out, np.zeros((1, 3), np.int32), np.zeros(1, np.int32))
    assert_array_equal(out, np.where(dist == 0, seeds, 9))


def test_set_voronoi_writes_nothing_on_a_grid_within_the_margin(rng):
    seeds = seeded(rng, (4, 9, 9), 0.3)
    out = np.full(seeds.shape, 3, np.uint32)
    offsets, shell = offset_shells(2)  # k = 2: 2k = 4 planes leave nothing to visit
    rw.setVoronoi(seeds, np.zeros(seeds.shape, np.float32), out, offsets, shell)
    assert (out == 3).all()


def test_set_voronoi_results_do_not_depend_on_the_team(rng):
    script = textwrap.dedent("""
        import sys, numpy as np, regionWorks as rw
        from scipy import ndimage as ndi
        from voxelworks.fields import offset_shells
        rng = np.random.default_rng(5)
        seeds = np.zeros((20, 21, 22), np.uint32)
        m = rng.random(seeds.shape) < 0.01
        seeds[m] = rng.integers(1, 50, m.sum())
        dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
        offsets, shell = offset_shells(5)
        out = np.zeros_like(seeds)
        rw.setVoronoi(seeds, dist, out, offsets, shell)
        values = rng.random(50, dtype=np.float32)
        field = np.zeros(seeds.shape, np.float32)
        rw.labelToFloat(out, values, field)
        sys.stdout.write(out.tobytes().hex() + field.tobytes().hex())
    """)
    results = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        results.add(
            subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True).stdout
        )
    assert len(results) == 1


def voronoi_args(rng, k=2):
    seeds = seeded(rng, (8, 9, 10), 0.05)
    dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    offsets, shell = offset_shells(k)
    return seeds, dist, offsets, shell


@pytest.mark.parametrize(
    "case, match",
    [
        ("empty shell", "shell index .* between 1 and 65536 entries, got 0"),
        ("long shell", "shell index .* between 1 and 65536 entries, got 65537"),
        ("shell past list", "shell index .* entry 1 is 999, outside the offset list"),
        ("negative shell", "shell index .* entry 0 is -1, outside"),
        ("offset too far", r"offset list .* entry 3 is \(0, 3, 0\), which reaches beyond the margin k = 2"),
        ("distance off grid", "distance field .* must have the shape"),
        ("output off grid", "output label volume .* must have the shape"),
        ("output is the seeds", "output label volume .* shares memory with the seed label volume"),
    ],
)
def test_set_voronoi_refusals_write_nothing(rng, case, match):
    seeds, dist, offsets, shell = voronoi_args(rng)
    out = np.full(seeds.shape, 7, np.uint32)
    if case == "empty shell":
        shell = shell[:0]
    elif case == "long shell":
        shell = np.zeros(65537, np.int32)
    elif case == "shell past list":
        shell = shell.copy()
        shell[1] = 999
    elif case == "negative shell":
        shell = shell.copy()
        shell[0] = -1
    elif case == "offset too far":
        offsets = offsets.copy()
        offsets[3] = (0, 3, 0)
    elif case == "distance off grid":
        dist = dist[:, :, :-1]
    elif case == "output off grid":
        out = np.full((8, 9, 9), 7, np.uint32)
    elif case == "output is the seeds":
        out = seeds
    keep = out.copy()
    with pytest.raises(ValueError, match="setVoronoi: " + match):
        rw.setVoronoi(seeds, dist, out, offsets, shell)
    assert_array_equal(out, keep)


def test_set_voronoi_ignores_offsets_outside_the_windows(rng):
    seeds, dist, offsets, shell = voronoi_args(rng)
    offsets = np.concatenate([offsets, [[100, 100, 100]]]).astype(np.int32)  # never scanned
    out = np.zeros_like(seeds)
    rw.setVoronoi(seeds, dist, out, offsets, shell)
    assert_array_equal(out, ref.set_voronoi(seeds, dist, np.zeros_like(seeds), offsets, shell))


# --------------------------------------------------------------------------- tetPixelLabel

UNIT = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)


def test_tet_unit_tetrahedron_holds_its_four_corners():
    for order in ([0, 1, 2, 3], [0, 2, 1, 3]):  # both orientations
        out = np.full((3, 3, 3), 9, np.uint32)
        conn = np.array([[0, 1, 2, 3], order], np.uint32)
        rw.tetPixelLabel(out, conn, UNIT, 1)
        expected = np.full((3, 3, 3), 9, np.uint32)
        for z, y, x in UNIT.astype(int):
            expected[z, y, x] = 1
        assert_array_equal(out, expected)


def random_mesh(rng, nodes=60, tets=400, lo=-3.0, hi=13.0):
    coords = rng.uniform(lo, hi, (nodes, 3))
    coords[: nodes // 2] = np.round(coords[: nodes // 2])  # nodes on grid points make boundary cases
    coords[nodes // 2 :] = np.round(coords[nodes // 2 :], 1)  # tenths round in float32, so ties hang on the order
    conn = rng.integers(0, nodes, (tets, 4)).astype(np.uint32)
    return conn, coords.astype(np.float32)


# Tetrahedra with a grid point that a sum of the same six terms in another
# order puts on the other side of a face.
ROUNDING = np.array(
    [
        [[3.1, -0.2, 4.3], [5.2, 5.2, 1.9], [3.7, 1.0, 5.8], [5.9, 2.3, 3.8]],
        [[3.0, 5.0, 6.0], [2.2, 5.7, 3.9], [5.0, 5.0, -0.2], [6.2, 6.1, 3.7]],
        [[0.0, 6.0, 4.0], [-0.2, 4.2, 1.8], [2.9, 4.7, 1.9], [6.0, 5.0, 4.7]],
        [[3.0, 2.0, 6.0], [4.7, 1.8, -0.3], [1.1, 6.2, 4.7], [2.1, 1.7, 0.9]],
    ],
    np.float32,
)


@pytest.mark.parametrize("nodes", ROUNDING, ids=range(len(ROUNDING)))
def test_tet_rounds_as_the_stated_expansion(nodes):
    out = np.zeros((8, 8, 8), np.uint32)
    conn = np.array([[0, 0, 0, 0], [0, 1, 2, 3]], np.uint32)
    rw.tetPixelLabel(out, conn, nodes, 1)
    assert_array_equal(out, ref.tet_pixel_label(np.zeros_like(out), conn, nodes))


@pytest.mark.parametrize("threads", [1, 2, 3, 0])
def test_tet_matches_reference_with_any_team(rng, threads):
    conn, coords = random_mesh(rng)
    out = np.full((12, 13, 11), 1000, np.uint32)
    expected = ref.tet_pixel_label(out, conn, coords)
    rw.tetPixelLabel(out, conn, coords, threads)
    assert_array_equal(out, expected)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_tet_shared_voxels_go_to_the_largest_number(threads):
    """A cube cut into six tetrahedra around its diagonal, repeated so that
    every voxel is held by tetrahedra of different threads."""
    cube = np.array([[z, y, x] for z in (0, 6) for y in (0, 6) for x in (0, 6)], np.float32)
    paths = [(0, 1, 3, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 2, 6, 7), (0, 4, 5, 7), (0, 4, 6, 7)]
    conn = np.array(paths * 3, np.uint32)
    out = np.zeros((7, 7, 7), np.uint32)
    rw.tetPixelLabel(out, conn, cube, threads)
    assert_array_equal(out, ref.tet_pixel_label(np.zeros((7, 7, 7), np.uint32), conn, cube))
    assert out.min() >= 12  # the last copy owns every voxel
    assert out[0, 0, 0] == 17 and out[6, 6, 6] == 17  # the diagonal is in all six


def test_tet_flat_tetrahedron_labels_points_in_its_plane():
    flat = np.array([[2, 0, 0], [2, 5, 0], [2, 0, 5], [2, 5, 5]], np.float32)  # the plane z = 2
    out = np.zeros((5, 7, 7), np.uint32)
    rw.tetPixelLabel(out, np.array([[0, 0, 0, 0], [0, 1, 2, 3]], np.uint32), flat, 1)
    expected = np.zeros_like(out)
    expected[2, :6, :6] = 1  # its whole bounding box lies in the plane
    assert_array_equal(out, expected)
    tilted = np.array([[0, 0, 0], [3, 0, 3], [0, 4, 0], [3, 4, 3]], np.float32)  # the plane z = x
    out = np.zeros((5, 7, 7), np.uint32)
    rw.tetPixelLabel(out, np.array([[0, 1, 2, 3], [0, 1, 2, 3]], np.uint32), tilted, 2)
    assert_array_equal(out, ref.tet_pixel_label(np.zeros_like(out), [[0, 1, 2, 3]] * 2, tilted))
    assert set(map(tuple, np.argwhere(out == 1))) == {(z, y, z) for z in range(4) for y in range(5)}


def test_tet_clips_to_the_grid_and_skips_empty_meshes():
    out = np.zeros((3, 3, 3), np.uint32)
    rw.tetPixelLabel(out, np.zeros((0, 4), np.uint32), UNIT, 2)
    assert not out.any()
    big = np.array([[-10, -10, -10], [40, -10, -10], [-10, 40, -10], [-10, -10, 40]], np.float32)
    rw.tetPixelLabel(out, np.array([[0, 0, 0, 0], [0, 1, 2, 3]], np.uint32), big, 1)
    assert (out == 1).all()


@pytest.mark.parametrize(
    "conn, coords",
    [
        (np.zeros((2, 3), np.uint32), UNIT),
        (np.zeros((2, 4), np.uint32), UNIT[:, :2]),
        (np.zeros(4, np.uint32), UNIT),
    ],
    ids=["3 nodes", "2 coords", "1-D connectivity"],
)
def test_tet_refuses_tables_of_the_wrong_width(capfd, conn, coords):
    out = np.full((3, 3, 3), 5, np.uint32)
    with pytest.raises(ValueError, match="Did not get 4 nodes or 3 coords per node, exiting."):
        rw.tetPixelLabel(out, conn, coords, 1)
    assert capfd.readouterr() == ("", "")
    assert (out == 5).all()


def test_tet_refusals_write_nothing():
    out = np.full((3, 3, 3), 5, np.uint32)
    conn = np.array([[0, 1, 2, 3], [0, 1, 2, 4]], np.uint32)
    with pytest.raises(ValueError, match="tetPixelLabel: connectivity .* row 1 names node 4, but .* hold 4 nodes"):
        rw.tetPixelLabel(out, conn, UNIT, 1)
    with pytest.raises(ValueError, match="tetPixelLabel: number of threads .* got -1"):
        rw.tetPixelLabel(out, conn[:1], UNIT, -1)
    shared = np.zeros((2, 2, 4), np.uint32)
    with pytest.raises(ValueError, match="output label volume .* shares memory with the connectivity"):
        rw.tetPixelLabel(shared, shared[0], UNIT, 1)
    with pytest.raises(TypeError, match="tetPixelLabel: output label volume"):
        rw.tetPixelLabel(out.astype(np.int32), conn[:1], UNIT, 1)
    assert (out == 5).all()


# --------------------------------------------------------------------------- labelContacts


def contact_tables(n, width, rows=32):
    return (np.zeros(n, np.uint8), np.zeros((n, width), np.uint32), np.zeros((rows, 2), np.uint32))


def run_contacts(labels, width, n=None, rows=32, start=0):
    n = int(labels.max()) + 1 if n is None else n
    contacts = np.full(labels.shape, start, np.uint32)
    counts, table, pairs = contact_tables(n, width, rows)
    rw.labelContacts(labels, contacts, counts, table, pairs)
    return contacts, counts, table, pairs


@pytest.mark.parametrize("width", [0, 1, 2, 3, 4, 8, 20])
def test_contacts_match_reference(rng, width):
    labels = np.zeros((8, 9, 10), np.uint32)
    labels[1:7, 1:8, 1:9] = rng.integers(0, 7, (6, 7, 8))
    labels[0, 0, :] = 7  # the outer layer is read as neighbours only
    contacts = rng.integers(0, 3, labels.shape, dtype=np.uint32)
    counts, table, pairs = contact_tables(8, width, rows=40)
    expected = ref.label_contacts(labels, contacts, counts, table, pairs)
    rw.labelContacts(labels, contacts, counts, table, pairs)
    for got, want in zip((contacts, counts, table, pairs), expected):
        assert_array_equal(got, want)


@pytest.mark.parametrize(
    "offset, touching",
    [((0, 0, 1), False), ((0, 1, 1), False), ((1, 1, 1), True), ((-1, 1, -1), True)],
    ids=["face", "edge", "corner", "corner2"],
)
def test_contacts_only_through_corners(offset, touching):
    labels = np.zeros((5, 5, 5), np.uint32)
    labels[2, 2, 2] = 4
    labels[2 + offset[0], 2 + offset[1], 2 + offset[2]] = 2
    contacts, counts, table, pairs = run_contacts(labels, 4, n=6)
    if not touching:
        assert not contacts.any() and not counts.any() and not table.any() and not pairs.any()
        return
    assert pairs[1].tolist() == [2, 4] and not pairs[2:].any() and not pairs[0].any()
    assert counts.tolist() == [0, 0, 1, 0, 1, 0]
    assert table[4, :2].tolist() == [2, 1] and table[2, :2].tolist() == [4, 1]
    assert contacts[labels > 0].tolist() == [1, 1] and contacts.sum() == 2


def test_contacts_two_blocks_pressed_together_make_one_contact():
    labels = np.zeros((8, 8, 10), np.uint32)
    labels[1:7, 1:7, 1:5] = 5
    labels[1:7, 1:7, 5:9] = 3
    contacts, counts, table, pairs = run_contacts(labels, 8)
    assert pairs[1].tolist() == [3, 5] and not pairs[2:].any()
    assert counts[3] == counts[5] == 1
    assert set(np.unique(contacts)) == {0, 1}
    assert_array_equal(contacts, ref.label_contacts(labels, np.zeros_like(labels), *contact_tables(6, 8))[0])


def test_contacts_last_neighbour_wins():
    labels = np.zeros((5, 5, 5), np.uint32)
    labels[2, 2, 2] = 1
    labels[1, 1, 1] = 2  # neighbour (-1, -1, -1): first in order
    labels[3, 3, 3] = 3  # neighbour (+1, +1, +1): last in order
    contacts, counts, table, pairs = run_contacts(labels, 4)
    assert pairs[1].tolist() == [1, 2] and pairs[2].tolist() == [1, 3]
    assert contacts[2, 2, 2] == 2


def test_contacts_with_capacity_zero_and_one():
    labels = np.zeros((5, 5, 7), np.uint32)
    labels[1, 1, 3] = 3  # visited first: meets 1 through a corner
    labels[2, 2, 2] = 1  # meets 3, then 2 (its last corner neighbour)
    labels[3, 3, 3] = 2  # meets only 1
    for width in (0, 1):  # capacity 0: every meeting is refused
        contacts, counts, table, pairs = run_contacts(labels, width, start=8)
        assert not counts.any() and not table.any() and not pairs.any()
        assert_array_equal(contacts, np.where(labels > 0, 0, 8))
    contacts, counts, table, pairs = run_contacts(labels, 2, start=8)
    assert pairs[1].tolist() == [1, 3] and not pairs[2:].any()
    assert counts.tolist() == [0, 1, 0, 1]
    assert table[1].tolist() == [3, 1] and table[3].tolist() == [1, 1] and not table[2].any()
    assert contacts[1, 1, 3] == 1
    assert contacts[2, 2, 2] == 0  # 1 is full when it meets 2
    assert contacts[3, 3, 3] == 0  # 2's only neighbour is the full label 1


@pytest.mark.parametrize("shape", [(2, 5, 5), (5, 1, 5), (5, 5, 2)])
def test_contacts_on_thin_volumes_leave_everything(rng, shape):
    labels = rng.integers(1, 4, shape).astype(np.uint32)
    contacts, counts, table, pairs = run_contacts(labels, 4, start=6)
    assert (contacts == 6).all() and not counts.any() and not table.any() and not pairs.any()


def test_contacts_find_exactly_enough_pair_rows(rng):
    labels = rng.integers(0, 6, (7, 7, 7)).astype(np.uint32)
    found = run_contacts(labels, 40)[3]
    last = int(np.flatnonzero(found.any(1)).max())
    got = run_contacts(labels, 40, rows=last + 1)
    for a, b in zip(got, run_contacts(labels, 40)):
        assert_array_equal(a, b[: len(a)])
    contacts = np.full(labels.shape, 9, np.uint32)
    counts, table, pairs = contact_tables(6, 40, rows=last)
    with pytest.raises(
        ValueError, match=f"labelContacts: contact pairs .* has {last} rows, but the label volume makes {last} contacts"
    ):
        rw.labelContacts(labels, contacts, counts, table, pairs)
    assert (contacts == 9).all() and not counts.any() and not table.any() and not pairs.any()
    rw.labelContacts(np.zeros((4, 4, 4), np.uint32), contacts[:4, :4, :4].copy(), counts, table, pairs[:0])
    rw.labelContacts(labels, np.zeros_like(labels), counts, table[:, :1].copy(), pairs[:0])  # capacity 0


@pytest.mark.parametrize(
    "case, match",
    [
        ("short counts", "contact counts .* holds 4 elements, but the label volume holds label 5"),
        ("short table", "contact table .* has 4 rows, but the label volume holds label 5"),
        ("wide table", "contact table .* has 512 columns, a capacity of 256"),
        ("flat table", "contact table .* must be a 2-D table"),
        ("full counts", "contact counts .* element 2 says 3 contacts, more than the 2"),
        ("contacts off grid", "contact volume .* must have the shape"),
        ("contacts are the labels", "contact volume .* shares memory with the label volume"),
        ("table in counts", "contact table .* shares memory with the contact counts"),
    ],
)
def test_contacts_refusals_write_nothing(rng, case, match):
    labels = rng.integers(0, 6, (6, 6, 6)).astype(np.uint32)
    labels[2, 2, 2] = 5
    contacts = np.full(labels.shape, 3, np.uint32)
    counts, table, pairs = contact_tables(6, 4)
    counts[0] = 200  # never read: label 0 takes no part
    if case == "short counts":
        counts = counts[:4]
    elif case == "short table":
        table = table[:4]
    elif case == "wide table":
        table = np.zeros((6, 512), np.uint32)
    elif case == "flat table":
        table = np.zeros(24, np.uint32)
    elif case == "full counts":
        counts[2] = 3
    elif case == "contacts off grid":
        contacts = np.full((6, 6, 5), 3, np.uint32)
    elif case == "contacts are the labels":
        contacts = labels
    elif case == "table in counts":
        raw = np.zeros(400, np.uint8)
        counts, table = raw[:6], raw[:96].view(np.uint32).reshape(6, 4)
    kept = [a.copy() for a in (labels, contacts, counts, table, pairs)]
    with pytest.raises(ValueError, match="labelContacts: " + match):
        rw.labelContacts(labels, contacts, counts, table, pairs)
    for a, b in zip((labels, contacts, counts, table, pairs), kept):
        assert_array_equal(a, b)


def test_contacts_refuse_outputs_of_the_wrong_type(rng):
    labels = rng.integers(0, 3, (4, 4, 4)).astype(np.uint32)
    counts, table, pairs = contact_tables(3, 4)
    with pytest.raises(TypeError, match="labelContacts: contact counts"):
        rw.labelContacts(labels, np.zeros(labels.shape, np.uint32), counts.astype(np.int8), table, pairs)
