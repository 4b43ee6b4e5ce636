# Typed signatures of the regionWorks extension module (measurements and
# transforms of labelled 3-D volumes), for type checkers and IDEs.
#
# Conventions of every function:
# - arguments are positional only; each function returns None and writes its
#   results into arrays the caller allocated (and initialised: rows and voxels a
#   function does not write keep the caller's values);
# - volumes are C-ordered (z, y, x) grids; per-label tables have one row per
#   label value, row L for label L, row 0 for the background (label 0);
# - an input may be any array-like: it is converted to its element type (and to
#   a C-contiguous copy if needed);
# - an output, or an array that is read and written, must be a NumPy array of
#   exactly its element type, C-contiguous, aligned and writable, else TypeError
#   before any work; shapes that do not fit, or an output sharing memory with
#   another array argument, raise ValueError, and a refused call writes nothing.

from typing import Annotated, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

_U32In: TypeAlias = Annotated[npt.ArrayLike, np.uint32]
_U16In: TypeAlias = Annotated[npt.ArrayLike, np.uint16]
_F32In: TypeAlias = Annotated[npt.ArrayLike, np.float32]
_I32In: TypeAlias = Annotated[npt.ArrayLike, np.int32]
_U32Out: TypeAlias = npt.NDArray[np.uint32]
_U16Out: TypeAlias = npt.NDArray[np.uint16]
_U8Out: TypeAlias = npt.NDArray[np.uint8]
_F32Out: TypeAlias = npt.NDArray[np.float32]
# The modules refuse a float where they take an integer, so the stubs accept
# integer-like objects only (typing.SupportsInt would let a float through).
_Int: TypeAlias = SupportsIndex

def boundingBoxes(labels: _U32In, boxes: _U16Out, /) -> None:
    """Smallest inclusive box of every label 1 .. n-1.

    labels: uint32 (nz, ny, nx), read; every dimension at most 65536.
    boxes: uint16 (n, 6), written: row L = (zmin, zmax, ymin, ymax, xmin, xmax)
        of label L; a label absent from the volume gets the empty box
        (nz-1, 0, ny-1, 0, nx-1, 0). Row 0 is not touched.
    Raises TypeError if boxes is not a writable C-contiguous uint16 array;
    ValueError if labels is not 3-D or has a dimension above 65536, or if the
    volume holds a label of n or more (the message names the rows needed).
    Example: boxes = np.zeros((int(labels.max()) + 1, 6), np.uint16); boundingBoxes(labels, boxes)
    """

def centresOfMass(labels: _U32In, boxes: _U16In, centres: _F32Out, minimumCount: _Int, /) -> None:
    """Centre of mass (z, y, x) of every label 1 .. n-1, each voxel weighing one.

    labels: uint32 (nz, ny, nx), read.
    boxes: uint16 (n, 6), read: the box table of boundingBoxes; only voxels of
        label L inside box L count. n comes from this table.
    centres: float32 (n, 3), written rows 1 .. n-1: the mean voxel coordinates,
        from exact integer sums and one float64 division per axis rounded to
        float32; (0, 0, 0) for a label with fewer than minimumCount voxels, and
        NaN for a label without voxels when minimumCount <= 0. Row 0 is not touched.
    minimumCount: signed 32-bit int (a float is refused).
    Raises TypeError for a centres array of another kind or a minimumCount that is
    not a 32-bit int; ValueError if labels is not 3-D, centres has fewer than n
    rows, or a box reaches outside the volume.
    Example: centresOfMass(labels, boxes, centres, 1)
    """

def volumes(labels: _U32In, boxes: _U16In, counts: _U32Out, /) -> None:
    """Number of voxels of every label 1 .. n-1 inside its box.

    labels: uint32 (nz, ny, nx), read.
    boxes: uint16 (n, 6), read: the box table of boundingBoxes (n from it).
    counts: uint32 (n,), written elements 1 .. n-1 (0 for an absent label);
        element 0 is not touched.
    Raises TypeError for a counts array of another kind; ValueError if labels is
    not 3-D, counts has fewer than n elements, a box reaches outside the volume,
    or a count does not fit in 32 bits.
    Example: volumes(labels, boxes, counts)
    """

def momentOfInertia(
    labels: _U32In, boxes: _U16In, centres: _F32In, eigenvalues: _F32Out, eigenvectors: _F32Out, /
) -> None:
    """Principal moments and axes of the inertia tensor of every label about its centre.

    labels: uint32 (nz, ny, nx), read.
    boxes: uint16 (n, 6), read: the box table of boundingBoxes (n from it).
    centres: float32 (n, 3), read: the centre table of centresOfMass. A row with a
        zero coordinate marks a label to skip: its output rows are not touched
        (so row 0, left at zeros, is skipped).
    eigenvalues: float32 (n, 3), written: the moments, largest first.
    eigenvectors: float32 (n, 9), written: the unit axes in the same order, each
        as (z, y, x); nine zeros when the three moments are zero.
    Units are voxels; the tensor is summed in double precision and decomposed by
    an iterative symmetric eigen-solver.
    Raises TypeError for outputs of another kind; ValueError if labels is not
    3-D, a table has fewer than n rows, or a box reaches outside the volume.
    Example: momentOfInertia(labels, boxes, centres, eigenvalues, eigenvectors)
    """

def labelToFloat(labels: _U32In, values: _F32In, out: _F32Out, /) -> None:
    """Paints per-label values: out = values[L] at every voxel of label L, 0 < L < n.

    labels: uint32 (nz, ny, nx), read.
    values: float32 (n,), read; entry 0 is never used.
    out: float32 (nz, ny, nx), written where 0 < label < n; other voxels keep the
        caller's values (initialise out with the background value).
    Runs on OpenMP threads.
    Raises TypeError for an out array of another kind; ValueError if labels is not
    3-D or out does not have its shape.
    Example: out = np.zeros(labels.shape, np.float32); labelToFloat(labels, volumes_as_float, out)
    """

def relabel(labels: _U32Out, table: _U32In, /) -> None:
    """Renumbers labels in place: label L becomes table[L] for 0 < L < n.

    labels: uint32 (nz, ny, nx), read and rewritten; labels 0 and n or more stay.
    table: uint32 (n,), read; applied once per voxel (chains are not followed),
        entry 0 is never used, an entry 0 erases the label to background.
    Raises TypeError if labels is not a writable C-contiguous uint32 array;
    ValueError if labels is not 3-D.
    Example: relabel(labels, np.arange(n, dtype=np.uint32)[::-1].copy())
    """

def tetPixelLabel(out: _U32Out, connectivity: _U32In, coordinates: _F32In, threads: _Int, /) -> None:
    """Rasterises a tetrahedral mesh: out = i at every grid point inside or on tetrahedron i.

    out: uint32 (nz, ny, nx), written inside tetrahedra; a point shared by several
        tetrahedra gets the largest number, whatever the number of threads; other
        voxels keep the caller's values (tetrahedron 0 writes 0, like background).
    connectivity: uint32 (ntet, 4), read: the node numbers of each tetrahedron.
    coordinates: float32 (nnodes, 3), read: node positions in voxel units,
        (z, y, x); grid point (z, y, x) is voxel (z, y, x).
    threads: OpenMP threads, 0 for the default.
    Raises TypeError for an out array of another kind; ValueError "Did not get 4
    nodes or 3 coords per node, exiting." for tables of the wrong width, and for a
    node number of nnodes or more, a negative thread count, or an out array that
    shares memory with a table.
    Example: tetPixelLabel(out, np.array([[0, 1, 2, 3]], np.uint32), nodes, 0)
    """

def setVoronoi(seeds: _U32In, distance: _F32In, out: _U32Out, offsets: _I32In, shell: _I32In, /) -> None:
    """Assigns voxels to the nearest seed label over a distance field.

    seeds: uint32 (nz, ny, nx), read: seed labels, 0 elsewhere.
    distance: float32 (nz, ny, nx), read: each voxel's distance to the nearest seed.
    out: uint32 (nz, ny, nx), written at voxels at least k = m-1 from every face:
        a voxel at distance G with 0 < G < m-1 gets the first non-zero seed label
        met at offsets shell[floor(G)] .. shell[floor(G)+1] (inclusive, in list
        order); at G == 0 its own seed label. Other voxels keep the caller's values.
    offsets: int32 (entries, 3), read: (dz, dy, dx) neighbour offsets, grouped by length.
    shell: int32 (m,), read: m between 1 and 65536, entries positions in offsets.
    Runs one OpenMP team per slice.
    Raises TypeError for an out array of another kind; ValueError if m is 0 or
    above 65536, a shell entry is outside the offset list, a scanned offset reaches
    beyond k, distance or out is not on the seeds' grid, or out shares memory with
    another argument.
    Example: setVoronoi(seeds, distance, out, offsets, shell)
    """

def labelContacts(labels: _U32In, contacts: _U32Out, counts: _U8Out, table: _U32Out, pairs: _U32Out, /) -> None:
    """Numbers the pairs of labels that touch at a corner (faces and edges do not count).

    labels: uint32 (nz, ny, nx), read; the outer layer is read but not visited.
    contacts: uint32 (nz, ny, nx), written at visited voxels with a corner
        neighbour of another non-zero label: the contact number (1, 2, ... in order
        of discovery), or 0 when a label's table is full.
    counts: uint8 (largest label + 1,), read and written: contacts per label
        (zeros on entry).
    table: uint32 (largest label + 1, w), read and written: up to w // 2 (at most
        255) entries (other label, contact number) per label (zeros on entry).
    pairs: uint32 (contacts + 1, 2), written: row K = (smaller, larger) label of contact K.
    Raises TypeError for outputs of another kind; ValueError if contacts is not on
    the labels' grid, outputs share memory, table is not 2-D or has more than 511
    columns, counts or table lack a row for a label present, a count exceeds the
    capacity, or pairs has too few rows; every output then keeps its values.
    Example: labelContacts(labels, contacts, counts, table, pairs)
    """
