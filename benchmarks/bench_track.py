"""voxelworks.track against a per-grain rigid registration a user would
otherwise write with SimpleITK (Euler3DTransform, correlation metric, the
grain's dilated mask, the same starting shift), on the same rendered grains
(tests/motion.py: textured ellipsoids, each moved by a known rigid motion).

    python benchmarks/bench_track.py [--quick]

prints time and accuracy side by side; run.py takes the times alone.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import voxelworks  # noqa: E402


def scene_of(quick):
    from motion import packing, scene

    rng = np.random.default_rng(3)
    if quick:
        shape, count, semi = (96, 96, 96), 12, (14.0, 10.5, 7.0)
    else:
        shape, count, semi = (192, 192, 192), 120, (12.0, 9.0, 6.0)
    made = scene(packing(rng, shape, count, semi=semi), shape, rng)
    return made, f"{shape[0]}^3, {len(made.grains)} grains of {2 * (np.prod(semi)) ** (1 / 3):.0f} voxels"


def sitk_track(labels, grey0, grey1, centres, guesses, margin=2, search=5):
    """Per grain: SimpleITK's rigid registration of the grain's box of grey0
    (its voxels dilated by margin as the fixed mask) onto grey1, from the
    given starting shift. Returns (displacement (n, 3) z y x in voxels, rotation
    matrices (n, 3, 3) on z y x)."""
    import SimpleITK as sitk
    from scipy import ndimage

    n = len(centres)
    disp = np.full((n, 3), np.nan)
    turns = np.full((n, 3, 3), np.nan)
    boxes = ndimage.find_objects(labels)
    shape = np.array(labels.shape)
    for i, box in enumerate(boxes[:n]):
        if box is None:
            continue
        lo = np.maximum([s.start - margin for s in box], 0)
        hi = np.minimum([s.stop + margin for s in box], shape)
        g = np.round(guesses[i]).astype(int)
        lo1 = np.maximum(lo + g - search - 2, 0)
        hi1 = np.minimum(hi + g + search + 2, shape)
        crop = tuple(slice(a, b) for a, b in zip(lo, hi, strict=True))
        mask = ndimage.binary_dilation(labels[crop] == i + 1, np.ones((3, 3, 3), bool), iterations=margin)
        fixed = sitk.GetImageFromArray(grey0[crop].astype(np.float32))
        fixed.SetOrigin([float(v) for v in lo[::-1]])
        m = sitk.GetImageFromArray(mask.astype(np.uint8))
        m.SetOrigin(fixed.GetOrigin())
        moving = sitk.GetImageFromArray(
            grey1[tuple(slice(a, b) for a, b in zip(lo1, hi1, strict=True))].astype(np.float32)
        )
        moving.SetOrigin([float(v) for v in lo1[::-1]])
        tx = sitk.Euler3DTransform()
        tx.SetCenter([float(v) for v in centres[i][::-1]])
        tx.SetTranslation([float(v) for v in guesses[i][::-1]])
        reg = sitk.ImageRegistrationMethod()
        reg.SetMetricAsCorrelation()
        reg.SetMetricFixedMask(m)
        reg.SetInterpolator(sitk.sitkBSpline)
        reg.SetOptimizerAsRegularStepGradientDescent(
            learningRate=1.0, minStep=1e-5, numberOfIterations=300, relaxationFactor=0.7
        )
        reg.SetOptimizerScalesFromPhysicalShift()
        reg.SetInitialTransform(tx, inPlace=True)
        try:
            reg.Execute(fixed, moving)
        except RuntimeError:
            continue
        disp[i] = np.array(tx.GetTranslation())[::-1]
        turns[i] = np.array(tx.GetMatrix()).reshape(3, 3)[::-1, ::-1]
    return disp, turns


def errors(disp, turns, truth):
    from voxelworks.tracking import rotation_vectors

    d = np.linalg.norm(disp - truth["displacement"], axis=1)
    between = np.einsum("nji,njk->nik", turns, truth["turn"])
    return d, np.linalg.norm(rotation_vectors(between), axis=1)


def cases(quick):
    made, data = scene_of(quick)
    kin = voxelworks.track(made.labels0, made.grey0, made.grey1)
    peers = {}
    try:
        import SimpleITK  # noqa: F401

        centres = kin[["centre_z", "centre_y", "centre_x"]].to_numpy()
        guesses = np.round(kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy())
        peers["SimpleITK Euler3D, correlation, per grain"] = lambda: sitk_track(
            made.labels0, made.grey0, made.grey1, centres, guesses
        )
    except ImportError:
        pass
    yield {
        "function": "voxelworks.track",
        "data": data,
        "ours": lambda: voxelworks.track(made.labels0, made.grey0, made.grey1),
        "peers": peers,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="96^3 and a dozen grains")
    args = parser.parse_args(argv)
    made, data = scene_of(args.quick)
    truth = made.truth()
    start = time.perf_counter()
    kin = voxelworks.track(made.labels0, made.grey0, made.grey1)
    ours = time.perf_counter() - start
    from motion import rotation

    from voxelworks.tracking import rotation_vectors  # noqa: F401

    rot = np.array([rotation(v) for v in kin[["rotation_z", "rotation_y", "rotation_x"]].to_numpy()])
    d, r = errors(kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy(), rot, truth)
    rows = [("voxelworks.track", ours, d, r, float(kin["converged"].mean()))]
    try:
        import SimpleITK  # noqa: F401

        centres = kin[["centre_z", "centre_y", "centre_x"]].to_numpy()
        # The same start as ours: the whole-volume guess (phase correlation), per grain.
        from voxelworks.tracking import phase_shift

        guesses = np.broadcast_to(phase_shift(made.grey0, made.grey1), centres.shape)
        start = time.perf_counter()
        disp, turns = sitk_track(made.labels0, made.grey0, made.grey1, centres, guesses)
        peer = time.perf_counter() - start
        dp, rp = errors(disp, turns, truth)
        rows.append(("SimpleITK Euler3D (correlation)", peer, dp, rp, float(np.isfinite(dp).mean())))
    except ImportError:
        print("SimpleITK is not installed (pip install SimpleITK): the peer is left out")
    print(f"data: {data}")
    print("| method | s | median disp. error (vox) | p95 | median rot. error (deg) | done | time / ours |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, t, dd, rr, share in rows:
        print(
            f"| {name} | {t:.2f} | {np.nanmedian(dd):.4f} | {np.nanpercentile(dd, 95):.4f} | "
            f"{np.nanmedian(rr):.3f} | {share:.0%} | {t / ours:.1f} |"
        )


if __name__ == "__main__":
    main()
