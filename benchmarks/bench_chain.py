"""The per-label chain against SciPy, NumPy and scikit-image. Each of our calls
is timed alone, with the tables of the earlier steps of the chain ready."""

import numpy as np
from volumes import compact_labels, diagonal_labels

import regionWorks as rw


def _tables(labels):
    n = int(labels.max()) + 1
    t = {
        "boxes": np.zeros((n, 6), np.uint16),
        "counts": np.zeros(n, np.uint32),
        "centres": np.zeros((n, 3), np.float32),
        "values": np.zeros((n, 3), np.float32),
        "vectors": np.zeros((n, 9), np.float32),
    }
    rw.boundingBoxes(labels, t["boxes"])
    rw.centresOfMass(labels, t["boxes"], t["centres"], 1)
    return n, t


def cases(quick):
    edge = 96 if quick else 256
    volumes = [
        (f"{edge}^3, compact labels", compact_labels(edge)),
        (f"{edge}^3, 50 diagonal rods", diagonal_labels(edge)),
    ]
    for data, labels in volumes:
        n, t = _tables(labels)
        data = f"{data} ({n - 1})"
        peers = {}
        try:
            import scipy.ndimage as ndi

            peers["scipy.ndimage.find_objects"] = lambda: ndi.find_objects(labels)
        except ImportError:
            ndi = None
        yield {
            "function": "boundingBoxes",
            "data": data,
            "ours": lambda: rw.boundingBoxes(labels, t["boxes"]),
            "peers": peers,
        }
        yield {
            "function": "volumes",
            "data": data,
            "ours": lambda: rw.volumes(labels, t["boxes"], t["counts"]),
            "peers": {"numpy.bincount": lambda: np.bincount(labels.ravel(), minlength=n)},
        }
        peers = {}
        index = np.arange(1, n)
        if ndi is not None:
            peers["scipy.ndimage.center_of_mass"] = lambda: ndi.center_of_mass(labels > 0, labels, index)
        try:
            from skimage.measure import regionprops

            peers["skimage regionprops centroid"] = lambda: [p.centroid for p in regionprops(labels)]
        except ImportError:
            regionprops = None
        yield {
            "function": "centresOfMass",
            "data": data,
            "ours": lambda: rw.centresOfMass(labels, t["boxes"], t["centres"], 1),
            "peers": peers,
        }
        peers = {}
        if regionprops is not None:
            peers["skimage inertia_tensor_eigvals"] = lambda: [p.inertia_tensor_eigvals for p in regionprops(labels)]
        yield {
            "function": "momentOfInertia",
            "data": data,
            "ours": lambda: rw.momentOfInertia(labels, t["boxes"], t["centres"], t["values"], t["vectors"]),
            "peers": peers,
        }


if __name__ == "__main__":
    import run

    run.main(["--only", "chain"])
