"""The eigen-decomposition that regionWorks.momentOfInertia applies to each label's
inertia tensor, evaluated for many 3x3 matrices at once with NumPy.

The module's solver is the general iterative method for symmetric matrices: scale
by the largest element, one Householder step to tridiagonal form, implicit QR
steps with a Wilkinson shift until the off-diagonal vanishes, then a selection
sort of the eigenvalues. Every double operation below is the one the native
solver makes, in its order, so a tensor merged from chunks is decomposed exactly
as the in-memory call would decompose the same tensor, signs of the eigenvectors
included. NumPy's float64 element-wise arithmetic rounds like the compiled code
(built without fused multiply-add), which is what makes the replay exact.

Cost: a few hundred NumPy operations over arrays of K elements per QR sweep; the
sweeps stop when every matrix has converged (rarely more than ten).
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

_TINY = float(np.finfo(np.float64).tiny)
_PRECISION_INV = 1.0 / float(np.finfo(np.float64).eps)
_MAX_SWEEPS = 30 * 3

F64 = npt.NDArray[np.float64]


def _hypot(a: F64, b: F64) -> F64:
    x, y = np.abs(a), np.abs(b)
    p, q = np.maximum(x, y), np.minimum(x, y)
    with np.errstate(all="ignore"):
        r = q / p
        h = p * np.sqrt(1.0 + r * r)
    h = np.where(p == 0.0, 0.0, h)
    h = np.where(np.isnan(x) | np.isnan(y), np.nan, h)
    return np.where(np.isinf(x) | np.isinf(y), np.inf, h)


def _givens(p: F64, q: F64) -> tuple[F64, F64]:
    """The rotation (c, s) that zeroes q against p, by the solver's four cases."""
    with np.errstate(all="ignore"):
        t1 = q / p  # |p| > |q|
        u1 = np.sqrt(1.0 + t1 * t1)
        u1 = np.where(p < 0.0, -u1, u1)
        c1 = 1.0 / u1
        s1 = -t1 * c1
        t2 = p / q  # otherwise
        u2 = np.sqrt(1.0 + t2 * t2)
        u2 = np.where(q < 0.0, -u2, u2)
        s2 = -1.0 / u2
        c2 = -t2 * s2
    wide = np.abs(p) > np.abs(q)
    c = np.where(wide, c1, c2)
    s = np.where(wide, s1, s2)
    p_zero = p == 0.0
    c = np.where(p_zero, 0.0, c)
    s = np.where(p_zero, np.where(q < 0.0, 1.0, -1.0), s)
    q_zero = q == 0.0
    c = np.where(q_zero, np.where(p < 0.0, -1.0, 1.0), c)
    s = np.where(q_zero, 0.0, s)
    return c, s


def _qr_step(diag: F64, sub: F64, q: F64, start: npt.NDArray[np.intp], end: npt.NDArray[np.intp]) -> None:
    """One implicit symmetric QR step on rows start..end of each tridiagonal matrix
    (arrays of the active matrices only, updated in place)."""
    rows = np.arange(len(diag))
    d_end, d_before = diag[rows, end], diag[rows, end - 1]
    e = sub[rows, end - 1]
    td = (d_before - d_end) * 0.5
    with np.errstate(all="ignore"):
        e2 = e * e
        h = _hypot(td, e)
        denominator = td + np.where(td > 0.0, h, -h)
        shift_small = e / (denominator / e)
        shift = e2 / denominator
    mu = d_end.copy()
    mu = np.where(td == 0.0, mu - np.abs(e), mu)
    general = (td != 0.0) & (e != 0.0)
    mu = np.where(general & (e2 == 0.0), mu - shift_small, mu)
    mu = np.where(general & (e2 != 0.0), mu - shift, mu)

    x = diag[rows, start] - mu
    z = sub[rows, start].copy()
    going = np.ones(len(diag), bool)
    for k in (0, 1):
        step = going & (k >= start) & (k < end)
        going &= ~(step & (z == 0.0))
        step &= z != 0.0
        if not step.any():
            continue
        c, s = _givens(x, z)
        dk, dk1, sk = diag[:, k].copy(), diag[:, k + 1].copy(), sub[:, k].copy()
        sdk = s * dk + c * sk
        dkp1 = s * sk + c * dk1
        diag[:, k] = np.where(step, c * (c * dk - s * sk) - s * (c * sk - s * dk1), dk)
        diag[:, k + 1] = np.where(step, s * sdk + c * dkp1, dk1)
        sub[:, k] = np.where(step, c * sdk - s * dkp1, sk)
        if k == 1:
            back = step & (start < 1)
            sub[:, 0] = np.where(back, c * sub[:, 0] - s * z, sub[:, 0])
        x = np.where(step, sub[:, k], x)
        if k == 0:
            ahead = step & (end > 1)
            z = np.where(ahead, -s * sub[:, 1], z)
            sub[:, 1] = np.where(ahead, c * sub[:, 1], sub[:, 1])
        rotate = step & ~((c == 1.0) & (s == 0.0))
        a, b = q[:, :, k].copy(), q[:, :, k + 1].copy()
        r = rotate[:, None]
        q[:, :, k] = np.where(r, c[:, None] * a - s[:, None] * b, a)
        q[:, :, k + 1] = np.where(r, s[:, None] * a + c[:, None] * b, b)


def eigh3(matrices: npt.ArrayLike) -> tuple[F64, F64]:
    """Eigenvalues (ascending) and unit eigenvectors (as columns) of K symmetric 3x3
    matrices given as a (K, 3, 3) array, of which only the lower triangles are read."""
    m = np.asarray(matrices, np.float64)
    count = m.shape[0]
    lower = np.stack([m[:, 0, 0], m[:, 1, 0], m[:, 1, 1], m[:, 2, 0], m[:, 2, 1], m[:, 2, 2]])
    scale = np.abs(lower).max(axis=0)
    scale = np.where(scale == 0.0, 1.0, scale)
    a00, a10, a11, a20, a21, a22 = lower / scale

    # Householder reduction to tridiagonal form, with its orthogonal factor.
    v1norm2 = a20 * a20
    plain = v1norm2 <= _TINY
    with np.errstate(all="ignore"):
        beta = np.sqrt(a10 * a10 + v1norm2)
        inv_beta = 1.0 / beta
        m01 = a10 * inv_beta
        m02 = a20 * inv_beta
        qq = 2.0 * m01 * a21 + m02 * (a22 - a11)
    diag = np.stack([a00, np.where(plain, a11, a11 + m02 * qq), np.where(plain, a22, a22 - m02 * qq)], axis=1)
    sub = np.stack([np.where(plain, a10, beta), np.where(plain, a21, a21 - m01 * qq)], axis=1)
    q = np.zeros((count, 3, 3))
    q[:, 0, 0] = 1.0
    q[:, 1, 1] = np.where(plain, 1.0, m01)
    q[:, 1, 2] = np.where(plain, 0.0, m02)
    q[:, 2, 1] = np.where(plain, 0.0, m02)
    q[:, 2, 2] = np.where(plain, 1.0, -m01)

    start = np.zeros(count, np.intp)
    end = np.full(count, 2, np.intp)
    sweeps = np.zeros(count, np.intp)
    active = np.ones(count, bool)
    while active.any():
        idx = np.flatnonzero(active)
        d, s, st, en = diag[idx], sub[idx], start[idx], end[idx]
        rows = np.arange(len(idx))
        for i in (0, 1):
            near_zero = np.abs(s[:, i]) < _TINY
            with np.errstate(all="ignore"):
                scaled = _PRECISION_INV * s[:, i]
                negligible = scaled * scaled <= np.abs(d[:, i]) + np.abs(d[:, i + 1])
            clear = (st <= i) & (i < en) & (near_zero | negligible)
            s[:, i] = np.where(clear, 0.0, s[:, i])
        for _ in (0, 1):
            shrink = (en > 0) & (s[rows, np.maximum(en - 1, 0)] == 0.0)
            en = en - shrink
        left = en > 0
        sweeps[idx] += left
        left &= sweeps[idx] <= _MAX_SWEEPS
        st = np.where(left, en - 1, st)
        st = st - (left & (st > 0) & (s[rows, np.maximum(st - 1, 0)] != 0.0))
        diag[idx], sub[idx], start[idx], end[idx] = d, s, st, en
        active[idx] = left
        run = idx[left]
        if len(run):
            d, s, qr = diag[run], sub[run], q[run]
            _qr_step(d, s, qr, start[run], end[run])
            diag[run], sub[run], q[run] = d, s, qr

    # Selection sort into ascending order, only for the matrices that converged.
    rows = np.arange(count)
    converged = sweeps <= _MAX_SWEEPS
    for i in (0, 1):
        k = np.zeros(count, np.intp)
        for j in range(i + 1, 3):
            k = np.where(diag[:, j] < diag[rows, i + k], j - i, k)
        swap = converged & (k > 0)
        other = i + k
        di, do = diag[rows, i].copy(), diag[rows, other].copy()
        diag[rows, i] = np.where(swap, do, di)
        diag[rows, other] = np.where(swap, di, do)
        ci, co = q[rows, :, i].copy(), q[rows, :, other].copy()
        q[rows, :, i] = np.where(swap[:, None], co, ci)
        q[rows, :, other] = np.where(swap[:, None], ci, co)
    return diag * scale[:, None], q
