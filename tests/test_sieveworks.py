"""sieveWorks: the moving filters against ordered float32 sums, the eigen-analysis
against the iterative solver's replay and numpy.linalg.eigh, and the refusals."""

import numpy as np
import pytest
import reference as ref

import sieveWorks as sw

FILTERS = ["average", "variance"]
SENTINEL = np.float32(-7.25)


def run_filter(name, volume, kernel, fill=SENTINEL):
    out = np.full(np.shape(volume), fill, dtype=np.float32)
    getattr(sw, name)(volume, out, kernel)
    return out


def reference_filter(name, volume, kernel, fill=SENTINEL):
    out = np.full(np.shape(volume), fill, dtype=np.float32)
    return getattr(ref, name)(volume, out, kernel)


# ---------------------------------------------------------------- module


def test_module_table():
    assert sw.__doc__ is None
    public = {name for name in dir(sw) if not name.startswith("__")}
    assert public == {"average", "variance", "hessian"}
    table = [
        (sw.average, "average c++ function moving filters"),
        (sw.variance, "variance c++ function moving filters"),
        (sw.hessian, "hessian c++ function not moving filters"),
    ]
    for f, doc in table:
        signature, text = f.__doc__.split("\n\n")
        assert signature.startswith(f.__name__ + "(") and text.strip() == doc
    assert sw.hessian.__doc__.startswith("hessian(arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]")
    assert "arg20: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None" in sw.hessian.__doc__


# ---------------------------------------------------------------- average and variance


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "kshape", [(1, 1, 1), (3, 3, 3), (1, 3, 5), (3, 1, 3), (5, 5, 5)], ids=lambda s: "x".join(map(str, s))
)
def test_filter_matches_ordered_float32_sums(rng, name, kshape):
    volume = rng.normal(2.0, 3.0, size=(9, 13, 71)).astype(np.float32)
    kernel = rng.uniform(-0.5, 1.5, size=kshape).astype(np.float32)
    np.testing.assert_array_equal(run_filter(name, volume, kernel), reference_filter(name, volume, kernel))


# Rows shorter and longer than one vector and one block, so that every way of
# cutting a row into lanes (and the overlapping last vector) is exercised, on
# every instruction set the processor has.
@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("nx", [3, 4, 7, 12, 19, 35, 66, 130, 259, 300])
def test_filter_every_row_length(rng, name, nx, simd_path):
    volume = rng.normal(size=(3, 4, nx)).astype(np.float32)
    kernel = rng.uniform(0.1, 1.0, size=(1, 3, 3)).astype(np.float32)
    np.testing.assert_array_equal(run_filter(name, volume, kernel), reference_filter(name, volume, kernel))


@pytest.mark.parametrize("name", FILTERS)
def test_an_unknown_instruction_set_cap_is_refused(rng, monkeypatch, name):
    monkeypatch.setenv("VOXELWORKS_SIMD", "neon")
    volume = rng.normal(size=(5, 5, 5)).astype(np.float32)
    out = np.full(volume.shape, SENTINEL)
    with pytest.raises(ValueError, match="VOXELWORKS_SIMD must be sse2, avx2 or avx512"):
        getattr(sw, name)(volume, out, np.ones((3, 3, 3), np.float32))
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("name", FILTERS)
def test_one_slice_image(rng, name):
    image = rng.normal(size=(1, 20, 30)).astype(np.float32)
    flat = rng.uniform(size=(1, 3, 3)).astype(np.float32)
    np.testing.assert_array_equal(run_filter(name, image, flat), reference_filter(name, image, flat))
    # a kernel reaching one slice up and down has no interior on one slice
    deep = np.ones((3, 3, 3), np.float32)
    np.testing.assert_array_equal(run_filter(name, image, deep), np.full(image.shape, SENTINEL))


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "shape, kshape", [((2, 9, 9), (3, 5, 5)), ((9, 4, 9), (3, 5, 5)), ((9, 9, 3), (3, 5, 5)), ((0, 9, 9), (1, 5, 5))]
)
def test_empty_interior_leaves_output(rng, name, shape, kshape):
    volume = rng.normal(size=shape).astype(np.float32)
    kernel = np.ones(kshape, np.float32)
    np.testing.assert_array_equal(run_filter(name, volume, kernel), np.full(shape, SENTINEL))


def test_box_kernel_gives_mean_and_population_variance(rng):
    volume = rng.uniform(0, 10, size=(5, 5, 5)).astype(np.float32)
    box = np.ones((3, 3, 3), np.float32)
    windows = np.lib.stride_tricks.sliding_window_view(volume.astype(np.float64), (3, 3, 3))
    mean = run_filter("average", volume, box)
    var = run_filter("variance", volume, box)
    np.testing.assert_allclose(mean[1:4, 1:4, 1:4], windows.mean(axis=(3, 4, 5)), rtol=1e-5)
    np.testing.assert_allclose(var[1:4, 1:4, 1:4], windows.var(axis=(3, 4, 5)), atol=1e-3)
    border = np.ones(volume.shape, bool)
    border[1:4, 1:4, 1:4] = False
    assert (mean[border] == SENTINEL).all() and (var[border] == SENTINEL).all()


@pytest.mark.parametrize("name", FILTERS)
def test_zero_weight_sum_gives_non_finite_interior(rng, name):
    volume = rng.normal(size=(6, 7, 20)).astype(np.float32)
    kernel = np.zeros((3, 3, 3), np.float32)
    kernel[0, 0, 0], kernel[2, 2, 2] = 1, -1
    out = run_filter(name, volume, kernel)
    np.testing.assert_array_equal(out, reference_filter(name, volume, kernel))
    assert not np.isfinite(out[1:-1, 1:-1, 1:-1]).any()


@pytest.mark.parametrize("name", FILTERS)
def test_nan_spreads_through_zero_weights(rng, name):
    volume = rng.normal(size=(7, 8, 40)).astype(np.float32)
    volume[3, 4, 20] = np.nan
    kernel = rng.uniform(size=(3, 3, 3)).astype(np.float32)
    kernel[0, 0, 0] = 0  # the NaN still poisons the window that weights it by 0
    out = run_filter(name, volume, kernel)
    np.testing.assert_array_equal(out, reference_filter(name, volume, kernel))
    assert np.isnan(out[2:5, 3:6, 19:22]).all()
    assert np.isfinite(out[1:-1, 1:-1, 1:-1]).sum() == 5 * 6 * 38 - 27


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("alias", ["same", "shifted", "kernel"])
def test_output_sharing_memory_gives_separate_result(rng, name, alias):
    shape = (6, 7, 33)
    size = int(np.prod(shape))
    buffer = rng.normal(size=size + 5).astype(np.float32)
    kernel = rng.uniform(size=(3, 3, 3)).astype(np.float32)
    if alias == "same":
        volume = out = buffer[:size].reshape(shape)
    elif alias == "shifted":
        volume, out = buffer[:size].reshape(shape), buffer[3 : size + 3].reshape(shape)
    else:  # the kernel's weights lie in the output's first interior row
        volume = rng.normal(size=shape).astype(np.float32)
        out = buffer[:size].reshape(shape)
        kernel = buffer[(shape[1] + 1) * shape[2] :][:27].reshape(3, 3, 3)
    expected = getattr(ref, name)(volume.copy(), out.copy(), kernel.copy())
    getattr(sw, name)(volume, out, kernel)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("name", FILTERS)
def test_inputs_of_other_types_are_converted(rng, name):
    volume = rng.normal(size=(4, 5, 6))
    kernel = rng.uniform(size=(3, 3, 3))
    expected = run_filter(name, volume.astype(np.float32), kernel.astype(np.float32))
    np.testing.assert_array_equal(run_filter(name, volume, kernel.tolist()), expected)
    np.testing.assert_array_equal(run_filter(name, np.asfortranarray(volume), kernel), expected)


def _filter(vshape=(5, 6, 7), kshape=(3, 3, 3)):
    return lambda fn, out: fn(np.ones(vshape, np.float32), out, np.ones(kshape, np.float32))


VOLUME, KERNEL = np.ones((5, 6, 7), np.float32), np.ones((3, 3, 3), np.float32)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize(
    "oshape, call, error, match",
    [
        (
            (5, 6, 7),
            _filter(kshape=(3, 2, 3)),
            ValueError,
            r"kernel \(argument 3\) must have an odd extent .*3, 2, 3\)",
        ),
        ((5, 6, 7), _filter(kshape=(0, 1, 1)), ValueError, r"kernel \(argument 3\) must have an odd extent"),
        ((2, 6, 7), _filter((2, 6, 7), (7, 1, 1)), ValueError, r"kernel \(argument 3\) has half-width 3 along z, .* 2"),
        ((5, 6, 7), _filter(kshape=(1, 1, 17)), ValueError, r"kernel \(argument 3\) has half-width 8 along x"),
        ((6, 7), _filter((6, 7), (1, 3, 3)), ValueError, r"input volume \(argument 1\) must be a 3-D .* got 2-D"),
        ((5, 6, 7), _filter(kshape=(3, 3)), ValueError, r"kernel \(argument 3\) must be a 3-D"),
        ((5, 7, 6), _filter(), ValueError, r"output volume \(argument 2\) must have the shape \(5, 6, 7\)"),
        ((5 * 6 * 7,), _filter(), ValueError, r"output volume \(argument 2\) must have the shape"),
        ((5, 6, 7), lambda fn, out: fn(VOLUME, out), TypeError, "incompatible function arguments"),
        ((5, 6, 7), lambda fn, out: fn(VOLUME, out, KERNEL, KERNEL), TypeError, "incompatible function arguments"),
        ((5, 6, 7), lambda fn, out: fn(VOLUME, out, arg2=KERNEL), TypeError, "incompatible function arguments"),
        ((5, 6, 7), lambda fn, out: fn(VOLUME, out, "not a number"), TypeError, "incompatible function arguments"),
    ],
    ids=[
        "even",
        "zero-extent",
        "half-width-z",
        "half-width-x",
        "volume-2d",
        "kernel-2d",
        "output-shape",
        "output-flat",
        "two",
        "four",
        "keyword",
        "unconvertible",
    ],
)
def test_filter_refusals_write_nothing(name, oshape, call, error, match):
    out = np.full(oshape, SENTINEL, np.float32)
    with pytest.raises(error, match=rf"^{name}(: |\(\): ){match}"):
        call(getattr(sw, name), out)
    assert (out == SENTINEL).all()


# ---------------------------------------------------------------- hessian


def components(m):
    """The nine float32 component volumes of a (3, 3, ...) stack, row-major."""
    return [np.ascontiguousarray(m[r, c], dtype=np.float32) for r in range(3) for c in range(3)]


def run_hessian(m, fill=SENTINEL):
    shape = np.shape(m)[2:]
    outs = [np.full(shape, fill, np.float32) for _ in range(12)]
    sw.hessian(*components(m), *outs)
    return np.stack(outs[:3]), np.stack(outs[3:]).reshape((3, 3) + shape)


def symmetric_field(rng, shape, scale=1.0):
    a = rng.normal(scale=scale, size=(3, 3) + shape)
    return (a + np.swapaxes(a, 0, 1)).astype(np.float32)


@pytest.mark.parametrize(
    "matrix, values, vectors",
    [
        (np.zeros((3, 3)), [0, 0, 0], [[0, 0, 1], [0, 1, 0], [1, 0, 0]]),
        (np.diag([3.0, 2.0, 1.0]), [3, 2, 1], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    ],
    ids=["zero", "diagonal"],
)
def test_hessian_known_matrices(matrix, values, vectors):
    m = np.broadcast_to(np.asarray(matrix, np.float32)[:, :, None, None, None], (3, 3, 2, 3, 4))
    got_values, got_vectors = run_hessian(m)
    np.testing.assert_array_equal(got_values, np.broadcast_to(np.float32(values)[:, None, None, None], (3, 2, 3, 4)))
    np.testing.assert_array_equal(
        got_vectors, np.broadcast_to(np.float32(vectors)[:, :, None, None, None], (3, 3, 2, 3, 4))
    )


def check_against_eigh(m, values, vectors):
    want_values, want_vectors = ref.hessian(m)
    scale = np.abs(want_values).max(axis=0)
    np.testing.assert_allclose(values, want_values, rtol=0, atol=float(4e-7 * scale.max()) + 1e-30)
    assert (values[0] >= values[1]).all() and (values[1] >= values[2]).all()
    # unit vectors solving M v = lambda v, whatever the eigengap
    sym = np.tril(np.moveaxis(m.astype(np.float64), (0, 1), (-2, -1)))
    sym = sym + np.swapaxes(np.tril(sym, -1), -1, -2)
    v = np.moveaxis(vectors.astype(np.float64), (0, 1), (-2, -1))  # [..., rank, component]
    residual = (
        np.einsum("...ij,...kj->...ki", sym, v)
        - values.astype(np.float64).transpose(tuple(range(1, values.ndim)) + (0,))[..., None] * v
    )
    assert np.abs(residual).max() <= 1e-5 * scale.max()
    np.testing.assert_allclose(np.linalg.norm(v, axis=-1), 1, atol=1e-6)
    # and, where the eigenvalues are well apart, the same axes as eigh up to sign
    gaps = np.minimum(want_values[0] - want_values[1], want_values[1] - want_values[2])
    apart = gaps > 1e-2 * scale
    dots = np.abs(np.einsum("ij...,ij...->i...", vectors.astype(np.float64), want_vectors))
    np.testing.assert_allclose(dots[:, apart], 1, atol=1e-5)


def test_hessian_bit_for_bit_with_the_iterative_solver(rng):
    m = symmetric_field(rng, (3, 4, 5))
    m[:, :, 0, 0, :3] = np.float32([[0, 0, 0], [0, 0, 0], [0, 0, 0]])[:, :, None]
    m[:, :, 0, 1, 0] = np.diag(np.float32([1e-30, -2, 2]))  # degenerate and nearly zero entries
    m[2, 0, 0, 1, 1] = 1e-40  # a subnormal below the diagonal
    values, vectors = run_hessian(m)
    for index in np.ndindex(m.shape[2:]):
        want_values, want_vectors = ref.eigen_symmetric3(m[(slice(None), slice(None)) + index])
        np.testing.assert_array_equal(values[(slice(None),) + index], want_values[::-1].astype(np.float32))
        np.testing.assert_array_equal(
            vectors[(slice(None), slice(None)) + index], want_vectors[:, ::-1].T.astype(np.float32)
        )


def test_hessian_random_field_against_eigh(rng):
    m = symmetric_field(rng, (6, 7, 8), scale=3.0)
    check_against_eigh(m, *run_hessian(m))


def test_hessian_negative_definite_largest_first(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    matrix = (q @ np.diag([-0.5, -2.0, -9.0]) @ q.T).astype(np.float32)
    m = np.broadcast_to(matrix[:, :, None, None, None], (3, 3, 1, 2, 3))
    values, vectors = run_hessian(m)
    np.testing.assert_allclose(values[:, 0, 0, 0], [-0.5, -2.0, -9.0], rtol=1e-6)
    check_against_eigh(m, values, vectors)


def test_hessian_reads_lower_triangle_only(rng):
    m = symmetric_field(rng, (3, 4, 5))
    noisy = m.copy()
    for r, c in [(0, 1), (0, 2), (1, 2)]:
        noisy[r, c] = rng.normal(size=m.shape[2:]) * 100
    for got, want in zip(run_hessian(noisy), run_hessian(m)):
        np.testing.assert_array_equal(got, want)


def test_hessian_nan_stays_in_its_voxel(rng):
    m = symmetric_field(rng, (2, 3, 4))
    poisoned = m.copy()
    poisoned[2, 1, 1, 1, 1] = np.nan
    clean_values, clean_vectors = run_hessian(m)
    values, vectors = run_hessian(poisoned)
    others = np.ones((2, 3, 4), bool)
    others[1, 1, 1] = False
    np.testing.assert_array_equal(values[:, others], clean_values[:, others])
    np.testing.assert_array_equal(vectors[:, :, others], clean_vectors[:, :, others])


@pytest.mark.parametrize("alias", ["same", "shifted"])
def test_hessian_output_sharing_input(rng, alias):
    shape = (3, 4, 5)
    m = symmetric_field(rng, shape)
    want_values, want_vectors = run_hessian(m)
    ins = components(m)
    outs = [np.full(shape, SENTINEL, np.float32) for _ in range(12)]
    size = int(np.prod(shape))
    if alias == "same":
        # every read input is also an output
        outs[0], outs[2], outs[3], outs[7], outs[11], outs[5] = ins[0], ins[3], ins[4], ins[6], ins[7], ins[8]
    else:
        for k, i in [(0, 0), (4, 4), (9, 8)]:
            buffer = np.empty(size + 2, np.float32)
            buffer[1:-1] = ins[i].ravel()
            ins[i] = buffer[1:-1].reshape(shape)
            outs[k] = buffer[(k % 2) * 2 :][:size].reshape(shape)
    sw.hessian(*ins, *outs)
    np.testing.assert_array_equal(np.stack(outs[:3]), want_values)
    np.testing.assert_array_equal(np.stack(outs[3:]).reshape((3, 3) + shape), want_vectors)


def test_hessian_no_voxels():
    outs = [np.full((0, 3, 3), SENTINEL, np.float32) for _ in range(12)]
    sw.hessian(*[np.zeros((0, 3, 3), np.float32)] * 9, *outs)


def hessian_args(shape=(2, 3, 4)):
    ins = [np.ones(shape, np.float32) for _ in range(9)]
    outs = [np.full(shape, SENTINEL, np.float32) for _ in range(12)]
    return ins + outs


@pytest.mark.parametrize(
    "position, value, error, match",
    [
        (0, np.ones((6, 4), np.float32), ValueError, r"M\(0,0\) \(argument 1\) must be a 3-D"),
        (4, np.ones((2, 3, 3), np.float32), ValueError, r"M\(1,1\) \(argument 5\) must have the shape \(2, 3, 4\)"),
        (2, np.ones(24, np.float32), ValueError, r"M\(0,2\) \(argument 3\) must have the shape"),
        (10, np.ones((2, 3, 5), np.float32), ValueError, r"middle eigenvalue \(argument 11\) must have the shape"),
        (20, np.ones((1, 3, 4), np.float32), ValueError, r"smallest eigenvector, component 2 \(argument 21\) must"),
    ],
    ids=["first-2d", "input-shape", "unread-input-flat", "value-shape", "vector-short"],
)
def test_hessian_refusals_write_nothing(position, value, error, match):
    args = hessian_args()
    args[position] = value
    with pytest.raises(error, match=rf"^hessian: {match}"):
        sw.hessian(*args)
    for k in range(9, 21):
        if k != position:
            assert (args[k] == SENTINEL).all()
