"""Every function of the three modules called once on small arrays, with the
types a checker sees through the stubs: `python -m mypy --strict
examples/typed_usage.py` passes, and a wrong output element type (float64 boxes,
say) is reported before anything runs. Runnable as a script too."""

import numpy as np
import numpy.typing as npt

import gaugeWorks as gw
import regionWorks as rw
import sieveWorks as sw


def label_chain(labels: npt.NDArray[np.uint32]) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    n = int(labels.max()) + 1
    boxes = np.zeros((n, 6), np.uint16)
    counts = np.zeros(n, np.uint32)
    centres = np.zeros((n, 3), np.float32)
    moments = np.zeros((n, 3), np.float32)
    axes = np.zeros((n, 9), np.float32)
    rw.boundingBoxes(labels, boxes)
    rw.volumes(labels, boxes, counts)
    rw.centresOfMass(labels, boxes, centres, 1)
    rw.momentOfInertia(labels, boxes, centres, moments, axes)
    return centres, moments


def label_maps(labels: npt.NDArray[np.uint32]) -> npt.NDArray[np.float32]:
    n = int(labels.max()) + 1
    renumbered = labels.copy()
    rw.relabel(renumbered, np.arange(n, dtype=np.uint32)[::-1])  # any array-like table
    painted = np.zeros(labels.shape, np.float32)
    rw.labelToFloat(labels, np.linspace(0.0, 1.0, n), painted)  # float64 values are converted
    return painted


def meshes_and_seeds(shape: tuple[int, int, int]) -> int:
    mesh = np.zeros(shape, np.uint32)
    rw.tetPixelLabel(mesh, [[0, 1, 2, 3]], [[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4]], 0)
    seeds = np.zeros(shape, np.uint32)
    seeds[2, 2, 2] = 7
    distance = np.where(seeds > 0, 0.0, 1.0).astype(np.float32)
    grown = np.zeros(shape, np.uint32)
    offsets = np.array([[0, 0, 0], [0, 0, 1], [0, 1, 0], [1, 0, 0]], np.int32)
    rw.setVoronoi(seeds, distance, grown, offsets, np.array([0, 3], np.int32))
    contacts = np.zeros(shape, np.uint32)
    counts = np.zeros(8, np.uint8)
    table = np.zeros((8, 8), np.uint32)
    pairs = np.zeros((16, 2), np.uint32)
    rw.labelContacts(mesh, contacts, counts, table, pairs)
    return int(mesh.sum()) + int(grown.max())


def measurements(grey: npt.NDArray[np.float32]) -> float:
    table = np.zeros((3, 2), np.float64)
    gw.computeCorrelationFunction(grey, table, 1, 0)
    rows: list[list[float]] = gw.computeCurvatures([[0, 1, 2]], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], (0, 1, 0)])
    coded = np.where(grey > 0.5, 100, 0).astype(np.uint8)
    porosity = np.zeros(2, np.float32)
    gw.porosityFieldBinary(coded, [[1, 1, 1], [3, 3, 3]], [1, 2], porosity)
    return float(table[0, 1]) + rows[0][2] + float(porosity.sum())


def filters(grey: npt.NDArray[np.float32]) -> float:
    smooth = np.zeros_like(grey)
    spread = np.zeros_like(grey)
    kernel = np.ones((3, 3, 3), np.float32)
    sw.average(grey, smooth, kernel)
    sw.variance(grey, spread, kernel)
    field = [np.zeros(grey.shape, np.float32) for _ in range(21)]
    field[0][...] = 3.0
    sw.hessian(*field[:9], *field[9:])
    return float(smooth.mean() + spread.mean() + field[9].max())


def main() -> None:
    rng = np.random.default_rng(0)
    labels = rng.integers(0, 5, (6, 7, 8)).astype(np.uint32)
    grey = rng.random((8, 8, 8)).astype(np.float32)
    centres, moments = label_chain(labels)
    painted = label_maps(labels)
    total = meshes_and_seeds((6, 7, 8)) + measurements(grey) + filters(grey)
    print(
        f"typed usage: {len(centres)} centres, largest moment {moments.max():.2f}, "
        f"painted mean {painted.mean():.3f}, checksum {total:.3f}"
    )


if __name__ == "__main__":
    main()
