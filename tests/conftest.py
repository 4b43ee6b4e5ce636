import sys
from pathlib import Path

import numpy as np
import pytest

# The tests' shared helpers (NumPy references, oracles, synthetic packings and
# motions) live in tests/support and are imported by their plain names.
sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))

# In an editable install, the first import of a native module rebuilds sources
# changed since the last build and streams the compiler's output; that needs
# the real standard streams, which a test's output capture replaces.
import gaugeWorks  # noqa: F401,E402
import regionWorks  # noqa: F401,E402
import sieveWorks  # noqa: F401,E402


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def _simd_paths():
    """The instruction sets this processor offers the kernels, narrowest first."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    paths = ["sse2"]
    if "avx2" in flags:
        paths.append("avx2")
    if {"avx512f", "avx512vl", "avx512dq"} <= flags:
        paths.append("avx512")
    return paths


SIMD_PATHS = _simd_paths()


@pytest.fixture(params=SIMD_PATHS)
def simd_path(request, monkeypatch):
    """Runs a test once per instruction set, capped through VOXELWORKS_SIMD."""
    monkeypatch.setenv("VOXELWORKS_SIMD", request.param)
    return request.param


@pytest.fixture
def any_budget_chunks(monkeypatch):
    """The chunked segmentation with cores as wide as the halo whatever the budget:
    so that a command test can take the chunked path on a volume far smaller than
    any budget that holds a window (the budget's own sizing is tested apart)."""
    chunked = pytest.importorskip("voxelworks.segmentation._chunked")
    monkeypatch.setattr(chunked, "_window_edge", lambda shape, reach, *rest: max(reach))
