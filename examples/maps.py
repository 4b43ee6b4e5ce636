"""Label maps on the grains: renumber them, paint a per-grain value, rasterise
a tetrahedral mesh, grow the grain centres into a Voronoi partition and list
which grains touch."""

import numpy as np
from scipy import ndimage as ndi

import regionWorks as rw
from voxelworks.fields import offset_shells


def cube_mesh(shape, cells):
    """A box mesh over the grid: cells^3 cubes, six tetrahedra each."""
    side = cells + 1
    axes = [np.linspace(0, s - 1, side, dtype=np.float32) for s in shape]
    nodes = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    c = np.arange(cells)
    z, y, x = (a.ravel() for a in np.meshgrid(c, c, c, indexing="ij"))
    v = [((z + dz) * side + (y + dy)) * side + (x + dx) for dz in (0, 1) for dy in (0, 1) for dx in (0, 1)]
    paths = [(0, 1, 3, 7), (0, 1, 5, 7), (0, 2, 3, 7), (0, 2, 6, 7), (0, 4, 5, 7), (0, 4, 6, 7)]
    conn = np.stack([np.stack([v[a], v[b], v[c_], v[d]], 1) for a, b, c_, d in paths], 1).reshape(-1, 4)
    return conn.astype(np.uint32), nodes


def run(grains):
    labels, n = grains["labels"], grains["n"]
    print("== label maps ==")

    # Renumber the grains by size, largest first: table[old] = new.
    size = np.bincount(labels.ravel(), minlength=n).astype(np.int64)
    rank = np.argsort(-size[1:], kind="stable") + 1
    table = np.zeros(n, np.uint32)
    table[rank] = np.arange(1, n, dtype=np.uint32)
    by_size = labels.copy()
    rw.relabel(by_size, table)
    print(
        f"relabel: {n - 1} grains renumbered by size; grain 1 now has "
        f"{int((by_size == 1).sum())} voxels (largest: {int(size[1:].max())})"
    )

    # Paint each grain's voxel count into a float field (background -1).
    field = np.full(labels.shape, -1.0, np.float32)
    rw.labelToFloat(labels, size.astype(np.float32), field)
    grain = labels > 0
    print(
        f"labelToFloat: mean grain size seen by a grain voxel {field[grain].mean():.1f}, "
        f"background kept at {field[~grain].max():.0f}"
    )

    # Rasterise a coarse box mesh; each voxel learns which tetrahedron holds it.
    conn, nodes = cube_mesh(labels.shape, 3)
    none = np.iinfo(np.uint32).max
    cells = np.full(labels.shape, none, np.uint32)
    rw.tetPixelLabel(cells, conn, nodes, 0)
    held = cells[cells != none]
    owners = np.bincount(held, minlength=len(conn))
    print(
        f"tetPixelLabel: {len(conn)} tetrahedra cover {held.size} of {cells.size} voxels, "
        f"{owners.min()}..{owners.max()} voxels each"
    )

    # Grow the grain centres into a Voronoi partition, up to twice the longest
    # semi-axis (k). Voxels within k of a face are not visited, so the seeds
    # are padded by k and cropped after.
    seeds = np.zeros(labels.shape, np.uint32)
    centre = np.clip(np.rint(grains["centres"][1:]).astype(int), 0, np.array(labels.shape) - 1)
    seeds[tuple(centre.T)] = np.arange(1, n, dtype=np.uint32)
    dist = ndi.distance_transform_edt(seeds == 0).astype(np.float32)
    k = min(int(np.ceil(dist.max())) + 1, int(2 * grains["axes"].max()) + 1)
    offsets, shell = offset_shells(k)
    padded = np.pad(seeds, k)
    grown = np.zeros_like(padded)
    rw.setVoronoi(padded, np.pad(dist, k), grown, offsets, shell)
    grown = grown[k:-k, k:-k, k:-k]
    agree = (grown[grain] == labels[grain]).mean()
    print(
        f"setVoronoi: {len(offsets)} offsets in {len(shell)} shells (margin {k}) reach {(grown > 0).mean():.1%} "
        f"of the voxels; {agree:.1%} of grain voxels lie in their own grain's cell"
    )

    # Which grains touch, and which Voronoi cells are neighbours.
    for name, vol in (("grains", labels), ("Voronoi cells", grown)):
        capacity = 32
        contacts = np.zeros(vol.shape, np.uint32)
        counts = np.zeros(n, np.uint8)
        contact_table = np.zeros((n, 2 * capacity), np.uint32)
        pairs = np.zeros((n * capacity // 2 + 1, 2), np.uint32)
        rw.labelContacts(vol, contacts, counts, contact_table, pairs)
        found = pairs[1:][pairs[1:, 0] > 0]
        shown = ", ".join(f"{a}-{b}" for a, b in found[:8]) + (" ..." if len(found) > 8 else "")
        print(
            f"labelContacts ({name}): {len(found)} touching pairs{': ' + shown if len(found) else ''}; "
            f"most contacts of one label {counts.max()}"
        )


if __name__ == "__main__":
    rng = np.random.default_rng(7)
    shape, n = (64, 64, 64), 13
    centres = np.zeros((n, 3))
    axes = np.zeros((n, 3))
    centres[1:] = rng.uniform(12, 52, (n - 1, 3))
    axes[1:] = rng.uniform(5, 11, (n - 1, 3))
    grid = np.indices(shape).astype(np.float32)
    labels = np.zeros(shape, np.uint32)
    for L in range(1, n):
        inside = sum(((g - c) / a) ** 2 for g, c, a in zip(grid, centres[L], axes[L])) <= 1
        labels[inside] = L
    run(
        {
            "labels": labels,
            "grey": labels.astype(np.float32),
            "n": n,
            "centres": centres.astype(np.float32),
            "axes": axes.astype(np.float32),
        }
    )
