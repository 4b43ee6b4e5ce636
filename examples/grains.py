"""The demo's synthetic grains come from the package, so that the README's
commands and the demo make the same volume."""

from voxelworks.synthetic import make_grains, random_rotation

__all__ = ["make_grains", "random_rotation"]
