"""Benchmark cases for voxelworks.segment: the whole route from a grey-level scan
of touching spheres to labels, beside the same route written with scipy and
scikit-image calls (threshold_otsu, remove_small_objects / remove_small_holes,
distance_transform_edt, h_maxima, label, watershed) on the same data; and its two
native steps, the markers and the watershed, beside the scikit-image and scipy calls
whose results they equal, on the scan's distance map; and the connected components
of its solid (the specks and holes, ``split="none"``) beside scipy's label and cc3d.

`cases(quick)` yields the case for the common runner; running this file hands it
to that runner, or with --memory prints the peak resident memory of each route,
each measured in a fresh interpreter, in bytes per voxel:

    python benchmarks/bench_segment.py [--quick] [--repeat N] [--edge N]
    python benchmarks/bench_segment.py --memory [--edge N] [--ours]
    python benchmarks/bench_segment.py --steps [--edge N]
    python benchmarks/bench_segment.py --command FOLDER [--edge N] [--budget M]
    python benchmarks/bench_segment.py --agreement CHUNK [--edge N]
    python benchmarks/bench_segment.py --components EDGE[,EDGE...] [--repeat N]

``--command`` makes a scan of edge N (default 1024) slab by slab into FOLDER and
times ``voxelworks segment`` on it with a budget of 1G, or ``--budget M`` (the
chunked path), with its peak resident memory.

``--steps`` times each step of the in-memory route on the scan, from the route's own
progress reports.

``--agreement CHUNK`` compares the chunked labels (chunks of CHUNK^3) with the
in-memory ones on the scan: the share of solid voxels that agree, both ways, and
the voxels labelled on one path only.

``--components 256,512`` times the connected components of the route's solid (6- and
26-connected) beside scipy.ndimage.label and cc3d at each edge.

``--edge N`` sets the scan's edge (default 256, 96 with --quick).
"""

import os
import subprocess
import sys
import time
import warnings

import numpy as np


def scan(edge, seed=3):
    """Touching spheres of radius 6 to 10 voxels on a jittered lattice, rendered as
    uint16 grey levels (200 solid, 60 pore), blurred and noisy."""
    import scipy.ndimage as ndi

    rng = np.random.default_rng(seed)
    solid = np.zeros((edge,) * 3, bool)
    step = 17
    for c in np.stack(np.meshgrid(*[np.arange(10, edge - 10, step)] * 3, indexing="ij"), -1).reshape(-1, 3):
        centre = c + rng.uniform(-1.5, 1.5, 3)
        r = rng.uniform(6.0, 10.0)
        lo = np.maximum(np.floor(centre - r).astype(int), 0)
        hi = np.minimum(np.ceil(centre + r).astype(int) + 1, edge)
        z, y, x = np.ogrid[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]
        ball = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= r * r
        solid[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]] |= ball
    grey = ndi.gaussian_filter(np.where(solid, 200.0, 60.0).astype(np.float32), 1.0)
    grey += rng.normal(0.0, 12.0, grey.shape).astype(np.float32)
    return np.clip(grey, 0, 65535).astype(np.uint16)


def layout(edge, seed=3):
    """The spheres' centres and radii of a scan of edge ``edge``."""
    rng = np.random.default_rng(seed)
    step = 17
    centres = np.stack(np.meshgrid(*[np.arange(10, edge - 10, step)] * 3, indexing="ij"), -1).reshape(-1, 3)
    centres = centres + rng.uniform(-1.5, 1.5, centres.shape)
    radii = rng.uniform(6.0, 10.0, len(centres))
    return centres, radii


def scan_to(path, edge, seed=3, slab=64):
    """The same kind of scan as ``scan``, made a slab of planes at a time straight
    into a .npy, for scans larger than memory, one slab per core at a time (the
    blur reads 4 planes beyond each slab; each slab's noise has its own seed, so
    it differs from ``scan``'s)."""
    from concurrent.futures import ProcessPoolExecutor

    centres, radii = layout(edge, seed)
    part = str(path) + ".part"
    np.lib.format.open_memmap(part, "w+", np.uint16, (edge,) * 3).flush()  # the header and the file's size
    with ProcessPoolExecutor(os.cpu_count() or 1) as pool:
        done = [pool.submit(_scan_slab, part, edge, centres, radii, z0, slab, seed) for z0 in range(0, edge, slab)]
        for future in done:
            future.result()
    os.replace(part, path)


def scan_slab(edge, centres, radii, z0, slab, seed):
    """Planes z0 .. z0 + slab of the scan ``scan_to`` makes, as uint16."""
    import scipy.ndimage as ndi

    margin = 4
    a, b = max(z0 - margin, 0), min(z0 + slab + margin, edge)
    solid = np.zeros((b - a, edge, edge), bool)
    near = np.flatnonzero((centres[:, 0] + radii >= a) & (centres[:, 0] - radii < b))
    for c, r in zip(centres[near], radii[near], strict=True):
        lo = np.maximum(np.floor(c - r).astype(int), [a, 0, 0])
        hi = np.minimum(np.ceil(c + r).astype(int) + 1, [b, edge, edge])
        z, y, x = np.ogrid[lo[0] : hi[0], lo[1] : hi[1], lo[2] : hi[2]]
        ball = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 <= r * r
        solid[lo[0] - a : hi[0] - a, lo[1] : hi[1], lo[2] : hi[2]] |= ball
    grey = ndi.gaussian_filter(np.where(solid, 200.0, 60.0).astype(np.float32), 1.0)[z0 - a : z0 - a + slab]
    del solid
    grey += np.random.default_rng([seed, z0]).normal(0.0, 12.0, grey.shape).astype(np.float32)
    return np.clip(grey, 0, 65535).astype(np.uint16)


def _scan_slab(part, edge, centres, radii, z0, slab, seed):
    grey = scan_slab(edge, centres, radii, z0, slab, seed)
    out = np.load(part, mmap_mode="r+")
    out[z0 : z0 + len(grey)] = grey
    out.flush()


def sampled(args):
    """Runs ``args`` to its end, sampling its memory every 0.2 s: (return code,
    stdout, stderr, seconds, peak resident, peak anonymous). The peak resident
    memory counts the pages of files it maps or reads, which the kernel takes
    back at will; the anonymous memory, sampled, is what a budget caps."""
    import time

    start = time.perf_counter()
    run = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    anon = hwm = 0
    while run.poll() is None:
        try:
            with open(f"/proc/{run.pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            anon = max(anon, int(fields["RssAnon"].split()[0]) * 1024)
            hwm = max(hwm, int(fields["VmHWM"].split()[0]) * 1024)
        except (OSError, KeyError, ValueError):
            pass
        time.sleep(0.2)
    stdout, stderr = run.communicate()
    return run.returncode, stdout, stderr, time.perf_counter() - start, hwm, anon


def command(edge, folder, memory="1G"):
    """``voxelworks segment`` on a scan larger than its --memory budget (the chunked
    path), timed with its peak resident memory: the row of the README."""
    import time

    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"scan{edge}.npy")
    if not os.path.exists(path):
        start = time.perf_counter()
        scan_to(path, edge)
        print(f"{edge}^3 scan made in {time.perf_counter() - start:.0f} s: {path}")
    out = os.path.join(folder, f"labels{edge}.zarr")
    args = [sys.executable, "-m", "voxelworks.cli", "segment", path, "-o", out, "--memory", memory, "--overwrite"]
    returncode, stdout, stderr, seconds, hwm, anon = sampled(args)
    if returncode != 0:
        print(stderr[-2000:])
        return
    print("| command | data | seconds | Mvoxels/s | peak resident | peak anonymous (sampled) |")
    print("|---|---|---:|---:|---:|---:|")
    print(
        f"| `voxelworks segment scan.npy -o labels.zarr --memory {memory}` | {edge}^3 uint16 | {seconds:.0f} | "
        f"{edge**3 / seconds / 1e6:.2f} | {hwm / 2**30:.2f} GiB | {anon / 2**30:.2f} GiB |"
    )
    print(stdout.strip().splitlines()[-1])


def ours(grey):
    import voxelworks

    return voxelworks.segment(grey, h=1.0, min_voxels=64)[0]


def peer(grey):
    """The route as a user would write it with scipy and scikit-image."""
    import scipy.ndimage as ndi
    from skimage.filters import threshold_otsu
    from skimage.morphology import h_maxima, remove_small_holes, remove_small_objects
    from skimage.segmentation import watershed

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", (DeprecationWarning, FutureWarning))
        solid = grey > threshold_otsu(grey)
        solid = remove_small_objects(solid, 64)
        solid = remove_small_holes(solid, 64)
        distance = ndi.distance_transform_edt(solid)
        markers, _ = ndi.label(h_maxima(distance, 1.0), structure=np.ones((3, 3, 3)))
        return watershed(-distance, markers, mask=solid)


def steps_input(grey):
    """The distance map of the route's solid, its markers and the solid itself."""
    from voxelworks._core.runtime import threads
    from voxelworks.segmentation import _steps as seg

    lowest, highest = float(grey.min()), float(grey.max())
    counts = seg.slab_histogram(grey, lowest, highest, True)
    solid = seg.solid_of(grey, seg.histogram_threshold(counts, lowest, highest, True), "bright")
    seg.remove_small(solid, 64)
    distance = seg.distance_map(solid, (1.0, 1.0, 1.0), threads())
    return distance, seg.distance_markers(distance, 1.0)[0], solid


def seg_markers(distance):
    from voxelworks.segmentation import _steps as seg

    return seg.distance_markers(distance, 1.0)


def peer_markers(distance):
    """The marker step as scikit-image and scipy calls: the regional maxima of the
    reconstruction of (distance - h) under the distance, labelled."""
    import scipy.ndimage as ndi
    from skimage.morphology import local_maxima, reconstruction

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        rebuilt = reconstruction(distance - np.float32(1.0), distance, method="dilation")
    found = local_maxima(rebuilt, allow_borders=True) & (distance > 0)
    return ndi.label(found, structure=np.ones((3, 3, 3), bool))


def seg_watershed(distance, markers, solid):
    from voxelworks.segmentation import _steps as seg

    return seg.distance_watershed(distance, markers, solid)


def peer_watershed(distance, markers, solid):
    from skimage.segmentation import watershed

    return watershed(-distance, markers, mask=solid)


def seg_components(solid, connectivity):
    from voxelworks.segmentation import _steps as seg

    return seg.components(solid, connectivity)


def peer_components(solid, connectivity):
    import scipy.ndimage as ndi

    return ndi.label(solid, structure=ndi.generate_binary_structure(3, {6: 1, 26: 3}[connectivity]))


def cc3d_components(solid, connectivity):
    import cc3d

    return cc3d.connected_components(solid, connectivity=connectivity)


def has(module):
    import importlib.util

    return importlib.util.find_spec(module) is not None


EDGE = None


def chunked(grey, chunk):
    import dask
    import dask.array as da

    import voxelworks

    with dask.config.set(scheduler="threads", num_workers=2):
        labels, _ = voxelworks.segment(da.from_array(grey, chunks=chunk), h=1.0, min_voxels=64)
        return labels.compute()


def agreement(edge, chunk):
    """The chunked labels against the in-memory ones on the scan: the share of solid
    voxels whose label is the one most of their grain's voxels have on the other path
    (both ways), and the voxels labelled on one path and 0 on the other."""
    expected = ours(scan(edge))
    labels = chunked(scan(edge), chunk)
    solid = expected > 0
    dropped = int(np.count_nonzero(solid != (labels > 0)))

    def share(a, b):
        m = int(b.max()) + 1
        pairs = np.bincount(a[a > 0].astype(np.int64) * m + b[a > 0], minlength=(int(a.max()) + 1) * m)
        return pairs.reshape(-1, m).max(axis=1).sum() / np.count_nonzero(a)

    print(
        f"{edge}^3, chunks {chunk}^3: agreement {100 * share(expected, labels):.3f} % / "
        f"{100 * share(labels, expected):.3f} %, {dropped} voxels labelled on one path only, "
        f"grains {int(expected.max())} in memory, {int(labels.max())} chunked"
    )


def component_cases(data, solid):
    for connectivity in (6, 26):
        peers = {"scipy.ndimage.label": lambda: peer_components(solid, connectivity)}
        if has("cc3d"):
            peers["cc3d.connected_components"] = lambda: cc3d_components(solid, connectivity)
        yield {
            "function": f"segment's connected components (native, {connectivity}-connected)",
            "data": f"{data}, its solid ({100 * np.count_nonzero(solid) / solid.size:.0f} % of the voxels)",
            "ours": lambda: seg_components(solid, connectivity),
            "peers": peers,
        }


def cpu_time(fn, repeat):
    """The median processor time of fn (after a warm-up call): on a machine shared with
    other work, a single-threaded call's own cost, whatever share of a core it gets."""
    import statistics
    import time

    fn()
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times)


def components_table(edges, repeat):
    """The components cases alone, on the route's solid at each edge: median wall time
    and median processor time of each call (all three run on one thread)."""
    import run

    print("| function | data | ours ms (cpu ms) | peer | peer ms (cpu ms) | peer/ours, wall (cpu) |")
    print("|---|---|---:|---|---:|---:|")
    for edge in edges:
        _, _, solid = steps_input(scan(edge))
        data = f"{edge}^3 scan, ~{(edge // 17) ** 3} touching spheres"
        for case in component_cases(data, solid):
            ours, ours_cpu = run.median_time(case["ours"], repeat), cpu_time(case["ours"], repeat)
            for peer, fn in case["peers"].items():
                t, t_cpu = run.median_time(fn, repeat), cpu_time(fn, repeat)
                print(
                    f"| {case['function']} | {case['data']} | {run.fmt(ours)} ({run.fmt(ours_cpu)}) | {peer} | "
                    f"{run.fmt(t)} ({run.fmt(t_cpu)}) | {t / ours:.2f} ({t_cpu / ours_cpu:.2f}) |"
                )
            sys.stdout.flush()


def cases(quick: bool):
    edge = EDGE or (96 if quick else 256)
    grey = scan(edge)
    data = f"{edge}^3 uint16 scan, ~{(edge // 17) ** 3} touching spheres"
    yield {
        "function": "segment (whole route, in memory)",
        "data": f"{data}, {os.cpu_count()} cores",
        "ours": lambda: ours(grey),
        "peers": {"scipy + scikit-image route": lambda: peer(grey)},
    }
    distance, markers, solid = steps_input(grey)
    yield {
        "function": "segment's markers (native)",
        "data": f"{data}, its distance map, h = 1",
        "ours": lambda: seg_markers(distance),
        "peers": {"reconstruction + local_maxima + ndi.label": lambda: peer_markers(distance)},
    }
    yield {
        "function": "segment's watershed (native)",
        "data": f"{data}, its distance map and markers",
        "ours": lambda: seg_watershed(distance, markers, solid),
        "peers": {"skimage watershed(-distance, markers, mask)": lambda: peer_watershed(distance, markers, solid)},
    }
    yield from component_cases(data, solid)
    chunk = edge // 2
    yield {
        "function": "segment, dask (2 threads)",
        "data": f"{data}, chunks {chunk}^3",
        "ours": lambda: chunked(grey, chunk),
        "peers": {"in-memory call": lambda: ours(grey)},
    }


def _peak(route, edge):
    code = (
        f"import sys, time, resource; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
        f"import bench_segment as b; g = b.scan({edge}); b.{route}(g[:16, :16, :16]); "
        f"base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss; t = time.perf_counter(); b.{route}(g); "
        f"t = time.perf_counter() - t; "
        f"print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base, resource.getrusage("
        f"resource.RUSAGE_SELF).ru_maxrss, t)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]) * 1024, int(out[1]) * 1024, float(out[2])


def steps(edge):
    """Where the in-memory route spends its time: each step from its own progress
    report (a step runs from its start to the next one's)."""
    import voxelworks

    grey = scan(edge)
    voxelworks.segment(grey[:16, :16, :16])
    marks = []

    def progress(step, done=0, total=0):
        if done == 0:
            marks.append((step, time.perf_counter()))

    start = time.perf_counter()
    record = voxelworks.segment(grey, h=1.0, min_voxels=64, progress=progress)[1]
    marks.append(("end", time.perf_counter()))
    print(f"| step | seconds ({edge}^3, {record.grains} grains) |")
    print("|---|---:|")
    for (step, a), (_, b) in zip(marks[:-1], marks[1:], strict=True):
        print(f"| {step} | {b - a:.2f} |")
    print(f"| the whole call | {marks[-1][1] - start:.2f} |")


def memory(edge, routes=("ours", "peer")):
    """Each route in a fresh interpreter (after a warm-up call on a corner of the
    scan): its time and peak resident memory per voxel. Run under ``taskset -c 0``
    for one thread."""
    voxels = edge**3
    threads = len(os.sched_getaffinity(0))
    print("| route | data | threads | seconds | peak above the scan, bytes/voxel | peak resident, bytes/voxel |")
    print("|---|---|---:|---:|---:|---:|")
    for route in routes:
        extra, total, seconds = _peak(route, edge)
        print(
            f"| {route} | {edge}^3 uint16 | {threads} | {seconds:.1f} | {extra / voxels:.1f} | {total / voxels:.1f} |",
            flush=True,
        )


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--edge" in args:
        at = args.index("--edge")
        EDGE = int(args[at + 1])
        del args[at : at + 2]
        sys.modules.setdefault("bench_segment", sys.modules["__main__"])
    if "--command" in args:
        at = args.index("--command")
        budget = args[args.index("--budget") + 1] if "--budget" in args else "1G"
        command(EDGE or 1024, args[at + 1], budget)
    elif "--agreement" in args:
        at = args.index("--agreement")
        agreement(EDGE or 256, int(args[at + 1]))
    elif "--components" in args:
        at = args.index("--components")
        repeat = int(args[args.index("--repeat") + 1]) if "--repeat" in args else 5
        components_table([int(e) for e in args[at + 1].split(",")], repeat)
    elif "--steps" in args:
        steps(EDGE or 256)
    elif "--memory" in args:
        memory(EDGE or 256, ("ours",) if "--ours" in args else ("ours", "peer"))
    else:
        import run

        run.main(["--only", "segment", *args])
