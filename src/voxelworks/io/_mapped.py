"""Memory-mapped volume files read without holding them: whole rows by plain
reads (no page of the mapping is touched), other slices copied out with their
pages handed back, and a dask array over a mapped file that reads a chunk at a
time and names its source (``voxelworks._core.graph.direct_source``)."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np

from voxelworks._core.graph import with_source


def file_chunks(fmt: str) -> Any:
    """The chunks the table reads a volume file in: whole rows for a .npy or a
    TIFF, whose rows lie one after another in the file, so that a chunk maps or
    reads just its own bytes (a cube of a large .npy would map whole pages, four
    times its size at 2048 voxels a row); a zarr array's own chunking otherwise."""
    return ("auto", "auto", -1) if fmt in ("npy", "tiff", "tiff-folder") else "auto"


def _reopen(filename: str, dtype: Any, offset: int, shape: tuple[int, ...], fortran: bool) -> np.memmap[Any, Any]:
    return np.memmap(filename, dtype=dtype, mode="r", offset=offset, shape=shape, order="F" if fortran else "C")


class MappedSlices:
    """A memory-mapped array read a slice at a time: each slice is copied out and
    the mapped pages are handed back, so that a volume larger than memory passes
    through in chunks and never stays resident (nor is copied whole, as dask's
    from_array copies any array that has a ``copy`` method). Pickles as its file
    name, not its data."""

    def __init__(self, array: np.memmap[Any, Any]) -> None:
        self.array = array
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim

    def __getitem__(self, index: Any) -> np.ndarray[Any, Any]:
        rows = self._whole_rows(index)
        if rows is not None:
            return rows
        out = np.array(self.array[index])
        mapping = getattr(self.array, "_mmap", None)
        if mapping is not None and hasattr(mapping, "madvise"):
            import mmap

            try:
                mapping.madvise(mmap.MADV_DONTNEED)
            except (OSError, ValueError):  # pragma: no cover - a mapping that keeps its pages
                pass
        return out

    def _whole_rows(self, index: Any) -> np.ndarray[Any, Any] | None:
        """A block of whole rows of a C-ordered 3-D array read with plain reads, one
        per plane, where the index allows: no page of the mapping is touched."""
        a = self.array
        if a.ndim != 3 or not a.flags.c_contiguous or not isinstance(index, tuple) or len(index) != 3:
            return None
        if not all(isinstance(i, slice) for i in index):
            return None
        (z0, z1, zs), (y0, y1, ys), (x0, x1, xs) = (i.indices(n) for i, n in zip(index, a.shape, strict=True))
        if zs != 1 or ys != 1 or (x0, x1, xs) != (0, a.shape[2], 1) or z1 <= z0 or y1 <= y0:
            return None
        return read_rows(a, z0, z1, y0, y1)

    def __reduce__(self) -> Any:
        a = self.array
        fortran = bool(a.flags.f_contiguous and not a.flags.c_contiguous)
        # The file's name and layout, not the array: pickling a memmap copies its voxels.
        return _reopened, (str(a.filename), a.dtype.str, int(a.offset), tuple(a.shape), fortran)


def _reopened(filename: str, dtype: str, offset: int, shape: tuple[int, ...], fortran: bool) -> MappedSlices:
    return MappedSlices(_reopen(filename, np.dtype(dtype), offset, shape, fortran))


def read_rows(
    a: np.memmap[Any, Any], z0: int, z1: int, y0: int, y1: int, advance: Callable[[int], Any] | None = None
) -> np.ndarray[Any, Any]:
    """Rows y0 .. y1 - 1 (whole rows) of planes z0 .. z1 - 1 of a C-ordered 3-D
    memory-mapped file, read with one plain read a plane: no page of the mapping
    is touched. ``advance(1)`` after each plane."""
    out = np.empty((z1 - z0, y1 - y0, a.shape[2]), a.dtype)
    row = a.shape[2] * a.dtype.itemsize
    with open(str(a.filename), "rb", buffering=0) as f:
        for z in range(z0, z1):
            part = memoryview(out[z - z0].reshape(-1).view(np.uint8))
            at = int(a.offset) + (z * a.shape[1] + y0) * row
            while len(part):
                got = os.preadv(f.fileno(), [part], at)
                if got <= 0:
                    raise ValueError(f"{a.filename}: ends before plane {z}: the file is truncated")
                part, at = part[got:], at + got
            if advance is not None:
                advance(1)
    return out


def from_mapped(array: Any, chunks: Any = "auto") -> Any:
    """A dask array over ``array``: a memory-mapped one (np.memmap with a file) is
    read chunk by chunk without a copy of the whole (see MappedSlices); any other
    goes to dask.array.from_array as it is."""
    import dask.array as da
    from dask.base import tokenize

    if (
        not isinstance(array, np.memmap)
        or getattr(array, "filename", None) is None
        or not (array.flags.c_contiguous or array.flags.f_contiguous)
    ):
        return da.from_array(array, chunks=chunks)
    filename = str(array.filename)
    name = "mapped-" + tokenize(
        filename, os.path.getmtime(filename), int(array.offset), array.shape, str(array.dtype), chunks
    )
    source = MappedSlices(array)
    result = da.from_array(
        source, chunks=chunks, name=name, asarray=True, meta=np.empty((0,) * array.ndim, array.dtype)
    )
    return with_source(result, source)


class Scaled:
    """Stored voxels handed over scaled (``stored * slope + inter``, NIfTI's
    ``scl_slope`` and ``scl_inter``), a block at a time: the element type is the
    one nibabel gives the scaled values (it depends on the stored type and the
    factors, never on the values), and each voxel is scaled by the same
    operations whichever block it is read in, so that a chunked read equals a
    whole one. A memory-mapped file is read as MappedSlices reads it and pickles
    as its name."""

    def __init__(self, stored: Any, slope: Any, inter: Any) -> None:
        if isinstance(stored, MappedSlices):  # as unpickled: the file mapped anew
            stored = stored.array
        self._stored = stored
        self._reader = MappedSlices(stored) if isinstance(stored, np.memmap) else stored
        # The factors as nibabel's array proxy prepares them before it scales.
        self.slope = np.asanyarray(slope)
        inter = np.asanyarray(inter)
        self.inter = inter.astype(self.slope.dtype) if np.can_cast(inter, self.slope.dtype) else inter
        self.shape, self.ndim = tuple(stored.shape), len(stored.shape)
        self.dtype = self._scale(np.zeros(1, stored.dtype)).dtype

    def _scale(self, block: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
        from nibabel.volumeutils import apply_read_scaling

        return np.asarray(apply_read_scaling(block, self.slope, self.inter))

    def __getitem__(self, index: Any) -> np.ndarray[Any, Any]:
        return self._scale(np.asarray(self._reader[index])).astype(self.dtype, copy=False)

    def __dask_tokenize__(self) -> Any:
        from dask.base import tokenize

        return ("voxelworks-scaled", tokenize(self._stored), self.slope.tobytes(), self.inter.tobytes())

    def __reduce__(self) -> Any:
        return Scaled, (
            self._reader if isinstance(self._reader, MappedSlices) else self._stored,
            self.slope,
            self.inter,
        )
