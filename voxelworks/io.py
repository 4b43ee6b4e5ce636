"""Volumes in (multi-page TIFF, folders of TIFF slices, zarr, .npy) and tables and
volumes out (CSV, Parquet, TIFF, zarr, .npy).

Inputs are opened without reading them: memory-mapped where the format allows
(.npy, uncompressed TIFF), else read on demand, so a volume can be read whole or
handed to dask chunk by chunk. Every output is written under a temporary name in
its own folder and renamed when complete: an interrupted or failed write leaves
no partial file, and an existing file is only replaced by a complete one.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np

__all__ = ["Volume", "open_volume", "check_output", "atomic_path", "write_table", "write_volume",
           "VOLUME_FORMATS", "TABLE_SUFFIXES", "VOLUME_SUFFIXES"]

VOLUME_FORMATS = ("tiff", "tiff-folder", "zarr", "npy")
TABLE_SUFFIXES = (".csv", ".parquet")
VOLUME_SUFFIXES = (".tif", ".tiff", ".zarr", ".npy")
_TIFF = (".tif", ".tiff")


def _natural(name: str) -> list[Any]:
    """slice_2 before slice_10."""
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", name)]


def _format_of(path: Path) -> str | None:
    suffix = path.suffix.lower()
    if suffix in _TIFF:
        return "tiff"
    if suffix == ".npy":
        return "npy"
    if suffix == ".zarr":
        return "zarr"
    if path.is_dir():
        if any((path / marker).exists() for marker in ("zarr.json", ".zarray", ".zgroup")):
            return "zarr"
        return "tiff-folder"
    return None


class Volume:
    """An opened 3-D volume: its shape and element type are known, its voxels are
    read by ``read`` (whole, slab by slab) or ``chunked`` (a dask array)."""

    def __init__(self, path: Path, fmt: str, source: Any, shape: tuple[int, ...], dtype: np.dtype[Any],
                 page: Callable[[int], np.ndarray[Any, Any]] | None = None) -> None:
        # ``page(z)`` reads one z slice where the data are not memory-mapped.
        self.path, self.format, self._source = path, fmt, source
        self.shape, self.dtype, self._page = shape, dtype, page

    @property
    def nbytes(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64)) * self.dtype.itemsize

    def read(self, advance: Callable[[int], Any] | None = None) -> np.ndarray[Any, Any]:
        """The whole volume in memory; ``advance(1)`` after each z slice."""
        out = np.empty(self.shape, self.dtype)
        if self._page is None:
            # Slabs as thick as the stored chunks, so that no chunk is decoded twice.
            step = max(1, int(getattr(self._source, "chunks", (1,))[0]))
            for z in range(0, self.shape[0], step):
                out[z : z + step] = self._source[z : z + step]
                if advance is not None:
                    advance(min(step, self.shape[0] - z))
            return out
        for z in range(self.shape[0]):
            out[z] = self._page(z)
            if advance is not None:
                advance(1)
        return out

    def chunked(self, chunks: Any = "auto") -> Any:
        import dask.array as da
        from dask.delayed import delayed

        if self._page is not None:
            pages = [da.from_delayed(delayed(self._page, pure=True)(z), self.shape[1:], self.dtype)
                     for z in range(self.shape[0])]
            return da.stack(pages).rechunk(chunks)
        if self.format == "zarr":
            return da.from_zarr(self._source, chunks=chunks)
        return da.from_array(self._source, chunks=chunks)


def _read_tiff_page(path: Path) -> np.ndarray[Any, Any]:
    import tifffile

    page = tifffile.imread(path)
    if page.ndim != 2:
        raise ValueError(f"{path}: a slice of a TIFF folder must be a 2-D image, got shape {page.shape}")
    return page


class _FolderPage:
    """Reads slice z of a folder of TIFF files (a class, so that it pickles).
    Every slice must match the first: a chunked reader relies on the shape."""

    def __init__(self, files: list[Path], shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
        self.files, self.shape, self.dtype = files, shape, dtype

    def __call__(self, z: int) -> np.ndarray[Any, Any]:
        page = _read_tiff_page(self.files[z])
        if page.shape != self.shape or page.dtype != self.dtype:
            raise ValueError(f"{self.files[z]}: slice {z} is {page.dtype} of shape {page.shape}, the first slice "
                             f"{self.dtype} of shape {self.shape}")
        return page


class _TiffPage:
    """Reads page z of a multi-page TIFF file, opening it for that page only."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __call__(self, z: int) -> np.ndarray[Any, Any]:
        import tifffile

        return np.asarray(tifffile.imread(self.path, key=z))


def open_volume(path: str | os.PathLike[str], fmt: str | None = None, *, what: str = "volume") -> Volume:
    """Opens a 3-D volume without reading it. ``fmt`` (one of VOLUME_FORMATS)
    is needed only where the suffix does not tell. Raises FileNotFoundError,
    ValueError (unknown format, not 3-D, unreadable) with the path in the message."""
    p = Path(path)
    if not p.exists():
        raise FileNotFoundError(f"{what} {p}: no such file or folder")
    fmt = fmt or _format_of(p)
    if fmt is None:
        raise ValueError(f"{what} {p}: cannot tell the format from the name; give --format "
                         f"({', '.join(VOLUME_FORMATS)})")
    if fmt not in VOLUME_FORMATS:
        raise ValueError(f"{what} {p}: unknown format {fmt!r}; expected one of {', '.join(VOLUME_FORMATS)}")
    try:
        volume = _open(p, fmt)
    except MemoryError:
        raise
    except Exception as error:  # readers fail in many ways on a file they cannot parse
        if isinstance(error, ValueError) and str(error).startswith(str(p)):
            raise ValueError(f"{what} {error}") from error
        raise ValueError(f"{what} {p}: cannot be read as {fmt}: {error}") from error
    if len(volume.shape) != 3:
        raise ValueError(f"{what} {p}: must be a 3-D (z, y, x) volume, got shape {volume.shape}")
    return volume


def _open(p: Path, fmt: str) -> Volume:
    if fmt == "npy":
        if not p.is_file():
            raise ValueError(f"{p}: not a file")
        data = np.load(p, mmap_mode="r", allow_pickle=False)
        return Volume(p, fmt, data, tuple(data.shape), data.dtype)
    if fmt == "zarr":
        import zarr

        data = zarr.open(str(p), mode="r")
        if not hasattr(data, "dtype"):
            names = sorted(getattr(data, "array_keys", lambda: [])())
            raise ValueError(f"{p}: is a zarr group, not an array; name one of its arrays "
                             f"({', '.join(names) or 'it holds none'}) as {p}/NAME")
        return Volume(p, fmt, data, tuple(data.shape), np.dtype(data.dtype))
    if fmt == "tiff-folder":
        if not p.is_dir():
            raise ValueError(f"{p}: not a folder")
        files = sorted((f for f in p.iterdir() if f.suffix.lower() in _TIFF and f.is_file()),
                       key=lambda f: _natural(f.name))
        if not files:
            raise ValueError(f"{p}: holds no .tif or .tiff slices")
        import tifffile

        with tifffile.TiffFile(files[0]) as first:
            series = first.series[0]
            page_shape, dtype = tuple(series.shape), np.dtype(series.dtype)
        if len(page_shape) != 2:
            raise ValueError(f"{files[0]}: a slice of a TIFF folder must be a 2-D image, got shape {page_shape}")
        return Volume(p, fmt, None, (len(files),) + page_shape, dtype, _FolderPage(files, page_shape, dtype))
    # A single (multi-page) TIFF file.
    import tifffile

    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    try:
        data = tifffile.memmap(p, mode="r")
    except (ValueError, OSError):  # compressed or tiled: read page by page
        with tifffile.TiffFile(p) as tif:
            series = tif.series[0]
            shape, dtype, pages = tuple(series.shape), np.dtype(series.dtype), len(series.pages)
            page_shape = tuple(series.pages[0].shape) if pages else ()
        if len(shape) == 3 and pages == shape[0] and page_shape == shape[1:]:
            return Volume(p, fmt, None, shape, dtype, _TiffPage(p))
        if len(shape) != 3:
            return Volume(p, fmt, None, shape, dtype)  # refused as not 3-D by the caller
        whole = tifffile.imread(p)  # one 3-D page, or pages of another layout: read at once
        return Volume(p, fmt, whole, tuple(whole.shape), whole.dtype)
    return Volume(p, fmt, data, tuple(data.shape), data.dtype)


# ----- outputs --------------------------------------------------------------------------


def check_output(path: str | os.PathLike[str], overwrite: bool, suffixes: tuple[str, ...], what: str = "output") -> Path:
    """Refuses, before any work, an output whose suffix is not one of ``suffixes``,
    whose folder is missing, or that exists without ``overwrite``."""
    p = Path(path)
    if p.suffix.lower() not in suffixes:
        raise ValueError(f"{what} {p}: the name must end in {', '.join(suffixes)}")
    if not p.parent.is_dir():
        raise FileNotFoundError(f"{what} {p}: folder {p.parent} does not exist")
    if (p.exists() or p.is_symlink()) and not overwrite:
        raise FileExistsError(f"{what} {p} exists; pass --overwrite to replace it")
    return p


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str], *, folder: bool = False) -> Iterator[Path]:
    """A temporary path beside ``path`` (same suffix, so that writers that choose
    the format by suffix agree); renamed onto ``path`` when the block succeeds,
    removed when it fails or is interrupted."""
    target = Path(path)
    prefix, suffix = f".{target.stem}.", f".partial{target.suffix}"
    if folder:
        tmp = Path(tempfile.mkdtemp(prefix=prefix, suffix=suffix, dir=target.parent))
    else:
        fd, name = tempfile.mkstemp(prefix=prefix, suffix=suffix, dir=target.parent)
        os.close(fd)
        tmp = Path(name)
    try:
        yield tmp
        # mkstemp and mkdtemp make private entries; give the output the
        # permissions a newly created one would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, (0o777 if folder else 0o666) & ~umask)
        if folder and target.is_dir() and not target.is_symlink():
            old = Path(tempfile.mkdtemp(prefix=prefix, suffix=".old", dir=target.parent))
            os.replace(target, old / "previous")
            os.replace(tmp, target)
            shutil.rmtree(old, ignore_errors=True)
        else:
            if target.is_dir() and not target.is_symlink():
                raise IsADirectoryError(f"{target} is a folder; it is not replaced by a file")
            os.replace(tmp, target)
    except BaseException:
        if tmp.is_dir():
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                tmp.unlink()
        raise


def write_table(table: Any, path: str | os.PathLike[str]) -> Path:
    """A pandas DataFrame to .csv or .parquet, atomically, without its index."""
    p = Path(path)
    with atomic_path(p) as tmp:
        if p.suffix.lower() == ".parquet":
            table.to_parquet(tmp, index=False)
        else:
            table.to_csv(tmp, index=False)
    return p


def write_volume(volume: Any, path: str | os.PathLike[str], compute: Callable[[Any], Any] | None = None) -> Path:
    """A NumPy or dask volume to .tif/.tiff (one page per z slice), .zarr or .npy,
    atomically. A dask volume is computed while it is written (``compute(x)``
    runs a dask collection, for progress reporting; default ``x.compute()``)."""
    p = Path(path)
    suffix = p.suffix.lower()
    lazy = hasattr(volume, "dask")
    run = compute or (lambda x: x.compute())
    with atomic_path(p, folder=suffix == ".zarr") as tmp:
        if suffix == ".zarr":
            import zarr

            if lazy:
                run(volume.to_zarr(str(tmp), overwrite=True, compute=False))
            else:
                zarr.save_array(str(tmp), np.asarray(volume))
        elif suffix == ".npy":
            if lazy:
                import dask.array as da

                out = np.lib.format.open_memmap(tmp, mode="w+", dtype=volume.dtype, shape=volume.shape)
                run(da.store(volume, out, lock=True, compute=False))
                out.flush()
                del out
            else:
                with open(tmp, "wb") as f:
                    np.save(f, np.asarray(volume), allow_pickle=False)
        else:
            import tifffile

            if lazy:
                # Slab by slab: the whole volume need not fit in memory.
                def pages() -> Iterator[np.ndarray[Any, Any]]:
                    for start in range(0, volume.shape[0], volume.chunksize[0]):
                        yield from run(volume[start : start + volume.chunksize[0]])

                tifffile.imwrite(tmp, pages(), shape=volume.shape, dtype=volume.dtype, photometric="minisblack")
            else:
                tifffile.imwrite(tmp, np.asarray(volume), photometric="minisblack")
    return p
