"""Benchmark cases for sieveWorks: moving filters and the eigen-analysis of matrix fields.

`cases(quick)` yields one dict per case for the common runner; running this
file hands them to that runner:

    python benchmarks/bench_sieve.py [--quick] [--repeat N]

Peers: scipy.ndimage.correlate on float32 (and uniform_filter for the box
kernel), numpy.linalg.eigh on the stacked (N, 3, 3) matrices (stacked before
timing) and skimage.feature.hessian_matrix_eigvals (eigenvalues only). For the
variance, our own average on the same data is listed too, to show the cost of
the second moment. Peers whose package is missing are left out.
"""

import sys

import numpy as np

import sieveWorks as sw


def gaussian_kernel(k, sigma=None):
    sigma = sigma or k / 4
    r = np.arange(k) - k // 2
    g = np.exp(-(r[:, None, None] ** 2 + r[None, :, None] ** 2 + r[None, None, :] ** 2) / (2 * sigma**2))
    return g.astype(np.float32)


def _filter_cases(n, sizes):
    rng = np.random.default_rng(7)
    volume = rng.normal(100, 20, size=(n, n, n)).astype(np.float32)
    out = np.zeros_like(volume)
    try:
        import scipy.ndimage as ndi
    except ImportError:
        ndi = None

    for k in sizes:
        for shape_name, kernel in [("Gaussian", gaussian_kernel(k)), ("box", np.ones((k, k, k), np.float32))]:
            data = f"{n}^3 float32, {k}^3 {shape_name} kernel"
            w = np.float32(kernel.sum())
            squared = kernel * kernel

            def ours_average(kernel=kernel):
                sw.average(volume, out, kernel)

            def ours_variance(kernel=kernel):
                sw.variance(volume, out, kernel)

            average_peers, variance_peers = {}, {"sieveWorks.average (same data)": ours_average}
            if ndi is not None:
                average_peers["scipy.ndimage.correlate"] = lambda kernel=kernel, w=w: ndi.correlate(volume, kernel) / w

                def correlate_variance(kernel=kernel, squared=squared, w=w):
                    s1 = ndi.correlate(volume, kernel)
                    s2 = ndi.correlate(volume * volume, squared)
                    return (s2 - s1 * s1 / w) / w

                if shape_name == "box":
                    average_peers["scipy.ndimage.uniform_filter"] = lambda k=k: ndi.uniform_filter(volume, k)

                    def uniform_variance(k=k):
                        m = ndi.uniform_filter(volume, k)
                        return ndi.uniform_filter(volume * volume, k) - m * m

                    variance_peers["scipy.ndimage.uniform_filter (x2)"] = uniform_variance
                else:
                    variance_peers["scipy.ndimage.correlate (x2)"] = correlate_variance

            yield {"function": "average", "data": data, "ours": ours_average, "peers": average_peers}
            yield {"function": "variance", "data": data, "ours": ours_variance, "peers": variance_peers}


def _hessian_case(n):
    rng = np.random.default_rng(11)
    a = rng.normal(size=(3, 3, n, n, n)).astype(np.float32)
    a = a + np.swapaxes(a, 0, 1)
    comps = [np.ascontiguousarray(a[r, c]) for r in range(3) for c in range(3)]
    outs = [np.empty((n, n, n), np.float32) for _ in range(12)]
    stacked64 = np.ascontiguousarray(np.moveaxis(a.reshape(3, 3, -1), -1, 0), dtype=np.float64)
    stacked32 = stacked64.astype(np.float32)

    peers = {
        "numpy.linalg.eigh (N,3,3) float64": lambda: np.linalg.eigh(stacked64),
        "numpy.linalg.eigh (N,3,3) float32": lambda: np.linalg.eigh(stacked32),
    }
    try:
        from skimage.feature import hessian_matrix_eigvals

        upper = [comps[0], comps[1], comps[2], comps[4], comps[5], comps[8]]
        peers["skimage hessian_matrix_eigvals"] = lambda: hessian_matrix_eigvals(upper)
    except ImportError:
        pass
    return {
        "function": "hessian",
        "data": f"{n}^3 random symmetric field",
        "ours": lambda: sw.hessian(*comps, *outs),
        "peers": peers,
    }


def cases(quick: bool):
    if quick:
        yield from _filter_cases(96, (3, 5, 9))
        yield _hessian_case(48)
    else:
        yield from _filter_cases(256, (3, 5, 9))
        yield _hessian_case(128)


if __name__ == "__main__":
    import run

    run.main(["--only", "sieve", *sys.argv[1:]])
