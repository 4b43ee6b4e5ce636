"""Plain NumPy versions of each function, written from their definitions.

They favour obviousness over speed: loops over labels, explicit box walks,
and sequential float sums where the definition fixes the order of a sum.
"""

import numpy as np

EMPTY = np.s_[0:0]


# ----- regionWorks: per-label chain -------------------------------------------------


def bounding_boxes(labels, n, row0=(0, 0, 0, 0, 0, 0)):
    nz, ny, nx = labels.shape
    boxes = np.tile(np.array([nz - 1, 0, ny - 1, 0, nx - 1, 0], np.int64) & 0xFFFF, (n, 1))
    boxes[0] = row0
    for L in range(1, n):
        z, y, x = np.nonzero(labels == L)
        if z.size:
            boxes[L] = z.min(), z.max(), y.min(), y.max(), x.min(), x.max()
    return boxes.astype(np.uint16)


def _box_voxels(labels, box, L):
    """Coordinates of the voxels of label L inside an inclusive box, in raster order."""
    z0, z1, y0, y1, x0, x1 = (int(v) for v in box)
    sub = labels[z0 : z1 + 1, y0 : y1 + 1, x0 : x1 + 1]
    z, y, x = np.nonzero(sub == L)  # np.nonzero returns C (raster) order
    return z + z0, y + y0, x + x0


def volumes(labels, boxes):
    out = np.zeros(len(boxes), np.uint32)
    for L in range(1, len(boxes)):
        out[L] = _box_voxels(labels, boxes[L], L)[0].size
    return out


def centres_of_mass(labels, boxes, min_count):
    out = np.zeros((len(boxes), 3), np.float32)
    for L in range(1, len(boxes)):
        z, y, x = _box_voxels(labels, boxes[L], L)
        c = z.size
        if c < min_count:
            continue
        with np.errstate(invalid="ignore"):
            out[L] = [np.float64(int(s.sum())) / np.float64(c) for s in (z, y, x)]
    return out


def _sequential_sum(values):
    """Adds float64 terms one after another in the given order (no pairwise sum)."""
    return np.cumsum(values)[-1] if len(values) else 0.0


def inertia_tensor(labels, box, L, centre):
    """The inertia tensor of label L about `centre`, summed in raster order."""
    z, y, x = _box_voxels(labels, box, L)
    cz, cy, cx = (np.float32(c) for c in centre)
    dz = (z.astype(np.float32) - cz).astype(np.float64)
    dy = (y.astype(np.float32) - cy).astype(np.float64)
    dx = (x.astype(np.float32) - cx).astype(np.float64)
    q = (dz * dz + dy * dy) + dx * dx
    t = np.zeros((3, 3))
    t[0, 0] = _sequential_sum(q - dz * dz)
    t[1, 1] = _sequential_sum(q - dy * dy)
    t[2, 2] = _sequential_sum(q - dx * dx)
    t[1, 0] = t[0, 1] = _sequential_sum(-(dz * dy))
    t[2, 0] = t[0, 2] = _sequential_sum(-(dz * dx))
    t[2, 1] = t[1, 2] = _sequential_sum(-(dy * dx))
    return t


def moment_of_inertia(labels, boxes, centres, values, vectors):
    """Fills the rows that are processed (all three centre coordinates non-zero);
    eigenvalues largest first, eigenvectors as rows, nine zeros for a zero tensor.
    The decomposition is LAPACK's, so compare values and axes to a tolerance."""
    values, vectors = values.copy(), vectors.copy()
    for L in range(len(boxes)):
        c = centres[L]
        if c[0] == 0 or c[1] == 0 or c[2] == 0:
            continue
        lam, vec = np.linalg.eigh(inertia_tensor(labels, boxes[L], L, c))
        values[L] = lam[::-1]
        vectors[L] = 0 if not np.any(values[L]) else vec[:, ::-1].T.ravel()
    return values, vectors
