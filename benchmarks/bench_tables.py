"""Tables of grains on packings of touching grains made here: voxelworks.measure
(every column in one pass, with and without the contacts) against
cc3d.statistics (counts, boxes, centroids) and scikit-image's regionprops_table
asked for the nearest columns it has; the chunked path against the in-memory
call; voxelworks.contacts against cc3d's contact list.

Run alone for the large sizes, each tool in its own process, with its wall time
and its peak resident memory beyond the labels it was given:

    python benchmarks/bench_tables.py --edge 512 [--grey] [--skip regionprops]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import voxelworks


def packing(edge, cell=19, seed=1, slab=16, out=None):
    """Touching grains: balls of radius 0.6 cell around grid points jittered by up
    to 0.3 cell, each cut by its (nearly exact) Voronoi cell, so that grains meet
    their neighbours over faces and leave pores between them; about
    (edge / cell)^3 grains, numbered in random order. A voxel looks for its
    nearest point among the 8 cells on its side of its own cell's centre. Made
    slab by slab, never more than the labels at once (``out``: an array, such as a
    memory-mapped .npy, to make them in)."""
    rng = np.random.default_rng(seed)
    k = -(-edge // cell)
    seeds = (np.indices((k, k, k)).reshape(3, -1).T + 0.5) * cell
    seeds += rng.uniform(-0.3 * cell, 0.3 * cell, seeds.shape)
    # Padded by one cell of far points, so that no look-up leaves the table.
    side = k + 2
    far = np.full((side, side, side, 3), 1e9, np.float32)
    far[1:-1, 1:-1, 1:-1] = seeds.reshape(k, k, k, 3)
    sz, sy, sx = (np.ascontiguousarray(far[..., d]).reshape(-1) for d in range(3))
    names = np.zeros(side**3, np.uint32)
    inner = np.zeros((side, side, side), bool)
    inner[1:-1, 1:-1, 1:-1] = True
    names[inner.reshape(-1)] = rng.permutation(k**3).astype(np.uint32) + 1
    axis = np.arange(edge, dtype=np.float32)
    cells = (axis // cell).astype(np.int64) + 1
    towards = np.where(axis - (cells - 1) * cell < cell / 2, -1, 1)  # the neighbour cell on the voxel's side
    labels = np.empty((edge, edge, edge), np.uint32) if out is None else out
    radius2 = np.float32((0.6 * cell) ** 2)
    y, x = axis[:, None], axis[None, :]
    for z0 in range(0, edge, slab):
        z = axis[z0 : z0 + slab, None, None]
        cz = cells[z0 : z0 + slab, None, None]
        tz = towards[z0 : z0 + slab, None, None]
        best = np.full((len(z), edge, edge), np.inf, np.float32)
        which = np.zeros((len(z), edge, edge), np.int64)
        for oz in (0, 1):
            for oy in (0, 1):
                for ox in (0, 1):
                    flat = ((cz + oz * tz) * side + (cells + oy * towards)[:, None]) * side + (cells + ox * towards)
                    d2 = (z - sz[flat]) ** 2
                    d2 += (y - sy[flat]) ** 2
                    d2 += (x - sx[flat]) ** 2
                    closer = d2 < best
                    np.copyto(best, d2, where=closer)
                    np.copyto(which, flat, where=closer)
        labels[z0 : z0 + len(z)] = np.where(best <= radius2, names[which], 0)
    return labels


def grey_of(labels, seed=2):
    rng = np.random.default_rng(seed)
    grey = np.empty(labels.shape, np.float32)
    for z in range(0, len(labels), 16):
        part = labels[z : z + 16]
        grey[z : z + 16] = 100 + 50 * (part > 0) + rng.normal(0, 10, part.shape).astype(np.float32)
    return grey


def cases(quick):
    edge = 96 if quick else 256
    labels = packing(edge)
    grey = grey_of(labels)
    data = f"{edge}^3 packing of touching grains ({len(np.unique(labels)) - 1}), float32 grey"
    peers = {}
    try:
        import cc3d

        peers["cc3d.statistics (counts, boxes, centroids)"] = lambda: cc3d.statistics(labels)
    except ImportError:
        pass
    try:
        from skimage.measure import regionprops_table

        properties = (
            "label",
            "area",
            "bbox",
            "centroid",
            "inertia_tensor_eigvals",
            "equivalent_diameter_area",
            "intensity_mean",
            "intensity_min",
            "intensity_max",
        )
        peers["skimage regionprops_table (no contacts, no axes)"] = lambda: regionprops_table(
            labels, grey, properties=properties
        )
    except ImportError:
        pass
    yield {
        "function": "voxelworks.measure (with coordination and grey)",
        "data": data,
        "ours": lambda: voxelworks.measure(labels, grey),
        "peers": peers,
    }
    if "cc3d.statistics (counts, boxes, centroids)" in peers:
        yield {
            "function": "voxelworks.measure (coordination=False, no grey)",
            "data": data.rsplit(",", 1)[0],
            "ours": lambda: voxelworks.measure(labels, coordination=False),
            "peers": {
                "cc3d.statistics (counts, boxes, centroids)": peers["cc3d.statistics (counts, boxes, centroids)"]
            },
        }
    try:
        import dask
        import dask.array as da

        chunks = (edge // 2,) * 3
        source, grey_chunks = da.from_array(labels, chunks=chunks), da.from_array(grey, chunks=chunks)

        def chunked():
            with dask.config.set(scheduler="threads"):
                return voxelworks.measure(source, grey_chunks, compute=True)

        yield {
            "function": "voxelworks.measure, dask (2 threads)",
            "data": f"{data}, chunks {edge // 2}^3",
            "ours": chunked,
            "peers": {"in-memory call": lambda: voxelworks.measure(labels, grey)},
        }
    except ImportError:
        pass
    peers = {}
    try:
        import cc3d

        peers["cc3d.contacts (26-connected)"] = lambda: cc3d.contacts(labels, connectivity=26)
    except ImportError:
        pass
    yield {
        "function": "voxelworks.contacts",
        "data": data.rsplit(",", 1)[0],
        "ours": lambda: voxelworks.contacts(labels),
        "peers": peers,
    }


# ----- large volumes, one process per tool -----------------------------------------------

TOOL = r"""
import sys, time
import numpy as np

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) * 1024

tool, path, grey_path = sys.argv[1], sys.argv[2], sys.argv[3]
labels = np.load(path)
grey = np.load(grey_path) if grey_path != "-" else None
small = np.zeros((8, 8, 8), labels.dtype)
small[2:5, 2:5, 2:5] = 1
if tool == "cc3d":
    import cc3d
    run = lambda lab: cc3d.statistics(lab)
elif tool == "regionprops":
    from skimage.measure import regionprops_table
    props = ("label", "area", "bbox", "centroid", "inertia_tensor_eigvals", "equivalent_diameter_area")
    if grey is not None:
        props += ("intensity_mean", "intensity_min", "intensity_max")
    run = lambda lab: regionprops_table(lab, None if grey is None else grey[tuple(slice(s) for s in lab.shape)],
                                        properties=props)
else:
    import voxelworks
    run = lambda lab: voxelworks.measure(
        lab, None if grey is None else grey[tuple(slice(s) for s in lab.shape)], coordination=(tool == "measure"))
run(small)  # each tool's imports and first-call set-up are not what is measured
with open("/proc/self/clear_refs", "w") as f:  # the peak so far (reading the inputs) is not the tool's
    f.write("5")
base = rss()
start = time.perf_counter()
run(labels)
seconds = time.perf_counter() - start
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
print(seconds, peak - base, peak)
"""


SCRIPT = r"""
import sys
import numpy as np
import voxelworks
from voxelworks.io import write_table
path, grey_path, out = sys.argv[1:4]
labels = np.load(path)
grey = np.load(grey_path) if grey_path != "-" else None
table = voxelworks.measure(labels, grey)
write_table(table, out, metadata={"spacing": [1.0, 1.0, 1.0], "unit": "voxels"})
"""


def run_tool(tool, path, grey_path):
    done = subprocess.run([sys.executable, "-c", TOOL, tool, path, grey_path or "-"], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1]
    seconds, beyond, peak = (float(v) for v in done.stdout.splitlines()[-1].split())
    return seconds, f"{beyond / 2**30:.2f} GiB beyond the inputs ({peak / 2**30:.2f} GiB peak)"


def run_command(args):
    """Wall time and peak resident memory of a command-line run (its children included)."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1]
    peak = int(done.stderr.strip().splitlines()[-1]) * 1024
    return seconds, f"{peak / 2**30:.2f} GiB peak"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edge", type=int, default=512)
    parser.add_argument("--grey", action="store_true", help="also a float32 grey volume")
    parser.add_argument(
        "--skip",
        nargs="*",
        default=[],
        help="tools to leave out (cc3d, regionprops, measure, measure-nc, cli, chunked)",
    )
    parser.add_argument("--memory", default="1G", help="the chunked command's --memory budget")
    parser.add_argument("--cell", type=int, default=19, help="the packing's grain spacing in voxels")
    parser.add_argument("--zarr", action="store_true", help="also the chunked command on a zarr copy of the labels")
    parser.add_argument("--folder", default=None, help="where to write the volumes (default: a temporary folder)")
    args = parser.parse_args(argv)

    folder = args.folder or tempfile.mkdtemp(prefix="bench_tables_")
    stem = f"labels{args.edge}" + ("" if args.cell == 19 else f"-cell{args.cell}")
    path = os.path.join(folder, stem + ".npy")
    start = time.perf_counter()
    made = os.path.exists(path)  # a packing made by an earlier run into the same --folder
    if not made:
        # Made straight into the file, so that volumes larger than memory can be made.
        labels = np.lib.format.open_memmap(path + ".part", "w+", np.uint32, (args.edge,) * 3)
        packing(args.edge, cell=args.cell, out=labels)
        labels.flush()
        del labels
        os.replace(path + ".part", path)
    labels = np.load(path, mmap_mode="r")
    counts = np.zeros(1, np.int64)
    for z in range(0, args.edge, 16):
        part = np.bincount(np.asarray(labels[z : z + 16]).reshape(-1))
        counts = np.pad(counts, (0, max(0, len(part) - len(counts))))
        counts[: len(part)] += part
    grains = int(np.count_nonzero(counts[1:]))
    grey_path = None
    if args.grey:
        grey_path = os.path.join(folder, f"grey{args.edge}.npy")
        np.save(grey_path, grey_of(np.asarray(labels)))
    del labels
    print(
        f"{args.edge}^3 packing {'read' if made else 'made'} in {time.perf_counter() - start:.0f} s "
        f"({grains} grains), in {folder}"
    )
    print("| tool | seconds | memory | cc3d.statistics / tool |")
    print("|---|---:|---|---:|")
    reference = None
    rows = [
        ("cc3d", "cc3d.statistics (counts, boxes, centroids)"),
        ("measure", "voxelworks.measure (with coordination)"),
        ("measure-nc", "voxelworks.measure (coordination=False)"),
        ("regionprops", "skimage regionprops_table"),
    ]
    for tool, name in rows:
        if tool in args.skip:
            continue
        seconds, memory = run_tool(tool, path, grey_path)
        if tool == "cc3d":
            reference = seconds
        ratio = f"{reference / seconds:.2f}" if reference and seconds else ""
        print(f"| {name} | {seconds if seconds is None else f'{seconds:.1f}'} | {memory} | {ratio} |", flush=True)
    out = os.path.join(folder, "table")
    command = [sys.executable, "-m", "voxelworks.cli", "measure", path, "--quiet", "--overwrite"]
    if grey_path:
        command += ["--grey", grey_path]
    chunked = ["--memory", args.memory, "-o", out + "-chunked.csv"]
    # The same work as the command, written as a script: a fresh interpreter that
    # reads the .npy, calls the library and writes the table, timed the same way.
    script = [sys.executable, "-c", SCRIPT, path, grey_path or "-"]
    runs = [
        ("cli", "script: np.load, voxelworks.measure, write_table (.csv)", script, [out + "-script.csv"]),
        ("cli", "`voxelworks measure` (CLI, .csv)", command, ["-o", out + ".csv"]),
        ("cli", "script: np.load, voxelworks.measure, write_table (.parquet)", script, [out + "-script.parquet"]),
        ("cli", "`voxelworks measure` (CLI, .parquet)", command, ["-o", out + ".parquet"]),
        ("chunked", f"`voxelworks measure --memory {args.memory}` (chunked, .npy)", command, chunked),
    ]
    if args.zarr:
        store = os.path.join(folder, stem + ".zarr")
        if not os.path.exists(store):
            to_zarr(path, store)
        zarr_command = [sys.executable, "-m", "voxelworks.cli", "measure", store, "--quiet", "--overwrite"]
        runs.append(("chunked", f"`voxelworks measure --memory {args.memory}` (chunked, .zarr)", zarr_command, chunked))
    for tool, name, base, extra in runs:
        if tool in args.skip:
            continue
        seconds, memory = run_command(base + extra)
        ratio = f"{reference / seconds:.2f}" if reference and seconds else ""
        print(f"| {name} | {seconds if seconds is None else f'{seconds:.1f}'} | {memory} | {ratio} |", flush=True)


def to_zarr(path, store, chunk=128):
    """A zarr copy (chunks of chunk^3, the library's default compressor) of a .npy,
    written a slab of chunks at a time."""
    import zarr

    labels = np.load(path, mmap_mode="r")
    out = zarr.open(store + ".part", mode="w", shape=labels.shape, chunks=(chunk,) * 3, dtype=labels.dtype)
    for z in range(0, labels.shape[0], chunk):
        out[z : z + chunk] = labels[z : z + chunk]
    os.replace(store + ".part", store)


if __name__ == "__main__":
    main()
