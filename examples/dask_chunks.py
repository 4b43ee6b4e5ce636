"""The grains again, cut into uneven chunks and measured through voxelworks.dask:
the per-label chain and a 5^3 moving average built as lazy graphs, computed, and
compared with the in-memory calls on the whole volume. The same code runs on a
distributed cluster or on volumes larger than memory; here it runs on threads."""

import time

import numpy as np
from chain import measure

import sieveWorks

try:
    import dask
    import dask.array as da

    import voxelworks.dask as vd
except ImportError:  # dask is an optional extra
    dask = None


def _in_memory(labels, grey, n, kernel):
    smooth = np.zeros_like(grey)
    sieveWorks.average(grey, smooth, kernel)
    return (*measure(labels, n), smooth)


def _uneven(size):
    """Three chunk sizes that differ from one another and add up to `size`."""
    first, second = size // 5, size // 2
    return (first, second, size - first - second)


def run(grains):
    if dask is None:
        print("Chunked runs with dask: skipped (pip install .[dask])")
        return
    labels, grey, n = grains["labels"], grains["grey"], grains["n"]
    kernel = np.ones((5, 5, 5), np.float32)
    chunks = tuple(_uneven(s) for s in labels.shape)
    start = time.perf_counter()
    expected = _in_memory(labels, grey, n, kernel)
    whole = time.perf_counter() - start

    start = time.perf_counter()
    source = da.from_array(labels, chunks=chunks)
    centres = vd.centresOfMass(source, n)
    moments, axes = vd.momentOfInertia(source, centres)
    lazy = [
        vd.boundingBoxes(source, n),
        vd.volumes(source, n),
        centres,
        moments,
        axes,
        vd.average(da.from_array(grey, chunks=chunks), kernel),
    ]
    tasks = len(set().union(*(dict(x.__dask_graph__()) for x in lazy)))
    with dask.config.set(scheduler="threads"):
        got = dask.compute(*lazy)
    chunked = time.perf_counter() - start

    blocks = int(np.prod(source.numblocks))
    print(
        f"Chunked runs with dask: {labels.shape} voxels in {blocks} uneven chunks {chunks}, "
        f"{tasks} tasks for {n - 1} grains"
    )
    names = ["boxes", "voxel counts", "centres", "principal moments", "principal axes", "average 5^3"]
    for name, ours, theirs in zip(names, got, expected):
        if np.array_equal(ours, theirs, equal_nan=True):
            verdict = "identical to the in-memory call"
        else:  # the inertia comes from exact sums, the in-memory call rounds its own: float32 rounding apart
            worst = float(np.abs(ours.astype(np.float64) - theirs).max() / (np.abs(theirs).max() or 1.0))
            verdict = f"within {worst:.1e} of the largest value"
        print(f"  {name:18s} {verdict}")
    print(f"  in memory {whole:.3f} s, chunked graph built and computed {chunked:.3f} s")
