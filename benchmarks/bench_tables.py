"""Tables of grains: voxelworks.measure (the per-label chain, contacts and grey
statistics in one table) against scikit-image's regionprops_table asked for the
nearest columns it has, and the chunked path against the in-memory call;
voxelworks.contacts against cc3d's contact list."""

import numpy as np

from volumes import compact_labels

import voxelworks


def cases(quick):
    edge = 96 if quick else 256
    labels = compact_labels(edge)
    grey = np.random.default_rng(3).normal(100, 10, labels.shape).astype(np.float32)
    data = f"{edge}^3, compact labels ({int(labels.max())}), float32 grey"
    peers = {}
    try:
        from skimage.measure import regionprops_table

        properties = ("label", "area", "bbox", "centroid", "inertia_tensor_eigvals", "equivalent_diameter_area",
                      "intensity_mean", "intensity_min", "intensity_max")
        peers["skimage regionprops_table (no contacts, no axes)"] = lambda: regionprops_table(
            labels, grey, properties=properties)
    except ImportError:
        pass
    yield {"function": "voxelworks.measure", "data": data, "ours": lambda: voxelworks.measure(labels, grey),
           "peers": peers}
    try:
        import dask
        import dask.array as da

        chunks = (edge // 2,) * 3
        source, grey_chunks = da.from_array(labels, chunks=chunks), da.from_array(grey, chunks=chunks)

        def chunked():
            with dask.config.set(scheduler="threads"):
                return voxelworks.measure(source, grey_chunks, compute=True)

        yield {"function": "voxelworks.measure, dask (2 threads)", "data": f"{data}, chunks {edge // 2}^3",
               "ours": chunked, "peers": {"in-memory call": lambda: voxelworks.measure(labels, grey)}}
    except ImportError:
        pass
    peers = {}
    try:
        import cc3d

        peers["cc3d.contacts (26-connected)"] = lambda: cc3d.contacts(labels, connectivity=26)
    except ImportError:
        pass
    yield {"function": "voxelworks.contacts", "data": data.rsplit(",", 1)[0], "ours": lambda: voxelworks.contacts(labels),
           "peers": peers}


if __name__ == "__main__":
    import run

    run.main(["--only", "tables"])
