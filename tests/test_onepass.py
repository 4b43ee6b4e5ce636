"""The one-pass table: every per-label quantity from one read of the labels
(slab by slab in memory, chunk by chunk on dask), equal to the modules and to
plain NumPy whatever the blocks, and the chunked path's memory bounded by its
chunks rather than the volume."""

import importlib
import subprocess
import sys

import numpy as np
import pytest
import reference as ref
from oracle import in_memory_chain, in_memory_contacts

pd = pytest.importorskip("pandas")
da = pytest.importorskip("dask.array")

vm = importlib.import_module("voxelworks.tables")
onepass = importlib.import_module("voxelworks.tables._onepass")
chunks_module = importlib.import_module("voxelworks._chunks")


def packing(rng, shape=(18, 21, 23), cell=5, radius=3.2):
    """Touching grains: balls around jittered grid points cut by their Voronoi
    cells, so that grains meet through faces, edges and corners, with pores
    between; label values scattered over 32 bits."""
    grid = [np.arange(cell // 2, s, cell) for s in shape]
    seeds = np.stack(np.meshgrid(*grid, indexing="ij"), -1).reshape(-1, 3).astype(np.float64)
    seeds += rng.uniform(-1.2, 1.2, seeds.shape)
    points = np.indices(shape).reshape(3, -1).T.astype(np.float64)
    d2 = ((points[:, None, :] - seeds[None, :, :]) ** 2).sum(-1)
    nearest = d2.argmin(1)
    inside = d2[np.arange(len(points)), nearest] <= radius**2
    names = rng.choice(2**32 - 1, len(seeds), replace=False).astype(np.uint32) + 1
    return np.where(inside, names[nearest], 0).astype(np.uint32).reshape(shape)


def dense(labels):
    """The labels numbered 1 .. K in order, for the modules' tables."""
    names, inverse = np.unique(labels, return_inverse=True)
    return names, inverse.reshape(labels.shape).astype(np.uint32)


@pytest.fixture
def grains(rng):
    labels = packing(rng)
    grey = rng.normal(100, 30, labels.shape)
    return labels, grey


def test_table_equals_the_modules_and_numpy(grains):
    """Boxes, counts, centres and coordination equal the modules bit for bit,
    with a grey volume beside the labels; moments and axes are the module's
    solver on the exact tensor, bit for bit (each axis turned by the sign rule)."""
    labels, grey = grains
    names, numbered = dense(labels)
    n = len(names)
    boxes, counts, centres, values, vectors = in_memory_chain(numbered, n)
    ncontacts, _, _ = in_memory_contacts(numbered, n)
    table = vm.measure(labels, grey.astype(np.float32))
    np.testing.assert_array_equal(table["label"], names[1:])
    rows = np.arange(1, n)
    for j, name in enumerate(vm.BOX_COLUMNS):
        np.testing.assert_array_equal(table[name], boxes[rows, j], err_msg=name)
    np.testing.assert_array_equal(table["voxels"], counts[rows])
    np.testing.assert_array_equal(table[["centre_z", "centre_y", "centre_x"]], centres[rows])
    np.testing.assert_array_equal(table["coordination"], ncontacts[rows])
    assert table["coordination"].max() > 3  # grains that meet several others
    measured = np.all(centres[rows] != 0, axis=1)
    for i in np.flatnonzero(measured)[:40]:
        lam, vec = ref.eigen_symmetric3(ref.exact_inertia_tensor(numbered, i + 1))
        got = table.iloc[i]
        np.testing.assert_array_equal(
            got[[f"moment_{k}" for k in range(3)]].to_numpy(np.float32), lam[::-1].astype(np.float32)
        )
        np.testing.assert_array_equal(
            got[[f"axis_{k}_{a}" for k in range(3) for a in "zyx"]].to_numpy(np.float32),
            ref.sign_rule(vec[:, ::-1].T.astype(np.float32)).ravel(),
        )
    # The module's own moments agree to float32 rounding.
    scale = np.abs(values[rows][measured]).max(axis=1, keepdims=True)
    got = table.loc[measured, [f"moment_{k}" for k in range(3)]].to_numpy()
    assert np.all(np.abs(got - values[rows][measured]) <= 1e-5 * scale)


@pytest.mark.parametrize("dtype", ["uint8", "int16", "uint16", "int32", "uint64", "float64", "float16"])
def test_blocks_of_any_size_give_the_same_table(grains, monkeypatch, dtype):
    """Slabs of one plane, of a few planes, and the whole volume; one thread or
    all; chunks of any shape: the same table, bit for bit (grey sums of floats
    and of 32- and 64-bit integers add in block order: equal to rounding)."""
    labels, grey = grains
    grey = np.clip(grey, 0, 250).astype(dtype)
    whole = vm.measure(labels, grey)
    monkeypatch.setattr(onepass, "SLAB_VOXELS", 1)
    monkeypatch.setattr(onepass, "MERGE_EVERY", 3)
    thin = vm.measure(labels, grey)
    monkeypatch.setattr(onepass, "threads", lambda: 1)
    alone = vm.measure(labels, grey)
    chunked = vm.measure(da.from_array(labels, chunks=(4, 7, 5)), da.from_array(grey, chunks=(4, 7, 5)), compute=True)
    exact = np.dtype(dtype).itemsize <= 2 and np.dtype(dtype).kind in "iu"
    pd.testing.assert_frame_equal(thin, alone)  # slabs depend on the shape alone, not on the cores
    for other in (thin, chunked):
        if exact:
            pd.testing.assert_frame_equal(other, whole)
        else:
            pd.testing.assert_frame_equal(other, whole, check_exact=False, rtol=1e-12, atol=1e-9)
            same = [c for c in whole.columns if c not in ("grey_mean", "grey_std")]
            pd.testing.assert_frame_equal(other[same], whole[same])


def test_coordination_equals_the_module_across_slabs_on_both_paths(grains, monkeypatch):
    """The corner contacts behind the coordination column, found slab by slab
    (slabs of one plane: contacts across every slab face) and chunk by chunk."""
    labels, _ = grains
    names, numbered = dense(labels)
    ncontacts, _, _ = in_memory_contacts(numbered, len(names))
    monkeypatch.setattr(onepass, "SLAB_VOXELS", 300)
    thin = ((1, 2, 5, 10), (2, 1, 18), (3, 1, 2, 17))  # chunks one and two voxels thin
    for source in (labels, da.from_array(labels, chunks=(5, 4, 9)), da.from_array(labels, chunks=thin)):
        table = vm.measure(source, compute=True)
        np.testing.assert_array_equal(table["coordination"], ncontacts[1:])


def corner_pairs(labels):
    """The corner-contact rule read in plain NumPy: each interior voxel records the
    pair it makes with its last corner neighbour (in the rule's order) of another
    non-zero label; every pair that touches is listed, with or without voxels."""
    inner = labels[1:-1, 1:-1, 1:-1].astype(np.int64)
    last = np.zeros_like(inner)
    touching = set()
    for dz, dy in ((-1, -1), (-1, 1), (1, -1), (1, 1)):
        for dx in (-1, 1):
            n = labels[1 + dz : labels.shape[0] - 1 + dz, 1 + dy : labels.shape[1] - 1 + dy, 1 + dx :]
            n = n[:, :, : inner.shape[2]].astype(np.int64)
            meets = (n != 0) & (n != inner) & (inner != 0)
            last = np.where(meets, n, last)
            touching |= set(
                zip(np.minimum(inner, n)[meets].tolist(), np.maximum(inner, n)[meets].tolist(), strict=True)
            )
    met = last != 0
    low, high = (np.minimum(inner, last)[met].astype(np.uint64), np.maximum(inner, last)[met].astype(np.uint64))
    voxels = dict.fromkeys(touching, 0)
    for key, count in zip(*np.unique(low << np.uint64(32) | high, return_counts=True), strict=True):
        voxels[(int(key) >> 32, int(key) & 0xFFFFFFFF)] = int(count)
    keys = sorted(voxels)
    return np.array([a << 32 | b for a, b in keys], np.uint64).view(np.int64), np.array([voxels[k] for k in keys])


@pytest.mark.parametrize("cell, radius", [(5, 3.2), (3, 2.4)], ids=["faces", "junctions"])
def test_block_pairs_and_their_voxels_follow_the_corner_rule(rng, cell, radius):
    """Pair codes and contact voxels of a whole block against the rule in NumPy,
    on packings from broad faces to dense junctions of many grains."""
    labels = packing(rng, shape=(14, 17, 19), cell=cell, radius=radius)
    shape = np.asarray(labels.shape, np.int64)
    _, _, codes, voxels = chunks_module.blockTable(
        labels,
        np.r_[[0, 0, 0], shape].astype(np.int64),
        np.zeros(3, np.int64),
        shape,
        None,
        np.r_[[1, 1, 1], shape - 1],
    )
    expected_codes, expected_voxels = corner_pairs(labels)
    np.testing.assert_array_equal(codes, expected_codes)
    np.testing.assert_array_equal(voxels, expected_voxels)


def test_nan_grey_values_mark_their_grain():
    labels = np.zeros((5, 5, 5), np.uint8)
    labels[1:3, 1:3, 1:3] = 1
    labels[3:, 3:, 3:] = 2
    grey = np.arange(125, dtype=np.float32).reshape(labels.shape)
    grey[2, 2, 2] = np.nan
    table = vm.measure(labels, grey).set_index("label")
    assert np.isnan(table.loc[1, ["grey_mean", "grey_std", "grey_min", "grey_max"]].to_numpy(np.float64)).all()
    assert table.loc[2, "grey_min"] == grey[3, 3, 3] and table.loc[2, "grey_max"] == grey[4, 4, 4]


@pytest.mark.parametrize("chunked", [False, True], ids=["numpy", "dask"])
def test_progress_counts_voxels(grains, monkeypatch, chunked):
    labels, grey = grains
    monkeypatch.setattr(onepass, "SLAB_VOXELS", 2000)
    calls = []
    source = da.from_array(labels, chunks=(6, 21, 23)) if chunked else labels
    vm.measure(source, compute=True, progress=lambda step, done, total: calls.append((done, total)))
    done = [d for d, _ in calls]
    assert {t for _, t in calls} == {labels.size}
    assert done == sorted(done) and done[-1] == labels.size and len(set(done)) >= 3


def block_call(**change):
    args = {
        "block": np.zeros((4, 4, 4), np.uint32),
        "core": [1, 1, 1, 3, 3, 3],
        "origin": [0, 0, 0],
        "shape": [4, 4, 4],
        "grey": None,
        "visit": [1, 1, 1, 3, 3, 3],
    }
    args.update(change)
    return lambda: chunks_module.blockTable(**args)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (block_call(core=[0, 0, 0, 5, 4, 4]), ValueError, r"core \(argument 2\) must lie in the block"),
        (block_call(core=[0, 0, 0]), ValueError, "core .* must hold 6 coordinates"),
        (block_call(shape=[4, 4, 3]), ValueError, "volume shape .* must hold the block"),
        (block_call(visit=[0, 1, 1, 3, 3, 3]), ValueError, "visit .* must leave one voxel of the label block"),
        (block_call(visit=[1, 1, 1]), ValueError, "visit .* must hold 6 coordinates"),
        (block_call(grey=np.zeros((2, 2, 3))), ValueError, r"grey block .* must have the shape \(2, 2, 2\)"),
        (block_call(grey=np.zeros((2, 2, 2), complex)), TypeError, "grey block .* must be an array of"),
    ],
    ids=["core-outside", "core-short", "shape", "halo", "visit-short", "grey-shape", "grey-type"],
)
def test_block_table_refuses_what_it_cannot_read(call, error, match):
    with pytest.raises(error, match=f"blockTable: {match}"):
        call()


PEAK = """
import sys, tracemalloc
import numpy as np, dask, dask.array as da
import voxelworks.tables as vm
path, edge, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
from voxelworks.io import from_mapped
labels = np.load(path, mmap_mode="r")
small = da.from_array(np.ones((3, 3, 3), np.uint32))
vm.measure(small, compute=True)  # imports are not what is measured
tracemalloc.start()
with dask.config.set(scheduler="threads", num_workers=2):
    table = vm.measure(from_mapped(labels, chunk), compute=True)
print(tracemalloc.get_traced_memory()[1], len(table), 0)
"""


@pytest.mark.slow
def test_chunked_memory_is_bounded_by_chunks_not_the_volume(tmp_path):
    """A memory-mapped volume is read a chunk at a time and no task holds a
    neighbour's chunk: what stays allocated is the thin outer slabs of about a
    layer of chunks. With the same chunks, 8 times the voxels give about 4 times
    the peak (a layer's area, give or take the order two threads take the tasks
    in), well short of the 8 times a peak that followed the volume would give,
    and the peak stays a small part of the volume."""
    peaks = {}
    for edge in (96, 192):
        cell = edge // 12
        z, y, x = np.indices((edge,) * 3) // cell
        labels = (1 + (z * 12 + y) * 12 + x).astype(np.uint32)
        labels[::cell] = 0
        path = tmp_path / f"labels{edge}.npy"
        np.save(path, labels)
        del z, y, x, labels
        done = subprocess.run(
            [sys.executable, "-c", PEAK, str(path), str(edge), "48"], capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, done.stderr
        peak, rows, _ = (int(v) for v in done.stdout.splitlines()[-1].split())
        assert rows == 12**3
        peaks[edge] = peak
    assert peaks[192] < 192**3 * 4 / 3, peaks  # the volume is 27 MiB
    assert peaks[192] < 6 * peaks[96], peaks


@pytest.mark.parametrize(
    "index",
    [np.s_[1:4, 2:5, :], np.s_[:, :, :], np.s_[1:4, 2:5, 1:7], np.s_[::2, :, :], np.s_[3, :, :]],
    ids=["whole-rows", "all", "part-rows", "strided", "plane"],
)
def test_mapped_slices_read_what_the_array_holds(tmp_path, index):
    """Blocks of whole rows are read with plain reads, others through the mapping:
    both give the array's values."""
    values = np.arange(5 * 6 * 7, dtype=np.uint32).reshape(5, 6, 7)
    np.save(tmp_path / "v.npy", values)
    mapped = importlib.import_module("voxelworks.io._mapped").MappedSlices(np.load(tmp_path / "v.npy", mmap_mode="r"))
    np.testing.assert_array_equal(mapped[index], values[index])


def test_a_mapped_reader_pickles_as_its_file_not_its_voxels(tmp_path):
    """A task that carries the reader to another process carries the file's name:
    a pickled memmap would carry the whole volume."""
    import pickle

    values = np.arange(64**3, dtype=np.uint16).reshape(64, 64, 64)
    np.save(tmp_path / "v.npy", values)
    mapped = importlib.import_module("voxelworks.io._mapped").MappedSlices(np.load(tmp_path / "v.npy", mmap_mode="r"))
    data = pickle.dumps(mapped)
    assert len(data) < 1024
    np.testing.assert_array_equal(pickle.loads(data)[5:9, 3:60, 7:8], values[5:9, 3:60, 7:8])


def test_a_mapped_array_names_its_source_and_an_array_made_from_it_does_not(tmp_path):
    """The one pass reads a chunk straight from the file only for the array the
    reader made: a slice or a rechunk of it reads through its own graph."""
    from voxelworks._core.graph import direct_source
    from voxelworks.io import from_mapped

    values = np.arange(4 * 6 * 8, dtype=np.uint32).reshape(4, 6, 8)
    np.save(tmp_path / "v.npy", values)
    lazy = from_mapped(np.load(tmp_path / "v.npy", mmap_mode="r"), chunks=(2, 6, 8))
    np.testing.assert_array_equal(direct_source(lazy)[1:3, 2:4], values[1:3, 2:4])
    for derived in (lazy[1:], lazy.rechunk((4, 3, 8)), da.from_array(values)):
        assert direct_source(derived) is None
