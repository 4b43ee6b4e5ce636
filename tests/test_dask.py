"""voxelworks.dask against the in-memory functions on the whole volume, over a
table of chunkings, with the synchronous scheduler; then one run on a local
cluster of worker processes."""

import pickle

import numpy as np
import pytest
from oracle import assert_inertia_close, in_memory_chain

from voxelworks.fields import offset_shells

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
vd = pytest.importorskip("voxelworks.dask")

SHAPE = (12, 14, 16)

# Each chunking of SHAPE: uneven chunks, chunks smaller than the kernels and
# margins below (extents 5 and 7, margin 3), one chunk, and empty chunks.
CHUNKINGS = {
    "uneven": ((5, 4, 3), (9, 5), (3, 12, 1)),
    "smaller-than-kernel": ((2,) * 6, (2,) * 7, (4,) * 4),
    "one-chunk": ((12,), (14,), (16,)),
    "empty-chunk": ((6, 0, 6), (14,), (8, 0, 8)),
}


def needs(module, function):
    mod = pytest.importorskip(module)
    if not hasattr(mod, function):
        pytest.skip(f"{module} has no {function} in this build")
    return mod


def chunked(array, name):
    return da.from_array(array, chunks=CHUNKINGS[name])


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="sync"):
        yield


# ----- moving filters ----------------------------------------------------------------


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("kernel_shape", [(5, 3, 7), (1, 1, 1)], ids=["5x3x7", "1x1x1"])
def test_filters_equal_the_whole_volume_call(rng, chunking, name, kernel_shape):
    sw = needs("sieveWorks", name)
    volume = rng.normal(50.0, 10.0, SHAPE).astype(np.float32)
    kernel = rng.uniform(0.0, 2.0, kernel_shape).astype(np.float32)
    expected = np.full(SHAPE, -7.0, np.float32)  # the border keeps what the caller chose
    getattr(sw, name)(volume, expected, kernel)
    result = getattr(vd, name)(chunked(volume, chunking), kernel, fill=-7.0).compute()
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "volume, kernel, match",
    [
        (np.zeros(SHAPE), np.ones((3, 4, 3)), "odd extent"),
        (np.zeros((2, 14, 16)), np.ones((7, 3, 3)), "exceed the volume"),
        (np.zeros((14, 16)), np.ones((3, 3, 3)), "3-D"),
    ],
    ids=["even-kernel", "half-width-too-large", "2-D-volume"],
)
def test_filters_refuse_what_the_module_refuses(volume, kernel, match):
    with pytest.raises(ValueError, match=match):
        vd.average(volume, kernel)


# ----- label maps --------------------------------------------------------------------


@pytest.mark.parametrize("chunking", CHUNKINGS)
def test_label_maps_equal_the_whole_volume_call(rng, chunking):
    rw = needs("regionWorks", "relabel")
    labels = rng.integers(0, 40, SHAPE).astype(np.uint32)  # labels 30..39 have no entry
    original = labels.copy()
    table = rng.integers(0, 1000, 30).astype(np.uint32)
    values = rng.normal(size=30).astype(np.float32)
    expected = labels.copy()
    rw.relabel(expected, table)
    painted = np.full(SHAPE, 0.5, np.float32)
    rw.labelToFloat(labels, values, painted)

    source = chunked(labels, chunking)
    np.testing.assert_array_equal(vd.relabel(source, table).compute(), expected)
    np.testing.assert_array_equal(vd.labelToFloat(source, values, fill=0.5).compute(), painted)
    np.testing.assert_array_equal(labels, original)  # the chunks are never written in place


def _task_sizes(array):
    return {key: len(pickle.dumps(task)) for key, task in dict(array.__dask_graph__()).items()}


@pytest.mark.parametrize("which", ["relabel", "labelToFloat", "momentOfInertia", "setVoronoi"])
def test_a_table_is_one_graph_key(rng, which):
    """The table is shipped once per worker: one key holds it, and no chunk's task
    carries a copy."""
    labels = da.from_array(rng.integers(0, 9, SHAPE).astype(np.uint32), chunks=4)
    big = 40_000
    if which == "relabel":
        result = vd.relabel(labels, np.arange(big, dtype=np.uint32))
    elif which == "labelToFloat":
        result = vd.labelToFloat(labels, np.ones(big, np.float32))
    elif which == "momentOfInertia":
        result = vd.momentOfInertia(labels, np.ones((big // 3, 3), np.float32))[0]
    else:
        offsets = np.zeros((big // 3, 3), np.int32)
        result = vd.setVoronoi(labels, labels.astype(np.float32), offsets, np.zeros(2, np.int32))
    sizes = sorted(_task_sizes(result).values(), reverse=True)
    assert sizes[0] > big and sizes[1] < 10_000


# ----- per-label chain ---------------------------------------------------------------


def grain_labels(rng):
    """Blobs, single voxels, absent labels, a label lying in the plane z = 0, and
    label 1 on a lattice of spacing 2, so that it spans every chunk."""
    labels = np.zeros(SHAPE, np.uint32)
    z, y, x = np.indices(SHAPE)
    for L in range(2, 14):
        c = rng.uniform(0, SHAPE)
        r = rng.uniform(1.0, 4.0, 3)
        labels[(((z - c[0]) / r[0]) ** 2 + ((y - c[1]) / r[1]) ** 2 + ((x - c[2]) / r[2]) ** 2) <= 1] = L
    labels[rng.random(SHAPE) < 0.02] = 20  # scattered voxels of one label
    labels[tuple(rng.integers(0, SHAPE, (4, 3)).T)] = [21, 22, 23, 24]  # single voxels
    labels[0, 3:9, 2:12] = 25  # in the plane z = 0: its inertia is skipped
    labels[::2, ::2, ::2] = 1
    labels[::2, ::2, -1] = 1  # the last column too: some chunkings give it a chunk of its own
    return labels, 30  # labels 14..19 and 26..29 are absent


@pytest.mark.parametrize("rows", [30, None], ids=["n-given", "n-None"])
@pytest.mark.parametrize("chunking", CHUNKINGS)
def test_chain_equals_the_whole_volume_call(rng, chunking, rows):
    """n=None gives the tables of the largest label + 1 rows (labels 1..25 here)."""
    labels, n = grain_labels(rng)
    boxes, counts, centres, values, vectors = in_memory_chain(labels, n)
    size = n if rows else int(labels.max()) + 1
    source = chunked(labels, chunking)
    lazy_centres = vd.centresOfMass(source, rows)
    got = dask.compute(
        vd.boundingBoxes(source, rows),
        vd.volumes(source, rows),
        lazy_centres,
        *vd.momentOfInertia(source, lazy_centres),
    )
    assert [len(t) for t in got] == [size] * 5
    np.testing.assert_array_equal(got[0][1:], boxes[1:size])
    np.testing.assert_array_equal(got[1][1:], counts[1:size])
    np.testing.assert_array_equal(got[2][1:], centres[1:size])
    assert not got[0][0].any() and got[1][0] == 0 and not got[2][0].any()
    assert_inertia_close(got[3], got[4], values[:size], vectors[:size])
    assert got[3][25].tolist() == [0, 0, 0]  # centre z = 0: skipped


def test_one_compute_of_the_chain_reads_each_chunk_once(rng):
    labels, _ = grain_labels(rng)
    reads = []

    def read(block, block_info=None):
        reads.append(block_info[None]["chunk-location"])
        return block

    source = chunked(labels, "uneven").map_blocks(read, dtype=np.uint32)
    centres = vd.centresOfMass(source)
    dask.compute(vd.boundingBoxes(source), vd.volumes(source), centres, *vd.momentOfInertia(source, centres))
    assert sorted(reads) == sorted(np.ndindex(*source.numblocks))


def test_chunk_tasks_do_not_depend_on_n(rng):
    """The same chunk tasks serve every table and every n, so a chunk's work
    cannot grow with the table's rows."""
    labels, _ = grain_labels(rng)
    source = chunked(labels, "uneven")

    def keys(array):
        return {k for k in dict(array.__dask_graph__()) if "label-sums" in str(k)}

    small = keys(vd.volumes(source, 30))
    assert len(small) >= np.prod(source.numblocks)
    assert keys(vd.centresOfMass(source, 4_000_000)) == small
    assert keys(vd.momentOfInertia(source, np.ones((4_000_000, 3), np.float32))[0]) == small


@pytest.mark.parametrize("minimum", [0, 1, 40])
def test_centres_keep_the_minimum_count_rule(rng, minimum):
    """0: absent labels get NaN; 40: small labels get (0, 0, 0)."""
    labels, n = grain_labels(rng)
    _, _, centres, _, _ = in_memory_chain(labels, n, minimum)
    got = vd.centresOfMass(chunked(labels, "uneven"), n, minimum).compute()
    np.testing.assert_array_equal(got[1:], centres[1:])


def test_chain_with_sparse_large_label_numbers(rng):
    """Few labels with numbers far above the voxels of a chunk take the sorted path."""
    n = 200_000
    labels = np.zeros(SHAPE, np.uint32)
    names = rng.choice(np.arange(1, n), 12, replace=False)
    for name in names:
        c = rng.integers(0, SHAPE)
        labels[c[0] : c[0] + 3, c[1] : c[1] + 4, c[2] : c[2] + 5] = name
    boxes, counts, centres, values, vectors = in_memory_chain(labels, n)
    source = chunked(labels, "smaller-than-kernel")
    got = dask.compute(
        vd.boundingBoxes(source, n),
        vd.volumes(source, n),
        vd.centresOfMass(source, n),
        *vd.momentOfInertia(source, centres),
    )
    np.testing.assert_array_equal(got[0][1:], boxes[1:])
    np.testing.assert_array_equal(got[1][1:], counts[1:])
    np.testing.assert_array_equal(got[2][1:], centres[1:])
    assert_inertia_close(got[3], got[4], values, vectors)


@pytest.mark.parametrize("which", ["boundingBoxes", "volumes", "centresOfMass"])
def test_chain_refuses_a_label_without_a_row(rng, which):
    """The message names the largest label, whichever chunk fails first."""
    labels, n = grain_labels(rng)
    with pytest.raises(
        ValueError,
        match=rf"{which}: the per-label tables have 20 rows, but the label volume holds "
        r"label 25 \(needs at least 26 rows\)",
    ):
        getattr(vd, which)(chunked(labels, "uneven"), 20).compute()


@pytest.mark.parametrize("shift", [0.25, -3.0], ids=["near", "far"])
def test_inertia_about_given_centres(rng, shift):
    """Centres that are not the labels' own: the tensor is taken about them, as
    in memory."""
    labels, n = grain_labels(rng)
    boxes, _, centres, _, _ = in_memory_chain(labels, n)
    moved = np.where(centres != 0, centres + np.float32(shift), 0).astype(np.float32)
    rw = pytest.importorskip("regionWorks")
    values, vectors = np.zeros((n, 3), np.float32), np.zeros((n, 9), np.float32)
    rw.momentOfInertia(labels, boxes, moved, values, vectors)
    got = dask.compute(*vd.momentOfInertia(chunked(labels, "uneven"), moved))
    assert_inertia_close(*got, values, vectors)


def test_tied_moments_follow_the_exact_tensor(rng):
    """Labels symmetric under swapping y and x (with a non-dyadic centre along z,
    where the in-memory sums round): their moments tie exactly, and moments and
    axes are the solver's on the tensor of exact sums, bit for bit; the
    in-memory call's axes span the same planes."""
    import reference as ref

    labels = np.zeros((20, 20, 20), np.uint32)
    labels[1:4, 2:7, 2:7] = 1  # a square slab ...
    labels[4, 3:6, 3:6] = 1  # ... with a smaller cap: centre z = 2.55...
    z, y, x = np.indices(labels.shape)
    disc = ((y - 13) ** 2 + (x - 12) ** 2 <= 9) & (z >= 9) & (z < 16)
    labels[disc & ((z < 15) | ((y - 13) ** 2 + (x - 12) ** 2 <= 2))] = 2
    labels[10:13, 2:5, 2:5] = 3  # a cube: three equal moments
    n = 4
    _, _, centres, values, vectors = in_memory_chain(labels, n)
    source = da.from_array(labels, chunks=7)
    got_values, got_vectors = dask.compute(*vd.momentOfInertia(source, vd.centresOfMass(source, n)))
    assert_inertia_close(got_values, got_vectors, values, vectors)
    for L in range(1, n):
        lam, vec = ref.eigen_symmetric3(ref.exact_inertia_tensor(labels, L))
        want = lam[::-1].astype(np.float32)
        np.testing.assert_array_equal(got_values[L], want)
        np.testing.assert_array_equal(got_vectors[L], vec[:, ::-1].T.ravel().astype(np.float32))
        assert len(set(want.tolist())) < 3  # a tie


def test_graph_grows_with_chunks_not_labels(rng):
    few = np.ones((32, 32, 32), np.uint32)
    many = np.arange(1, 32**3 + 1, dtype=np.uint32).reshape(few.shape)
    counts = []
    for labels, n in [(few, 2), (many, 32**3 + 1)]:
        source = da.from_array(labels, chunks=8)  # 64 chunks
        tables = [vd.centresOfMass(source, n), *vd.momentOfInertia(source, np.ones((n, 3), np.float32))]
        counts.append(len(set().union(*(dict(t.__dask_graph__()) for t in tables))))
    assert counts[0] == counts[1] < 4 * 64


def test_building_graphs_computes_nothing():
    def refuse(block):
        raise AssertionError("computed while building the graph")

    labels = da.zeros(SHAPE, np.uint32, chunks=5).map_blocks(refuse, dtype=np.uint32)
    grey = labels.astype(np.float32)
    centres = vd.centresOfMass(labels, 4)
    unknown = [vd.boundingBoxes(labels), vd.volumes(labels), *vd.momentOfInertia(labels, vd.centresOfMass(labels))]
    assert [str(a.shape) for a in unknown] == ["(nan, 6)", "(nan,)", "(nan, 3)", "(nan, 9)"]
    built = [
        vd.average(grey, np.ones((3, 3, 3))),
        vd.relabel(labels, np.arange(4)),
        vd.labelToFloat(labels, np.ones(4)),
        vd.boundingBoxes(labels, 4),
        vd.volumes(labels, 4),
        *vd.momentOfInertia(labels, centres),
        vd.porosityFieldBinary(labels.astype(np.uint8), [[1, 2, 3]], [2]),
        vd.setVoronoi(labels, grey, np.zeros((1, 3), np.int32), np.zeros(2, np.int32)),
    ]
    assert [a.shape for a in built[3:7]] == [(4, 6), (4,), (4, 3), (4, 9)]


def test_symmetric_solver_replays_the_module_solver(rng):
    """The merged tensors are decomposed as momentOfInertia decomposes its own:
    bit for bit against the operation-by-operation replay, on random, integer,
    diagonal, rank-one, zero and repeated-eigenvalue matrices."""
    import reference as ref

    from voxelworks._chunks import symmetricEigen as eigh3

    a = rng.normal(size=(60, 3, 3))
    b = rng.integers(-4, 5, size=(60, 3, 3)).astype(np.float64)
    v = rng.normal(size=(30, 3))
    matrices = np.concatenate(
        [
            a + np.swapaxes(a, 1, 2),
            b + np.swapaxes(b, 1, 2),
            np.einsum("ki,kj->kij", v, v) * 1e4,
            [np.diag(d) for d in rng.integers(-2, 3, size=(30, 3)).astype(np.float64)],
            np.zeros((2, 3, 3)),
            [np.eye(3) * 3.0, [[2.0, 1.0, 0.0], [1.0, 2.0, 0.0], [0.0, 0.0, 3.0]]],
        ]
    )
    values, vectors = eigh3(matrices)
    for m, got_values, got_vectors in zip(matrices, values, vectors):
        want_values, want_vectors = ref.eigen_symmetric3(m)
        np.testing.assert_array_equal(got_values, want_values)
        np.testing.assert_array_equal(got_vectors, want_vectors)


def test_label_sums_are_exact_and_merge_over_any_split(rng):
    """Counts, corners and sums in the volume's coordinates against Python's
    integers, with an origin far enough out that the second-order sums need
    more than 64 bits; a chunk split in two and merged gives the same table."""
    from voxelworks import _chunks

    block = rng.integers(0, 6, (5, 6, 7)).astype(np.uint32)
    block[block == 5] = 2**32 - 1
    origin = (2**31 - 9, 2**30, 12345)
    table = _chunks.labelSums(block, origin)
    split = _chunks.mergeSums(
        [
            _chunks.labelSums(block[:, :, :3], origin),
            _chunks.labelSums(block[:, :, 3:], (origin[0], origin[1], origin[2] + 3)),
            _chunks.labelSums(block[:0], origin),
        ]
    )
    np.testing.assert_array_equal(split, table)
    coords = [c.astype(object) + o for c, o in zip(np.indices(block.shape), origin)]
    assert table[:, 0].tolist() == [1, 2, 3, 4, 2**32 - 1]
    for row in table:
        at = block == row[0]
        c = [k[at] for k in coords]
        assert row[1] == at.sum()
        assert row[2:5].tolist() == [k.min() for k in c] and row[5:8].tolist() == [k.max() for k in c]
        assert row[8:11].tolist() == [k.sum() for k in c]
        wide = [int(row[11 + 2 * k]) % 2**64 + int(row[12 + 2 * k]) * 2**64 for k in range(6)]
        pairs = [(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]
        assert wide == [(c[a] * c[b]).sum() for a, b in pairs]


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda c: c.labelSums(np.zeros((2, 2), np.uint32), (0, 0, 0)), "3-D"),
        (lambda c: c.labelSums(np.zeros((2, 2, 2), np.uint32), (0, 0)), "3 coordinates"),
        (lambda c: c.labelSums(np.zeros((2, 2, 2), np.uint32), (0, -1, 0)), r"0 \.\. 2\^31"),
        (lambda c: c.mergeSums([np.zeros((2, 5), np.int64)]), r"\(K, 23\)"),
        (lambda c: c.inertiaTables(np.zeros((0, 23), np.int64), np.zeros((4, 2), np.float32)), r"\(n, 3\)"),
        (lambda c: c.symmetricEigen(np.zeros((2, 3))), r"\(M, 3, 3\)"),
        (
            lambda c: c.windowTallies(
                np.zeros((2, 2, 2), np.uint8), (0, 0, 0), np.zeros((3, 3), np.int32), np.zeros(2, np.int32)
            ),
            "at least 3",
        ),
        (lambda c: c.average(np.zeros((4, 4, 4), np.float32), np.ones((3, 2, 3), np.float32), 0.0), "odd extent"),
    ],
    ids=[
        "2-D-chunk",
        "short-origin",
        "negative-origin",
        "table-width",
        "centres-shape",
        "matrices-shape",
        "short-half-widths",
        "even-kernel",
    ],
)
def test_native_helpers_refuse_what_they_cannot_read(call, match):
    from voxelworks import _chunks

    with pytest.raises(ValueError, match=match):
        call(_chunks)


# ----- porosity at points ------------------------------------------------------------


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("reach", [600, 0], ids=["reach-beyond-volume", "reach-0"])
def test_porosity_equals_the_whole_volume_call(rng, chunking, reach):
    gw = needs("gaugeWorks", "porosityFieldBinary")
    volume = rng.choice(np.array([0, 37, 100, 180, 255], np.uint8), size=SHAPE)
    points = np.concatenate(
        [
            rng.integers(-3, np.array(SHAPE) + 3, (120, 3)),  # some outside the volume
            [[0, 0, 0], [11, 13, 15], [-40, 5, 5], [5, 500, 5]],
        ]
    ).astype(np.int32)
    half = rng.integers(-1, 4, len(points)).astype(np.int32)
    half[-1] = 600  # the largest half-width exceeds the volume
    half = np.minimum(half, reach)  # with reach 0, the chunks are not extended at all
    expected = np.zeros(len(points), np.float32)
    gw.porosityFieldBinary(volume, points, half, expected)
    got = vd.porosityFieldBinary(chunked(volume, chunking), points, half).compute()
    np.testing.assert_array_equal(got, expected)


def test_porosity_tasks_hold_one_chunk(rng):
    """A window as large as the volume does not gather the volume into one task:
    every task reads at most one chunk."""
    from dask.core import get_dependencies

    volume = da.from_array(rng.integers(0, 101, SHAPE).astype(np.uint8), chunks=4)
    result = vd.porosityFieldBinary(volume, [[6, 7, 8], [0, 0, 0], [11, 0, 15]], [600, 1, 3])
    graph = dict(result.__dask_graph__())
    chunks = set(dict(volume.__dask_graph__()))
    assert max(len(get_dependencies(graph, k) & chunks) for k in graph) == 1
    expected = np.zeros(3, np.float32)
    pytest.importorskip("gaugeWorks").porosityFieldBinary(
        volume.compute(),
        np.array([[6, 7, 8], [0, 0, 0], [11, 0, 15]], np.int32),
        np.array([600, 1, 3], np.int32),
        expected,
    )
    np.testing.assert_array_equal(result.compute(), expected)


def test_porosity_refusals_and_no_points():
    volume = da.zeros(SHAPE, np.uint8, chunks=5)
    with pytest.raises(ValueError, match=r"\(N, 3\)"):
        vd.porosityFieldBinary(volume, np.zeros((4, 2)), np.zeros(4))
    with pytest.raises(ValueError, match="at least 4"):
        vd.porosityFieldBinary(volume, np.zeros((4, 3)), np.zeros(3))
    with pytest.raises(TypeError, match="in-memory"):
        vd.porosityFieldBinary(volume, da.zeros((4, 3), chunks=2), np.zeros(4))
    assert vd.porosityFieldBinary(volume, np.zeros((0, 3)), []).compute().shape == (0,)


# ----- seeded assignment -------------------------------------------------------------


@pytest.mark.parametrize("chunking", CHUNKINGS)
def test_set_voronoi_equals_the_whole_volume_call(rng, chunking):
    rw = needs("regionWorks", "setVoronoi")
    ndi = pytest.importorskip("scipy.ndimage")
    seeds = np.zeros(SHAPE, np.uint32)
    seeds[tuple(rng.integers(0, SHAPE, (10, 3)).T)] = rng.integers(1, 6, 10)
    distance = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    offsets, shell = offset_shells(3)
    expected = np.full(SHAPE, 99, np.uint32)
    rw.setVoronoi(seeds, distance, expected, offsets, shell)
    got = vd.setVoronoi(chunked(seeds, chunking), chunked(distance, chunking), offsets, shell, fill=99).compute()
    np.testing.assert_array_equal(got, expected)


# ----- on a cluster ------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore:Creating scratch directories is taking a surprisingly long time")
def test_local_cluster_with_worker_processes_and_zarr(rng, tmp_path):
    """Every task pickles and runs in other processes, reading chunks from zarr
    on disk; tables may be Futures; results are those of the in-memory calls."""
    distributed = pytest.importorskip("distributed")
    zarr = pytest.importorskip("zarr")
    sw = needs("sieveWorks", "average")
    gw = needs("gaugeWorks", "porosityFieldBinary")
    labels, n = grain_labels(rng)
    boxes, counts, centres, values, vectors = in_memory_chain(labels, n)
    grey = rng.normal(size=SHAPE).astype(np.float32)
    kernel = np.ones((3, 3, 3), np.float32)
    smooth = np.zeros(SHAPE, np.float32)
    sw.average(grey, smooth, kernel)
    coded = rng.choice(np.array([0, 100, 255], np.uint8), size=SHAPE)
    points = rng.integers(-2, 16, (40, 3)).astype(np.int32)
    half = rng.integers(0, 9, 40).astype(np.int32)
    porosity = np.zeros(40, np.float32)
    gw.porosityFieldBinary(coded, points, half, porosity)
    table = np.arange(n, dtype=np.uint32)[::-1].copy()
    relabelled = labels.copy()
    pytest.importorskip("regionWorks").relabel(relabelled, table)

    stored = {}
    for name, array in [("labels", labels), ("grey", grey), ("coded", coded)]:
        da.from_array(array, chunks=(5, 6, 7)).to_zarr(str(tmp_path / f"{name}.zarr"))  # the last chunks smaller
        stored[name] = da.from_zarr(str(tmp_path / f"{name}.zarr"))
    assert zarr.open(str(tmp_path / "labels.zarr")).shape == SHAPE

    source = stored["labels"]
    lazy_centres = vd.centresOfMass(source)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            got = client.compute(
                [
                    vd.boundingBoxes(source, n),
                    lazy_centres,
                    *vd.momentOfInertia(source, lazy_centres),
                    vd.average(stored["grey"], kernel),
                    vd.porosityFieldBinary(stored["coded"], points, half),
                ],
                sync=True,
            )
            [future_centres, future_table] = client.scatter([centres, table])
            from_futures = client.compute(
                [*vd.momentOfInertia(source, future_centres), vd.relabel(source, future_table)], sync=True
            )
    np.testing.assert_array_equal(got[0][1:], boxes[1:])
    np.testing.assert_array_equal(got[1][1:], centres[1:26])
    assert_inertia_close(got[2], got[3], values[:26], vectors[:26])
    np.testing.assert_array_equal(got[4], smooth)
    np.testing.assert_array_equal(got[5], porosity)
    assert_inertia_close(from_futures[0], from_futures[1], values, vectors)
    np.testing.assert_array_equal(from_futures[2], relabelled)


def test_example_agrees_with_the_in_memory_calls(capsys):
    """examples/dask_chunks.py on small grains: boxes, counts, centres and the
    average come out identical (the inertia to float32 rounding)."""
    needs("sieveWorks", "average")
    import sys
    from pathlib import Path

    examples = str(Path(__file__).resolve().parent.parent / "examples")
    sys.path.insert(0, examples)
    try:
        from dask_chunks import run
        from grains import make_grains

        run(make_grains((32, 32, 32), 6, seed=3))
    finally:
        sys.path.remove(examples)
    out = capsys.readouterr().out
    for table in ["boxes", "voxel counts", "centres", "average 5^3"]:
        assert f"{table:18s} identical" in out, out
