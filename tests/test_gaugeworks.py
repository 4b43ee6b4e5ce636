import math

import numpy as np
import pytest
import reference as ref
from conftest import SIMD_PATHS
from numpy.testing import assert_array_equal

import gaugeWorks as gw

ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.{}]"
UINT = "typing.SupportsInt | typing.SupportsIndex"
SIGNATURES = {
    "computeCorrelationFunction": f"computeCorrelationFunction(arg0: {ARRAY.format('float32')}, "
    f"arg1: {ARRAY.format('float64')}, arg2: {UINT}, arg3: {UINT}) -> None",
    "computeCurvatures": "computeCurvatures(arg0: collections.abc.Sequence[collections.abc.Sequence["
    f"{UINT}]], arg1: collections.abc.Sequence[collections.abc.Sequence["
    "typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[float]]",
    "porosityFieldBinary": f"porosityFieldBinary(arg0: {ARRAY.format('uint8')}, arg1: {ARRAY.format('int32')}, "
    f"arg2: {ARRAY.format('int32')}, arg3: {ARRAY.format('float32')}) -> None",
}


# ---------------------------------------------------------------- module


def test_module_holds_its_three_functions_with_signature_and_name_as_docstring():
    assert gw.__doc__ is None
    assert [n for n in dir(gw) if not n.startswith("__")] == sorted(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert getattr(gw, name).__doc__ == f"{signature}\n\n{name}\n"


def _valid_calls():
    return {
        "computeCorrelationFunction": (np.zeros((8, 8, 8), np.float32), np.zeros((2, 2)), 1, 1),
        "computeCurvatures": ([[0, 1, 2]], [[0.0, 0, 0], [1, 0, 0], [0, 1, 0]]),
        "porosityFieldBinary": (
            np.zeros((3, 3, 3), np.uint8),
            np.zeros((1, 3), np.int32),
            np.ones(1, np.int32),
            np.zeros(1, np.float32),
        ),
    }


@pytest.mark.parametrize("name", sorted(SIGNATURES))
@pytest.mark.parametrize("shape", ["one too few", "one too many", "keyword"])
def test_calls_of_the_wrong_form_are_refused(name, shape):
    args = _valid_calls()[name]
    fn = getattr(gw, name)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        if shape == "one too few":
            fn(*args[:-1])
        elif shape == "one too many":
            fn(*args, 0)
        else:
            fn(*args[:-1], arg9=args[-1])


# ---------------------------------------------------------------- computeCorrelationFunction


def _correlation(f, nrows, step, threads=1):
    out = np.full((nrows, 2), -7.0)
    assert gw.computeCorrelationFunction(f, out, step, threads) is None
    return out


def assert_matches_correlation(got, expected):
    assert_array_equal(got[:, 0], expected[:, 0])
    assert_array_equal(np.isnan(got[:, 1]), np.isnan(expected[:, 1]))
    pairs = ~np.isnan(expected[:, 1])
    np.testing.assert_allclose(got[pairs, 1], expected[pairs, 1], rtol=1e-10, atol=0)


@pytest.mark.parametrize(
    "shape, nrows, step, threads",
    [
        ((12, 13, 14), 5, 1, 1),
        ((16, 15, 17), 8, 2, 2),
        ((17, 16, 19), 6, 3, 1),
        ((1, 24, 26), 8, 1, 2),
        ((14, 16, 40), 30, 1, 2),
        ((4, 20, 20), 5, 1, 1),
        ((3, 3, 3), 5, 1, 1),
    ],
    ids=["nrows5", "step2", "step3", "one-slice", "30-rows", "no-centre", "window-beyond-volume"],
)
def test_correlation_matches_reference(rng, shape, nrows, step, threads):
    f = rng.random(shape, dtype=np.float32) - np.float32(0.3)
    expected, _ = ref.correlation_function(f, nrows, step)
    assert_matches_correlation(_correlation(f, nrows, step, threads), expected)


def test_five_rows_use_radius_three_and_a_seven_wide_window(rng):
    # A 7-cube holds exactly one centre, (3, 3, 3), when the window is 7 wide.
    f = rng.random((7, 7, 7), dtype=np.float32)
    out = _correlation(f, 5, 1)
    assert ref.correlation_function(f, 5, 1)[1] == 3
    assert_array_equal(out[:, 0], np.sqrt(np.arange(5, dtype=np.float32)).astype(np.float64))
    c = f[3, 3, 3]
    assert out[0, 1] == np.float64(c * c)
    neighbours = [f[2, 3, 3], f[4, 3, 3], f[3, 2, 3], f[3, 4, 3], f[3, 3, 2], f[3, 3, 4]]
    assert out[1, 1] == pytest.approx(sum(np.float64(c * u) for u in neighbours) / 6, rel=1e-14)


def test_constant_volume_gives_the_single_precision_square_everywhere():
    out = _correlation(np.full((11, 12, 13), 0.7, np.float32), 9, 1)
    np.testing.assert_allclose(out[:, 1], np.float64(np.float32(0.7) * np.float32(0.7)), rtol=1e-14)


def test_volume_without_centres_gives_nan_means_and_the_distances():
    out = _correlation(np.ones((30, 4, 30), np.float32), 5, 1)  # 4 <= 2 * 3: no centre row
    assert np.isnan(out[:, 1]).all()
    assert_array_equal(out[:, 0], np.sqrt(np.arange(5, dtype=np.float32)))


def test_every_thread_count_gives_the_same_bits_every_time(rng):
    f = rng.random((21, 22, 24), dtype=np.float32)
    first = _correlation(f, 12, 1, 1)
    for threads in (0, 1, 2, 3, 1000):
        assert_array_equal(_correlation(f, 12, 1, threads), first)


# Widths of 19 to 45 centres leave every remainder of a 16-lane step; lognormal
# values make the products span several binades, so any change in the order of
# the double sums shows in the last bits.
@pytest.mark.parametrize(
    "shape, nrows, step",
    [((24, 25, 37), 40, 1), ((20, 23, 45), 40, 2), ((1, 30, 27), 12, 3)],
    ids=["step1", "step2", "one-slice-step3"],
)
def test_every_instruction_set_gives_the_same_bits(rng, monkeypatch, shape, nrows, step):
    f = rng.lognormal(0.0, 1.5, size=shape).astype(np.float32)
    results = {}
    for path in SIMD_PATHS:
        monkeypatch.setenv("VOXELWORKS_SIMD", path)
        results[path] = _correlation(f, nrows, step, 2)
    for path in SIMD_PATHS:
        assert_array_equal(results[path], results["sse2"], err_msg=path)
    expected, _ = ref.correlation_function(f, nrows, step)
    assert_matches_correlation(results["sse2"], expected)


def test_an_unknown_instruction_set_cap_is_refused(rng, monkeypatch):
    monkeypatch.setenv("VOXELWORKS_SIMD", "avx3")
    out = np.full((4, 2), -7.0)
    with pytest.raises(ValueError, match="VOXELWORKS_SIMD must be sse2, avx2 or avx512 .*got 'avx3'"):
        gw.computeCorrelationFunction(rng.random((9, 9, 9), dtype=np.float32), out, 1, 1)
    assert (out == -7.0).all()


def test_zero_rows_are_accepted(rng):
    assert gw.computeCorrelationFunction(rng.random((5, 5, 5), dtype=np.float32), np.zeros((0, 2)), 1, 1) is None


@pytest.mark.parametrize(
    "convert",
    [lambda f: f.astype(np.float64), lambda f: f.tolist(), lambda f: np.asfortranarray(f)],
    ids=["float64", "nested-list", "fortran-order"],
)
def test_correlation_inputs_convert_to_float32(rng, convert):
    f = rng.random((9, 10, 11), dtype=np.float32)
    assert_array_equal(_correlation(convert(f), 4, 1), _correlation(f, 4, 1))


@pytest.mark.parametrize(
    "shape, table, step, threads, error, message",
    [
        ((8, 8, 8), (3, 2), 0, 1, ValueError, r"step \(argument 3\) must be at least 1, got 0"),
        ((2, 2, 2), (4, 2), 1, 1, ValueError, r"offers only 4 distinct offset lengths, not more than the 4 rows"),
        ((0, 5, 5), (2, 2), 1, 1, ValueError, r"offers no offset at all"),
        ((1, 1, 65535), (2, 2), 1, 1, ValueError, r"every dimension plus the step must be below 65536"),
        ((1, 2, 65534), (2, 2), 2, 1, ValueError, r"every dimension plus the step must be below 65536"),
        ((1, 700, 700), (65534, 2), 1, 1, ValueError, r"needs a distance list of 65598 entries; at most 65535"),
        ((2, 2, 2), (65535, 2), 1, 1, ValueError, r"at most 65534 rows"),
        ((8, 8), (3, 2), 1, 1, ValueError, r"grey-level volume \(argument 1\) must be a 3-D"),
        ((8, 8, 8), 5, 1, 1, ValueError, r"output table .* has 5 rows but only 5 elements; needs 2 per row"),
        ((8, 8, 8), (3, 2), -1, 1, TypeError, "incompatible function arguments"),
        ((8, 8, 8), (3, 2), 2.0, 1, TypeError, "incompatible function arguments"),
        ((8, 8, 8), (3, 2), 2**32, 1, TypeError, "incompatible function arguments"),
        ((8, 8, 8), (3, 2), 1, -1, TypeError, "incompatible function arguments"),
    ],
    ids=[
        "step-0",
        "too-few-distances",
        "empty-axis",
        "dimension-65535",
        "dimension-plus-step",
        "list-beyond-65535",
        "rows-65535",
        "2-D",
        "table-too-small",
        "negative-step",
        "float-step",
        "step-2**32",
        "negative-threads",
    ],
)
def test_correlation_refusals_leave_the_table_unchanged(shape, table, step, threads, error, message):
    out = np.full(table, -7.0)
    with pytest.raises(error, match=r"computeCorrelationFunction.*" + message):
        gw.computeCorrelationFunction(np.zeros(shape, np.float32), out, step, threads)
    assert (out == -7.0).all()


# ---------------------------------------------------------------- porosityFieldBinary

CODES = np.array([0, 30, 100, 101, 200, 254, 255], np.uint8)


def _porosity(volume, points, half, extra=0):
    out = np.full(len(points) + extra, -1.0, np.float32)
    assert gw.porosityFieldBinary(volume, points, half, out) is None
    return out


def _sample_points(rng, shape, count, widths):
    points = np.stack([rng.integers(-4, n + 4, count) for n in shape], axis=1).astype(np.int32)
    return points, rng.integers(widths[0], widths[1], count).astype(np.int32)


@pytest.mark.parametrize(
    "shape, count, widths, binary",
    [
        ((40, 41, 42), 12, (-1, 4), False),  # few small windows: read directly
        ((20, 21, 22), 600, (3, 9), False),  # many large windows: one sweep
        ((32, 31, 33), 2000, (0, 6), True),
    ],
    ids=["direct", "sweep", "binary-0-100"],
)
def test_porosity_matches_reference(rng, shape, count, widths, binary):
    volume = rng.choice(np.array([0, 100], np.uint8) if binary else CODES, size=shape)
    points, half = _sample_points(rng, shape, count, widths)
    assert_array_equal(_porosity(volume, points, half), ref.porosity_field_binary(volume, points, half))


@pytest.mark.parametrize(
    "values, expected",
    [
        ([100] * 5, 100.0),
        ([0] * 5, 0.0),
        ([101, 200, 254], 100.0),
        ([0, 255], 0.0),
        ([255, 255], math.nan),
        ([10, 20, 255, 30], 20.0),
    ],
    ids=["all-100", "all-0", "above-100-count-as-100", "255-left-out", "only-255", "mean"],
)
def test_porosity_codes(values, expected):
    volume = np.array(values, np.uint8).reshape(1, 1, -1)
    got = _porosity(volume, np.array([[0, 0, 0]], np.int32), np.array([len(values)], np.int32))
    assert_array_equal(got, np.float32(expected))


def test_windows_are_clipped_to_the_volume(rng):
    volume = rng.integers(0, 101, (4, 5, 6)).astype(np.uint8)
    points = np.array([[0, 0, 0], [3, 4, 5], [-2, 1, 1], [9, 9, 9], [2, 2, 2], [2, 2, 2], [-1, 2, 2]], np.int32)
    half = np.array([1, 1, 2, 3, 0, -1, 0], np.int32)

    def mean(block):
        return np.float32(int(block.sum())) / np.float32(block.size)

    expected = [
        mean(volume[:2, :2, :2]),
        mean(volume[2:, 3:, 4:]),
        mean(volume[:1, :4, :4]),
        np.nan,
        np.float32(volume[2, 2, 2]),
        np.nan,
        np.nan,
    ]
    assert_array_equal(_porosity(volume, points, half), np.array(expected, np.float32))


def test_sums_beyond_2_24_are_rounded_to_single_precision_before_the_division():
    volume = np.full((101, 101, 101), 100, np.uint8)
    got = _porosity(volume, np.array([[50, 50, 50]], np.int32), np.array([50], np.int32))
    assert_array_equal(got, [np.float32(100 * 101**3) / np.float32(101**3)])


def test_window_sums_beyond_32_bits_are_exact():
    volume = np.full((1, 6600, 6600), 100, np.uint8)
    volume[0, 0, :10] = 255
    volume[0, 1, :7] = 3
    points, half = np.array([[0, 3300, 3300]], np.int32), np.array([3300], np.int32)
    assert_array_equal(_porosity(volume, points, half), ref.porosity_field_binary(volume, points, half))


def test_outputs_beyond_the_points_keep_their_values(rng):
    volume = rng.choice(CODES, size=(6, 6, 6))
    points, half = _sample_points(rng, volume.shape, 4, (0, 3))
    out = _porosity(volume, points, half, extra=3)
    assert_array_equal(out[4:], -1.0)
    assert_array_equal(_porosity(volume, np.zeros((0, 3), np.int32), np.zeros(0, np.int32), extra=2), [-1.0, -1.0])


def test_porosity_inputs_convert(rng):
    volume = rng.choice(CODES, size=(7, 8, 9))
    points, half = _sample_points(rng, volume.shape, 20, (0, 4))
    expected = _porosity(volume, points, half)
    assert_array_equal(_porosity(volume.astype(np.int64), points.tolist(), half.astype(np.float64)), expected)


@pytest.mark.parametrize(
    "volume, points, half, out, message",
    [
        ((3, 3, 3), (2, 2), 2, 2, r"sample points \(argument 2\) must be an \(N, 3\)"),
        ((3, 3, 3), (6,), 2, 2, r"sample points \(argument 2\) must be an \(N, 3\)"),
        ((3, 3, 3), (2, 3), 1, 2, r"half-widths \(argument 3\) holds 1 elements, needs at least 2"),
        ((3, 3, 3), (2, 3), 2, 1, r"output \(argument 4\) holds 1 elements, needs at least 2"),
        ((3, 3), (2, 3), 2, 2, r"volume \(argument 1\) must be a 3-D"),
    ],
    ids=["points-N-by-2", "points-flat", "short-half-widths", "short-output", "2-D-volume"],
)
def test_porosity_refusals_leave_the_output_unchanged(volume, points, half, out, message):
    out = np.full(out, -1.0, np.float32)
    with pytest.raises(ValueError, match="porosityFieldBinary: " + message):
        gw.porosityFieldBinary(np.zeros(volume), np.zeros(points), np.zeros(half), out)
    assert (out == -1.0).all()


# ---------------------------------------------------------------- computeCurvatures

OCTAHEDRON_VERTICES = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
OCTAHEDRON_FACES = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]


def _curvatures(faces, vertices):
    got = gw.computeCurvatures(faces, vertices)
    assert type(got) is list and all(type(row) is list and len(row) == 3 for row in got)
    assert all(type(x) is float for row in got for x in row)
    return got


def assert_same_rows(got, expected):
    assert_array_equal(np.array(got, dtype=float).reshape(-1, 3), np.array(expected, dtype=float).reshape(-1, 3))


@pytest.mark.parametrize("reverse", [False, True], ids=["outward", "inward"])
def test_octahedron(reverse):
    faces = [f[::-1] for f in OCTAHEDRON_FACES] if reverse else OCTAHEDRON_FACES
    got = _curvatures(faces, OCTAHEDRON_VERTICES)
    assert_same_rows(got, ref.curvatures(faces, OCTAHEDRON_VERTICES))
    area = 2 / math.sqrt(3)
    for H, K, A in got:
        assert H == pytest.approx(1.0 if reverse else -1.0, rel=1e-6)
        assert A == pytest.approx(area, rel=1e-6)
        assert K == pytest.approx((2 * math.pi - 4 * math.pi / 3) / area, rel=1e-6)


def test_single_triangles():
    s = math.sqrt(3) / 2
    equilateral = _curvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0.5, s, 0]])
    assert_same_rows(equilateral, ref.curvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0.5, s, 0]]))
    for H, K, A in equilateral:
        assert A == pytest.approx(math.sqrt(3) / 12, rel=1e-6)
        assert K == pytest.approx((2 * math.pi - math.pi / 3) / A, rel=1e-6)
        assert H == pytest.approx(math.sqrt(3), rel=1e-6)
    right = _curvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    assert [row[2] for row in right] == [0.25, 0.125, 0.125]


def test_angles_from_the_threshold_up_count_as_obtuse():
    theta = 1.57077  # between 1.57075 and pi / 2
    vertices = [[0, 0, 0], [1, 0, 0], [math.cos(theta), math.sin(theta), 0]]
    got = _curvatures([[0, 1, 2]], vertices)
    assert_same_rows(got, ref.curvatures([[0, 1, 2]], vertices))
    area = 0.5 * math.sin(theta)
    assert [row[2] for row in got] == pytest.approx([0.5 * area, 0.25 * area, 0.25 * area], rel=1e-12)


def _icosphere(subdivisions):
    t = (1 + 5**0.5) / 2
    v = [
        [-1, t, 0],
        [1, t, 0],
        [-1, -t, 0],
        [1, -t, 0],
        [0, -1, t],
        [0, 1, t],
        [0, -1, -t],
        [0, 1, -t],
        [t, 0, -1],
        [t, 0, 1],
        [-t, 0, -1],
        [-t, 0, 1],
    ]
    f = [
        [0, 11, 5],
        [0, 5, 1],
        [0, 1, 7],
        [0, 7, 10],
        [0, 10, 11],
        [1, 5, 9],
        [5, 11, 4],
        [11, 10, 2],
        [10, 7, 6],
        [7, 1, 8],
        [3, 9, 4],
        [3, 4, 2],
        [3, 2, 6],
        [3, 6, 8],
        [3, 8, 9],
        [4, 9, 5],
        [2, 4, 11],
        [6, 2, 10],
        [8, 6, 7],
        [9, 8, 1],
    ]
    v = [list(np.array(p) / np.linalg.norm(p)) for p in v]
    for _ in range(subdivisions):
        middle, refined = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                p = (np.array(v[a]) + np.array(v[b])) / 2
                v.append(list(p / np.linalg.norm(p)))
                middle[key] = len(v) - 1
            return middle[key]

        for a, b, c in f:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            refined += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        f = refined
    return f, v


def test_irregular_mesh_with_degenerate_faces_and_an_isolated_vertex(rng):
    faces, vertices = _icosphere(2)
    vertices = (np.array(vertices) * (1 + 0.1 * rng.random((len(vertices), 1)))).tolist()
    faces = [faces[i] for i in rng.permutation(len(faces))]
    vertices.append([5.0, 5.0, 5.0])  # named by no face
    faces.append([3, 3, 7])  # a zero-length edge: its quotients are NaN or infinite
    got = _curvatures(faces, vertices)
    assert_same_rows(got, ref.curvatures(faces, vertices))
    assert np.isnan(got[-1][0]) and got[-1][1] == math.inf and got[-1][2] == 0.0


def test_empty_surfaces():
    assert _curvatures([], []) == []
    rows = _curvatures([], [[0, 0, 0], [1, 2, 3]])
    assert len(rows) == 2 and all(math.isnan(H) and K == math.inf and A == 0.0 for H, K, A in rows)


class _MeshArray(np.ndarray):
    """An ndarray subclass, as mesh libraries hand out their faces and vertices."""


@pytest.mark.parametrize(
    "faces, vertices",
    [
        (lambda f: tuple(map(tuple, f)), lambda v: tuple(map(tuple, v))),
        (lambda f: (list(r) + [99] for r in f), lambda v: [list(r) + [7.5] for r in v]),
        (lambda f: np.array(f, np.int64), lambda v: np.array(v, np.float64)),
        (lambda f: np.array(f, np.uint32), lambda v: np.asfortranarray(v)),
        (lambda f: [np.array(r) for r in f], lambda v: [(x for x in r) for r in v]),
        (lambda f: [[np.int16(i) for i in r] for r in f], lambda v: [[np.float64(x) for x in r] for r in v]),
        (lambda f: {i: r for i, r in enumerate(map(tuple, f))}.values(), lambda v: map(list, v)),
        (lambda f: np.array(f, np.int64).view(_MeshArray), lambda v: np.array(v).view(_MeshArray)),
    ],
    ids=[
        "tuples",
        "generator-extra-entries",
        "arrays",
        "uint32-and-fortran-arrays",
        "row-arrays-generators",
        "numpy-scalars",
        "dict-values-map",
        "ndarray-subclass",
    ],
)
def test_accepted_forms_give_the_same_rows(rng, faces, vertices):
    f, v = _icosphere(1)
    v = (np.array(v) * (1 + 0.2 * rng.random((len(v), 1)))).tolist()
    assert_same_rows(_curvatures(faces(f), vertices(v)), _curvatures(f, v))


def test_float32_coordinates_are_widened_exactly():
    f, v = _icosphere(1)
    v32 = np.array(v, np.float32)
    assert_same_rows(_curvatures(np.array(f), v32), _curvatures(f, v32.astype(np.float64).tolist()))


@pytest.mark.parametrize(
    "faces",
    [
        [[0, 1, 2.0]],
        [[0, 1, -1]],
        [[0, 1, 2**32]],
        ["012"],
        "012",
        np.array([[0, 1, 2**32]], np.uint64),
        np.array([[0, 1, -2]], np.int64),
        np.array([[0, 1, 2]], np.float64),
    ],
    ids=[
        "float-index",
        "negative",
        "2**32",
        "str-row",
        "str",
        "uint64-array-2**32",
        "int64-array-negative",
        "float64-array",
    ],
)
def test_faces_that_cannot_convert_are_refused(faces):
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gw.computeCurvatures(faces, vertices)


@pytest.mark.parametrize(
    "vertices",
    [[[0, 0, "0"]], [["a", 0, 0]], [[0, 0, 10**400]], ["xyz"]],
    ids=["str-coordinate", "str-first", "int-too-large", "str-row"],
)
def test_vertices_that_cannot_convert_are_refused(vertices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        gw.computeCurvatures([], vertices)


@pytest.mark.parametrize(
    "faces, vertices, message",
    [
        (
            [[0, 1, 3]],
            [[0, 0, 0]] * 3,
            r"face list \(argument 1\) names vertex 3 in face 0, but the vertex list has 3 rows",
        ),
        (
            [[0, 1, 2], [0, 1]],
            [[0, 0, 0]] * 3,
            r"face list \(argument 1\) must give three vertex indices per face, but row 1 holds 2",
        ),
        (
            [[0, 1, 2]],
            [[0, 0, 0], [0, 0], [0, 0, 0]],
            r"vertex list \(argument 2\) must give three coordinates per vertex, but row 1 holds 2",
        ),
    ],
    ids=["index-beyond-vertices", "short-face", "short-vertex"],
)
def test_surfaces_outside_the_data_are_refused(faces, vertices, message):
    with pytest.raises(ValueError, match="computeCurvatures: " + message):
        gw.computeCurvatures(faces, vertices)


# ---------------------------------------------------------------- curvature that converges


def _icosphere_arrays(subdivisions, radius=1.0):
    """Faces and vertices of an icosphere, every new vertex projected onto the sphere."""
    faces, vertices = _icosphere(0)
    f, v = np.array(faces), np.array(vertices)
    for _ in range(subdivisions):
        edges = np.sort(np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        ab, bc, ca = len(v) + inverse.reshape(3, -1)
        middle = v[unique[:, 0]] + v[unique[:, 1]]
        v = np.concatenate([v, middle / np.linalg.norm(middle, axis=1, keepdims=True)])
        a, b, c = f.T
        f = np.concatenate([np.stack(x, axis=1) for x in ([a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca])])
    return f, v * radius


# The angle deficit's own discretisation error falls like 1 / V (about 3 / V
# here, 1.9e-5 at 163,842 vertices); any error in the constants grows like V.
@pytest.mark.parametrize("subdivisions", [3, 4, 5, 6, 7], ids=lambda n: f"{10 * 4**n + 2}-vertices")
def test_mean_gaussian_curvature_of_icospheres_converges(subdivisions):
    radius = 2.0
    faces, vertices = _icosphere_arrays(subdivisions, radius)
    K = np.array(gw.computeCurvatures(faces, vertices))[:, 1]
    assert abs(K.mean() * radius**2 - 1) < 4 / len(vertices)


def _torus(major=3.0, minor=1.0, n=40, m=17):
    i, j = np.meshgrid(np.arange(n), np.arange(m), indexing="ij")
    u, w = 2 * np.pi * i.ravel() / n, 2 * np.pi * j.ravel() / m
    vertices = np.stack(
        [(major + minor * np.cos(w)) * np.cos(u), (major + minor * np.cos(w)) * np.sin(u), minor * np.sin(w)], axis=1
    )
    at = lambda a, b: (a % n) * m + b % m  # noqa: E731
    i, j = i.ravel(), j.ravel()
    faces = np.concatenate(
        [
            np.stack([at(i, j), at(i + 1, j), at(i + 1, j + 1)], axis=1),
            np.stack([at(i, j), at(i + 1, j + 1), at(i, j + 1)], axis=1),
        ]
    )
    return faces, vertices


def _voxel_surface(solid):
    """The closed surface of a voxel solid: two triangles per face between a
    filled and an empty voxel, corners shared at the integer grid points."""
    padded = np.pad(solid, 1)
    quads = []
    for axis in range(3):
        step = np.zeros(3, int)
        step[axis] = 1
        a, b = padded[:-1, :-1, :-1], np.roll(padded, -1, axis)[:-1, :-1, :-1]
        for at in np.argwhere(a != b):
            corner = at + step  # the face lies in the plane between the two voxels
            u, w = np.eye(3, dtype=int)[[k for k in range(3) if k != axis]]
            quads.append([corner, corner + u, corner + u + w, corner + w])
    points, index = np.unique(np.array(quads).reshape(-1, 3), axis=0, return_inverse=True)
    q = index.reshape(-1, 4)
    return np.concatenate([q[:, [0, 1, 2]], q[:, [0, 2, 3]]]), points.astype(float)


def _block_with_tunnels(tunnels):
    solid = np.ones((3, 4, 2 * tunnels + 1), bool)
    solid[:, 1:3, 1::2] = False  # square tunnels through the block along z, one voxel wall apart
    return solid


@pytest.mark.parametrize(
    "mesh, euler",
    [
        (lambda: _icosphere_arrays(3), 2),
        (lambda: _voxel_surface(np.ones((2, 3, 4), bool)), 2),
        (lambda: _torus(), 0),
        (lambda: _voxel_surface(_block_with_tunnels(1)), 0),
        (lambda: _voxel_surface(_block_with_tunnels(2)), -2),
        (lambda: _voxel_surface(_block_with_tunnels(3)), -4),
    ],
    ids=["icosphere", "voxel-box", "torus", "voxel-genus-1", "voxel-genus-2", "voxel-genus-3"],
)
def test_total_curvature_is_two_pi_times_the_euler_characteristic(mesh, euler):
    faces, vertices = mesh()
    edges = np.unique(np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1), axis=0)
    assert len(vertices) - len(edges) + len(faces) == euler  # the fixture is the surface it claims to be
    _, K, A = np.array(gw.computeCurvatures(faces, vertices)).T
    assert (K * A).sum() == pytest.approx(2 * np.pi * euler, rel=1e-6, abs=1e-9)


def _mean_curvature_closed_form(p):
    """|H| at the corners of one triangle: the cotangent formula with each
    cotangent taken from the geometry (u.v / |u x v|), no angle in between."""
    area = 0.5 * np.linalg.norm(np.cross(p[1] - p[0], p[2] - p[0]))
    cot, angle = [], []
    for k in range(3):
        u, w = p[(k + 1) % 3] - p[k], p[(k + 2) % 3] - p[k]
        cot.append(np.dot(u, w) / np.linalg.norm(np.cross(u, w)))
        angle.append(np.arctan2(np.linalg.norm(np.cross(u, w)), np.dot(u, w)))
    rows = []
    for k in range(3):
        j, l = (k + 1) % 3, (k + 2) % 3
        h = cot[l] * (p[j] - p[k]) + cot[j] * (p[l] - p[k])
        if angle[k] >= 1.57075:
            mixed = 0.5 * area
        elif max(angle) >= 1.57075:
            mixed = 0.25 * area
        else:
            mixed = 0.125 * (np.sum((p[j] - p[k]) ** 2) * cot[l] + np.sum((p[l] - p[k]) ** 2) * cot[j])
        rows.append(np.linalg.norm(h * 0.25 / mixed))
    return rows


@pytest.mark.parametrize("far", [1e3, 1e5, 3e5], ids=["thin", "sliver", "needle"])
def test_mean_curvature_at_a_sliver_matches_the_closed_form(far):
    # Corner 2 is far away, so its angle is tiny and its tangent sets the result.
    p = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.3, far, 0.0]])
    got = np.array(gw.computeCurvatures([[0, 1, 2]], p))[:, 0]
    np.testing.assert_allclose(got, _mean_curvature_closed_form(p), rtol=1e-6)
