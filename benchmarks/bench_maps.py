"""Benchmark cases for the label maps of regionWorks: relabel, labelToFloat,
setVoronoi, tetPixelLabel and labelContacts, each beside the tool a user would
otherwise pick on the same data. `cases(quick)` yields them for the runner;
running this file hands them to the shared runner."""

import sys

import numpy as np

import regionWorks as rw
from voxelworks.fields import offset_shells


def coarse_labels(shape, n_labels, rng):
    """A label volume of `n_labels` compact box-shaped labels (1..n_labels, in
    random order): a coarse random grid blown up to `shape`, one plane at a time."""
    cells = int(np.ceil(n_labels ** (1 / 3)))
    coarse = np.zeros(cells**3, np.uint32)
    coarse[:n_labels] = rng.permutation(n_labels).astype(np.uint32) + 1
    coarse = rng.permutation(coarse).reshape(cells, cells, cells)
    coarse[coarse == 0] = 1
    idx = [np.arange(s) * cells // s for s in shape]
    vol = np.empty(shape, np.uint32)
    for z in range(shape[0]):
        vol[z] = coarse[idx[0][z]][np.ix_(idx[1], idx[2])]
    return vol


def voronoi_labels(shape, n_labels, rng):
    """Every voxel labelled by its nearest of `n_labels` random seeds."""
    from scipy import ndimage as ndi

    seeds = np.zeros(shape, np.uint32)
    at = tuple(rng.integers(0, s, n_labels) for s in shape)
    seeds[at] = np.arange(1, n_labels + 1, dtype=np.uint32)
    _, ind = ndi.distance_transform_edt(seeds == 0, return_indices=True)
    return seeds[tuple(ind)]


def cube_mesh(n_cells, size, rng):
    """A jittered grid of cubes over [0, size - 1]^3, six tetrahedra per cube."""
    side = n_cells + 1
    g = np.linspace(0, size - 1, side, dtype=np.float64)
    nodes = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
    step = g[1] - g[0]
    inner = np.all((nodes > 0) & (nodes < size - 1), axis=1)
    nodes[inner] += rng.uniform(-0.2 * step, 0.2 * step, (inner.sum(), 3))
    c = np.arange(n_cells)
    z, y, x = (a.ravel() for a in np.meshgrid(c, c, c, indexing="ij"))
    corner = lambda dz, dy, dx: ((z + dz) * side + (y + dy)) * side + (x + dx)  # noqa: E731
    v = [corner(dz, dy, dx) for dz in (0, 1) for dy in (0, 1) for dx in (0, 1)]
    paths = [(0, 1, 3, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 2, 6, 7), (0, 4, 5, 7), (0, 4, 6, 7)]
    conn = np.stack([np.stack([v[a], v[b], v[c_], v[d]], 1) for a, b, c_, d in paths], 1).reshape(-1, 4)
    return conn.astype(np.uint32), nodes.astype(np.float32)


def _relabel_cases(quick, rng):
    side, n = (192, 100_000) if quick else (512, 100_000)
    vol = coarse_labels((side, side, side), n, rng)
    table = np.concatenate([[0], rng.permutation(n) + 1]).astype(np.uint32)  # keeps labels 1..n
    values = rng.random(n + 1, dtype=np.float32)
    field = np.zeros(vol.shape, np.float32)
    data = f"{side}^3 uint32, {n:,} labels"
    peers = {"numpy table[labels]": lambda: table[vol]}
    try:
        import fastremap

        mapping = {int(i): int(t) for i, t in enumerate(table)}
        flat = vol.reshape(-1)
        peers["fastremap.remap (in place)"] = lambda: fastremap.remap(
            vol, mapping, preserve_missing_labels=True, in_place=True
        )
        peers["fastremap.remap_from_array (in place)"] = lambda: fastremap.remap_from_array(flat, table, in_place=True)
    except ImportError:
        pass
    yield {"function": "relabel", "data": data, "ours": lambda: rw.relabel(vol, table), "peers": peers}
    yield {
        "function": "labelToFloat",
        "data": data,
        "ours": lambda: rw.labelToFloat(vol, values, field),
        "peers": {
            "numpy values[labels]": lambda: values[vol],
            "numpy take(out=...)": lambda: np.take(values, vol, out=field),
        },
    }


def _voronoi_cases(quick, rng):
    from scipy import ndimage as ndi

    side, n = (128, 125) if quick else (256, 1000)
    seeds = np.zeros((side,) * 3, np.uint32)
    at = tuple(rng.integers(0, side, n) for _ in range(3))
    seeds[at] = np.arange(1, n + 1, dtype=np.uint32)
    dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    k = int(np.ceil(dist.max())) + 1
    offsets, shell = offset_shells(k)
    out = np.zeros_like(seeds)

    def nearest_seed():
        _, ind = ndi.distance_transform_edt(seeds == 0, return_indices=True)
        return seeds[tuple(ind)]

    def ours_with_distance():
        d = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
        rw.setVoronoi(seeds, d, out, offsets, shell)

    data = f"{side}^3, {n:,} single-voxel seeds, margin k = {k}, {len(offsets):,} offsets"
    peers = {"scipy edt(return_indices) + lookup": nearest_seed}
    yield {
        "function": "setVoronoi (distance given)",
        "data": data,
        "ours": lambda: rw.setVoronoi(seeds, dist, out, offsets, shell),
        "peers": peers,
    }
    yield {"function": "scipy edt + setVoronoi", "data": data, "ours": ours_with_distance, "peers": peers}


def _tet_cases(quick, rng):
    cells, side = (14, 128) if quick else (26, 256)
    conn, nodes = cube_mesh(cells, side, rng)
    out = np.zeros((side,) * 3, np.uint32)
    data = f"{len(conn):,} tetrahedra over {side}^3"
    one = lambda: rw.tetPixelLabel(out, conn, nodes, 1)  # noqa: E731
    yield {"function": "tetPixelLabel, 1 thread", "data": data, "ours": one, "peers": {}}
    yield {
        "function": "tetPixelLabel, 2 threads",
        "data": data,
        "ours": lambda: rw.tetPixelLabel(out, conn, nodes, 2),
        "peers": {"regionWorks, 1 thread": one},
    }


def _contact_cases(quick, rng):
    side, n = (128, 625) if quick else (256, 5000)
    vol = voronoi_labels((side,) * 3, n, rng)
    capacity = 64
    contacts = np.zeros(vol.shape, np.uint32)
    counts = np.zeros(n + 1, np.uint8)
    table = np.zeros((n + 1, 2 * capacity), np.uint32)
    pairs = np.zeros((n * capacity // 2 + 1, 2), np.uint32)

    def ours():
        counts.fill(0)
        table.fill(0)
        pairs.fill(0)
        rw.labelContacts(vol, contacts, counts, table, pairs)

    peers = {}
    try:
        import cc3d

        peers["cc3d.contacts (26-connected, voxel counts)"] = lambda: cc3d.contacts(
            vol, connectivity=26, surface_area=False
        )
        peers["cc3d.contacts (6-connected, areas)"] = lambda: cc3d.contacts(vol, connectivity=6)
    except ImportError:
        pass
    yield {
        "function": "labelContacts (corner neighbours)",
        "data": f"{side}^3 Voronoi, {n:,} labels",
        "ours": ours,
        "peers": peers,
    }


def cases(quick: bool):
    rng = np.random.default_rng(3)
    yield from _relabel_cases(quick, rng)
    yield from _voronoi_cases(quick, rng)
    yield from _tet_cases(quick, rng)
    yield from _contact_cases(quick, rng)


if __name__ == "__main__":
    import run

    run.main(["--only", "maps", *sys.argv[1:]])
