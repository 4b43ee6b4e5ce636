# Typed signatures of the sieveWorks extension module (moving filters and the
# eigen-analysis of symmetric-matrix fields), for type checkers and IDEs.
#
# Conventions: arguments are positional only and float32; inputs may be any
# array-like (converted to float32); outputs must be float32 NumPy arrays,
# C-contiguous, aligned and writable, else TypeError before any work; shapes that
# do not fit, or two outputs in one memory, raise ValueError and nothing is
# written (an output may overlap an input, which is then read from a copy).
# Volumes are C-ordered (z, y, x) grids. Every function runs on the calling thread.

from typing import Annotated, TypeAlias

import numpy as np
import numpy.typing as npt

_F32In: TypeAlias = Annotated[npt.ArrayLike, np.float32]
_F32Out: TypeAlias = npt.NDArray[np.float32]

def average(input: _F32In, output: _F32Out, kernel: _F32In, /) -> None:
    """Weighted moving average: sum(w * x) / sum(w) under the kernel, centred on each voxel.

    input: float32 (nz, ny, nx), read.
    output: float32 (nz, ny, nx), written at interior voxels, those at least the
        kernel's half-width (kz//2, ky//2, kx//2) from every face; the border keeps
        the caller's values. It may be the input itself.
    kernel: float32 (kz, ky, kx), read: weights, odd extents, not flipped; every
        sum is float32 in window order (bit-exact, no shortcut).
    Raises TypeError for an output of another kind; ValueError if input or kernel
    is not 3-D, a kernel extent is even, a half-width exceeds the input's extent,
    or output's shape differs from input's.
    Example: smooth = np.zeros_like(grey); average(grey, smooth, np.ones((5, 5, 5), np.float32))
    """

def variance(input: _F32In, output: _F32Out, kernel: _F32In, /) -> None:
    """Moving variance: (sum((w x)^2) - sum(w x)^2 / W) / W with W = sum(w), in float32.

    With a kernel of ones this is the population variance under the kernel (it can
    come out slightly negative in flat regions); other weights scale x before squaring.
    input: float32 (nz, ny, nx), read.
    output: float32 (nz, ny, nx), written at interior voxels (at least the kernel's
        half-width from every face); the border keeps the caller's values. It may
        be the input itself.
    kernel: float32 (kz, ky, kx), read: weights, odd extents; float32 sums in
        window order.
    Raises TypeError for an output of another kind; ValueError if input or kernel
    is not 3-D, a kernel extent is even, a half-width exceeds the input's extent,
    or output's shape differs from input's.
    Example: spread = np.zeros_like(grey); variance(grey, spread, np.ones((3, 3, 3), np.float32))
    """

def hessian(
    m00: _F32In,
    m01: _F32In,
    m02: _F32In,
    m10: _F32In,
    m11: _F32In,
    m12: _F32In,
    m20: _F32In,
    m21: _F32In,
    m22: _F32In,
    largest: _F32Out,
    middle: _F32Out,
    smallest: _F32Out,
    largest_z: _F32Out,
    largest_y: _F32Out,
    largest_x: _F32Out,
    middle_z: _F32Out,
    middle_y: _F32Out,
    middle_x: _F32Out,
    smallest_z: _F32Out,
    smallest_y: _F32Out,
    smallest_x: _F32Out,
    /,
) -> None:
    """Eigenvalues (largest first) and unit eigenvectors of a symmetric 3x3 matrix at every voxel.

    m00 .. m22: float32 volumes of one shape, read: component (r, c) of the matrix
        field in row-major order; only the lower triangle (m00, m10, m11, m20, m21,
        m22) is read, m01, m02 and m12 must still be arrays of that shape.
    largest, middle, smallest: float32 volumes, written: the eigenvalues with their signs.
    largest_z .. smallest_x: float32 volumes, written: components (z, y, x), that
        is rows 0, 1, 2 of the matrix, of the eigenvector of each eigenvalue, with
        the iterative symmetric solver's signs.
    Outputs may be the inputs themselves.
    Raises TypeError for an output of another kind; ValueError if an argument is
    not on m00's grid.
    Example: hessian(*components, *values, *vectors)
    """
