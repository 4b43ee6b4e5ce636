import numpy as np
import pytest

# In an editable install, the first import of a native module rebuilds sources
# changed since the last build and streams the compiler's output; that needs
# the real standard streams, which a test's output capture replaces.
import gaugeWorks  # noqa: F401,E402
import regionWorks  # noqa: F401,E402
import sieveWorks  # noqa: F401,E402


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
