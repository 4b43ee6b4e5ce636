"""Plain NumPy versions of each function, written from their definitions.

They favour obviousness over speed: loops over labels, explicit box walks,
and sequential float sums where the definition fixes the order of a sum.
"""

import math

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


def moment_of_inertia(labels, boxes, centres, values, vectors, solver=None):
    """Fills the rows that are processed (all three centre coordinates non-zero);
    eigenvalues largest first, eigenvectors as rows, nine zeros for a zero tensor.
    `solver` defaults to the replay of the iterative solver below, which makes the
    result bit-exact; numpy.linalg.eigh gives an independent check to a tolerance."""
    solver = solver or eigen_symmetric3
    values, vectors = values.copy(), vectors.copy()
    for L in range(len(boxes)):
        c = centres[L]
        if c[0] == 0 or c[1] == 0 or c[2] == 0:
            continue
        lam, vec = solver(inertia_tensor(labels, boxes[L], L, c))
        values[L] = lam[::-1]
        vectors[L] = 0 if not np.any(values[L]) else vec[:, ::-1].T.ravel()
    return values, vectors


# ----- the iterative symmetric 3x3 eigen-solver, operation for operation ------------------
#
# Eigen's SelfAdjointEigenSolver<Matrix3d> (scaling, one Householder step, implicit
# symmetric QR with Wilkinson shifts, selection sort) replayed in Python floats, which
# are IEEE doubles with the same rounding, so results can be compared bit for bit.

_TINY = np.finfo(np.float64).tiny
_PRECISION_INV = 1.0 / np.finfo(np.float64).eps


def _hypot(x, y):
    x, y = abs(x), abs(y)
    if np.isinf(x) or np.isinf(y):
        return np.inf
    if np.isnan(x) or np.isnan(y):
        return np.nan
    p = max(x, y)
    if p == 0.0:
        return 0.0
    qp = min(y, x) / p
    return p * np.sqrt(1.0 + qp * qp)


def _givens(p, q):
    if q == 0.0:
        return (-1.0 if p < 0.0 else 1.0), 0.0
    if p == 0.0:
        return 0.0, (1.0 if q < 0.0 else -1.0)
    if abs(p) > abs(q):
        t = q / p
        u = float(np.sqrt(1.0 + t * t))
        if p < 0.0:
            u = -u
        c = 1.0 / u
        return c, -t * c
    t = p / q
    u = float(np.sqrt(1.0 + t * t))
    if q < 0.0:
        u = -u
    s = -1.0 / u
    return -t * s, s


def _qr_step(diag, sub, start, end, q):
    td = (diag[end - 1] - diag[end]) * 0.5
    e = sub[end - 1]
    mu = diag[end]
    if td == 0.0:
        mu -= abs(e)
    elif e != 0.0:
        e2 = e * e
        h = _hypot(td, e)
        if e2 == 0.0:
            mu -= e / ((td + (h if td > 0.0 else -h)) / e)
        else:
            mu -= e2 / (td + (h if td > 0.0 else -h))
    x = diag[start] - mu
    z = sub[start]
    k = start
    while k < end and z != 0.0:
        c, s = _givens(x, z)
        sdk = s * diag[k] + c * sub[k]
        dkp1 = s * sub[k] + c * diag[k + 1]
        diag[k] = c * (c * diag[k] - s * sub[k]) - s * (c * sub[k] - s * diag[k + 1])
        diag[k + 1] = s * sdk + c * dkp1
        sub[k] = c * sdk - s * dkp1
        if k > start:
            sub[k - 1] = c * sub[k - 1] - s * z
        x = sub[k]
        if k < end - 1:
            z = -s * sub[k + 1]
            sub[k + 1] = c * sub[k + 1]
        if not (c == 1.0 and s == 0.0):
            for r in range(3):  # Q = Q G
                a, b = q[r][k], q[r][k + 1]
                q[r][k] = c * a - s * b
                q[r][k + 1] = s * a + c * b
        k += 1


def eigen_symmetric3(m):
    """(eigenvalues ascending, eigenvectors as columns) of the symmetric 3x3 matrix m,
    of which only the lower triangle is read."""
    a = [[float(m[i][j]) if j <= i else 0.0 for j in range(3)] for i in range(3)]
    scale = max(abs(v) for row in a for v in row)
    if scale == 0.0:
        scale = 1.0
    a = [[v / scale if j <= i else 0.0 for j, v in enumerate(row)] for i, row in enumerate(a)]
    diag = [a[0][0], 0.0, 0.0]
    v1norm2 = a[2][0] * a[2][0]
    if v1norm2 <= _TINY:
        diag[1], diag[2] = a[1][1], a[2][2]
        sub = [a[1][0], a[2][1]]
        q = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    else:
        beta = float(np.sqrt(a[1][0] * a[1][0] + v1norm2))
        inv_beta = 1.0 / beta
        m01 = a[1][0] * inv_beta
        m02 = a[2][0] * inv_beta
        qq = 2.0 * m01 * a[2][1] + m02 * (a[2][2] - a[1][1])
        diag[1] = a[1][1] + m02 * qq
        diag[2] = a[2][2] - m02 * qq
        sub = [beta, a[2][1] - m01 * qq]
        q = [[1.0, 0.0, 0.0], [0.0, m01, m02], [0.0, m02, -m01]]

    end, start, iterations = 2, 0, 0
    while end > 0:
        for i in range(start, end):
            if abs(sub[i]) < _TINY:
                sub[i] = 0.0
            else:
                scaled = _PRECISION_INV * sub[i]
                if scaled * scaled <= abs(diag[i]) + abs(diag[i + 1]):
                    sub[i] = 0.0
        while end > 0 and sub[end - 1] == 0.0:
            end -= 1
        if end <= 0:
            break
        iterations += 1
        if iterations > 30 * 3:
            break
        start = end - 1
        while start > 0 and sub[start - 1] != 0.0:
            start -= 1
        _qr_step(diag, sub, start, end, q)

    if iterations <= 30 * 3:
        for i in range(2):
            k = _first_min(diag, i)
            if k > 0:
                diag[i], diag[i + k] = diag[i + k], diag[i]
                for r in range(3):
                    q[r][i], q[r][i + k] = q[r][i + k], q[r][i]
    values = np.array([d * scale for d in diag])
    return values, np.array(q)


def _first_min(values, i):
    k = 0
    for j in range(i + 1, len(values)):
        if values[j] < values[i + k]:
            k = j - i
    return k


# ----- sieveWorks: moving filters and matrix fields ---------------------------------------
#
# Plain NumPy versions of the sieveWorks functions, written from their definitions.
#
# `average` and `variance` add float32 terms in window order (dz, dy, dx, x
# fastest), one window position at a time for all interior voxels at once, so
# every voxel's sum is taken in the same order as the definition states.


def _window_terms(volume, kernel):
    """Yield, for every window position in window order, the interior-sized input block times its weight."""
    volume = np.asarray(volume, dtype=np.float32)
    kernel = np.asarray(kernel, dtype=np.float32)
    nz, ny, nx = volume.shape
    kz, ky, kx = kernel.shape
    hz, hy, hx = kz // 2, ky // 2, kx // 2
    mz, my, mx = nz - 2 * hz, ny - 2 * hy, nx - 2 * hx
    for a in range(kz):
        for b in range(ky):
            for c in range(kx):
                block = volume[a : a + mz, b : b + my, c : c + mx]
                yield block * kernel[a, b, c]  # float32 product, rounded


def weight_sum(kernel):
    w = np.float32(0)
    for value in np.asarray(kernel, dtype=np.float32).ravel():
        w = np.float32(w + value)
    return w


def _interior(volume, kernel):
    nz, ny, nx = np.shape(volume)
    kz, ky, kx = np.shape(kernel)
    return (slice(kz // 2, nz - kz // 2), slice(ky // 2, ny - ky // 2), slice(kx // 2, nx - kx // 2))


def _empty(volume, kernel):
    return any(n <= 2 * (k // 2) for n, k in zip(np.shape(volume), np.shape(kernel)))


def average(volume, output, kernel):
    """Write the weighted moving average into the interior of `output`."""
    if _empty(volume, kernel):
        return output
    w = weight_sum(kernel)
    s = np.float32(0)
    for p in _window_terms(volume, kernel):
        s = s + p
    with np.errstate(divide="ignore", invalid="ignore"):
        output[_interior(volume, kernel)] = s / w
    return output


def variance(volume, output, kernel):
    """Write (sum (w x)^2 - (sum w x)^2 / W) / W into the interior of `output`."""
    if _empty(volume, kernel):
        return output
    w = weight_sum(kernel)
    s1 = s2 = np.float32(0)
    for p in _window_terms(volume, kernel):
        s1 = s1 + p
        s2 = s2 + p * p
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        output[_interior(volume, kernel)] = (s2 - (s1 * s1) / w) / w
    return output


def hessian(m):
    """Eigen-analysis of a field of symmetric matrices.

    `m` is a (3, 3, nz, ny, nx) stack of components of which only the lower
    triangle is read. Returns eigenvalues (3, nz, ny, nx), largest first, and
    eigenvectors (3, 3, nz, ny, nx) indexed [eigenvalue rank, component], both
    in float64.
    """
    m = np.asarray(m, dtype=np.float64)
    shape = m.shape[2:]
    lower = np.tril(np.moveaxis(m.reshape(3, 3, -1), -1, 0))
    sym = lower + np.swapaxes(np.tril(lower, -1), 1, 2)
    values, vectors = np.linalg.eigh(sym)
    values = values[:, ::-1].T.reshape((3,) + shape)
    vectors = np.moveaxis(vectors[:, :, ::-1], 0, -1)  # [component, rank, voxel]
    vectors = np.swapaxes(vectors, 0, 1).reshape((3, 3) + shape)
    return values, vectors


# ----- regionWorks: label maps, seeded assignment, mesh rasterisation, contacts -------------
#
# Plain NumPy versions of relabel, labelToFloat, setVoronoi, tetPixelLabel and
# labelContacts, written from their definitions. Each returns new arrays and
# leaves its arguments alone.


def relabel(labels, table):
    labels = np.asarray(labels, np.uint32)
    table = np.asarray(table, np.uint32).reshape(-1)
    out = labels.copy()
    mapped = (labels != 0) & (labels < table.size)
    out[mapped] = table[labels[mapped]]
    return out


def label_to_float(labels, values, out):
    labels = np.asarray(labels, np.uint32)
    values = np.asarray(values, np.float32).reshape(-1)
    out = np.array(out, np.float32, copy=True)
    mapped = (labels != 0) & (labels < values.size)
    out[mapped] = values[labels[mapped]]
    return out


def set_voronoi(labels, dist, out, offsets, shell):
    labels = np.asarray(labels, np.uint32)
    dist = np.asarray(dist, np.float32)
    out = np.array(out, np.uint32, copy=True)
    offsets = np.asarray(offsets, np.int32).reshape(-1, 3)
    shell = np.asarray(shell, np.int32).reshape(-1)
    m = shell.size
    k = int(np.float32(m) - np.float32(1.0))
    dmax = np.float32(m) - np.float32(1.0)
    nz, ny, nx = labels.shape
    for z in range(k, nz - k):
        for y in range(k, ny - k):
            for x in range(k, nx - k):
                g = dist[z, y, x]
                if 0 < g < dmax:
                    f = int(np.floor(g))
                    for j in range(shell[f], shell[f + 1] + 1):
                        dz, dy, dx = offsets[j]
                        lab = labels[z + dz, y + dy, x + dx]
                        if lab:
                            out[z, y, x] = lab
                            break
                elif g == 0:
                    out[z, y, x] = labels[z, y, x]
    return out


def _det4(r0, r1, r2, r3):
    """4x4 determinant of rows (c0, c1, c2, 1), float32, expanded along the
    first two columns over the row pairs (0,1), (0,2), (0,3), (1,2), (1,3),
    (2,3), summed in that order. Rows may be arrays of points."""

    def m01(a, b):
        return a[0] * b[1] - b[0] * a[1]

    def m23(a, b):
        return a[2] * np.float32(1) - b[2] * np.float32(1)

    d = m01(r0, r1) * m23(r2, r3)
    d = d - m01(r0, r2) * m23(r1, r3)
    d = d + m01(r0, r3) * m23(r1, r2)
    d = d + m01(r1, r2) * m23(r0, r3)
    d = d - m01(r1, r3) * m23(r0, r2)
    d = d + m01(r2, r3) * m23(r0, r1)
    return d


def point_inside_tetrahedron(points, nodes):
    """points: (3, ...) float32; nodes: (4, 3) float32 -> bool array."""
    rows = [tuple(np.float32(c) for c in node) for node in nodes]
    s0 = np.sign(_det4(*rows))
    s0 = 0.0 if np.isnan(s0) else s0
    inside = np.ones(points.shape[1:], bool)
    p = tuple(points)
    for i in range(4):
        r = list(rows)
        r[i] = p
        di = _det4(*r)
        sign = np.nan_to_num(np.sign(di), nan=0.0)
        inside &= ~((sign != s0) & (di != 0))
    return inside


def tet_pixel_label(out, connectivity, coordinates):
    """One thread: tetrahedra in increasing order, the last writer wins."""
    out = np.array(out, np.uint32, copy=True)
    conn = np.asarray(connectivity, np.uint32)
    coords = np.asarray(coordinates, np.float32)
    dims = out.shape
    for i, tet in enumerate(conn):
        nodes = coords[tet.astype(np.int64)]
        lo, hi = [], []
        for d in range(3):
            n = np.float32(dims[d])
            lower, upper = n, np.float32(0)
            for c in nodes[:, d]:
                if c < lower:
                    lower = max(c, np.float32(0))
                if c > upper:
                    upper = min(c, n - np.float32(1))
            lo.append(int(np.floor(lower)))
            hi.append(int(np.ceil(upper)))
        if any(a > b for a, b in zip(lo, hi)):
            continue
        grid = np.mgrid[lo[0] : hi[0] + 1, lo[1] : hi[1] + 1, lo[2] : hi[2] + 1]
        inside = point_inside_tetrahedron(grid.astype(np.float32), nodes)
        out[tuple(g[inside] for g in grid)] = i
    return out


CORNERS = [(dz, dy, dx) for dz in (-1, 1) for dy in (-1, 1) for dx in (-1, 1)]


def label_contacts(labels, contacts, counts, table, pairs):
    labels = np.asarray(labels, np.uint32)
    contacts = np.array(contacts, np.uint32, copy=True)
    counts = np.array(counts, np.uint8, copy=True).reshape(-1)
    table = np.array(table, np.uint32, copy=True)
    pairs = np.array(pairs, np.uint32, copy=True)
    w = table.shape[1]
    cap = w // 2
    flat_pairs = pairs.reshape(-1)
    k = 1
    nz, ny, nx = labels.shape
    for z in range(1, nz - 1):
        for y in range(1, ny - 1):
            for x in range(1, nx - 1):
                lab = int(labels[z, y, x])
                if lab == 0:
                    continue
                for dz, dy, dx in CORNERS:
                    n = int(labels[z + dz, y + dy, x + dx])
                    if n == 0 or n == lab:
                        continue
                    number = None
                    for j in range(counts[lab]):
                        if table[lab, 2 * j] == n:
                            if table[lab, 2 * j + 1] != 0:
                                number = int(table[lab, 2 * j + 1])
                            break
                    if number is None:
                        if counts[lab] < cap and counts[n] < cap:
                            number = k
                            k += 1
                            for a, b in ((lab, n), (n, lab)):
                                table[a, 2 * counts[a]] = b
                                table[a, 2 * counts[a] + 1] = number
                                counts[a] += 1
                            flat_pairs[2 * number : 2 * number + 2] = (min(lab, n), max(lab, n))
                        else:
                            number = 0
                    contacts[z, y, x] = number
    return contacts, counts, table, pairs


def neighbour_offsets(connectivity):
    return [
        (dz, dy, dx)
        for dz in (-1, 0, 1)
        for dy in (-1, 0, 1)
        for dx in (-1, 0, 1)
        if 0 < abs(dz) + abs(dy) + abs(dx) <= {6: 1, 18: 2, 26: 3}[connectivity]
    ]


def contact_sums(labels, connectivity):
    """The touching pairs a < b (codes a * 2**32 + b, ascending) and their sums,
    from the definitions: the contact zone (voxels of either label with a
    neighbour of the other, each once), its coordinate sums; the faces shared,
    per axis, unsigned and signed (+1 where a is the lower voxel); the sums of
    the faces' doubled midpoint coordinates and of their products."""
    labels = np.asarray(labels, np.int64)
    sums = {}

    def row(a, b):
        return sums.setdefault((min(a, b), max(a, b)), [0] * 19)

    for z, y, x in zip(*np.nonzero(labels)):
        own = int(labels[z, y, x])
        around = set()
        for dz, dy, dx in neighbour_offsets(connectivity):
            q = (z + dz, y + dy, x + dx)
            if all(0 <= c < n for c, n in zip(q, labels.shape)):
                other = int(labels[q])
                if other not in (0, own):
                    around.add(other)
        for other in around:
            r = row(own, other)
            r[0] += 1
            r[1] += int(z)
            r[2] += int(y)
            r[3] += int(x)
        for d in range(3):
            q = [z, y, x]
            q[d] += 1
            if q[d] >= labels.shape[d]:
                continue
            other = int(labels[tuple(q)])
            if other in (0, own):
                continue
            r = row(own, other)
            r[4 + d] += 1
            r[7 + d] += 1 if own < other else -1
            mid = [2 * int(z), 2 * int(y), 2 * int(x)]
            mid[d] += 1
            for k in range(3):
                r[10 + k] += mid[k]
            for k, (p, q2) in enumerate([(0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2)]):
                r[13 + k] += mid[p] * mid[q2]
    keys = sorted(sums)
    codes = np.array([a << 32 | b for a, b in keys], np.int64)
    return codes, np.array([sums[k] for k in keys], np.int64).reshape(-1, 19)


# ----- gaugeWorks: correlation function, porosity field, curvatures -------------------------
#
# Plain NumPy / Python versions of the gaugeWorks measurements, written from
# their definitions: slow, short and obviously right, for the tests to compare with.


def offset_length(s):
    """Length of an integer offset of squared length s, as the tables hold it."""
    return np.float32(math.pow(s, 0.5))


def correlation_function(f, nrows, step):
    """(nrows, 2) table of (distance, mean of f(p) * f(p + delta)) and the radius t.

    The radius search rebuilds the distance list for t = floor(sqrt(nrows)) + 1, ...
    until it holds more than nrows entries; centres keep their whole window
    inside the volume; products are float32, sums float64 (NumPy's order)."""
    f = np.asarray(f, dtype=np.float32)
    shape = f.shape
    t = int(math.sqrt(nrows)) + 1
    while True:
        r = [min(n - 1, t) for n in shape]
        lengths = {
            offset_length(a * a + b * b + c * c)
            for a in range(r[0] + 1)
            for b in range(r[1] + 1)
            for c in range(r[2] + 1)
        }
        D = sorted(d for d in lengths if d <= np.float32(t))
        if len(D) > nrows:
            break
        t += 1
    rz, ry, rx = r
    rmax = np.float32(max(r))
    index = {d: i for i, d in enumerate(D)}
    sums = np.zeros(len(D))
    counts = np.zeros(len(D), dtype=np.int64)

    def centred(dz, dy, dx):
        (nz, ny, nx) = shape
        return f[rz + dz : nz - rz + dz : step, ry + dy : ny - ry + dy : step, rx + dx : nx - rx + dx : step]

    centres = centred(0, 0, 0) if all(n > 2 * q for n, q in zip(shape, r)) else f[:0, :0, :0]
    for dz in range(-rz, rz + 1):
        for dy in range(-ry, ry + 1):
            for dx in range(-rx, rx + 1):
                d = offset_length(dz * dz + dy * dy + dx * dx)
                if d > rmax:
                    continue
                L = index[d]
                if centres.size:
                    sums[L] += (centres * centred(dz, dy, dx)).astype(np.float64).sum()
                counts[L] += centres.size
    table = np.empty((nrows, 2))
    with np.errstate(invalid="ignore", divide="ignore"):
        for c in range(nrows):
            table[c, 0] = np.float64(D[c])
            table[c, 1] = sums[c] / np.float64(np.float32(counts[c]))
    return table, t


def porosity_field_binary(volume, points, half_widths):
    """float32 mean of min(value, 100) over the non-255 voxels of each clipped cube."""
    volume = np.asarray(volume, dtype=np.uint8)
    out = np.empty(len(points), dtype=np.float32)
    for n, ((z, y, x), r) in enumerate(zip(np.asarray(points, dtype=np.int64), np.asarray(half_widths, np.int64))):
        lo = [max(0, c - r) for c in (z, y, x)]
        hi = [min(size - 1, c + r) for size, c in zip(volume.shape, (z, y, x))]
        if any(a > b for a, b in zip(lo, hi)):
            window = volume[:0]
        else:
            window = volume[lo[0] : hi[0] + 1, lo[1] : hi[1] + 1, lo[2] : hi[2] + 1]
        kept = window[window != 255]
        total = int(np.minimum(kept, 100).sum(dtype=np.uint64))
        with np.errstate(invalid="ignore", divide="ignore"):
            out[n] = np.float32(total) / np.float32(kept.size)
    return out


def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _norm(a):
    return math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _div(a, b):
    """IEEE division, as C does it (Python raises on a zero divisor)."""
    if b != 0:
        return a / b
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(a) / np.float64(b))


def _acos(x):
    return math.acos(x) if -1.0 <= x <= 1.0 else math.nan


def _tan(x):
    return math.tan(x) if math.isfinite(x) else math.nan


def _scaled(a, s):
    return [_div(a[0], s), _div(a[1], s), _div(a[2], s)]


def curvatures(faces, vertices):
    """[H, K, A] per vertex by the cotangent formula, every double operation in
    the defining order; each vertex scans all faces for its own (V x F)."""
    P = [[float(c) for c in row[:3]] for row in vertices]
    F = [[int(c) for c in row[:3]] for row in faces]
    records = []
    for c0, c1, c2 in F:
        p0, p1, p2 = P[c0], P[c1], P[c2]
        n = _cross(_sub(p0, p1), _sub(p0, p2))
        unit = _scaled(n, _norm(n))
        e0, e1, e2 = _sub(p1, p0), _sub(p2, p1), _sub(p0, p2)
        L0, L1, L2 = _norm(e0), _norm(e1), _norm(e2)
        m0, m2 = [-e0[0], -e0[1], -e0[2]], [-e2[0], -e2[1], -e2[2]]
        a0 = _acos(_dot(_scaled(e0, L0), _scaled(m2, L2)))
        a1 = _acos(_dot(_scaled(m0, L0), _scaled(e1, L1)))
        a2 = math.pi - a0 - a1
        p = L0 + L1 + L2
        incentre = [_div(L0 * p2[i] + L1 * p0[i] + L2 * p1[i], p) for i in range(3)]
        area = 0.5 * _norm(_cross(e0, e1))
        records.append(((a0, a1, a2), (e0, e1, e2), (L0, L1, L2), area, unit, incentre))

    result = []
    for v in range(len(P)):
        theta, h, m, A = 0.0, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], 0.0
        for f, corners in enumerate(F):
            if v not in corners:
                continue
            k = corners.index(v)
            (a0, a1, a2), (e0, e1, e2), (L0, L1, L2), area, unit, incentre = records[f]
            alpha = (a0, a1, a2)[k]
            theta += alpha
            first, ft, second, st = [(e0, a2, e2, a1), (e1, a0, e0, a2), (e2, a1, e1, a0)][k]
            h = [(_div(first[i], _tan(ft)) - _div(second[i], _tan(st))) + h[i] for i in range(3)]
            if alpha >= 1.57075:
                A += 0.5 * area
            elif a0 >= 1.57075 or a1 >= 1.57075 or a2 >= 1.57075:
                A += 0.25 * area
            else:
                s = [
                    _div(L2 * L2, _tan(a1)) + _div(L0 * L0, _tan(a2)),
                    _div(L1 * L1, _tan(a0)) + _div(L0 * L0, _tan(a2)),
                    _div(L1 * L1, _tan(a0)) + _div(L2 * L2, _tan(a1)),
                ][k]
                A += 0.125 * s
            w = _div(1.0, _norm(_sub(incentre, P[v])))
            m = [m[i] + unit[i] * w for i in range(3)]
        K = _div(2.0 * math.pi - theta, A)
        Hv = [_div(h[i] * 0.25, A) for i in range(3)]
        N = [_div(m[i], _norm(m)) for i in range(3)]
        H = _norm(Hv)
        result.append([-H if _dot(Hv, N) < 0.0 else H, K, A])
    return result


# ----- voxelworks.dask: the inertia tensor from exact sums ---------------------------------


def exact_inertia_tensor(labels, L):
    """The inertia tensor of label L about its exact centre as voxelworks.dask forms
    it: the central second moments C = S2 - S1 S1^T / N from Python's exact integer
    sums, each rounded once to double and divided once by N, then trace(C) I - C."""
    z, y, x = (c.astype(object) for c in np.nonzero(labels == L))
    coords = (z, y, x)
    n = len(z)
    c = np.zeros((3, 3))
    for a in range(3):
        for b in range(3):
            num = n * int((coords[a] * coords[b]).sum()) - int(coords[a].sum()) * int(coords[b].sum())
            c[a, b] = float(num) / float(n)
    t = -c
    t[0, 0], t[1, 1], t[2, 2] = c[1, 1] + c[2, 2], c[0, 0] + c[2, 2], c[0, 0] + c[1, 1]
    return t


# ----- voxelworks.measure: the sense of an axis ------------------------------------------


def sign_rule(axes):
    """Axes (rows of 3: z, y, x) each turned so that z + 2y + 4x > 0, or, where
    that sum is exactly 0, so that its first non-zero component is positive;
    zero and NaN rows as they are."""
    out = np.array(axes, copy=True)
    for row in out.reshape(-1, 3):
        side = float(row[0]) + 2.0 * float(row[1]) + 4.0 * float(row[2])
        nonzero = [float(v) for v in row if v != 0]
        if side < 0 or (side == 0 and nonzero and nonzero[0] < 0):
            row *= -1
    return out


# ----- voxelworks.measure: physical principal moments ------------------------------------


def physical_moments(labels, L, spacing):
    """The principal moments of inertia of label L in physical space, largest
    first: the eigenvalues of trace(S) I - S, S the scatter sum over the voxels
    of (r - c)(r - c)^T with r the voxel's coordinates times the spacing and c
    their mean; each is the sum over the voxels of the squared distance to the
    axis (voxels x unit^2)."""
    r = np.argwhere(labels == L).astype(np.float64) * np.asarray(spacing, np.float64)
    d = r - r.mean(axis=0)
    s = d.T @ d
    return np.sort(np.linalg.eigvalsh(np.trace(s) * np.eye(3) - s))[::-1]


# ----- voxelworks.contacts: the grey across each contact ------------------------------


def interface_grey(labels, grey):
    """{(a, b): (shared faces, mean over them of the two voxels' grey)} for a < b,
    face by face, and the mean grey of the labelled voxels."""
    faces = {}
    nz, ny, nx = labels.shape
    for z, y, x in np.ndindex(nz, ny, nx):
        u = int(labels[z, y, x])
        for dz, dy, dx in ((1, 0, 0), (0, 1, 0), (0, 0, 1)):
            q = (z + dz, y + dy, x + dx)
            if q[0] >= nz or q[1] >= ny or q[2] >= nx:
                continue
            v = int(labels[q])
            if u and v and u != v:
                entry = faces.setdefault((min(u, v), max(u, v)), [])
                entry.append(float(grey[z, y, x]) + float(grey[q]))
    means = {pair: (len(v), math.fsum(v) / (2 * len(v))) for pair, v in faces.items()}
    solid = grey[labels > 0].astype(np.float64)
    return means, math.fsum(solid) / solid.size


def branch_grey_min(labels, grey, a, b):
    """The least grey at the voxels nearest to points every half voxel along the
    segment between the centres of labels a and b (ties rounded to even)."""
    ca = np.argwhere(labels == a).mean(axis=0)
    cb = np.argwhere(labels == b).mean(axis=0)
    n = int(np.ceil(np.linalg.norm(cb - ca) / 0.5)) + 1
    least = math.inf
    for k in range(n):
        p = ca + (k / max(n - 1, 1)) * (cb - ca)
        v = np.clip(np.rint(p), 0, np.array(labels.shape) - 1).astype(int)
        least = min(least, float(grey[tuple(v)]))
    return least
