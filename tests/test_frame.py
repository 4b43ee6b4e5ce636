"""Promises every function keeps, whatever it is given: outputs that share
memory with another argument or are misaligned are refused with nothing
written, misaligned inputs are read correctly, any thread count works, and a
forked child does not hang."""

import multiprocessing
import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import gaugeWorks as gw
import regionWorks as rw
import sieveWorks as sw
from voxelworks.fields import offset_shells


def _labels(rng, shape=(6, 7, 8), n=5):
    labels = rng.integers(0, n, shape).astype(np.uint32)
    labels[0, 0, 0] = n - 1
    return labels


def _boxes(labels):
    boxes = np.zeros((int(labels.max()) + 1, 6), np.uint16)
    rw.boundingBoxes(labels, boxes)
    return boxes


def _centres(labels, boxes):
    centres = np.zeros((len(boxes), 3), np.float32)
    rw.centresOfMass(labels, boxes, centres, 1)
    return centres


# Each entry: the function, a valid call, the positions of the arrays it
# writes. Every other array argument is an input.
def _calls(rng):
    labels = _labels(rng)
    boxes = _boxes(labels)
    centres = _centres(labels, boxes)
    n = len(boxes)
    seeds = np.zeros((9, 9, 9), np.uint32)
    seeds[4, 4, 4], seeds[2, 6, 3] = 1, 2
    offsets, shell = offset_shells(2)
    return {
        "boundingBoxes": (rw.boundingBoxes, [labels, np.zeros((n, 6), np.uint16)], [1]),
        "volumes": (rw.volumes, [labels, boxes, np.zeros(n, np.uint32)], [2]),
        "centresOfMass": (rw.centresOfMass, [labels, boxes, np.zeros((n, 3), np.float32), 1], [2]),
        "momentOfInertia": (
            rw.momentOfInertia,
            [labels, boxes, centres, np.zeros((n, 3), np.float32), np.zeros((n, 9), np.float32)],
            [3, 4],
        ),
        "labelToFloat": (
            rw.labelToFloat,
            [labels, rng.random(n, dtype=np.float32), np.zeros(labels.shape, np.float32)],
            [2],
        ),
        "relabel": (rw.relabel, [labels.copy(), np.arange(n, dtype=np.uint32)[::-1].copy()], [0]),
        "tetPixelLabel": (
            rw.tetPixelLabel,
            [
                np.zeros((6, 7, 8), np.uint32),
                np.array([[0, 1, 2, 3]], np.uint32),
                np.array([[0, 0, 0], [5, 0, 0], [0, 6, 0], [0, 0, 7]], np.float32),
                2,
            ],
            [0],
        ),
        "setVoronoi": (
            rw.setVoronoi,
            [seeds, rng.random(seeds.shape, dtype=np.float32) * 2, np.zeros(seeds.shape, np.uint32), offsets, shell],
            [2],
        ),
        "labelContacts": (
            rw.labelContacts,
            [
                labels,
                np.zeros(labels.shape, np.uint32),
                np.zeros(n, np.uint8),
                np.zeros((n, 8), np.uint32),
                np.zeros((64, 2), np.uint32),
            ],
            [1, 2, 3, 4],
        ),
        "computeCorrelationFunction": (
            gw.computeCorrelationFunction,
            [rng.random((9, 9, 9), dtype=np.float32), np.zeros((3, 2)), 1, 2],
            [1],
        ),
        "porosityFieldBinary": (
            gw.porosityFieldBinary,
            [
                rng.integers(0, 101, (6, 7, 8)).astype(np.uint8),
                np.array([[1, 2, 3], [4, 5, 6]], np.int32),
                np.array([1, 2], np.int32),
                np.zeros(2, np.float32),
            ],
            [3],
        ),
        "average": (
            sw.average,
            [rng.random((5, 6, 7), dtype=np.float32), np.zeros((5, 6, 7), np.float32), np.ones((3, 3, 3), np.float32)],
            [1],
        ),
        "variance": (
            sw.variance,
            [rng.random((5, 6, 7), dtype=np.float32), np.zeros((5, 6, 7), np.float32), np.ones((3, 3, 3), np.float32)],
            [1],
        ),
        "hessian": (
            sw.hessian,
            [rng.random((2, 3, 4), dtype=np.float32) for _ in range(9)]
            + [np.zeros((2, 3, 4), np.float32) for _ in range(12)],
            list(range(9, 21)),
        ),
    }


def _pairs():
    """(function, output, other array): each unordered pair once."""
    for name, (_, args, outputs) in _calls(np.random.default_rng(0)).items():
        arrays = [i for i, a in enumerate(args) if isinstance(a, np.ndarray)]
        for out in outputs:
            for other in arrays:
                if other not in outputs or other < out:
                    yield name, out, other


# relabel rewrites its volume in place, and a table inside that volume is read
# as rewritten; the filters and hessian read an input that an output overlaps
# from a copy (an in-place filter is a use they support). Two of hessian's
# twelve outputs in one memory are refused like any other pair; a few of them
# stand for all.
PAIRS = [
    p
    for p in _pairs()
    if p[0] not in ("average", "variance", "relabel") and (p[0] != "hessian" or p[1:] in [(10, 9), (20, 12), (15, 14)])
]


@pytest.mark.parametrize("name, out, other", PAIRS, ids=[f"{n}-{o}-{a}" for n, o, a in PAIRS])
def test_an_output_sharing_memory_with_another_argument_is_refused(rng, name, out, other):
    fn, args, _ = _calls(rng)[name]
    first, second = args[other], args[out]
    start = first.nbytes // 2 // 8 * 8  # the output begins inside the other array
    buffer = np.zeros(start + max(first.nbytes - start, second.nbytes), np.uint8)
    a = buffer[: first.nbytes].view(first.dtype).reshape(first.shape)
    b = buffer[start : start + second.nbytes].view(second.dtype).reshape(second.shape)
    a[...], b[...] = first, second
    args[other], args[out] = a, b
    before = buffer.copy()
    with pytest.raises(ValueError, match=f"{name}: .*shares memory with the"):
        fn(*args)
    assert_array_equal(buffer, before)


def _misaligned(a):
    """A copy of `a` whose memory starts one byte past an aligned address."""
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    view = buffer[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


def _run(fn, args, outputs):
    args = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    fn(*args)
    return [args[i] for i in outputs]


CALL_NAMES = list(_calls(np.random.default_rng(0)))


@pytest.mark.parametrize("name", CALL_NAMES)
def test_misaligned_inputs_give_the_results_of_aligned_ones(rng, name):
    fn, args, outputs = _calls(rng)[name]
    expected = _run(fn, args, outputs)
    moved = [
        _misaligned(a) if isinstance(a, np.ndarray) and i not in outputs and a.itemsize > 1 else a
        for i, a in enumerate(args)
    ]
    for got, want in zip(_run(fn, moved, outputs), expected):
        assert_array_equal(got, want)


@pytest.mark.parametrize("name", CALL_NAMES)
def test_a_misaligned_output_is_refused(rng, name):
    fn, args, outputs = _calls(rng)[name]
    out = next(i for i in outputs if args[i].itemsize > 1)
    args[out] = _misaligned(args[out])
    before = args[out].copy()
    with pytest.raises(TypeError, match=f"{name}: .*must be aligned for .*not aligned"):
        fn(*args)
    assert_array_equal(args[out], before)


# Outputs the caller would not see written: a converted copy would take the
# results away with it, so each is refused before any work.
def _wrong_dtype(a):
    return a.astype(np.float32 if a.dtype == np.float64 else np.float64 if a.dtype == np.float32 else np.int64)


def _strided(a):
    return np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)[..., ::2]


def _fortran(a):
    return np.asfortranarray(a)


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


WRONG_KINDS = {
    "dtype": (_wrong_dtype, r"(?!{dtype}\b)\w+ array of shape"),
    "strided": (_strided, ".*, not C-contiguous"),
    "fortran": (_fortran, ".*, not C-contiguous"),
    "read-only": (_read_only, ".*, read-only"),
    "list": (lambda a: a.tolist(), "list$"),
}
OUTPUT_KINDS = [
    (name, out, kind)
    for name, (_, args, outputs) in _calls(np.random.default_rng(0)).items()
    for out in outputs
    for kind in WRONG_KINDS
    if kind != "fortran" or args[out].ndim > 1
]


@pytest.mark.parametrize("name, out, kind", OUTPUT_KINDS, ids=[f"{n}-{o}-{k}" for n, o, k in OUTPUT_KINDS])
def test_an_output_of_the_wrong_kind_is_refused_with_nothing_written(rng, name, out, kind):
    fn, args, outputs = _calls(rng)[name]
    make, got = WRONG_KINDS[kind]
    dtype = args[out].dtype
    args[out] = make(args[out])
    assert kind not in ("strided", "fortran") or not args[out].flags.c_contiguous
    before = [np.array(args[i], copy=True) for i in outputs]
    message = rf"^{name}: .*\(argument {out + 1}\) must be a writable C-contiguous {dtype} array .*, got "
    with pytest.raises(TypeError, match=message + got.format(dtype=dtype)):
        fn(*args)
    for i, kept in zip(outputs, before, strict=True):
        assert_array_equal(np.asarray(args[i]), kept)


# ---------------------------------------------------------------- threads


@pytest.mark.parametrize("threads", [100_000, 2**31 - 1])
def test_huge_thread_counts_give_the_one_thread_result(rng, threads):
    nodes = rng.uniform(-2, 14, (40, 3)).astype(np.float32)
    conn = rng.integers(0, 40, (60, 4)).astype(np.uint32)
    expected = np.zeros((12, 12, 12), np.uint32)
    rw.tetPixelLabel(expected, conn, nodes, 1)
    got = np.zeros_like(expected)
    rw.tetPixelLabel(got, conn, nodes, threads)
    assert_array_equal(got, expected)

    grey = rng.random((12, 13, 14), dtype=np.float32)
    one, many = np.zeros((6, 2)), np.zeros((6, 2))
    gw.computeCorrelationFunction(grey, one, 1, 1)
    gw.computeCorrelationFunction(grey, many, 1, threads)
    assert_array_equal(many, one)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_grid_beyond_float_precision_is_not_written_past(threads):
    # float(2**24 + 3) - 1 rounds up to 2**24 + 4: the scan must still stop at
    # the last voxel of the row.
    nx = 2**24 + 3
    big = np.full(nx + 8, 7, np.uint32)
    out = big[:nx].reshape(1, 1, nx)
    nodes = np.array([[0, 0, nx - 6], [0, 0, nx + 50], [0, 1, nx - 6], [1, 0, nx - 6]], np.float32)
    rw.tetPixelLabel(out, np.array([[0, 1, 2, 3]], np.uint32), nodes, threads)
    assert_array_equal(big[nx:], 7)
    assert (big[nx - 4 : nx] == 0).all()


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer's operator new aborts instead of throwing",
)
def test_a_failed_scratch_allocation_is_a_memory_error_with_nothing_written():
    # The shared scratch of a threaded run is as large as the mesh's range; in
    # a process whose address space ends just past the output (two tetrahedra,
    # so that a second thread has work), it cannot be
    # had, and that must surface as MemoryError before any voxel is written.
    script = """
import resource, sys
import numpy as np
import regionWorks as rw
out = np.full((64, 1024, 1024), 7, np.uint32)
nodes = np.array([[0, 0, 0], [200, 0, 0], [0, 2000, 0], [0, 0, 2000]], np.float32)
conn = np.array([[0, 1, 2, 3]] * 2, np.uint32)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 128 * 2**20, resource.RLIM_INFINITY))
try:
    rw.tetPixelLabel(out, conn, nodes, 2)
except MemoryError:
    print("MemoryError", bool((out == 7).all()))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines()[-1:] == ["MemoryError True"], done.stderr[-2000:]


# ---------------------------------------------------------------- fork


def _threaded_calls():
    """Every function that runs a team, with two threads where it takes a count."""
    rng = np.random.default_rng(5)
    labels = _labels(rng, (20, 20, 20), 9)
    field = np.zeros(labels.shape, np.float32)
    rw.labelToFloat(labels, np.arange(9, dtype=np.float32), field)
    seeds = np.zeros((12, 12, 12), np.uint32)
    seeds[3, 3, 3], seeds[8, 8, 8] = 1, 2
    offsets, shell = offset_shells(3)
    voronoi = np.zeros(seeds.shape, np.uint32)
    rw.setVoronoi(seeds, np.full(seeds.shape, 2.5, np.float32), voronoi, offsets, shell)
    tets = np.zeros((12, 12, 12), np.uint32)
    rw.tetPixelLabel(
        tets, rng.integers(0, 30, (50, 4)).astype(np.uint32), rng.uniform(0, 12, (30, 3)).astype(np.float32), 2
    )
    table = np.zeros((8, 2))
    gw.computeCorrelationFunction(rng.random((14, 14, 14), dtype=np.float32), table, 1, 2)
    return [field, voronoi, tets, table]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_after_threaded_calls_finishes_with_the_same_results():
    expected = _threaded_calls()  # the parent now holds the runtime's thread pool
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = [pool.apply_async(_threaded_calls) for _ in range(2)]
        for r in results:
            for got, want in zip(r.get(timeout=60), expected):
                assert_array_equal(got, want)
