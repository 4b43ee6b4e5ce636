"""Times each of our functions beside the tool a user would otherwise call, on
the same data in one run, and prints the ratios.

    python benchmarks/run.py [--quick] [--only NAME] [--repeat N]

Each benchmarks/bench_*.py file offers cases(quick) yielding dicts with the
function, a description of the data, our callable and the peers' callables.
A peer whose package is not installed is left out. Ratios are peer time over
our time: above 1 means we are faster. The table is printed as Markdown.
"""

import argparse
import gc
import glob
import importlib
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def median_time(fn, repeat):
    fn()  # warm up: first-touch page faults, lazy imports, thread pools
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def fmt(seconds):
    return f"{seconds * 1e3:.1f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small volumes, for a smoke run")
    parser.add_argument("--only", default="", help="run only the bench files whose name contains this")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per callable (median reported)")
    args = parser.parse_args(argv)

    print("| function | data | ours ms | peer | peer ms | peer/ours |")
    print("|---|---|---:|---|---:|---:|")
    for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        if args.only not in name:
            continue
        module = importlib.import_module(name)
        for case in module.cases(args.quick):
            ours = median_time(case["ours"], args.repeat)
            head = f"| {case['function']} | {case['data']} | {fmt(ours)}"
            peers = case.get("peers", {})
            if not peers:
                print(f"{head} | - | | |")
            for peer, fn in peers.items():
                t = median_time(fn, args.repeat)
                print(f"{head} | {peer} | {fmt(t)} | {t / ours:.2f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
