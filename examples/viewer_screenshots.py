"""The screenshots of the README's "Opening the results": one result (a synthetic
packing of 20 grains at a voxel size of 2 x 0.5 x 0.5 um, its labels as OME-Zarr
and as an ImageJ TIFF, its grain and contact tables, and their .vtp files) shown
as each viewer shows it, drawn without a window:

- napari: the layers the voxelworks reader hands napari (npe2, as napari runs
  it), shown in napari itself with ``QT_QPA_PLATFORM=offscreen`` where napari and
  Qt are installed; otherwise drawn with matplotlib as napari lays them out (the
  labels at their scale, the grain centres and the contact vectors on top), and
  the figure says so;
- ParaView: the .vtp grains (a sphere per grain at its centre, of its equivalent
  diameter) and contact lines rendered by VTK offscreen, as ParaView renders them;
- Fiji: not installed here; the figure shows the ImageJ TIFF's slice with the
  calibration Fiji reads from it (tifffile reads the same ImageJ metadata).

    python examples/viewer_screenshots.py [FOLDER]   # default: docs/

Needs the napari extra (npe2), matplotlib, tifffile, zarr and vtk (the consumers
extra); writes viewer-napari.png, viewer-paraview.png and viewer-fiji.png.
"""

import os
import sys
import tempfile
from pathlib import Path

import numpy as np

SPACING = (2.0, 0.5, 0.5)
UNIT = "um"
DPI = 80


def make_result(folder):
    """The result every viewer opens: result.zarr with result.csv and
    result.contacts.csv beside it (the napari reader's rule), result.tif (uint16,
    an ImageJ hyperstack), grains.vtp and contacts.vtp."""
    import voxelworks
    from voxelworks.io import write_contacts_vtp, write_grains_vtp, write_table, write_volume
    from voxelworks.synthetic import make_grains

    labels = make_grains((48, 96, 96), 20, seed=7)["labels"]
    grains = voxelworks.measure(labels, spacing=SPACING)
    pairs, _ = voxelworks.contacts(labels, spacing=SPACING)
    meta = {"spacing": list(SPACING), "unit": UNIT}
    write_volume(labels, folder / "result.zarr", spacing=SPACING, unit=UNIT)
    write_volume(labels.astype(np.uint16), folder / "result.tif", spacing=SPACING, unit=UNIT)
    write_table(grains, folder / "result.csv", metadata=meta)
    write_table(pairs, folder / "result.contacts.csv", metadata=meta)
    write_grains_vtp(grains, folder / "grains.vtp")
    write_contacts_vtp(pairs, grains, folder / "contacts.vtp")
    return labels


def napari_layers(path):
    import npe2

    npe2.PluginManager.instance().discover()  # as napari does when it starts
    return npe2.read([str(path)], stack=False, plugin_name="voxelworks")


def napari_window(layers, out):
    """The layers in a napari window (on the display, such as Xvfb's: `xvfb-run -a
    python examples/viewer_screenshots.py`), else offscreen; False where napari
    cannot run here."""
    if not os.environ.get("DISPLAY"):
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    try:
        import napari
    except ImportError:
        return False
    try:
        viewer = napari.Viewer(show=bool(os.environ.get("DISPLAY")), ndisplay=2)
        for data, kwargs, kind in layers:
            getattr(viewer, f"add_{kind}")(data, **{k: v for k, v in kwargs.items() if k != "multiscale"})
        viewer.dims.set_point(0, layers[0][0].shape[0] // 2 * layers[0][1]["scale"][0])
        viewer.screenshot(str(out), canvas_only=True, size=(480, 480))
        viewer.close()
    except Exception as error:  # no OpenGL context offscreen, a missing Qt binding
        print(f"napari did not run offscreen here ({type(error).__name__}: {error}); drawn with matplotlib instead")
        return False
    return True


def napari_figure(layers, out):
    """The layers as napari lays them out, drawn with matplotlib: the middle z
    slice (y, x) and the middle y slice (z, x), each in physical units, with the
    grain centres and the contact vectors within a slab of the slice."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    (labels, lk, _), (points, pk, _), *rest = layers
    scale = np.asarray(lk["scale"])
    unit = lk["metadata"]["unit"]
    shown = np.ma.masked_equal(labels, 0)
    z, y, x = (s // 2 for s in labels.shape)
    fig, axes = plt.subplots(1, 2, figsize=(8.4, 3.6), width_ratios=[1, 1], layout="constrained")
    views = [
        ("z", z, (2, 1), shown[z], "x", "y"),  # the axis cut, its index, the (across, up) axes shown
        ("y", y, (2, 0), shown[:, y], "x", "z"),
    ]
    for ax, (cut, at, (across, up), plane, xname, yname) in zip(axes, views, strict=True):
        axis = "zyx".index(cut)
        extent = (0, labels.shape[across] * scale[across], labels.shape[up] * scale[up], 0)
        ax.imshow(plane % 20, cmap="tab20", interpolation="nearest", extent=extent, alpha=0.8)
        near = np.abs(points[:, axis] - at) <= 6 / scale[axis]
        world = (points + 0.5) * scale
        ax.scatter(world[near, across], world[near, up], s=14, c="white", edgecolors="black", linewidths=0.6)
        if rest:
            vectors = rest[0][0]
            start = (vectors[:, 0] + 0.5) * scale
            step = vectors[:, 1] * scale
            keep = np.abs(vectors[:, 0, axis] + vectors[:, 1, axis] / 2 - at) <= 6 / scale[axis]
            ax.quiver(
                start[keep, across],
                start[keep, up],
                step[keep, across],
                -step[keep, up],
                angles="xy",
                scale_units="xy",
                scale=1,
                color="red",
                width=0.012,
            )
        ax.set_xlabel(f"{xname} ({unit})")
        ax.set_ylabel(f"{yname} ({unit})")
        ax.set_title(f"{cut} = {at * scale[axis]:g} {unit} (voxel {at})", fontsize=10)
    fig.suptitle(
        "The voxelworks napari reader's layers: labels, grain centres (points), contacts (vectors)\n"
        "at the voxel size 2 x 0.5 x 0.5 um; drawn with matplotlib as napari lays them out",
        fontsize=9,
    )
    fig.savefig(out, dpi=DPI)
    plt.close(fig)


def paraview_figure(folder, out):
    """grains.vtp and contacts.vtp rendered by VTK offscreen."""
    import vtk

    def reader(name):
        r = vtk.vtkXMLPolyDataReader()
        r.SetFileName(str(folder / name))
        r.Update()
        return r

    grains = reader("grains.vtp")
    grains.GetOutput().GetPointData().SetActiveScalars("equivalent_diameter")
    sphere = vtk.vtkSphereSource()
    sphere.SetThetaResolution(16)
    sphere.SetPhiResolution(12)
    glyphs = vtk.vtkGlyph3D()
    glyphs.SetInputConnection(grains.GetOutputPort())
    glyphs.SetSourceConnection(sphere.GetOutputPort())
    glyphs.SetScaleModeToScaleByScalar()
    glyphs.SetColorModeToColorByScalar()
    low, high = grains.GetOutput().GetPointData().GetArray("equivalent_diameter").GetRange()
    grain_map = vtk.vtkPolyDataMapper()
    grain_map.SetInputConnection(glyphs.GetOutputPort())
    grain_map.SetScalarRange(low, high)
    contacts = reader("contacts.vtp")
    tubes = vtk.vtkTubeFilter()
    tubes.SetInputConnection(contacts.GetOutputPort())
    tubes.SetRadius(0.7)
    tubes.SetNumberOfSides(10)
    contact_map = vtk.vtkPolyDataMapper()
    contact_map.SetInputConnection(tubes.GetOutputPort())
    contact_map.ScalarVisibilityOff()
    renderer = vtk.vtkRenderer()
    renderer.SetBackground(1, 1, 1)
    grain_actor = vtk.vtkActor()
    grain_actor.SetMapper(grain_map)
    grain_actor.GetProperty().SetOpacity(0.55)
    contact_actor = vtk.vtkActor()
    contact_actor.SetMapper(contact_map)
    contact_actor.GetProperty().SetColor(0.85, 0.35, 0.0)
    renderer.AddActor(grain_actor)
    renderer.AddActor(contact_actor)
    labels = vtk.vtkTextActor()
    labels.SetInput(
        "grains.vtp: a sphere per grain at its centre, of its equivalent diameter (um)\n"
        "contacts.vtp: a line from grain label_a to label_b\n"
        "the box: the volume, 48 x 48 x 96 um"
    )
    labels.GetTextProperty().SetColor(0, 0, 0)
    labels.GetTextProperty().SetFontSize(13)
    labels.SetPosition(8, 8)
    renderer.AddViewProp(labels)
    box = vtk.vtkOutlineSource()  # the volume's extent, in um: x 0-48, y 0-48, z 0-96
    box.SetBounds(0, 96 * SPACING[2], 0, 96 * SPACING[1], 0, 48 * SPACING[0])
    box_map = vtk.vtkPolyDataMapper()
    box_map.SetInputConnection(box.GetOutputPort())
    box_actor = vtk.vtkActor()
    box_actor.SetMapper(box_map)
    box_actor.GetProperty().SetColor(0, 0, 0)
    renderer.AddActor(box_actor)
    axes = vtk.vtkAxesActor()  # x red, y green, z blue, as ParaView's orientation axes
    axes.SetTotalLength(8, 8, 8)
    axes.SetAxisLabels(0)
    renderer.AddActor(axes)
    camera = renderer.GetActiveCamera()
    camera.SetFocalPoint(24, 24, 48)
    camera.SetPosition(24, 24 - 200, 48)
    camera.SetViewUp(0, 0, 1)
    camera.Azimuth(35)
    camera.Elevation(20)
    renderer.ResetCamera()
    camera.Zoom(1.15)
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(520, 420)
    window.AddRenderer(renderer)
    window.Render()
    image = vtk.vtkWindowToImageFilter()
    image.SetInput(window)
    image.Update()
    writer = vtk.vtkPNGWriter()
    writer.SetFileName(str(out))
    writer.SetInputConnection(image.GetOutputPort())
    writer.Write()


def fiji_figure(folder, out):
    """The ImageJ TIFF's middle slice at the calibration Fiji reads from it."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import tifffile

    with tifffile.TiffFile(folder / "result.tif") as tif:
        ij, hyperstack = tif.imagej_metadata, tif.is_imagej
        tags = tif.pages[0].tags
        data = tif.asarray()
        x_num, x_den = tags["XResolution"].value
        y_num, y_den = tags["YResolution"].value
    width, height, depth = x_den / x_num, y_den / y_num, float(ij["spacing"])
    unit = ij["unit"]
    z = data.shape[0] // 2
    fig, (ax, text) = plt.subplots(1, 2, figsize=(8.4, 3.6), width_ratios=[1.3, 1], layout="constrained")
    ax.imshow(
        np.ma.masked_equal(data[z], 0) % 20,
        cmap="tab20",
        interpolation="nearest",
        extent=(0, data.shape[2] * width, data.shape[1] * height, 0),
    )
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    ax.set_title(f"slice {z + 1} of {data.shape[0]} (Fiji numbers slices from 1)", fontsize=10)
    text.axis("off")
    lines = [
        "What Fiji reads from result.tif",
        "(Image > Properties), read here by tifffile:",
        "",
        f"ImageJ hyperstack: {'yes' if hyperstack else 'no'}",
        f"slices: {ij.get('slices', data.shape[0])}, {data.dtype} ({data.shape[2]} x {data.shape[1]})",
        f"unit: {unit}",
        f"pixel width: {width:g} {unit}",
        f"pixel height: {height:g} {unit}",
        f"voxel depth: {depth:g} {unit}",
        "",
        "Fiji itself is not installed here:",
        "this is its reading, not its window.",
    ]
    text.text(0, 1, "\n".join(lines), va="top", family="monospace", fontsize=9)
    fig.suptitle("Fiji: the labels as an ImageJ TIFF (uint16) at the voxel size 2 x 0.5 x 0.5 um", fontsize=10)
    fig.savefig(out, dpi=DPI)
    plt.close(fig)


def main(argv):
    out = Path(argv[0] if argv else Path(__file__).resolve().parent.parent / "docs")
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        make_result(folder)
        layers = napari_layers(folder / "result.zarr")
        if not napari_window(layers, out / "viewer-napari.png"):
            napari_figure(layers, out / "viewer-napari.png")
        paraview_figure(folder, out / "viewer-paraview.png")
        fiji_figure(folder, out / "viewer-fiji.png")
    for name in ("viewer-napari.png", "viewer-paraview.png", "viewer-fiji.png"):
        print(f"{out / name}: {(out / name).stat().st_size // 1024} kB")


if __name__ == "__main__":
    main(sys.argv[1:])
