"""Contacts worth counting, on a packing whose true contacts are known.

A packing of spheres (voxelworks.synthetic.packing) is rendered as a scan would
see it: blurred (a Gaussian of --blur voxels) with noise. Segmenting that scan
joins grains across gaps the blur bridged, and the contacts table counts
contacts that are not there. For each filter of voxelworks.contacts, the table
says how many of the found contacts it keeps that are true (the two grains
touch in the packing's own labels) and how many false ones it keeps, and what
the normals' fabric anisotropy becomes beside the packing's own.

    python examples/contact_filters.py [--size 96] [--grains 160] [--blur 1.2] [--noise 8] [--seed 1]
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

import numpy as np

import voxelworks
from voxelworks.synthetic import packing

FILTERS: list[tuple[str, dict[str, Any]]] = [
    ("none", {}),
    ("--min-faces 2", {"min_faces": 2}),
    ("--min-faces 5", {"min_faces": 5}),
    ("--min-faces 10", {"min_faces": 10}),
    ("--min-area 10 (unit²)", {"min_area": 10.0}),
    ("--min-interface-grey 0.80", {"min_interface_grey": 0.80}),
    ("--min-interface-grey 0.85", {"min_interface_grey": 0.85}),
    ("--min-interface-grey 0.90", {"min_interface_grey": 0.90}),
    ("--min-branch-grey 0.70", {"min_branch_grey": 0.70}),
    ("--min-branch-grey 0.80", {"min_branch_grey": 0.80}),
    ("--min-branch-grey 0.85", {"min_branch_grey": 0.85}),
    ("--min-faces 5 --min-interface-grey 0.85", {"min_faces": 5, "min_interface_grey": 0.85}),
    ("--min-faces 5 --min-branch-grey 0.80", {"min_faces": 5, "min_branch_grey": 0.80}),
]


def scan(size: int, grains: int, blur: float, noise: float, seed: int) -> dict[str, Any]:
    """The packing's labels and its blurred, noisy grey rendering (float32)."""
    from scipy.ndimage import gaussian_filter

    made = packing((size, size, size), count=grains, radii=(5.0, 9.0), seed=seed)
    rng = np.random.default_rng(seed)
    grey = gaussian_filter(made["grey"].astype(np.float64), blur)
    grey += rng.normal(0.0, noise, grey.shape)
    return {"labels": made["labels"], "grey": grey.astype(np.float32)}


def pair_codes(a: np.ndarray[Any, Any], b: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    a, b = np.asarray(a, np.int64), np.asarray(b, np.int64)
    return (np.minimum(a, b) << 32) | np.maximum(a, b)


def truth_of(found_pairs: Any, truth_pairs: Any, matches: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """For each found contact, whether it is a true one: both grains match a
    grain of the packing, and those two touch there."""
    to_truth = dict(zip(matches[:, 1].tolist(), matches[:, 0].tolist(), strict=True))
    a = np.array([to_truth.get(int(v), -1) for v in found_pairs["label_a"]], np.int64)
    b = np.array([to_truth.get(int(v), -1) for v in found_pairs["label_b"]], np.int64)
    known = (a > 0) & (b > 0)
    true = np.isin(pair_codes(a, b), pair_codes(truth_pairs["label_a"], truth_pairs["label_b"]))
    return np.asarray(known & true)


def table(size: int, grains: int, blur: float, noise: float, seed: int) -> tuple[list[tuple[Any, ...]], dict[str, Any]]:
    """Rows (filter, true kept, false kept, false removed share, anisotropy) and
    what the rows rest on."""
    made = scan(size, grains, blur, noise, seed)
    found, _ = voxelworks.segment(made["grey"], smooth=("gauss", 3))
    matches = voxelworks.compare_labels(made["labels"], found).matches
    truth = voxelworks.contacts(made["labels"]).pairs
    everything = voxelworks.contacts(found, grey=made["grey"]).pairs
    is_true = truth_of(everything, truth, matches)
    n_true, n_false = int(is_true.sum()), int((~is_true).sum())
    rows = []
    for name, keep in FILTERS:
        pairs = voxelworks.contacts(found, grey=made["grey"], **keep).pairs
        kept = truth_of(pairs, truth, matches)
        anisotropy = voxelworks.fabric(pairs)["normals"].anisotropy
        rows.append((name, int(kept.sum()), int((~kept).sum()), len(pairs), anisotropy))
    context = {
        "grains": int(made["labels"].max()),
        "found": int(found.max()),
        "matched": len(matches),
        "truth contacts": len(truth),
        "true": n_true,
        "false": n_false,
        "truth anisotropy": voxelworks.fabric(truth)["normals"].anisotropy,
        "false faces": everything["faces"][~is_true].to_numpy(),
        "true faces": everything["faces"][is_true].to_numpy(),
        "false ratio": everything["interface_grey_ratio"][~is_true].to_numpy(),
        "true ratio": everything["interface_grey_ratio"][is_true].to_numpy(),
        "false branch": everything["branch_grey_ratio"][~is_true].to_numpy(),
        "true branch": everything["branch_grey_ratio"][is_true].to_numpy(),
    }
    return rows, context


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=96)
    parser.add_argument("--grains", type=int, default=160)
    parser.add_argument("--blur", type=float, default=1.2, help="Gaussian blur, sigma in voxels")
    parser.add_argument("--noise", type=float, default=8.0, help="noise, standard deviation in grey levels")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    rows, c = table(args.size, args.grains, args.blur, args.noise, args.seed)
    print(
        f"packing {args.size}^3, {c['grains']} spheres (radii 5 to 9 voxels) touching in {c['truth contacts']} "
        f"pairs; grey 200 in the grains, 60 in the pore, Gaussian blur sigma {args.blur} voxels, noise sd "
        f"{args.noise}; segmented (gauss 3, Otsu, watershed) into {c['found']} grains, {c['matched']} matched"
    )
    print(
        f"found contacts: {c['true']} true, {c['false']} false; shared faces (median) true "
        f"{np.median(c['true faces']):g}, false {np.median(c['false faces']):g}; interface grey ratio (median) "
        f"true {np.nanmedian(c['true ratio']):.3f}, false {np.nanmedian(c['false ratio']):.3f}; branch grey ratio "
        f"(median) true {np.nanmedian(c['true branch']):.3f}, false {np.nanmedian(c['false branch']):.3f}"
    )
    print(f"normals' anisotropy of the packing's own contacts: {c['truth anisotropy']:.3f}")
    print()
    print("| filter | true kept | false kept | false removed | anisotropy of the normals |")
    print("|---|---|---|---|---|")
    for name, true_kept, false_kept, _, anisotropy in rows:
        removed = c["false"] - false_kept
        print(
            f"| `{name}` | {true_kept} of {c['true']} | {false_kept} | {removed} of {c['false']} | {anisotropy:.3f} |"
        )


if __name__ == "__main__":
    sys.exit(main())
