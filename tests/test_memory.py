"""Every command with a chunked path holds its --memory budget: its peak
resident memory stays within the budget plus a fixed overhead of 256 MiB (the
interpreter with NumPy, SciPy, dask, pandas, zarr and the modules loaded, about
150 to 175 MiB here, the tables a run builds, and the order in which two threads
happen to take the tasks: contacts peaks at 210 to 240 MiB on an idle machine and
once reached 272 MiB beside a compiler)."""

import subprocess
import sys

import numpy as np
import pytest
from packings import lattice

pytest.importorskip("click")
pytest.importorskip("dask.array")

MiB = 2**20
OVERHEAD = 256 * MiB

# Runs the command line in this process and prints its peak resident bytes: the
# high-water mark of its own memory map (ru_maxrss would count the test process
# it was forked from).
PEAK = """
import sys
from voxelworks.cli import main
code = main(sys.argv[1:] + ["--quiet"])
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:")))
sys.exit(code)
"""


def peak(args):
    done = subprocess.run([sys.executable, "-c", PEAK, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])


@pytest.fixture(scope="module")
def volumes(tmp_path_factory):
    """256^3: cells of 16^3 voxels parted by pore planes (64 MiB of labels), a grey
    scan of touching balls (32 MiB) and a binary volume."""
    d = tmp_path_factory.mktemp("memory")
    (d / "eighth").mkdir()
    (d / "half").mkdir()
    z, y, x = np.ogrid[:256, :256, :256]
    labels = (1 + ((z // 16) * 16 + y // 16) * 16 + x // 16).astype(np.uint32)
    labels[::16] = 0
    balls = lattice((9, 9, 9), (28, 28, 28), 14.5, margin=3.0)[:256, :256, :256]
    grey = np.zeros((256, 256, 256), np.uint16)
    grey[: balls.shape[0], : balls.shape[1], : balls.shape[2]] = np.where(balls > 0, 200, 40)
    for name, volume in (("labels", labels), ("binary", (labels > 0).astype(np.uint8) * 100), ("grey", grey)):
        np.save(d / f"{name}.npy", volume)
        np.save(d / "eighth" / f"{name}.npy", volume[:128, :128, :128])
        np.save(d / "half" / f"{name}.npy", volume[:, :, :128])
    return d


# Each command, its budget, and the part of the volumes and the budget of its
# first run (below): a part that still takes the chunked path.
COMMANDS = [
    (["measure", "{d}/labels.npy", "--grey", "{d}/grey.npy", "-o", "{o}/t.csv"], "32M", ("eighth", "4M")),
    (["contacts", "{d}/labels.npy", "-o", "{o}/c.csv"], "32M", ("eighth", "4M")),
    (["smooth", "{d}/grey.npy", "--kernel", "gauss", "--size", "5", "-o", "{o}/s.npy"], "32M", ("eighth", "4M")),
    (["porosity", "{d}/binary.npy", "--grid", "10", "--half-width", "5", "-o", "{o}/p.csv"], "32M", ("eighth", "4M")),
    # A window of segment's needs a budget of about 54 MiB on two threads.
    (["segment", "{d}/grey.npy", "-o", "{o}/l.zarr"], "128M", ("half", "128M")),
]


@pytest.mark.slow
@pytest.mark.parametrize(("args", "budget", "first"), COMMANDS, ids=[c[0][0] for c in COMMANDS])
def test_a_chunked_command_holds_its_budget(volumes, tmp_path, args, budget, first):
    command = [a.format(d=volumes, o=tmp_path) for a in args] + ["--memory", budget]
    # A first run compiles the modules the command imports, where no .pyc was
    # installed: compiling costs memory of its own, once. The same command on a
    # part of the volume under a budget that keeps it chunked takes the same path
    # and imports the same modules, at a part of the cost.
    part, part_budget = first
    peak([*(a.format(d=volumes / part, o=tmp_path) for a in args), "--memory", part_budget, "--overwrite"])
    used = peak([*command, "--overwrite"])
    assert used <= int(budget[:-1]) * MiB + OVERHEAD, f"peak {used / MiB:.0f} MiB under a budget of {budget}"
