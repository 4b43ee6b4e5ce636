"""The dask adapter on a volume larger than memory: labelled ellipsoids generated
chunk by chunk (2048^3 uint32 labels are 32 GiB, never materialised whole), the
whole per-label chain (boxes, counts, centres and the inertia about those
centres) and a 5^3 moving average of a grey rendering, reduced to its sum so
that nothing of volume size is kept, all in one dask.compute: each chunk is
generated once for the chain (and again for the average's rendering). Reports
wall time, throughput and peak resident memory of the process.

    python benchmarks/dask_scale.py --edge 2048 --chunk 256 --slab 16 --workers 2
    python benchmarks/dask_scale.py --edge 1024 --chunk 128 --slab 128 --no-average

With --table, the whole table of grains instead (voxelworks.measure with the
contacts, chunk by chunk, and a small grid cell for many grains):

    python benchmarks/dask_scale.py --edge 2048 --chunk 256 --slab 64 --cell 20 --table
"""

import argparse
import os
import resource
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dask  # noqa: E402
from bench_dask import KERNEL, grain_labels, grey_of  # noqa: E402

import voxelworks.dask as vd  # noqa: E402


class PeakMemory:
    """Samples the resident memory of this process (and any children) while running;
    the kernel's own high-water mark (ru_maxrss) is reported beside it."""

    def __init__(self, every=0.2):
        import psutil

        self.process, self.every, self.peak = psutil.Process(), every, 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _rss(self):
        total = self.process.memory_info().rss
        for child in self.process.children(recursive=True):
            try:
                total += child.memory_info().rss
            except Exception:
                pass
        return total

    def _watch(self):
        while not self.stop.is_set():
            rss = self._rss()
            with self.lock:
                self.peak = max(self.peak, rss)
            self.stop.wait(self.every)

    def restart(self):
        """Returns the peak so far and starts a new one (for the next phase)."""
        with self.lock:
            peak, self.peak = self.peak, 0
        return peak

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def fixed_mmap_threshold(size=1 << 20):
    """glibc raises its mmap threshold (up to 32 MiB) each time a mapped block is
    freed, after which chunk-sized arrays come from the heap, whose freed holes the
    process keeps: resident memory then creeps up over a long run. A fixed
    threshold hands every chunk back to the system when it is freed."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").mallopt(-3, size)  # M_MMAP_THRESHOLD
    except (OSError, AttributeError):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edge", type=int, default=2048)
    parser.add_argument("--chunk", type=int, default=256, help="chunk edge along y and x")
    parser.add_argument(
        "--slab",
        type=int,
        default=16,
        help="chunk edge along z: the average's overlap keeps about two slabs of "
        "chunks in memory, so thin slabs bound the peak memory",
    )
    parser.add_argument("--cell", type=int, default=32, help="grid cell holding one ellipsoid")
    parser.add_argument("--workers", type=int, default=2, help="threads of the dask scheduler")
    parser.add_argument("--no-average", dest="average", action="store_false", help="the chain alone")
    parser.add_argument("--table", action="store_true", help="voxelworks.measure (with contacts) instead")
    args = parser.parse_args(argv)
    fixed_mmap_threshold()

    labels, n = grain_labels(args.edge, (args.slab, args.chunk, args.chunk), args.cell)
    voxels = args.edge**3
    print(
        f"{args.edge}^3 labels ({voxels * 4 / 2**30:.1f} GiB as uint32), chunks {labels.chunksize} "
        f"({int(np.prod(labels.numblocks))}), {n - 1} table rows, {args.workers} threads",
        flush=True,
    )
    if args.table:
        return table(labels, voxels, args.workers)
    with dask.config.set(scheduler="threads", num_workers=args.workers), PeakMemory() as memory:
        start = time.perf_counter()
        centres = vd.centresOfMass(labels, n)
        jobs = [vd.boundingBoxes(labels, n), vd.volumes(labels, n), centres, *vd.momentOfInertia(labels, centres)]
        if args.average:
            jobs.append(vd.average(grey_of(labels), KERNEL).sum(dtype=np.float64))
        results = dask.compute(*jobs)
        wall = time.perf_counter() - start
        peak = memory.restart()
    high_water = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    counts = results[1]
    grains = int((counts[1:] > 0).sum())
    what = "chain with inertia" + (" + average 5^3" if args.average else "")
    print(
        f"  {what}: {wall:.1f} s, {voxels / wall / 1e6:.0f} Mvox/s, {grains} grains, "
        f"{int(counts.sum())} labelled voxels" + (f", average sum {results[5]:.6e}" if args.average else "")
    )
    print(f"  peak resident {max(peak, high_water) / 2**30:.2f} GiB (sampled {peak / 2**30:.2f} GiB)")


def table(labels, voxels, workers):
    import voxelworks

    with dask.config.set(scheduler="threads", num_workers=workers), PeakMemory() as memory:
        start = time.perf_counter()
        result = voxelworks.measure(labels, compute=True)
        wall = time.perf_counter() - start
        peak = memory.restart()
    high_water = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(
        f"  voxelworks.measure with coordination: {wall:.1f} s, {voxels / wall / 1e6:.0f} Mvox/s, "
        f"{len(result)} grains, mean coordination {result['coordination'].mean():.2f}"
    )
    print(f"  peak resident {max(peak, high_water) / 2**30:.2f} GiB (sampled {peak / 2**30:.2f} GiB)")


if __name__ == "__main__":
    main()
