"""The memory of reading a chunked, compressed HDF5 scan on the chunked path:
``voxelworks.io.open_volume`` over the file and a full reduction of its voxels
(their sum, least and greatest value) through dask, each task reading its own
hyperslab, under a memory budget; its peak resident and anonymous memory are
sampled in a fresh interpreter (bench_segment's sampler).

    python benchmarks/bench_hdf5.py --edge N [--budget M] [--folder DIR] [--from SCAN.npy]

The scan (bench_segment's touching spheres, uint16) is written once into
DIR/scanN.h5 (default DIR: build/bench-hdf5) as a beamline writes it: the dataset
``/exchange/data``, chunks of 64^3 voxels, gzip level 1 with the byte shuffle. It
is made a slab of 64 planes at a time, one slab per core, and written by this
process slab by slab, so that the whole volume is never in memory. The budget
(default 1G) sets dask's chunk size: a quarter of the budget over the threads.
The read's sum is checked against the one the writer took. ``--from`` copies an
existing uint16 ``.npy`` scan of edge N (bench_segment's ``--command`` scan) into the
HDF5 file instead, slab by slab, which is quicker than making one again.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_segment  # noqa: E402

DATASET = "/exchange/data"
SLAB = 64


def _dataset(f, edge):
    data = f.create_dataset(
        DATASET,
        shape=(edge,) * 3,
        dtype=np.uint16,
        chunks=(min(64, edge),) * 3,
        compression="gzip",
        compression_opts=1,
        shuffle=True,
    )
    data.attrs["element_size_um"] = [1.0, 1.0, 1.0]
    return data


def copy_scan(path, source):
    """An existing .npy scan into ``path`` slab by slab; returns the sum of its voxels."""
    import h5py

    scan = np.load(source, mmap_mode="r")
    part = str(path) + ".part"
    total = np.uint64(0)
    with h5py.File(part, "w") as f:
        data = _dataset(f, scan.shape[0])
        for z0 in range(0, scan.shape[0], SLAB):
            grey = np.asarray(scan[z0 : z0 + SLAB])
            data[z0 : z0 + len(grey)] = grey
            total += grey.sum(dtype=np.uint64)
        data.attrs["voxel_sum"] = int(total)
    os.replace(part, path)
    return int(total)


def write_scan(path, edge, seed=3):
    """The scan into ``path`` slab by slab; returns the sum of its voxels."""
    from concurrent.futures import ProcessPoolExecutor

    import h5py

    centres, radii = bench_segment.layout(edge, seed)
    part = str(path) + ".part"
    total = np.uint64(0)
    with h5py.File(part, "w") as f, ProcessPoolExecutor(os.cpu_count() or 1) as pool:
        data = _dataset(f, edge)
        starts = range(0, edge, SLAB)
        # At most one slab per core waits to be written: the slabs in flight are
        # all the memory the writer holds.
        ahead = os.cpu_count() or 1
        pending = [pool.submit(bench_segment.scan_slab, edge, centres, radii, z0, SLAB, seed) for z0 in starts[:ahead]]
        for i, z0 in enumerate(starts):
            grey = pending[i].result()
            pending[i] = None
            if i + ahead < len(starts):
                z = starts[i + ahead]
                pending.append(pool.submit(bench_segment.scan_slab, edge, centres, radii, z, SLAB, seed))
            data[z0 : z0 + len(grey)] = grey
            total += grey.sum(dtype=np.uint64)
        data.attrs["voxel_sum"] = int(total)
    os.replace(part, path)
    return int(total)


def read(path, budget):
    """The chunked read and its reduction; prints the sum, the least and the
    greatest voxel and the chunk size used."""
    import dask
    import dask.array as da
    from dask.utils import parse_bytes

    from voxelworks.io import open_volume

    threads = len(os.sched_getaffinity(0))
    chunk = max(1 << 20, parse_bytes(budget) // (4 * threads))
    with dask.config.set({"array.chunk-size": f"{chunk}B"}):
        volume = open_volume(path, dataset=DATASET)
        voxels = volume.chunked()
        total, low, high = da.compute(
            voxels.sum(dtype=np.uint64), voxels.min(), voxels.max(), scheduler="threads", num_workers=threads
        )
    print(int(total), int(low), int(high), "x".join(map(str, voxels.chunksize)), threads)


def main(edge, budget, folder, source=None):
    import time

    import h5py

    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"scan{edge}.h5")
    if not os.path.exists(path):
        start = time.perf_counter()
        if source:
            copy_scan(path, source)
        else:
            write_scan(path, edge)
        print(
            f"{edge}^3 scan written in {time.perf_counter() - start:.0f} s: {path} ({os.path.getsize(path) / 2**30:.2f} GiB)"
        )
    with h5py.File(path, "r") as f:
        expected = int(f[DATASET].attrs["voxel_sum"])
    args = [sys.executable, os.path.abspath(__file__), "--read", path, "--budget", budget]
    returncode, stdout, stderr, seconds, hwm, anon = bench_segment.sampled(args)
    if returncode != 0:
        print(stderr[-2000:])
        sys.exit(1)
    total, low, high, chunks, threads = stdout.split()
    if int(total) != expected:
        print(f"the read's sum {total} is not the written {expected}")
        sys.exit(1)
    print("| read | data | budget | chunks | threads | seconds | MB/s | peak resident | peak anonymous (sampled) |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|")
    print(
        f"| `open_volume(scan.h5).chunked()`: sum, min, max | {edge}^3 uint16, gzip | {budget} | "
        f"{chunks} | {threads} | {seconds:.0f} | {edge**3 * 2 / seconds / 1e6:.0f} | "
        f"{hwm / 2**30:.2f} GiB | {anon / 2**30:.2f} GiB |"
    )


if __name__ == "__main__":
    args = sys.argv[1:]

    def option(name, default):
        return args[args.index(name) + 1] if name in args else default

    if "--read" in args:
        read(option("--read", None), option("--budget", "1G"))
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        main(
            int(option("--edge", "512")),
            option("--budget", "1G"),
            option("--folder", os.path.join(here, "..", "build", "bench-hdf5")),
            option("--from", None),
        )
