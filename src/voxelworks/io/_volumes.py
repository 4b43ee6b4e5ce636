"""Volumes in and out: a multi-page TIFF, a folder of TIFF slices, zarr or .npy
opened without reading it (memory-mapped where the format allows, else read on
demand), read whole or handed to dask chunk by chunk, and written atomically
(a zarr output block by block, resumable); points and meshes in."""

from __future__ import annotations

import contextlib
import errno
import io as _stdio
import json
import logging
import os
import re
import shutil
import stat
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np

from voxelworks._core.checks import memory as memory_budget
from voxelworks._core.checks import one_line
from voxelworks._core.graph import chunk_starts, with_source
from voxelworks._core.words import Note, lit
from voxelworks.io import _formats as formats
from voxelworks.io._atomic import OutputExists, atomic_path, raise_if_stopped, remove_temporary, signals_held

_TIFF = (".tif", ".tiff")  # the slices of a folder


def _natural(name: str) -> list[Any]:
    """slice_2 before slice_10."""
    return [int(part) if part.isdigit() else part.lower() for part in re.split(r"(\d+)", name)]


class Volume:
    """An opened 3-D volume: its shape and element type are known, its voxels are
    read by ``read`` (whole, slab by slab) or ``chunked`` (a dask array)."""

    def __init__(
        self,
        path: Path,
        fmt: str,
        source: Any,
        shape: tuple[int, ...],
        dtype: np.dtype[Any],
        page: Callable[[int], np.ndarray[Any, Any]] | None = None,
    ) -> None:
        # ``page(z)`` reads one z slice where the data are not memory-mapped.
        self.path, self.format, self._source = path, fmt, source
        self.shape, self.dtype, self._page = shape, dtype, page
        # The voxel size (z, y, x) and its unit where the file records them.
        self.spacing: tuple[float, float, float] | None = None
        self.unit: str | None = None
        # Voxels stored in the other byte order (a big-endian raw file) are
        # handed over in this machine's: the checks and the kernels see the
        # element type by its name.
        self._swapped = not dtype.isnative
        if self._swapped:
            self.dtype = dtype.newbyteorder("=")
        # The element type stored; the labels that write_volume converts to an
        # ImageJ type are handed over as uint32 (``_read_as_labels``).
        self._stored = dtype
        self._labels = False

    @property
    def nbytes(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64)) * self.dtype.itemsize

    def read(self, advance: Callable[[int], Any] | None = None) -> np.ndarray[Any, Any]:
        """The whole volume in memory; ``advance(1)`` after each z slice."""
        data = self._read(advance)
        if self._swapped:
            data = np.ascontiguousarray(data).byteswap(inplace=True).view(self.dtype)
        if self._labels:
            data = _whole_labels(data, self.path)
        return data

    def chunked(self, chunks: Any = "auto") -> Any:
        """A dask array over the volume, read chunk by chunk."""
        array = self._chunked(chunks)
        if self._labels:
            return array.map_blocks(_whole_labels, self.path, dtype=self.dtype)
        return array.astype(self.dtype) if self._swapped else array

    def _read(self, advance: Callable[[int], Any] | None = None) -> np.ndarray[Any, Any]:
        if isinstance(self._source, np.memmap) and self._source.flags.c_contiguous and self._source.size:
            from voxelworks.io._mapped import read_rows

            # Plain reads: the file's pages are not mapped in (and faulted) beside the copy.
            return read_rows(self._source, 0, self.shape[0], 0, self.shape[1], advance)
        out = np.empty(self.shape, self._stored if self._swapped or self._labels else self.dtype)
        if self._page is None:
            # Slabs as thick as the stored chunks, so that no chunk is decoded twice.
            step = max(1, int(getattr(self._source, "chunks", (1,))[0]))
            for z in range(0, self.shape[0], step):
                out[z : z + step] = _slab(self._source, self.path, z, z + step)
                if advance is not None:
                    advance(min(step, self.shape[0] - z))
            return out
        read_into = getattr(self._page, "read_into", None)
        if read_into is not None:
            read_into(out, advance)
            return out
        with _reading(self._page) as page:
            for z in range(self.shape[0]):
                out[z] = page(z)
                if advance is not None:
                    advance(1)
        return out

    def _chunked(self, chunks: Any = "auto") -> Any:
        import dask
        import dask.array as da
        from dask.base import tokenize
        from dask.delayed import delayed

        if self._page is not None:
            # Slabs of pages, each read by one task with its file opened once.
            from dask.utils import parse_bytes

            limit = parse_bytes(dask.config.get("array.chunk-size"))
            step = max(1, min(self.shape[0], limit // max(1, self.nbytes // self.shape[0])))
            slabs = [
                cast(Any, da).from_delayed(
                    delayed(_read_slab, pure=True)(self._page, z, min(z + step, self.shape[0])),
                    (min(step, self.shape[0] - z),) + self.shape[1:],
                    self._stored if self._labels else self.dtype,
                )
                for z in range(0, self.shape[0], step)
            ]
            return cast(Any, da).concatenate(slabs).rechunk(chunks)
        if self.format == "zarr":
            # Through a reader that names the file when a chunk cannot be decoded.
            source = _NamedSlabs(self._source, self.path)
            name = "zarr-" + tokenize(str(self.path), self.shape, str(self.dtype), source.chunks, chunks)
            array = cast(Any, da).from_array(source, chunks=chunks, name=name)
            return with_source(array, source)  # chunks can be read straight from it
        if isinstance(self._source, np.memmap):
            # Read a chunk at a time, never copied whole (from_array would copy it).
            from voxelworks.io._mapped import from_mapped

            return from_mapped(self._source, chunks)
        return cast(Any, da).from_array(self._source, chunks=chunks)


def _read_as_labels(volume: Volume) -> None:
    """Hands a label hyperstack that write_volume converted to an ImageJ type
    (uint16, float32) over as the uint32 labels the measurements take."""
    volume._labels, volume.dtype = True, np.dtype(np.uint32)


def _whole_labels(block: np.ndarray[Any, Any], path: Path) -> np.ndarray[Any, Any]:
    """``block`` as uint32 labels; a file marked as labels is still outside
    input, so a value that is no label (a fraction, negative, not finite, above
    32 bits) is refused naming the file, never cast."""
    if block.dtype.kind == "u" and block.dtype.itemsize <= 4:
        return block.astype(np.uint32)
    with np.errstate(invalid="ignore"):
        bad = ~((block >= 0) & (block <= 0xFFFFFFFF) & (np.floor(block) == block))
    if bad.any():
        raise ValueError(
            f"{path}: is marked as a label volume ({formats.LABELS_KEY}), but holds {block[bad].flat[0]!r}, "
            "not a whole label from 0 to 4294967295"
        )
    return block.astype(np.uint32)


def _read_slab(page: Callable[[int], np.ndarray[Any, Any]], start: int, stop: int) -> np.ndarray[Any, Any]:
    with _reading(page) as read:
        return np.stack([read(z) for z in range(start, stop)])


def _slab(source: Any, path: Path, start: int, stop: int) -> np.ndarray[Any, Any]:
    try:
        return np.asarray(source[start:stop])
    except MemoryError:
        raise
    except Exception as error:  # a damaged chunk fails in the decoder's own words
        raise ValueError(f"{path}: slices {start} to {stop - 1} cannot be read: {one_line(error)}") from error


class _NamedSlabs:
    """A zarr array seen through ``_slab``'s error message (pickles with the array)."""

    def __init__(self, source: Any, path: Path) -> None:
        self.source, self.path = source, path
        self.shape, self.dtype, self.ndim = tuple(source.shape), np.dtype(source.dtype), len(source.shape)
        self.chunks = tuple(source.chunks)

    def __getitem__(self, key: Any) -> np.ndarray[Any, Any]:
        try:
            return np.asarray(self.source[key])
        except MemoryError:
            raise
        except Exception as error:
            raise ValueError(f"{self.path}: the chunk holding {key} cannot be read: {one_line(error)}") from error


@contextlib.contextmanager
def _reading(page: Callable[[int], np.ndarray[Any, Any]]) -> Iterator[Callable[[int], np.ndarray[Any, Any]]]:
    """``page`` with its file kept open for the block where it can be (one open
    file for a whole read, not one per slice)."""
    opener = getattr(page, "opened", None)
    if opener is None:
        yield page
    else:
        with opener() as reader:
            yield reader


@contextlib.contextmanager
def _quiet_tifffile() -> Iterator[list[str]]:
    """tifffile's log records, kept instead of printed. Those about the chain of
    page directories (tifffile read the pages it could reach and no more) are
    returned: they make a damaged file's one error line. Others (odd tags or
    metadata) are not faults of the pixels and are dropped."""
    logger = logging.getLogger("tifffile")
    records: list[str] = []

    class Keep(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            message = record.getMessage()
            if message.startswith("<tifffile.TiffPages"):
                text = re.sub(r"^<[^>]*>\s*", "", message)  # the logging object's name
                records.append(" ".join(text.split()))

    # A handler of its own also keeps logging's last-resort printer quiet.
    handler = Keep(logging.WARNING)
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)


def _read_tiff_page(path: Path) -> np.ndarray[Any, Any]:
    import tifffile

    try:
        with _quiet_tifffile() as logged:
            page = tifffile.imread(path)
    except MemoryError:
        raise
    except Exception as error:
        raise ValueError(f"{path}: slice cannot be read: {one_line(error)}") from error
    if logged:
        raise ValueError(f"{path}: slice is damaged: {logged[0]}")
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
            raise ValueError(
                f"{self.files[z]}: slice {z} is {page.dtype} of shape {page.shape}, the first slice "
                f"{self.dtype} of shape {self.shape}"
            )
        return page


class _TiffPage:
    """Reads page z of a multi-page TIFF file. The pages' offsets are found once,
    when the file is opened, so that reading a page parses its own directory
    only: linear time for the whole file, whether read at once (``opened``, one
    open file) or page by page from dask tasks (one open file per call)."""

    def __init__(self, path: Path, offsets: list[int]) -> None:
        self.path, self.offsets = path, offsets

    def _page(self, tif: Any, z: int) -> np.ndarray[Any, Any]:
        import tifffile

        try:
            tif.filehandle.seek(self.offsets[z])
            return np.asarray(tifffile.TiffPage(tif, index=z).asarray())
        except MemoryError:
            raise
        except Exception as error:
            raise ValueError(f"{self.path}: page {z} cannot be read: {one_line(error)}") from error

    def __call__(self, z: int) -> np.ndarray[Any, Any]:
        with self.opened() as page:
            return page(z)

    @contextlib.contextmanager
    def opened(self) -> Iterator[Callable[[int], np.ndarray[Any, Any]]]:
        import tifffile

        with _quiet_tifffile(), tifffile.TiffFile(self.path) as tif:
            yield lambda z: self._page(tif, z)

    def read_into(self, out: np.ndarray[Any, Any], advance: Callable[[int], Any] | None = None) -> None:
        """Every page into ``out``, in slabs that tifffile decodes together,
        from one open file whose page chain is walked once."""
        import tifffile

        step = 64
        with _quiet_tifffile(), tifffile.TiffFile(self.path) as tif:
            for start in range(0, out.shape[0], step):
                stop = min(start + step, out.shape[0])
                try:
                    out[start:stop] = np.asarray(tif.asarray(key=range(start, stop))).reshape(out[start:stop].shape)
                except MemoryError:
                    raise
                except Exception as error:
                    raise ValueError(
                        f"{self.path}: pages {start} to {stop - 1} cannot be read: {one_line(error)}"
                    ) from error
                if advance is not None:
                    advance(stop - start)


def open_volume(
    path: str | os.PathLike[str],
    fmt: str | None = None,
    *,
    what: str = "volume",
    allow_gaps: bool = False,
    dataset: str | None = None,
    raw: formats.RawLayout | None = None,
    data_files_anywhere: bool = False,
    memory: int | str | None = None,
) -> Volume:
    """Opens a 3-D volume without reading it. ``fmt`` (one of VOLUME_FORMATS)
    is needed only where the suffix does not tell. Raises FileNotFoundError,
    ValueError (unknown format, not 3-D, unreadable, pages or slices that are
    not alike, a folder of slices whose numbering has a gap or a repeat unless
    ``allow_gaps``) with the path in the message, and ImportError naming the
    extra to install where a format's reader is missing.

    ``dataset`` names an HDF5 file's dataset (also written ``scan.h5:/exchange/data``);
    ``raw`` is the layout of a raw binary file. The volume's ``spacing`` (z, y, x)
    and ``unit`` are those the file records, else None (see voxelworks.io._formats);
    a recorded size that cannot be used is ignored with a
    ``formats.UnusableVoxelSize`` warning naming the file and the field.

    A file is untrusted input: a data file that a header (MetaImage, NRRD) names
    outside the header's folder, and an HDF5 link or storage in another file,
    are refused unless ``data_files_anywhere``; data that must be read into
    memory to be opened (compressed) may take at most ``memory`` (bytes, or text
    such as '8G' or '25%'; None: the memory available), checked before it is
    taken."""
    budget = None if memory is None else memory_budget(memory, "voxelworks.io.open_volume")
    p, dataset = formats.split_dataset(Path(path), dataset)
    if not p.exists():
        raise FileNotFoundError(f"{what} {p}: no such file or folder")
    mode = os.stat(p).st_mode
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):  # a FIFO would wait for a writer, forever
        raise ValueError(f"{what} {p}: is {_kind(mode)}, not a regular file or a folder")
    from voxelworks.io._registry import VOLUME_FORMATS, named, volume_format_of

    if not fmt:
        found = volume_format_of(p, raw is not None)
        if found is None:
            raise formats.InputRefused(
                p,
                f"{lit(what)} {lit(p)}: cannot tell the format from the name; give {{fmt}} ({', '.join(VOLUME_FORMATS)})",
            )
        fmt = found.name
    if fmt not in VOLUME_FORMATS:
        raise ValueError(f"{what} {p}: unknown format {fmt!r}; expected one of {', '.join(VOLUME_FORMATS)}")
    try:
        opened = named(fmt).read(p, formats.ReadOptions(dataset, raw, data_files_anywhere, budget, allow_gaps))
        volume = opened if isinstance(opened, Volume) else _scanned(p, fmt, opened)
    except (MemoryError, ImportError):
        raise
    except Exception as error:  # readers fail in many ways on a file they cannot parse
        if isinstance(error, formats.InputRefused) and str(error).startswith(str(p)):
            raise error.within(what) from error
        if isinstance(error, ValueError) and str(error).startswith(str(p)):
            raise ValueError(f"{what} {error}") from error
        raise ValueError(f"{what} {p}: cannot be read as {fmt}: {one_line(error)}") from error
    if len(volume.shape) != 3:
        raise ValueError(f"{what} {p}: must be a 3-D (z, y, x) volume, got shape {volume.shape}")
    return volume


_NPY_EXPECTED = "expected a NumPy .npy file of a plain numeric dtype"


def load_npy(p: Path, mmap_mode: Any = None) -> np.ndarray[Any, Any]:
    """A .npy array of numbers; a file that is not one, or that holds Python
    objects, is refused in this package's terms (objects are never unpickled)."""
    with open(p, "rb") as f:
        magic = f.read(6)
    if magic != b"\x93NUMPY":
        raise ValueError(f"{p}: is not a .npy file (it does not start as one); {_NPY_EXPECTED}")
    try:
        data: np.ndarray[Any, Any] = np.load(p, mmap_mode=mmap_mode, allow_pickle=False)
    except ValueError as error:
        if "pickle" in str(error):
            raise ValueError(f"{p}: holds Python objects; {_NPY_EXPECTED}") from None
        raise ValueError(f"{p}: is a damaged .npy file ({one_line(error)}); {_NPY_EXPECTED}") from None
    return data


# ----- the formats of voxelworks.io._formats ----------------------------------------


def _scanned(p: Path, fmt: str, opened: formats.Opened) -> Volume:
    """The Volume of what a reader of ``voxelworks.io._formats`` opened."""
    source, page, spacing, unit = opened
    volume = Volume(p, fmt, source, tuple(source.shape), np.dtype(source.dtype), page)
    volume.spacing, volume.unit = spacing, unit
    return volume


def _plain(p: Path, o: formats.ReadOptions, fmt: str) -> None:
    """Refuses the options of the scanners' formats for one that takes none."""
    if o.dataset is not None or o.raw is not None:
        option = "{dataset}" if o.dataset is not None else "{shape} and {dtype}"
        raise formats.InputRefused(p, f"{lit(p)}: {option} apply to HDF5 and raw files, but this is read as {fmt}")


def read_npy(p: Path, o: formats.ReadOptions) -> Volume:
    _plain(p, o, "npy")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    array = load_npy(p, mmap_mode="r")
    return Volume(p, "npy", array, tuple(array.shape), array.dtype)


def read_zarr(p: Path, o: formats.ReadOptions) -> Volume:
    import zarr

    _plain(p, o, "zarr")
    data = zarr.open(str(p), mode="r")
    image = formats.ome_zarr_level(data, p) if isinstance(data, zarr.Group) else None
    if image is not None:  # an OME-Zarr image: its full resolution, level 0
        level = Volume(p, "zarr", image[0], tuple(image[0].shape), np.dtype(image[0].dtype))
        level.spacing, level.unit = image[1], image[2]
        return level
    if isinstance(data, zarr.Group):
        names = sorted(data.array_keys())
        raise ValueError(
            f"{p}: is a zarr group, not an array; name one of its arrays "
            f"({', '.join(names) or 'it holds none'}) as {p}/NAME"
        )
    return Volume(p, "zarr", data, tuple(data.shape), np.dtype(data.dtype))


def read_tiff_folder(p: Path, o: formats.ReadOptions) -> Volume:
    _plain(p, o, "tiff-folder")
    return _open_folder(p, o.allow_gaps)


def read_tiff(p: Path, o: formats.ReadOptions) -> Volume:
    _plain(p, o, "tiff")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    return _open_tiff(p)


_LAST_NUMBER = re.compile(r"(\d+)(?!.*\d)")


def _check_numbering(p: Path, files: list[Path]) -> None:
    """Slices numbered without a gap or a repeat (the number is the last one in
    the name): a missing slice or a stray copy would shift every slice after it
    and change the volume's depth without a word."""
    numbered = [(f, _LAST_NUMBER.search(f.stem)) for f in files]
    if all(m is None for _, m in numbered):
        return  # named without numbers: their order is the names' order
    hint = "; pass {allow_gaps} to read the slices as they are"
    for f, m in numbered:
        if m is None:
            raise formats.InputRefused(
                p, f"{lit(p)}: slice {lit(f.name)} has no number, unlike {lit(numbered[0][0].name)}{hint}"
            )
    seen: dict[int, Path] = {}
    for f, m in numbered:
        n = int(cast(Any, m).group(1))
        if n in seen:
            raise formats.InputRefused(
                p, f"{lit(p)}: slices {lit(seen[n].name)} and {lit(f.name)} both have number {n}{hint}"
            )
        seen[n] = f
    order = sorted(seen)
    for before, after in zip(order, order[1:], strict=False):
        if after != before + 1:
            missing = f"{before + 1}" if after == before + 2 else f"{before + 1} to {after - 1}"
            raise formats.InputRefused(
                p,
                f"{lit(p)}: slice number {missing} is missing between {lit(seen[before].name)} and "
                f"{lit(seen[after].name)}{hint}",
            )


def _kind(mode: int) -> str:
    """What a path that is not a regular file is, for a message."""
    return {
        stat.S_IFIFO: "a FIFO",
        stat.S_IFDIR: "a folder",
        stat.S_IFSOCK: "a socket",
        stat.S_IFCHR: "a character device",
        stat.S_IFBLK: "a block device",
    }.get(stat.S_IFMT(mode), "not a file")


def _not_regular(p: Path) -> str | None:
    """None where p is a regular file (or a link to one), "missing" where it is
    nothing, else what it is: a folder cannot be read as a file, and a FIFO
    would wait for a writer."""
    try:
        mode = os.stat(p).st_mode
    except FileNotFoundError:
        return "missing"
    return None if stat.S_ISREG(mode) else _kind(mode)


def _input_file(p: Path, what: str) -> None:
    kind = _not_regular(p)
    if kind == "missing":
        raise FileNotFoundError(f"{what} {p}: no such file")
    if kind is not None:
        raise ValueError(f"{what} {p}: is {kind}, not a regular file")


def _open_folder(p: Path, allow_gaps: bool = False) -> Volume:
    if not p.is_dir():
        raise ValueError(f"{p}: not a folder")
    files = sorted((f for f in p.iterdir() if f.suffix.lower() in _TIFF), key=lambda f: _natural(f.name))
    for f in files:  # a slice that cannot be read as a file is refused, not skipped
        kind = _not_regular(f)
        if kind == "missing":
            raise ValueError(f"{f}: slice is a symbolic link to {os.readlink(f)}, which does not exist")
        if kind is not None:
            raise ValueError(f"{f}: slice is {kind}, not a regular file")
    if not files:
        raise ValueError(f"{p}: holds no .tif or .tiff slices")
    if not allow_gaps:
        _check_numbering(p, files)
    first = _read_tiff_page(files[0])
    shape, dtype = tuple(first.shape), first.dtype
    return Volume(p, "tiff-folder", None, (len(files),) + shape, dtype, _FolderPage(files, shape, dtype))


def _open_tiff(p: Path) -> Volume:
    import tifffile

    size = p.stat().st_size
    with _quiet_tifffile() as logged, tifffile.TiffFile(p) as tif:
        pages = [tif.pages[i] for i in range(len(tif.pages))]
        series = [(tuple(s.shape), np.dtype(s.dtype)) for s in tif.series]
        contiguous = tif.series[0].dataoffset is not None  # uncompressed, in one run: memory-mappable
        spacing, unit = formats.tiff_calibration(tif)
        marked = formats.tiff_marked_labels(tif)
        if logged:  # a broken chain of page directories: tifffile read what it could
            raise ValueError(f"{p}: cannot be read as tiff: the file is truncated or damaged ({logged[0]})")
        for i, page in enumerate(pages):
            ends = [int(o) + int(n) for o, n in zip(page.dataoffsets, page.databytecounts, strict=True)]
            if ends and max(ends) > size:
                raise ValueError(
                    f"{p}: cannot be read as tiff: the file is truncated (page {i} ends at byte "
                    f"{max(ends)}, the file has {size} bytes)"
                )
        kinds = [(tuple(page.shape), np.dtype(page.dtype)) for page in pages]
        offsets = [int(page.offset) for page in pages]
    if not pages:
        raise ValueError(f"{p}: holds no pages")
    for i, kind in enumerate(kinds):
        if kind != kinds[0]:
            raise ValueError(
                f"{p}: page {i} is {kind[1]} of shape {kind[0]}, page 0 {kinds[0][1]} of shape "
                f"{kinds[0][0]}; every page of a volume must be alike"
            )
    page_shape, dtype = kinds[0]
    volume = _tiff_volume(p, pages, series, contiguous, page_shape, dtype, offsets)
    volume.spacing, volume.unit = spacing, unit
    if marked:
        _read_as_labels(volume)
    return volume


def _tiff_volume(
    p: Path,
    pages: list[Any],
    series: list[tuple[tuple[int, ...], np.dtype[Any]]],
    contiguous: bool,
    page_shape: tuple[int, ...],
    dtype: np.dtype[Any],
    offsets: list[int],
) -> Volume:
    import tifffile

    if len(pages) == 1:  # one page: a 2-D image (refused as not 3-D) or a volume of its own
        with tifffile.TiffFile(p) as tif:
            whole = tif.pages[0].asarray()
        return Volume(p, "tiff", whole, tuple(whole.shape), whole.dtype)
    if len(series) == 1 and len(series[0][0]) > 3:
        return Volume(p, "tiff", None, series[0][0], dtype)  # refused as not 3-D by the caller
    if len(page_shape) != 2:
        raise ValueError(f"{p}: pages of shape {page_shape} do not stack into a 3-D volume")
    shape = (len(pages),) + page_shape
    data = None
    if contiguous:
        with contextlib.suppress(ValueError, OSError):  # else read page by page
            data = tifffile.memmap(p, mode="r")
    if data is not None and tuple(data.shape) == shape:
        return Volume(p, "tiff", data, shape, data.dtype)
    del data
    return Volume(p, "tiff", None, shape, dtype, _TiffPage(p, offsets))


# ----- points and meshes ------------------------------------------------------------


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_points(path: str | os.PathLike[str], what: str = "points") -> np.ndarray[Any, Any]:
    """Points (z, y, x) as an (N, 3) int32 array, from an (N, 3) ``.npy`` or a CSV
    file. A CSV's first line is a header where none of its fields is a number
    (columns z, y, x are then taken by name, else the three columns in order),
    and the first point where all are; any other first line is refused, so that
    no point is ever taken for a header. Coordinates must be whole numbers that
    fit in 32 bits."""
    p = Path(path)
    _input_file(p, what)
    try:
        if p.suffix.lower() == ".npy":
            pts = load_npy(p)
        else:
            pts = _read_points_csv(p, what)
    except (OSError, ValueError, UnicodeDecodeError) as error:
        if str(error).startswith(f"{what} {p}"):
            raise
        raise ValueError(f"{what} {p}: cannot be read: {one_line(error)}") from error
    if pts.ndim != 2 or pts.shape[1] != 3:
        raise ValueError(f"{what} {p}: must be rows of (z, y, x), got shape {pts.shape}")
    if not np.issubdtype(pts.dtype, np.integer):
        if not np.issubdtype(pts.dtype, np.floating) or not np.all(pts == np.round(pts)):
            raise ValueError(f"{what} {p}: must be whole voxel coordinates")
    if pts.size and (pts.min() < -(2**31) or pts.max() > 2**31 - 1):
        raise ValueError(f"{what} {p}: coordinates must fit in 32 bits")
    return np.asarray(pts, dtype=np.int32)


def _read_points_csv(p: Path, what: str) -> np.ndarray[Any, Any]:
    import pandas as pd

    with open(p, encoding="utf-8") as f:
        first = f.readline()
    fields = [field.strip().strip('"').strip() for field in first.strip().split(",")]
    if not first.strip():
        if p.stat().st_size == len(first.encode()):
            return np.zeros((0, 3), np.int32)
        raise ValueError(f"{what} {p}: the first line is empty; expected a header (z,y,x) or a point")
    numbers = [_is_number(field) for field in fields]
    if all(numbers):
        frame = pd.read_csv(p, header=None)
        return np.asarray(frame.to_numpy())
    if any(numbers):
        raise ValueError(
            f"{what} {p}: the first line {first.strip()!r} is neither a header (z,y,x) nor a point "
            "(some fields are numbers, some are not)"
        )
    frame = pd.read_csv(p)
    names = {str(c).strip().lower(): c for c in frame.columns}
    if all(a in names for a in "zyx"):
        return np.asarray(frame[[names[a] for a in "zyx"]].to_numpy())
    return np.asarray(frame.to_numpy())


def read_mesh(path: str | os.PathLike[str], what: str = "mesh") -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The vertices ((N, 3) float64) and triangles ((M, 3) int64) of a surface
    read by meshio (.ply, .obj, .stl, .off, .vtk, ...; only its triangles are
    used). Whatever the reader prints, warns or exits with becomes one
    ValueError naming the file."""
    p = Path(path)
    _input_file(p, what)
    import meshio

    printed = _stdio.StringIO()
    with (
        warnings.catch_warnings(record=True) as warned,
        contextlib.redirect_stdout(printed),
        contextlib.redirect_stderr(printed),
    ):
        warnings.simplefilter("always")
        try:
            surface = meshio.read(p)
        except MemoryError:
            raise
        except (Exception, SystemExit) as error:  # meshio raises many kinds, and some readers exit
            said = " ".join(printed.getvalue().split())
            text = one_line(error) if not isinstance(error, SystemExit) else ""
            reason = "; ".join(t for t in (text, said) if t) or "not a mesh meshio can read"
            raise ValueError(f"{what} {p}: cannot be read: {reason}") from None
        faces = [np.asarray(c.data) for c in surface.cells if c.type == "triangle"]
        triangles = np.concatenate(faces).astype(np.int64) if faces else np.zeros((0, 3), np.int64)
        vertices = np.asarray(surface.points, dtype=np.float64)
        finite = bool(np.all(np.isfinite(vertices)))
    if not faces:
        raise ValueError(f"{what} {p}: holds no triangles")
    if vertices.ndim != 2 or vertices.shape[1] != 3:
        raise ValueError(f"{what} {p}: vertices must be 3-D points, got shape {vertices.shape}")
    if triangles.size and (np.min(triangles) < 0 or np.max(triangles) >= len(vertices)):
        raise ValueError(f"{what} {p}: a triangle names a vertex that does not exist")
    numeric = [w for w in warned if issubclass(w.category, RuntimeWarning)]  # overflow, invalid values
    if numeric or not finite:
        said = " ".join(str(numeric[0].message).split()) if numeric else "vertices that are not finite numbers"
        raise ValueError(f"{what} {p}: is damaged: {said}")
    return vertices, triangles


@contextlib.contextmanager
def _own_workers(collection: Any) -> Iterator[None]:
    """dask's threads for the block come from a pool of our own, so that when
    the block fails or is interrupted the writers still running are waited for
    before the temporary output is removed (a writer left running would put
    chunks back into a removed folder)."""
    from concurrent.futures import ThreadPoolExecutor

    import dask
    import dask.threaded

    if cast(Any, dask.base).get_scheduler(collections=[collection]) is not dask.threaded.get:
        yield
        return
    pool = ThreadPoolExecutor(max_workers=dask.config.get("num_workers", None) or os.cpu_count() or 1)
    try:
        with dask.config.set(pool=pool):
            yield
    finally:
        with signals_held():
            pool.shutdown(wait=True, cancel_futures=True)


def write_volume(
    volume: Any,
    path: str | os.PathLike[str],
    compute: Callable[[Any], Any] | None = None,
    *,
    overwrite: bool = True,
    spacing: Sequence[float] | None = None,
    unit: str | None = None,
    labels: bool | None = None,
) -> Path:
    """A NumPy or dask volume to .tif/.tiff (one page per z slice), .zarr or .npy,
    atomically. A dask volume is computed while it is written (``compute(x)``
    runs a dask collection, for progress reporting; default ``x.compute()``).

    ``spacing`` (z, y, x) and ``unit`` are recorded so that viewers show the
    volume at scale: a TIFF of uint8, uint16 or float32 is an ImageJ hyperstack
    (``spacing`` and ``unit`` in its description, x and y in the resolution
    tags per that unit with no resolution unit, as Fiji reads them); a TIFF of
    another type has the spacing and unit in its JSON description and the
    resolution tags in pixels per centimetre where the unit is a length (else
    with no resolution unit), so that no reader takes them for inches. A
    ``.zarr`` is an OME-Zarr 0.4 image: a group with the volume at ``0``,
    halved levels ``1``, ``2``, ...
    while the largest edge exceeds 256 voxels (every second voxel for
    ``labels``, by default integer volumes; the mean of 2 x 2 x 2 voxels
    otherwise) and ``multiscales`` metadata with the scale of each level.
    ``open_volume`` reads such a group's level 0. A .npy records no voxel size."""
    from voxelworks.io._registry import volume_writer_of

    p = Path(path)
    lazy = hasattr(volume, "dask")
    run = compute or (lambda x: x.compute())
    if labels is None:
        labels = np.dtype(volume.dtype).kind in "iub"
    entry = volume_writer_of(p)
    with atomic_path(p, folder=entry.folder is not None, overwrite=overwrite) as tmp:
        entry.write(volume, tmp, run, lazy, spacing=spacing, unit=unit, labels=labels, name=p.stem)
    return p


def write_npy(volume: Any, tmp: Path, run: Callable[[Any], Any], lazy: bool, **_: Any) -> None:
    """A .npy (which records no voxel size); a dask volume through a memory map."""
    if lazy:
        import dask.array as da

        out = np.lib.format.open_memmap(tmp, mode="w+", dtype=volume.dtype, shape=volume.shape)
        # Room for every byte first: a memory-mapped write to a full disk
        # would end the process with a bus error, not an error.
        with open(tmp, "r+b") as room:
            try:
                os.posix_fallocate(room.fileno(), 0, os.path.getsize(tmp))
            except OSError as error:  # a file system that cannot reserve: write as before
                if error.errno in (errno.ENOSPC, errno.EDQUOT):
                    raise
        with _own_workers(volume):
            run(da.store(volume, out, lock=True, compute=False))
        out.flush()
        del out
    else:
        with open(tmp, "wb") as f:
            np.save(f, np.asarray(volume), allow_pickle=False)


class LabelsBeyondImageJ(UserWarning):
    """A label volume written as TIFF holds labels that neither ImageJ type
    holds exactly (above 2**24, or negative): it keeps its own element type,
    whose z spacing ImageJ does not show."""


# The largest label each ImageJ type holds exactly, smallest type first.
_IMAGEJ_LABELS = ((np.dtype(np.uint16), 0xFFFF), (np.dtype(np.float32), 1 << 24))


def _imagej_labels_type(dtype: np.dtype[Any], low: int, high: int) -> np.dtype[Any] | None:
    """The ImageJ type that a label volume of ``dtype`` spanning ``low`` to
    ``high`` is written as, or None where it keeps its own type."""
    if dtype in formats.IMAGEJ_DTYPES or dtype.kind not in "iu" or low < 0:
        return None
    for kind, top in _IMAGEJ_LABELS:
        if high <= top:
            return kind
    return None


def _warn_beyond(p: Path, dtype: np.dtype[Any], low: int, high: int, spacing: Any) -> None:
    if spacing is None:
        return  # no z spacing to lose
    held = f"label {high}" if low >= 0 else f"label {low}"
    warnings.warn(
        f"{p.name}: {held} fits neither of ImageJ's types (uint16 up to 65535, float32 up to 2**24), so the "
        f"labels are written as {dtype}: Fiji opens the file without its z spacing (write a .zarr to keep it)",
        LabelsBeyondImageJ,
        stacklevel=4,
    )


def write_tiff(
    volume: Any,
    tmp: Path,
    run: Callable[[Any], Any],
    lazy: bool,
    *,
    spacing: Sequence[float] | None = None,
    unit: str | None = None,
    labels: bool = False,
    name: str = "",
    **_: Any,
) -> None:
    """One page per z slice. Integer labels that ImageJ cannot hold as they are
    become an ImageJ hyperstack of uint16 (up to 65535) or float32 (up to 2**24,
    exact), marked ``voxelworks_labels=true`` in its description so that
    ``open_volume`` reads them back as uint32; beyond that they keep their type
    with one LabelsBeyondImageJ warning. A dask volume is written slab by slab:
    where its labels' range decides the type, first in its own type into a
    staging file beside the output, then converted page by page (not computed
    twice)."""
    import tifffile

    dtype = np.dtype(volume.dtype)
    wanted = labels and dtype not in formats.IMAGEJ_DTYPES and dtype.kind in "iu"
    if not lazy:
        data = np.asarray(volume)
        if wanted and data.size:
            low, high = int(data.min()), int(data.max())
            kind = _imagej_labels_type(dtype, low, high)
            if kind is not None:
                data = data.astype(kind)
                args = formats.imagej_tiff_args(kind, spacing, unit, labels=True)
                tifffile.imwrite(tmp, data, **args)
                return
            _warn_beyond(tmp.parent / (name + tmp.suffix), dtype, low, high, spacing)
        tifffile.imwrite(tmp, data, **formats.imagej_tiff_args(data.dtype, spacing, unit))
        return
    seen = [0, 0]

    # Slab by slab: the whole volume need not fit in memory.
    def pages() -> Iterator[np.ndarray[Any, Any]]:
        for start in range(0, volume.shape[0], volume.chunksize[0]):
            slab = np.asarray(run(volume[start : start + volume.chunksize[0]]))
            if wanted and slab.size:
                seen[0], seen[1] = min(seen[0], int(slab.min())), max(seen[1], int(slab.max()))
            yield from slab

    with _own_workers(volume):
        scale = formats.imagej_tiff_args(dtype, spacing, unit)
        tifffile.imwrite(tmp, pages(), shape=volume.shape, dtype=dtype, **scale)
    if not wanted or not int(np.prod(volume.shape)):
        return
    kind = _imagej_labels_type(dtype, seen[0], seen[1])
    if kind is None:
        _warn_beyond(tmp.parent / (name + tmp.suffix), dtype, seen[0], seen[1], spacing)
        return
    _convert_pages(tmp, kind, formats.imagej_tiff_args(kind, spacing, unit, labels=True))


def _convert_pages(tmp: Path, kind: np.dtype[Any], args: dict[str, Any]) -> None:
    """Rewrites the TIFF at ``tmp`` with its pages in ``kind``, page by page,
    through a second file beside it that replaces it when complete."""
    import tifffile

    staged = tmp.with_name(tmp.name + ".staged")
    os.replace(tmp, staged)
    try:
        with tifffile.TiffFile(staged) as tif:
            count = len(tif.pages)
            shape = (count,) + tuple(tif.pages[0].shape)

            def converted() -> Iterator[np.ndarray[Any, Any]]:
                for z in range(count):
                    yield tif.pages[z].asarray().astype(kind)

            tifffile.imwrite(tmp, converted(), shape=shape, dtype=kind, **args)
    finally:
        with signals_held():
            staged.unlink(missing_ok=True)


def write_zarr(
    volume: Any,
    tmp: Path,
    run: Callable[[Any], Any],
    lazy: bool,
    *,
    spacing: Sequence[float] | None = None,
    unit: str | None = None,
    labels: bool = True,
    name: str = "",
) -> None:
    import dask.array as da

    if not lazy:
        # Through dask as well, so that every chunk is written by a worker that
        # an interrupt waits for.
        data = np.asarray(volume)
        chunks = cast(Any, da.core).normalize_chunks("auto", data.shape, limit=16 * 2**20, dtype=data.dtype)
        volume, run = cast(Any, da).from_array(data, chunks=chunks), (lambda x: x.compute())
    volume = volume.rechunk(volume.chunksize)  # zarr's grid: equal blocks, the last ones cut
    with _own_workers(volume), _quiet_asyncio():
        formats.write_ome_zarr(volume, tmp, run, spacing=spacing, unit=unit, labels=labels, name=name or tmp.stem)


@contextlib.contextmanager
def _quiet_asyncio() -> Iterator[None]:
    """zarr writes each chunk from an asyncio task; when one write fails (a full
    disk) the others' failures are logged by asyncio, many lines for one fault
    that the caller reports once."""
    logger = logging.getLogger("asyncio")
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        logger.setLevel(level)


# ----- a resumable zarr write ---------------------------------------------------------------

RESUME_RECORD = "run.json"


def resume_folder(path: str | os.PathLike[str]) -> Path:
    """Where a resumable write of ``path`` keeps its blocks until it is complete."""
    p = Path(path)
    return p.parent / f".{p.name}.resume"


def refuse_unfinished(path: str | os.PathLike[str], run_key: Mapping[str, Any] | None = None) -> None:
    """Refuses (FileExistsError) to start a write of ``path`` over the blocks an
    unfinished run of it kept: they are discarded only by the user. With ``run_key``
    (a run that resumes), refuses instead (ValueError) an unfinished run whose inputs
    or options differ, so that a caller can check it before any work; none kept passes."""
    p, folder = Path(path), resume_folder(path)
    if not folder.exists():
        return
    if run_key is None:
        raise OutputExists(
            p,
            f"output {lit(p)}: an unfinished run of it is kept in {lit(folder)}; pass {{resume}} to finish it, "
            "or remove that folder to start again",
        )
    try:
        earlier = json.loads((folder / RESUME_RECORD).read_text())
    except (OSError, ValueError):
        earlier = None
    given = json.loads(json.dumps(dict(run_key), default=str))
    kept = earlier.get("key") if isinstance(earlier, dict) else None
    if kept != given:
        differs = (
            "no record of its run"
            if not isinstance(kept, dict)
            else ", ".join(k for k in sorted(set(given) | set(kept)) if given.get(k) != kept.get(k))
        )
        raise ValueError(
            f"output {p}: the unfinished run kept in {folder} differs from this one ({differs}); "
            "run it with the same inputs and options, or remove that folder to start again"
        )


def _block_name(index: tuple[int, ...]) -> str:
    return "-".join(str(i) for i in index)


def _store_block(block: np.ndarray[Any, Any], data: str, region: tuple[slice, ...], done: str) -> int:
    import zarr

    zarr.open_array(data, mode="r+")[region] = block
    # The record follows the data: a block recorded as done is wholly written.
    with open(done, "w"):
        pass
    return 1


def _count(*written: int) -> int:
    return sum(written)


def write_zarr_resumable(
    volume: Any,
    path: str | os.PathLike[str],
    run_key: Mapping[str, Any],
    *,
    resume: bool,
    overwrite: bool = True,
    compute: Callable[[Any], Any] | None = None,
    spacing: Sequence[float] | None = None,
    unit: str | None = None,
    labels: bool | None = None,
    content: str | None = None,
) -> int:
    """A lazy volume to a ``.zarr`` folder block by block, in a folder beside it
    (``resume_folder``) that an interruption or a failure keeps: each block is
    recorded once written, and a later call with ``resume=True``, the same
    ``run_key`` (what determines the voxels: inputs and options) and the same
    shape, blocks and element type writes only the blocks not yet recorded. The
    output is put in place when every block is written, as ``write_volume`` puts
    its outputs. Returns the number of blocks kept from the earlier run.

    Each block must be computed alike whichever other blocks are computed (the
    labels of the chunked segmentation are). An unfinished run found without
    ``resume`` is refused rather than discarded, and one of other inputs or
    options is refused with ``resume``: the folder is the user's to remove.
    ``content`` (a digest of the input's values, as ``segment`` records it in
    ``input_digest``) is kept with the blocks from the first call: a resumed call
    with another one is refused, since an input rewritten in place keeps its size
    and modification time (a copy that keeps them, an archive unpacked over it) but
    would mix blocks of the old input with blocks of the new.

    The output is an OME-Zarr image as ``write_volume`` writes it: the blocks go
    to its level ``0``; the lower levels and the metadata (``spacing``, ``unit``)
    are added when every block is in."""
    from dask.delayed import delayed

    p = Path(path)
    folder = resume_folder(p)
    volume = volume.rechunk(volume.chunksize)  # zarr's grid: equal blocks, the last ones cut
    record = {
        "key": json.loads(json.dumps(dict(run_key), default=str)),
        "shape": list(volume.shape),
        "chunks": list(volume.chunksize),
        "dtype": np.dtype(volume.dtype).str,
        "layout": "ome-zarr",
        "content": content,
    }
    data, done = folder / "data.zarr", folder / "done"
    kept = 0
    if folder.exists():
        refuse_unfinished(p, run_key if resume else None)
        earlier = json.loads((folder / RESUME_RECORD).read_text())  # refuse_unfinished read it
        differs = ", ".join(k for k in ("shape", "chunks", "dtype", "layout") if earlier.get(k) != record[k])
        if differs:
            raise ValueError(
                f"output {p}: the unfinished run kept in {folder} differs from this one ({differs}); "
                "run it with the same inputs and options, or remove that folder to start again"
            )
        if earlier.get("content") != content:
            if earlier.get("content") is None or content is None:
                said = "a digest of the input on one run only"
            else:
                said = f"digest {content}, not {earlier['content']}"
            raise ValueError(
                f"output {p}: the input changed since the interrupted run kept in {folder} ({said}), though "
                "its path, size and modification time are the same; start afresh: remove that folder and "
                "run without resume"
            )
        kept = sum(1 for _ in done.iterdir())
    else:
        try:
            done.mkdir(parents=True)
            group = formats.open_group(str(data), "w")
            formats.create_array(group, "0", tuple(volume.shape), tuple(volume.chunksize), volume.dtype)
            # Written at once (not with the run's outputs): the folder is what a stop keeps.
            (folder / f"{RESUME_RECORD}.tmp").write_text(json.dumps(record))
            os.replace(folder / f"{RESUME_RECORD}.tmp", folder / RESUME_RECORD)
        except BaseException:
            with signals_held():
                remove_temporary(folder)
            raise
    starts = chunk_starts(volume.chunks)
    blocks = volume.to_delayed()
    writes = []
    for index in np.ndindex(*volume.numblocks):
        marker = done / _block_name(index)
        if marker.exists():
            continue
        region = tuple(slice(int(s[i]), int(s[i + 1])) for s, i in zip(starts, index, strict=True))
        writes.append(delayed(_store_block, pure=False)(blocks[index], str(data / "0"), region, str(marker)))
    run = compute or (lambda x: x.compute())
    try:
        if writes:
            total = delayed(_count)(*writes)
            with _own_workers(total), _quiet_asyncio():
                run(total)
        raise_if_stopped()
    except BaseException as error:
        written = sum(1 for _ in done.iterdir())
        error.add_note(
            Note(
                f"{written} of {int(np.prod(volume.numblocks))} blocks of {lit(p.name)} are kept in {lit(folder)}; "
                "run the same {call} with {resume} to finish",
                {"call": "call", "resume": "resume=True"},
            )
        )
        raise
    if labels is None:
        labels = np.dtype(volume.dtype).kind in "iub"
    with _own_workers(volume), _quiet_asyncio():
        formats.write_pyramid(
            formats.open_group(str(data), "r+"),
            volume.dtype,
            spacing=spacing,
            unit=unit,
            labels=labels,
            name=p.stem,
            run=lambda x: x.compute(),
        )
    # Put in place as every output is (with the run's other outputs, when there is a run).
    with atomic_path(p, folder=True, overwrite=overwrite) as tmp:
        os.rmdir(tmp)
        os.replace(data, tmp)
    shutil.rmtree(folder, ignore_errors=True)
    return kept
