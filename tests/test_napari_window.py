"""The napari reader in a real napari window: a result opens as napari opens a file
(the plugin found by its installed manifest), its layers at the volume's voxel size
and unit, drawn by OpenGL. Needs napari with a Qt binding and a display: `make
viewer-test` runs it under Xvfb with Mesa's software OpenGL; elsewhere it is skipped."""

import os
import warnings

import numpy as np
import pytest

ASKED = bool(os.environ.get("VOXELWORKS_VIEWER_TEST"))  # make viewer-test: run, never skip

with warnings.catch_warnings():  # napari's dependencies warn of their own deprecations as it imports
    warnings.simplefilter("ignore")
    if ASKED:
        import napari
    else:
        napari = pytest.importorskip("napari")
pytest.importorskip("npe2")

import voxelworks  # noqa: E402
from voxelworks import io as vio  # noqa: E402
from voxelworks.synthetic import make_grains  # noqa: E402

pytestmark = [
    pytest.mark.skipif(
        not (ASKED or os.environ.get("DISPLAY")), reason="no display: run under Xvfb (make viewer-test)"
    ),
    # napari's own start-up warnings (Qt themes, deprecations of its dependencies) are not ours.
    pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::FutureWarning"),
]

SPACING = (2.0, 0.5, 0.5)
SHOT = os.environ.get("VOXELWORKS_NAPARI_SHOT")  # where to keep the window's picture (the docs' one)


@pytest.fixture
def result(tmp_path):
    labels = make_grains((24, 64, 64), 8, seed=5)["labels"]
    vio.write_volume(labels, tmp_path / "result.zarr", spacing=SPACING, unit="um")
    grains = voxelworks.measure(labels, spacing=SPACING)
    vio.write_table(grains, tmp_path / "result.csv", metadata={"spacing": list(SPACING), "unit": "um"})
    vio.write_table(voxelworks.contacts(labels, spacing=SPACING)[0], tmp_path / "result.contacts.csv")
    return tmp_path / "result.zarr", labels, grains


def test_a_result_opens_in_a_napari_window_at_its_voxel_size(result, tmp_path):
    path, labels, grains = result
    viewer = napari.Viewer(show=True)
    try:
        layers = viewer.open(str(path), plugin="voxelworks")
        by_kind = {type(layer).__name__: layer for layer in layers}
        assert set(by_kind) >= {"Labels", "Points"}
        shown = by_kind["Labels"]
        np.testing.assert_array_equal(np.asarray(shown.data), labels)
        np.testing.assert_allclose(shown.scale, SPACING)
        assert [str(u) for u in shown.units] == ["micrometer"] * 3
        # The grain centres stand where the table puts them, in physical space.
        world = by_kind["Points"].data_to_world(by_kind["Points"].data[0])
        np.testing.assert_allclose(world, grains[["centre_z_phys", "centre_y_phys", "centre_x_phys"]].iloc[0])
        viewer.dims.set_point(0, labels.shape[0] // 2 * SPACING[0])
        viewer.reset_view()
        shot = viewer.screenshot(str(SHOT or tmp_path / "window.png"), canvas_only=True, size=(320, 320))
        # Drawn: grains in colour on the black pore, not a blank canvas.
        coloured = np.any(shot[..., :3] > 0, axis=-1)
        assert shot.shape[:2] == (320, 320) and 0.01 < coloured.mean() < 0.99
    finally:
        viewer.close()
