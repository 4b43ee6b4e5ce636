"""The module table, the per-label chain boundingBoxes -> volumes -> centresOfMass ->
momentOfInertia, and the binding frame's refusals."""

import numpy as np
import pytest
import reference as ref

import regionWorks as rw

U32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.uint32]"
U16 = "typing.Annotated[numpy.typing.ArrayLike, numpy.uint16]"
F32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float32]"
INT = "typing.SupportsInt | typing.SupportsIndex"

SENTINEL = 77  # what the caller leaves in row 0 and in rows a function must not touch


def run_chain(labels, n, min_count=1):
    """Runs the chain with row 0 of every table set to a sentinel the chain must keep."""
    boxes = np.full((n, 6), SENTINEL, np.uint16)
    counts = np.full(n, SENTINEL, np.uint32)
    centres = np.full((n, 3), SENTINEL, np.float32)
    values = np.full((n, 3), SENTINEL, np.float32)
    vectors = np.full((n, 9), SENTINEL, np.float32)
    rw.boundingBoxes(labels, boxes)
    rw.volumes(labels, boxes, counts)
    rw.centresOfMass(labels, boxes, centres, min_count)
    centres[0] = 0  # row 0 is a candidate for inertia too: keep it out here
    rw.momentOfInertia(labels, boxes, centres, values, vectors)
    return boxes, counts, centres, values, vectors


def random_labels(rng, shape, nlabels, fill=0.6):
    """Random labels with compact blobs, scattered single voxels and gaps."""
    labels = rng.integers(1, nlabels + 1, size=shape, dtype=np.uint32)
    labels[rng.random(shape) > fill] = 0
    return labels


# ----- module table --------------------------------------------------------------------

TABLE = [
    "boundingBoxes",
    "centresOfMass",
    "volumes",
    "momentOfInertia",
    "labelToFloat",
    "relabel",
    "tetPixelLabel",
    "setVoronoi",
    "labelContacts",
]
U8 = "typing.Annotated[numpy.typing.ArrayLike, numpy.uint8]"
I32 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int32]"


def test_module_has_its_functions_in_table_order_and_no_docstring():
    public = [name for name in vars(rw) if not name.startswith("__")]
    assert public == TABLE
    assert rw.__doc__ is None
    for name in public:
        assert getattr(rw, name).__doc__.rstrip("\n").endswith(f"\n\n{name} c++ function")


@pytest.mark.parametrize(
    "fn, params",
    [
        (rw.boundingBoxes, [U32, U16]),
        (rw.volumes, [U32, U16, U32]),
        (rw.centresOfMass, [U32, U16, F32, INT]),
        (rw.momentOfInertia, [U32, U16, F32, F32, F32]),
        (rw.labelToFloat, [U32, F32, F32]),
        (rw.relabel, [U32, U32]),
        (rw.tetPixelLabel, [U32, U32, F32, INT]),
        (rw.setVoronoi, [U32, F32, U32, I32, I32]),
        (rw.labelContacts, [U32, U32, U8, U32, U32]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_signature_line(fn, params):
    args = ", ".join(f"arg{i}: {p}" for i, p in enumerate(params))
    assert fn.__doc__.splitlines()[0] == f"{fn.__name__}({args}) -> None"


# ----- results against the references --------------------------------------------------


@pytest.mark.parametrize(
    "shape, nlabels, n, min_count",
    [
        ((6, 7, 8), 5, 9, 1),  # absent labels 6..8
        ((6, 7, 8), 12, 9, 1),  # labels 9..12 have no row in the later tables
        ((5, 9, 4), 40, 41, 0),  # absent labels give NaN centres
        ((4, 4, 4), 3, 4, 5),  # labels below the minimum count get (0, 0, 0)
        ((1, 1, 1), 1, 3, 1),
        ((3, 1, 50), 6, 8, 2),
        ((12, 14, 16), 30, 31, 1),
    ],
    ids=["absent", "beyond-n", "min0-nan", "min5", "one-voxel", "thin", "many"],
)
def test_chain_matches_reference(rng, shape, nlabels, n, min_count):
    labels = random_labels(rng, shape, nlabels)
    truth = ref.bounding_boxes(np.where(labels < n, labels, 0), n, row0=[SENTINEL] * 6)
    if nlabels >= n:  # labels without a row are refused by boundingBoxes: give it their row
        boxes = np.zeros((nlabels + 1, 6), np.uint16)
        rw.boundingBoxes(labels, boxes)
        boxes = boxes[:n].copy()
        boxes[0] = SENTINEL
        assert np.array_equal(boxes, truth)
    else:
        boxes = run_chain(labels, n, min_count)[0]
        np.testing.assert_array_equal(boxes, truth)

    counts = np.full(n, SENTINEL, np.uint32)
    centres = np.full((n, 3), SENTINEL, np.float32)
    rw.volumes(labels, boxes, counts)
    rw.centresOfMass(labels, boxes, centres, min_count)
    expected_counts = ref.volumes(labels, boxes)
    expected_counts[0] = SENTINEL
    np.testing.assert_array_equal(counts, expected_counts)
    expected_centres = ref.centres_of_mass(labels, boxes, min_count)
    expected_centres[0] = SENTINEL
    np.testing.assert_array_equal(centres, expected_centres)

    values = np.full((n, 3), SENTINEL, np.float32)
    vectors = np.full((n, 9), SENTINEL, np.float32)
    centres[0] = 0
    rw.momentOfInertia(labels, boxes, centres, values, vectors)
    expected = ref.moment_of_inertia(labels, boxes, centres, values, vectors)
    np.testing.assert_array_equal(values, expected[0])
    np.testing.assert_array_equal(vectors, expected[1])
    # and, independently of the solver's replay, LAPACK's decomposition
    lapack_values, lapack_vectors = ref.moment_of_inertia(labels, boxes, centres, values, vectors, np.linalg.eigh)
    scale = np.abs(lapack_values).max(axis=1, keepdims=True) + 1
    np.testing.assert_allclose(values / scale, lapack_values / scale, rtol=0, atol=1e-6)
    check_axes(values, vectors, lapack_values, lapack_vectors)


def check_axes(values, vectors, expected_values, expected_vectors):
    """Unit axes equal to the reference up to sign wherever the moments are distinct;
    untouched rows (skipped labels) must be identical."""
    for L in range(len(values)):
        v = vectors[L].reshape(3, 3).astype(np.float64)
        e = expected_vectors[L].reshape(3, 3)
        lam = expected_values[L].astype(np.float64)
        if np.array_equal(expected_vectors[L], vectors[L]):
            continue
        np.testing.assert_allclose(v @ v.T, np.eye(3), atol=1e-5)
        gap = np.abs(np.diff(lam))
        for k in range(3):
            neighbours = [gap[j] for j in (k - 1, k) if 0 <= j < 2]
            if min(neighbours) > 1e-3 * (abs(lam).max() + 1):
                assert abs(abs(v[k] @ e[k]) - 1) < 1e-5, (L, k)


def test_chain_on_two_volumes_agrees_whichever_way_it_walks(rng):
    # Compact labels make the chain walk each box; one extra label spanning the
    # whole grid makes it sweep the volume once instead. The labels' own results
    # must not change by a bit.
    labels = np.zeros((20, 30, 40), np.uint32)
    for L in range(1, 30):
        z, y, x = rng.integers(1, 15), rng.integers(1, 25), rng.integers(1, 35)
        labels[z : z + 4, y : y + 5, x : x + rng.integers(1, 6)] = L
    compact = run_chain(labels, 32)
    spanning = labels.copy()
    spanning[0, 0, 0] = spanning[-1, -1, -1] = 31
    swept = run_chain(spanning, 32)
    for a, b in zip(compact, swept):
        np.testing.assert_array_equal(a[:31], b[:31])


def test_whole_chain_on_known_shapes():
    labels = np.zeros((4, 5, 6), np.uint32)
    labels[1, 1, 1:3] = 1  # two voxels along x: tensor diag(0.5, 0.5, 0)
    labels[2, 3, 4] = 2  # one voxel
    labels[0, 2:4, 1:5] = 3  # a label in the plane z = 0 has no inertia row
    before = np.full((5, 3), SENTINEL, np.float32), np.full((5, 9), SENTINEL, np.float32)
    boxes, counts, centres, values, vectors = run_chain(labels, 5)
    np.testing.assert_array_equal(
        boxes[1:], [[1, 1, 1, 1, 1, 2], [2, 2, 3, 3, 4, 4], [0, 0, 2, 3, 1, 4], [3, 0, 4, 0, 5, 0]]
    )
    np.testing.assert_array_equal(counts[1:], [2, 1, 8, 0])
    np.testing.assert_array_equal(centres[1:], [[1, 1, 1.5], [2, 3, 4], [0, 2.5, 2.5], [0, 0, 0]])
    np.testing.assert_array_equal(values[1:3], [[0.5, 0.5, 0], [0, 0, 0]])
    np.testing.assert_array_equal(vectors[1], [1, 0, 0, 0, 1, 0, 0, 0, 1])
    np.testing.assert_array_equal(vectors[2], np.zeros(9))
    np.testing.assert_array_equal(values[3:], before[0][3:])  # z = 0 and absent: skipped
    np.testing.assert_array_equal(vectors[3:], before[1][3:])


def test_nan_centre_of_an_absent_label_gives_zero_inertia():
    labels = np.zeros((3, 3, 3), np.uint32)
    labels[1, 1, 1] = 1
    boxes = np.zeros((3, 6), np.uint16)
    centres = np.zeros((3, 3), np.float32)
    rw.boundingBoxes(labels, boxes)
    rw.centresOfMass(labels, boxes, centres, 0)
    assert np.isnan(centres[2]).all()
    values = np.full((3, 3), 5, np.float32)
    vectors = np.full((3, 9), 5, np.float32)
    rw.momentOfInertia(labels, boxes, centres, values, vectors)
    np.testing.assert_array_equal(values[1:], 0)
    np.testing.assert_array_equal(vectors[1:], 0)
    np.testing.assert_array_equal(values[0], 5)


def test_row0_is_processed_when_its_centre_is_set():
    labels = np.zeros((3, 3, 3), np.uint32)
    labels[1, 1, 1] = 1  # background is every other voxel, a symmetric shell
    boxes = np.array([[0, 2, 0, 2, 0, 2], [1, 1, 1, 1, 1, 1]], np.uint16)
    centres = np.array([[1, 1, 1], [1, 1, 1]], np.float32)
    values = np.zeros((2, 3), np.float32)
    vectors = np.zeros((2, 9), np.float32)
    rw.momentOfInertia(labels, boxes, centres, values, vectors)
    t = ref.inertia_tensor(labels, boxes[0], 0, centres[0])
    np.testing.assert_allclose(values[0], np.linalg.eigvalsh(t)[::-1], rtol=1e-6)


@pytest.mark.parametrize(
    "shape",
    [(0, 4, 4), (4, 0, 4), (4, 4, 0)],
)
def test_empty_volume_leaves_empty_boxes_and_zero_counts(shape):
    labels = np.zeros(shape, np.uint32)
    boxes, counts, centres, values, vectors = run_chain(labels, 3)
    nz, ny, nx = shape
    np.testing.assert_array_equal(boxes[1], np.array([nz - 1, 0, ny - 1, 0, nx - 1, 0]) & 0xFFFF)
    np.testing.assert_array_equal(counts, [SENTINEL, 0, 0])
    np.testing.assert_array_equal(centres[1:], 0)


# ----- argument conversion ----------------------------------------------------------------


def test_inputs_of_other_types_and_layouts_give_the_same_results(rng):
    labels = random_labels(rng, (5, 6, 7), 9)
    n = 10
    expected = run_chain(labels, n)
    as_int64 = labels.astype(np.int64)
    strided = np.ascontiguousarray(labels.transpose(2, 1, 0)).transpose(2, 1, 0)  # F-ordered view
    assert not strided.flags.c_contiguous
    for variant in (as_int64, labels.tolist(), strided):
        for a, b in zip(expected, run_chain(variant, n)):
            np.testing.assert_array_equal(a, b)
    boxes = expected[0]
    counts = np.zeros(n, np.uint32)
    rw.volumes(labels, boxes.astype(np.float64).tolist(), counts)
    np.testing.assert_array_equal(counts[1:], expected[1][1:])


def test_tables_only_need_their_rows_in_order():
    labels = np.zeros((2, 2, 2), np.uint32)
    labels[1, 1, 1] = 1
    flat = np.zeros(12, np.uint16)  # shape[0] is the number of rows: 12 rows needs 72
    with pytest.raises(ValueError, match=r"boundingBoxes: box table \(argument 2\) has 12 rows but only 12 elements"):
        rw.boundingBoxes(labels, flat)
    boxes = np.zeros((2, 2, 3), np.uint16)  # 2 rows of six elements in another shape
    rw.boundingBoxes(labels, boxes)
    np.testing.assert_array_equal(boxes[1].ravel(), [1, 1, 1, 1, 1, 1])


# ----- refused calls -------------------------------------------------------------------------


@pytest.fixture
def chain_args():
    labels = np.zeros((3, 4, 5), np.uint32)
    labels[1, 2, 3] = 2
    labels[2, 0:2, 0:2] = 1
    boxes = np.zeros((3, 6), np.uint16)
    rw.boundingBoxes(labels, boxes)
    return labels, boxes


@pytest.mark.parametrize(
    "call",
    [
        lambda l, b: rw.boundingBoxes(l),
        lambda l, b: rw.boundingBoxes(l, b, b),
        lambda l, b: rw.boundingBoxes(l, arg1=b),
        lambda l, b: rw.centresOfMass(l, b, np.zeros((3, 3), np.float32), 2.0),
        lambda l, b: rw.centresOfMass(l, b, np.zeros((3, 3), np.float32), 2**31),
        lambda l, b: rw.centresOfMass(l, b, np.zeros((3, 3), np.float32), "1"),
        lambda l, b: rw.volumes("not a number", b, np.zeros(3, np.uint32)),
        lambda l, b: rw.volumes([[["x"]]], b, np.zeros(3, np.uint32)),
    ],
    ids=["too-few", "too-many", "keyword", "float-int", "int-range", "str-int", "str-array", "str-element"],
)
def test_unconvertible_calls_raise_type_error(chain_args, call):
    labels, boxes = chain_args
    before = boxes.copy()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(labels, boxes)
    np.testing.assert_array_equal(boxes, before)


def _box_outside(boxes):
    boxes = boxes.copy()
    boxes[1, 1] = 3  # zmax = nz
    return boxes


@pytest.mark.parametrize(
    "fn, make, message",
    [
        (
            "boundingBoxes",
            lambda l, b: (l[0], np.zeros((3, 6), np.uint16)),
            r"label volume \(argument 1\) must be a 3-D",
        ),
        (
            "boundingBoxes",
            lambda l, b: (l, np.zeros((2, 6), np.uint16)),
            r"has 2 rows, but the label volume holds label 2 \(needs at least 3 rows\)",
        ),
        (
            "boundingBoxes",
            lambda l, b: (np.zeros((1, 1, 65537), np.uint32), np.zeros((3, 6), np.uint16)),
            "at most 65536",
        ),
        (
            "volumes",
            lambda l, b: (l, b, np.zeros(2, np.uint32)),
            r"volume table \(argument 3\) holds 2 elements, but the box table",
        ),
        (
            "volumes",
            lambda l, b: (l, _box_outside(b), np.zeros(3, np.uint32)),
            r"box table row 1 .* reaches outside the label volume of shape \(3, 4, 5\)",
        ),
        (
            "volumes",
            lambda l, b: (l, b[:, :3].copy(), np.zeros(3, np.uint32)),
            r"box table \(argument 2\) has 3 rows but only 9 elements",
        ),
        (
            "centresOfMass",
            lambda l, b: (l, b, np.zeros((3, 2), np.float32), 1),
            r"centre table \(argument 3\) holds 6 elements",
        ),
        ("centresOfMass", lambda l, b: (l, _box_outside(b), np.zeros((3, 3), np.float32), 1), "reaches outside"),
        (
            "momentOfInertia",
            lambda l, b: (
                l,
                b,
                np.ones((2, 3), np.float32),
                np.zeros((3, 3), np.float32),
                np.zeros((3, 9), np.float32),
            ),
            r"centre table \(argument 3\) holds 6 elements",
        ),
        (
            "momentOfInertia",
            lambda l, b: (
                l,
                b,
                np.ones((3, 3), np.float32),
                np.zeros((3, 3), np.float32),
                np.zeros((3, 8), np.float32),
            ),
            r"eigenvector table \(argument 5\) holds 24 elements",
        ),
        (
            "momentOfInertia",
            lambda l, b: (
                l,
                _box_outside(b),
                np.ones((3, 3), np.float32),
                np.zeros((3, 3), np.float32),
                np.zeros((3, 9), np.float32),
            ),
            "reaches outside",
        ),
    ],
    ids=[
        "2d",
        "label-without-row",
        "dim-65537",
        "short-counts",
        "box-outside",
        "narrow-boxes",
        "short-centres",
        "centres-box-outside",
        "inertia-short-centres",
        "short-vectors",
        "inertia-box-outside",
    ],
)
def test_arguments_that_would_reach_outside_the_arrays_are_refused(chain_args, fn, make, message):
    labels, boxes = chain_args
    args = make(labels, boxes)
    before = [np.array(a, copy=True) for a in args if isinstance(a, np.ndarray)]
    with pytest.raises(ValueError, match=f"{fn}: .*{message}" if not message.startswith(fn) else message):
        getattr(rw, fn)(*args)
    after = [a for a in args if isinstance(a, np.ndarray)]
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


def test_skipped_rows_need_no_valid_box(chain_args):
    labels, boxes = chain_args
    boxes = _box_outside(boxes)
    centres = np.array([[0, 0, 0], [0, 1, 1], [1, 2, 3]], np.float32)  # row 1 is skipped
    values = np.zeros((3, 3), np.float32)
    rw.momentOfInertia(labels, boxes, centres, values, np.zeros((3, 9), np.float32))
    np.testing.assert_array_equal(values[2], 0)
