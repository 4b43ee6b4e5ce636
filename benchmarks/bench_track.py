"""voxelworks.track against a per-grain rigid registration a user would
otherwise write with SimpleITK (Euler3DTransform, correlation metric, the
grain's dilated mask, the same starting shift), on the same rendered grains
(tests/support/motion.py: textured ellipsoids, each moved by a known rigid motion).

    python benchmarks/bench_track.py [--quick | --large | --large-coarse] [--peer-grains N]

prints time and accuracy side by side; run.py takes the times alone. --large
is the README's case: 512^3 and 20,000 grains (9 voxels across); --large-coarse
is 512^3 with 1,500 grains 20 voxels across. The peer registers one grain
after another in Python, so on the large case it runs on a seeded sample of
--peer-grains grains (its total is that sample's time per grain times the
grains, marked as such).
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))

import voxelworks  # noqa: E402

PRESETS = {
    "quick": ((96, 96, 96), 12, (14.0, 10.5, 7.0)),
    "default": ((192, 192, 192), 120, (12.0, 9.0, 6.0)),
    "large": ((512, 512, 512), 20000, (6.0, 4.5, 3.0)),
    # The grains the accuracy targets are stated for (20 voxels across) at 512^3:
    # as many as fit apart in both scans.
    "large-coarse": ((512, 512, 512), 1500, (14.0, 10.5, 7.0)),
}


def scene_of(quick, preset=None):
    from motion import packing, scene

    rng = np.random.default_rng(3)
    shape, count, semi = PRESETS[preset or ("quick" if quick else "default")]
    made = scene(packing(rng, shape, count, semi=semi), shape, rng)
    return made, f"{shape[0]}^3, {len(made.grains)} grains of {2 * (np.prod(semi)) ** (1 / 3):.0f} voxels"


def sitk_track(labels, grey0, grey1, centres, guesses, margin=2, search=5, only=None):
    """Per grain: SimpleITK's rigid registration of the grain's box of grey0
    (its voxels dilated by margin as the fixed mask) onto grey1, from the
    given starting shift; with ``only`` (a set of row indices), those grains
    alone. Returns (displacement (n, 3) z y x in voxels, rotation matrices
    (n, 3, 3) on z y x; NaN for the grains not run)."""
    import SimpleITK as sitk
    from scipy import ndimage

    n = len(centres)
    disp = np.full((n, 3), np.nan)
    turns = np.full((n, 3, 3), np.nan)
    boxes = ndimage.find_objects(labels)
    shape = np.array(labels.shape)
    for i, box in enumerate(boxes[:n]):
        if box is None or (only is not None and i not in only):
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
    from voxelworks.motion import rotation_vectors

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
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="96^3 and a dozen grains")
    size.add_argument("--large", action="store_true", help="512^3 and 20,000 grains")
    size.add_argument("--large-coarse", action="store_true", help="512^3 and 1,500 grains 20 voxels across")
    parser.add_argument(
        "--peer-grains",
        type=int,
        default=None,
        help="grains the peer runs (default: all; 500 with --large and --large-coarse)",
    )
    args = parser.parse_args(argv)
    preset = "large" if args.large else "large-coarse" if args.large_coarse else "quick" if args.quick else "default"
    big = preset.startswith("large")
    start = time.perf_counter()
    made, data = scene_of(args.quick, preset)
    print(f"scene: {time.perf_counter() - start:.0f} s, {data}", flush=True)
    truth = made.truth()
    start = time.perf_counter()
    kin = voxelworks.track(made.labels0, made.grey0, made.grey1)
    ours = time.perf_counter() - start
    n = len(kin)
    from motion import rotation

    rot = np.array([rotation(v) for v in kin[["rotation_z", "rotation_y", "rotation_x"]].to_numpy()])
    d, r = errors(kin[["displacement_z", "displacement_y", "displacement_x"]].to_numpy(), rot, truth)
    rows = [("voxelworks.track", ours, n, d, r, float(kin["converged"].mean()))]
    try:
        import SimpleITK  # noqa: F401

        centres = kin[["centre_z", "centre_y", "centre_x"]].to_numpy()
        # The same start as ours: the whole-volume guess (phase correlation), per grain.
        from voxelworks.motion import phase_shift

        guesses = np.broadcast_to(phase_shift(made.grey0, made.grey1), centres.shape)
        sample = args.peer_grains if args.peer_grains is not None else (500 if big else n)
        only = None
        if sample < n:
            only = set(np.random.default_rng(5).choice(n, sample, replace=False).tolist())
        start = time.perf_counter()
        disp, turns = sitk_track(made.labels0, made.grey0, made.grey1, centres, guesses, only=only)
        peer = time.perf_counter() - start
        dp, rp = errors(disp, turns, truth)
        ran = np.zeros(n, bool)
        ran[list(only) if only is not None else slice(None)] = True
        name = "SimpleITK Euler3D (correlation)"
        if only is not None:
            name += f", {sample} grains run, total = their time x {n / sample:.0f}"
            peer *= n / sample
        rows.append((name, peer, sample, dp[ran], rp[ran], float(np.isfinite(dp[ran]).mean())))
        # Ours on the same grains, for the accuracy side by side.
        if only is not None:
            rows.append(
                ("voxelworks.track on those grains", ours, sample, d[ran], r[ran], float(kin["converged"][ran].mean()))
            )
    except ImportError:
        print("SimpleITK is not installed (pip install SimpleITK): the peer is left out")
    print(f"data: {data}")
    print("| method | grains | s | median disp. error (vox) | p95 | median rot. error (deg) | done | time / ours |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, t, count, dd, rr, share in rows:
        print(
            f"| {name} | {count} | {t:.1f} | {np.nanmedian(dd):.4f} | {np.nanpercentile(dd, 95):.4f} | "
            f"{np.nanmedian(rr):.3f} | {share:.0%} | {t / ours:.1f} |"
        )


if __name__ == "__main__":
    main()
