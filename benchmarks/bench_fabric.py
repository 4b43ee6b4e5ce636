"""Contacts with their geometry (centres, normals, branch vectors) against the
same search without it and against cc3d's contact list; the fabric tensors of a
contacts table."""

from volumes import compact_labels

import voxelworks


def cases(quick):
    edge = 96 if quick else 256
    labels = compact_labels(edge)
    data = f"{edge}^3, compact labels ({int(labels.max())})"
    peers = {"voxelworks.contacts(geometry=False)": lambda: voxelworks.contacts(labels, geometry=False)}
    try:
        import cc3d

        peers["cc3d.contacts (26-connected)"] = lambda: cc3d.contacts(labels, connectivity=26)
    except ImportError:
        pass
    yield {
        "function": "voxelworks.contacts (26, geometry)",
        "data": data,
        "ours": lambda: voxelworks.contacts(labels),
        "peers": peers,
    }
    pairs = voxelworks.contacts(labels).pairs
    yield {
        "function": "voxelworks.fabric (normals, branches)",
        "data": f"{data}, {len(pairs)} contacts",
        "ours": lambda: voxelworks.fabric(pairs),
        "peers": {},
    }


if __name__ == "__main__":
    import run

    run.main(["--only", "fabric"])
