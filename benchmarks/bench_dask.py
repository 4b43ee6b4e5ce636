"""The dask adapter against the in-memory call on the same volume: the per-label
chain (boxes, counts, centres and inertia, in one dask.compute) and a 5^3
moving average, on labelled ellipsoids generated chunk by chunk and on thin
fibres along z (runs of one or two voxels along x, the hardest case for a
scanner of runs). The in-memory calls run on one thread; the adapter is timed
with the synchronous scheduler (the pure cost of chunking) and on 2 threads.
A ratio below 1 means the adapter is slower than the in-memory call. See
dask_scale.py for runs on volumes larger than memory."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))

try:  # dask is an optional extra: without it there is nothing to measure here
    import dask
    import dask.array as da
except ImportError:
    dask = da = None


def _grain_table(cells, cell, seed):
    """One ellipsoid per cell of a cubic grid (about 90% of the cells), each inside
    its cell with a margin, so grains never touch and every chunk can draw its own
    part of any grain from the table alone. Returns per-grain columns."""
    rng = np.random.default_rng(seed)
    count = cells**3
    semi = np.sort(rng.uniform(0.3 * cell, 0.45 * cell, size=(count, 3)), axis=1)[:, ::-1]
    q, r = np.linalg.qr(rng.normal(size=(count, 3, 3)))
    q = q * np.sign(np.diagonal(r, axis1=1, axis2=2))[:, None, :]
    a = q @ (np.eye(3)[None] / semi[:, None, :] ** 2) @ np.swapaxes(q, 1, 2)  # inside: d^T a d <= 1
    reach = np.sqrt(np.einsum("gij,gj->gi", q**2, semi**2))  # half-extent along z, y, x
    index = np.stack(np.unravel_index(np.arange(count), (cells,) * 3), axis=1)
    room = np.maximum(cell - 2 * reach - 3.0, 0.0)
    centre = index * cell + reach + 1.0 + rng.random((count, 3)) * room
    a = a[:, [2, 2, 2, 0, 1, 1], [2, 0, 1, 0, 1, 0]] * [1.0, 2.0, 2.0, 1.0, 1.0, 2.0]
    return {"present": rng.random(count) < 0.9, "centre": centre, "reach": reach, "a": a}


def _draw(block_info=None, *, table, cell, cells):
    """The labels of one chunk: every row of every grain that the chunk crosses
    holds one chord along x, from a quadratic; chords are written as +label at
    their start and -label after their end, then summed along x. Grain g lies in
    cell g of the grid (label g + 1), so only the cells that the chunk meets are read."""
    (z0, z1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
    kz, ky, kx = (np.arange(a // cell, min((b - 1) // cell + 1, cells)) for a, b in ((z0, z1), (y0, y1), (x0, x1)))
    g = ((kz[:, None, None] * cells + ky[None, :, None]) * cells + kx[None, None, :]).reshape(-1)
    g = g[table["present"][g]]
    lo = np.ceil(table["centre"][g] - table["reach"][g]).astype(np.int64)
    hi = np.floor(table["centre"][g] + table["reach"][g]).astype(np.int64)
    inside = (
        (hi[:, 0] >= z0) & (lo[:, 0] < z1) & (hi[:, 1] >= y0) & (lo[:, 1] < y1) & (hi[:, 2] >= x0) & (lo[:, 2] < x1)
    )
    g, lo, hi = g[inside], lo[inside], hi[inside]
    zlo, zhi = np.maximum(lo[:, 0], z0), np.minimum(hi[:, 0], z1 - 1)
    ylo, yhi = np.maximum(lo[:, 1], y0), np.minimum(hi[:, 1], y1 - 1)
    nzr, nyr = zhi - zlo + 1, yhi - ylo + 1
    g = np.repeat(g, nzr * nyr)
    k = np.arange(len(g)) - np.repeat(np.cumsum(nzr * nyr) - nzr * nyr, nzr * nyr)
    z = np.repeat(zlo, nzr * nyr) + k // np.repeat(nyr, nzr * nyr)
    y = np.repeat(ylo, nzr * nyr) + k % np.repeat(nyr, nzr * nyr)
    c = table["centre"][g]
    axx, axz, axy, azz, ayy, azy = table["a"][g].T
    dz, dy = z - c[:, 0], y - c[:, 1]
    qb = axz * dz + axy * dy
    qc = azz * dz * dz + ayy * dy * dy + azy * dz * dy - 1.0
    disc = qb * qb - 4.0 * axx * qc
    root = np.sqrt(np.maximum(disc, 0.0))
    first = np.maximum(np.ceil(c[:, 2] + (-qb - root) / (2.0 * axx)).astype(np.int64), x0)
    last = np.minimum(np.floor(c[:, 2] + (-qb + root) / (2.0 * axx)).astype(np.int64), x1 - 1)
    drawn = (disc >= 0.0) & (first <= last)
    z, y, first, last, label = z[drawn] - z0, y[drawn] - y0, first[drawn] - x0, last[drawn] - x0, g[drawn] + 1
    delta = np.zeros((z1 - z0, y1 - y0, x1 - x0), np.int32)
    delta[z, y, first] = label
    inside = last + 1 < x1 - x0
    delta[z[inside], y[inside], last[inside] + 1] = -label[inside]
    np.cumsum(delta, axis=2, out=delta)
    return delta.view(np.uint32)


def grain_labels(edge, chunk, cell=32, seed=11):
    """A lazy (edge,)*3 uint32 volume of labelled ellipsoids, never materialised
    whole, and its number of table rows n (labels 1 .. n-1, some absent). `chunk`
    is one edge for cubic chunks or a (z, y, x) triple; each divides `edge`."""
    cells = -(-edge // cell)
    table = dask.delayed(_grain_table(cells, cell, seed), pure=True)
    sizes = (chunk,) * 3 if np.isscalar(chunk) else tuple(chunk)
    labels = da.map_blocks(
        _draw,
        chunks=tuple((c,) * (edge // c) for c in sizes),
        dtype=np.uint32,
        meta=np.empty((0, 0, 0), np.uint32),
        table=table,
        cell=cell,
        cells=cells,
    )
    return labels, cells**3 + 1


def _grey_block(labels):
    # 150 inside grains, 30 outside, by ufuncs (which release the interpreter
    # lock, where np.where does not), so that rendering is not what threads wait on.
    grey = np.greater(labels, 0).astype(np.float32)
    grey *= np.float32(120.0)
    grey += np.float32(30.0)
    return grey


def grey_of(labels):
    return labels.map_blocks(_grey_block, dtype=np.float32)


KERNEL = np.ones((5, 5, 5), np.float32)


def fibre_labels(edge, chunk, length=64):
    """A lazy (edge,)*3 uint32 volume of fibres along z, each 2 voxels along y
    and 1 or 2 along x, in segments of `length` planes (labels 1 .. n-1), and n."""
    per_row, rows, segments = edge // 3, edge // 4, -(-edge // length)

    def draw(block_info=None):
        (z0, z1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
        z, y, x = np.ogrid[z0:z1, y0:y1, x0:x1]
        fibre = ((z // length) * rows + y // 4) * per_row + x // 3 + 1
        width = 1 + (y // 4 + x // 3) % 2  # alternate widths of 1 and 2 voxels
        inside = (y % 4 < 2) & (x % 3 < width) & (x // 3 < per_row)
        return np.where(inside, fibre, 0).astype(np.uint32)

    labels = da.map_blocks(
        draw, chunks=((chunk,) * (edge // chunk),) * 3, dtype=np.uint32, meta=np.empty((0, 0, 0), np.uint32)
    )
    return labels, segments * rows * per_row + 1


def adapter_chain(labels, n):
    """The chunked chain in one compute: boxes, counts, centres and the inertia
    about those centres, each chunk read once."""
    import voxelworks.dask as vd

    centres = vd.centresOfMass(labels, n)
    return dask.compute(
        vd.boundingBoxes(labels, n), vd.volumes(labels, n), centres, *vd.momentOfInertia(labels, centres)
    )


def adapter_average(labels):
    """The chunked 5^3 average of the grey rendering, reduced to its sum."""
    import voxelworks.dask as vd

    return float(vd.average(grey_of(labels), KERNEL).sum(dtype=np.float64).compute())


def in_memory_chain(labels, n):
    from chain import measure  # the main job's chain, from examples/

    return measure(labels, n)


def in_memory_average(labels):
    import sieveWorks as sw

    grey = _grey_block(labels)
    smooth = np.zeros_like(grey)
    sw.average(grey, smooth, KERNEL)
    return float(smooth.sum(dtype=np.float64))


def cases(quick):
    if dask is None:
        return
    edge, chunk = (128, 64) if quick else (512, 128)

    def on(scheduler, job):
        def go():
            with dask.config.set(scheduler=scheduler, num_workers=2):
                job()

        return go

    for kind, (lazy, n) in [("ellipsoids", grain_labels(edge, chunk)), ("z-fibres", fibre_labels(edge, chunk))]:
        # The same labels twice in memory: as one array for the in-memory calls, and
        # as chunks already computed (each a separate array, as a volume read from
        # chunked storage would arrive) for the adapter.
        source = lazy.persist(scheduler="sync")
        labels = source.compute(scheduler="sync")
        data = f"{edge}^3 {kind} ({n - 1} rows), chunks {chunk}^3"
        chain = lambda s=source, n=n: adapter_chain(s, n)  # noqa: E731
        memory = lambda labels=labels, n=n: in_memory_chain(labels, n)  # noqa: E731
        for scheduler in ["sync", "threads"]:
            where = "sync" if scheduler == "sync" else "2 threads"
            yield {
                "function": f"dask chain with inertia ({where})",
                "data": data,
                "ours": on(scheduler, chain),
                "peers": {"in-memory call": memory},
            }
        if kind == "ellipsoids":
            smooth = lambda s=source: adapter_average(s)  # noqa: E731
            for scheduler in ["sync", "threads"]:
                where = "sync" if scheduler == "sync" else "2 threads"
                yield {
                    "function": f"dask average 5^3 ({where})",
                    "data": data,
                    "ours": on(scheduler, smooth),
                    "peers": {"in-memory call": lambda labels=labels: in_memory_average(labels)},
                }
        del source, labels


if __name__ == "__main__":
    import run

    run.main(["--only", "dask", *sys.argv[1:]])
