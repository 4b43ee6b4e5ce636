"""Benchmark cases for voxelworks.segment: the whole route from a grey-level scan
of touching spheres to labels, beside the same route written with scipy and
scikit-image calls (threshold_otsu, remove_small_objects / remove_small_holes,
distance_transform_edt, h_maxima, label, watershed) on the same data; and its two
native steps, the markers and the watershed, beside the scikit-image and scipy calls
whose results they equal, on the scan's distance map.

`cases(quick)` yields the case for the common runner; running this file hands it
to that runner, or with --memory prints the peak resident memory of each route,
each measured in a fresh interpreter, in bytes per voxel:

    python benchmarks/bench_segment.py [--quick] [--repeat N] [--edge N]
    python benchmarks/bench_segment.py --memory [--edge N]

``--edge N`` sets the scan's edge (default 256, 96 with --quick).
"""

import os
import subprocess
import sys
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
    from voxelworks import segmentation as seg

    lowest, highest = float(grey.min()), float(grey.max())
    counts = seg._slab_histogram(grey, lowest, highest, True)
    solid = seg._solid_of(grey, seg._histogram_threshold(counts, lowest, highest, True), "bright")
    seg._remove_small(solid, 64)
    distance = seg._distance(solid, (1.0, 1.0, 1.0), seg._threads())
    return distance, seg._markers(distance, 1.0)[0], solid


def seg_markers(distance):
    from voxelworks import segmentation as seg

    return seg._markers(distance, 1.0)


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
    from voxelworks import segmentation as seg

    return seg._watershed(distance, markers, solid)


def peer_watershed(distance, markers, solid):
    from skimage.segmentation import watershed

    return watershed(-distance, markers, mask=solid)


EDGE = None


def chunked(grey, chunk):
    import dask
    import dask.array as da

    import voxelworks

    with dask.config.set(scheduler="threads", num_workers=2):
        labels, _ = voxelworks.segment(da.from_array(grey, chunks=chunk), h=1.0, min_voxels=64)
        return labels.compute()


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
    chunk = edge // 2
    yield {
        "function": "segment, dask (2 threads)",
        "data": f"{data}, chunks {chunk}^3",
        "ours": lambda: chunked(grey, chunk),
        "peers": {"in-memory call": lambda: ours(grey)},
    }


def _peak(route, edge):
    code = (
        f"import sys, resource; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
        f"import bench_segment as b; g = b.scan({edge}); "
        f"base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss; b.{route}(g); "
        f"print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base, resource.getrusage("
        f"resource.RUSAGE_SELF).ru_maxrss)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]) * 1024, int(out[1]) * 1024


def memory(edge):
    voxels = edge**3
    print("| route | data | peak above the scan, bytes/voxel | peak resident, bytes/voxel |")
    print("|---|---|---:|---:|")
    for route in ("ours", "peer"):
        extra, total = _peak(route, edge)
        print(f"| {route} | {edge}^3 uint16 | {extra / voxels:.1f} | {total / voxels:.1f} |")


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--edge" in args:
        at = args.index("--edge")
        EDGE = int(args[at + 1])
        del args[at : at + 2]
        sys.modules.setdefault("bench_segment", sys.modules["__main__"])
    if "--memory" in args:
        memory(EDGE or 256)
    else:
        import run

        run.main(["--only", "segment", *args])
