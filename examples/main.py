"""The main job: a synthetic volume of labelled grains through the whole library."""

import argparse
import importlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from grains import make_grains  # noqa: E402

# Each stage prints its own section; a stage whose module is not built is skipped.
STAGES = ["road", "chain", "maps", "gauge", "sieve", "dask_chunks", "figures"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size", type=int, default=96, help="edge of the cubic volume in voxels")
    parser.add_argument("--grains", type=int, default=40, help="number of ellipsoids to place")
    parser.add_argument("--out", default="voxelworks-demo", help="folder for the grain table and the figures")
    args = parser.parse_args(argv)

    grains = make_grains((args.size,) * 3, args.grains)
    for name in STAGES:
        try:
            stage = importlib.import_module(name)
        except ImportError as error:
            print(f"\n[{name}] skipped: {error}")
            continue
        print()
        start = time.perf_counter()
        if name == "road":
            stage.run(os.path.join(args.out, "road"), size=args.size, count=args.grains)
        elif name == "figures":
            stage.run(grains, args.out)
        else:
            stage.run(grains)
        print(f"[{name}: {time.perf_counter() - start:.2f} s]")


if __name__ == "__main__":
    main()
