"""The road of a scan, as a study takes it: a synthetic pair of scans of the same
grains, the second after a simple shear, through segment -> measure -> contacts and
fabric -> grading -> track and strain, one line and one figure (set) per step."""

from __future__ import annotations

import os

SHEAR = 0.04  # x moves by SHEAR times the height above the middle plane


def run(folder="voxelworks-demo/road", size=96, count=40, seed=7):
    try:
        import matplotlib  # noqa: F401
        import pandas  # noqa: F401
        import scipy  # noqa: F401
    except ImportError as error:
        print(f"The road: skipped ({error.name} is not installed; pip install '.[demo]')")
        return
    import numpy as np

    import voxelworks
    from voxelworks import figures
    from voxelworks.synthetic import loaded_pair, make_grains, simple_shear

    os.makedirs(folder, exist_ok=True)
    print(f"The road of a scan: {count} grains in {size}^3, a second scan after a simple shear of {SHEAR}")
    made = make_grains((size,) * 3, count, seed=seed)
    pair = loaded_pair(made, simple_shear(SHEAR, (size,) * 3), seed)
    grey0, grey1 = pair["grey0"], pair["grey1"]

    labels, record = voxelworks.segment(grey0)
    drawn = figures.segment_figures(grey0, labels, record, folder)
    print(
        f"segment:  {record.grains} grains ({made['n'] - 1} placed), threshold {record.threshold:g}; "
        f"{os.path.basename(drawn[0])}"
    )

    table = voxelworks.measure(labels, grey0)
    figures.save(figures.size_distribution(table), os.path.join(folder, "road_sizes.png"))
    print(
        f"measure:  {len(table)} rows, {len(table.columns)} columns; equivalent diameters "
        f"{table['equivalent_diameter'].min():.1f} to {table['equivalent_diameter'].max():.1f} voxels; road_sizes.png"
    )

    pairs, numbers = voxelworks.contacts(labels)
    tensors = voxelworks.fabric(pairs)
    drawn = figures.fabric_figures(pairs, folder, tensors["normals"])
    normals = tensors["normals"]
    said = normals.warning() or f"anisotropy {float(normals.anisotropy):.3f}"
    print(
        f"contacts: {len(pairs)} pair{'' if len(pairs) == 1 else 's'}, mean coordination {float(np.mean(numbers)):.2f}; the fabric of the "
        f"normals: {said}; {os.path.basename(drawn[0])}"
    )

    curve = voxelworks.grading(table)
    figures.save(figures.grading_curve(curve), os.path.join(folder, "road_grading.png"))
    print(
        f"grading:  D10 {curve.d10:.2f}, D50 {curve.d50:.2f}, D60 {curve.d60:.2f} voxels, Cu {curve.cu:.2f}, "
        f"Cc {curve.cc:.2f} over {curve.grains} grains; road_grading.png"
    )

    moved = voxelworks.track(labels, grey0, grey1)
    found = moved[moved["converged"]]
    strained = moved.merge(voxelworks.strain(moved), on="label", how="left")
    drawn = figures.motion_figures(strained, labels, folder)
    shear = strained["strain_zx"].to_numpy(float)
    shear = shear[np.isfinite(shear)]
    said = (
        f"median strain_zx {float(np.median(shear)):.4f} where the shear imposes {SHEAR / 2:g}"
        if shear.size
        else "too few grains for the strain of a tessellation"
    )
    print(f"track:    {len(found)} of {len(moved)} grains converged; {said}; {len(drawn)} motion figures")
    print(f"Wrote {len(os.listdir(folder))} figures of the road to {os.path.abspath(folder)}/")


if __name__ == "__main__":
    run()
