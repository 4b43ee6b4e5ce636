"""The files that scanners write and viewers open: HDF5, raw binary, MetaImage,
NRRD and NIfTI volumes in; the voxel size a file records (ImageJ and OME TIFF,
OME-Zarr, NIfTI, MetaImage, NRRD, HDF5 attributes); and the metadata that makes a
viewer show an output at its physical scale (ImageJ TIFF, OME-Zarr 0.4 with a
pyramid).

Every volume is handed over in the package's (z, y, x) order, x varying fastest.
HDF5, raw, MetaImage and NRRD files store x fastest already and are read as they
are; NIfTI's array is indexed [i, j, k] = (x, y, z) and is transposed to (z, y, x)
(a view: no voxel is moved). Nothing else is reoriented: a direction matrix or a
qform/sform is not applied, so voxel (z, y, x) is the file's voxel (x, y, z).

Each reader's library is an extra (``hdf5``, ``nifti``, ``nrrd``); a missing one
is said in one line naming the extra. MetaImage is read by the small parser
below. Uncompressed data are memory-mapped; a compressed file (gzip NIfTI or
NRRD, zlib MetaImage) is decompressed when it is opened, in bounded pieces into
the size its header claims.

A file may come from anyone, so its header decides nothing beyond its own
voxels: a detached data file must lie in the header's folder or below it
(``data_files_anywhere`` allows others), an HDF5 link into another file is not
followed unless allowed alike, a size the header claims is checked against the
file and the memory budget before any memory is taken, a compressed stream that
yields more or fewer bytes than claimed is refused as soon as it does, NIfTI's
scaling is applied on every path, and a voxel size that cannot be used is
ignored with one ``UnusableVoxelSize`` warning naming the file and the field.
"""

from __future__ import annotations

import bz2
import contextlib
import math
import os
import re
import warnings
import xml.etree.ElementTree as ElementTree
import zlib
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import IO, Any, NamedTuple, cast

import numpy as np

from voxelworks._core import checks
from voxelworks._core.words import Worded, lit

__all__ = [
    "RawLayout",
    "ReadOptions",
    "MissingExtra",
    "UnusableVoxelSize",
    "format_of",
    "split_dataset",
    "open_format",
    "tiff_calibration",
    "ome_zarr_level",
    "normal_unit",
    "imagej_tiff_args",
    "LABELS_KEY",
    "write_ome_zarr",
    "ome_zarr_metadata",
    "pyramid_levels",
    "PYRAMID_EDGE",
]

# The datasets that tomography layouts keep their projections' reconstruction in
# (DXchange, NeXus NXtomo), looked for first where a file holds several.
KNOWN_DATASETS = ("/exchange/data", "/entry/data/data", "/entry/instrument/detector/data")
# Levels of an OME-Zarr pyramid are added while the largest edge of the last one
# exceeds this many voxels.
PYRAMID_EDGE = 256


class MissingExtra(ImportError):
    """A reader's library is not installed; the message names the extra."""


# The library's words for the reading parameters its refusals name.
READING_WORDS = {
    "dataset": "dataset=",
    "raw": "raw=RawLayout(shape, dtype)",
    "shape": "raw.shape",
    "dtype": "raw.dtype",
    "byte_order": "raw.byte_order",
    "header_bytes": "raw.header_bytes",
    "allow_gaps": "allow_gaps=True",
    "data_files_anywhere": "data_files_anywhere=True",
    "fmt": "fmt=",
}


class InputRefused(Worded, ValueError):
    """An input refused as it is read, where a parameter (a dataset, a raw layout,
    a format) would change what is read: ``str`` names the parameter in the
    library's words, ``said`` in another front's (the command line's options)."""

    def __init__(self, path: str | os.PathLike[str], template: str, words: Mapping[str, str] | None = None) -> None:
        self.path, self.fn = Path(path), str(path)
        self.template, self.words = template, {**READING_WORDS, **(words or {})}
        super().__init__(self.said())

    def within(self, what: str) -> InputRefused:
        """The same refusal, its message led by what the input is (``grey``, ``labels``)."""
        return InputRefused(self.path, f"{lit(what)} {self.template}", self.words)


def _need(module: str, extra: str, fmt: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtra(
            f"reading {fmt} needs the {module} package: pip install 'voxelworks[{extra}]'", name=module
        ) from None


class RawLayout(NamedTuple):
    """How a raw binary file holds its voxels: shape (z, y, x), element type,
    byte order and the bytes of header before the first voxel."""

    shape: tuple[int, int, int]
    dtype: str
    byte_order: str = "little"
    header_bytes: int = 0


def format_of(path: Path, raw: RawLayout | None = None) -> str | None:
    """The name of the volume format ``path`` is read as (see
    ``voxelworks.io.FORMATS``), or None where neither its name nor, for a
    folder, its content tells; with ``raw`` given, any file is read as raw."""
    from voxelworks.io._registry import volume_format_of

    entry = volume_format_of(path, raw is not None)
    return None if entry is None else entry.name


def split_dataset(path: Path, dataset: str | None) -> tuple[Path, str | None]:
    """``scan.h5:/exchange/data`` as the file and the dataset, where the whole
    name is not itself a file or folder."""
    text = str(path)
    if path.exists() or ":" not in text:
        return path, dataset
    head, _, tail = text.rpartition(":")
    if head and tail.startswith("/") and Path(head).is_file():
        if dataset is not None and dataset != tail:
            raise InputRefused(path, f"{lit(path)}: names dataset {lit(tail)}, but {{dataset}} names {lit(dataset)}")
        return Path(head), tail
    return path, dataset


def normal_unit(unit: Any) -> str | None:
    """A length unit in the package's spelling (um, mm, nm, m, ...), or None."""
    if unit is None:
        return None
    text = str(unit).strip()
    if not text or text.lower() in ("unknown", "pixel", "pixels", "voxel", "voxels", "none"):
        return None
    spelled = {
        "micron": "um",
        "microns": "um",
        "micrometer": "um",
        "micrometre": "um",
        "µm": "um",
        "μm": "um",
        "\\u00b5m": "um",
        "millimeter": "mm",
        "millimetre": "mm",
        "nanometer": "nm",
        "nanometre": "nm",
        "meter": "m",
        "metre": "m",
        "centimeter": "cm",
        "centimetre": "cm",
        "angstrom": "A",
    }
    return spelled.get(text.lower(), text)


# The NGFF spelling (UDUNITS names) of the units the package writes.
_NGFF_UNITS = {"um": "micrometer", "mm": "millimeter", "nm": "nanometer", "m": "meter", "cm": "centimeter"}


class UnusableVoxelSize(UserWarning):
    """A file records a voxel size that no measurement can use (not three
    numbers, not positive and finite, or so large or small that distances lose
    their meaning); the volume is read as if the file recorded none."""


def _spacing(
    values: Any, where: Any, field: str, shape: Sequence[int] | None = None, one_for_all: bool = False
) -> tuple[float, float, float] | None:
    """Three sizes (z, y, x) that the measurements accept (``checks.spacing``, and
    ``checks.distances`` across a volume of ``shape``), else None with one
    UnusableVoxelSize warning naming ``where`` and ``field``: a file that records
    an unusable size is read as one that records none. ``one_for_all``: a single
    number is the size along every axis."""
    if values is None:
        return None
    shown = values
    try:
        numbers = np.asarray(values, dtype=np.float64).ravel()
        if one_for_all and numbers.size == 1:
            numbers = np.repeat(numbers, 3)
        if numbers.size != 3:
            raise checks.ArgumentError("", "", f"must be three numbers (z, y, x), got {numbers.size}")
        shown = tuple(float(v) for v in numbers)
        out = checks.spacing(numbers, str(where), field)
        if shape is not None:
            checks.distances(out, shape, str(where), field)
    except (TypeError, ValueError, OverflowError) as error:
        detail = error.detail.split(", got ")[0] if isinstance(error, checks.ArgumentError) else "must be numbers"
        text = " ".join(repr(shown).split())
        text = text if len(text) <= 80 else text[:77] + "..."
        said = f"(z, y, x) {text}" if isinstance(shown, tuple) else text
        warnings.warn(
            f"{where}: {field} {said} is not a usable voxel size ({detail}); the volume is read without one",
            UnusableVoxelSize,
            stacklevel=2,
        )
        return None
    return out


def _claim(shape: Sequence[int], dtype: np.dtype[Any]) -> int:
    """The bytes a header's shape and element type claim, in Python's integers
    (no product of sizes a header chose can wrap around)."""
    need = dtype.itemsize
    for n in shape:
        need *= int(n)
    return need


def _budgeted(p: Path, need: int, memory: int | None, what: str) -> None:
    """Refuses, before any memory is taken, ``need`` bytes that a header claims
    beyond the budget (``memory`` bytes, else the memory available now)."""
    budget = checks.available_memory() if memory is None else memory
    if need > budget:
        said = (
            f"{{memory}} is {checks.size_text(budget)}"
            if memory is not None
            else (f"only {checks.size_text(budget)} of memory is available")
        )
        raise InputRefused(
            p, f"{lit(p)}: {lit(what)} claims {checks.size_text(need)} to be read into memory, but {said}"
        )


def _data_file(p: Path, name: str, field: str, anywhere: bool) -> Path:
    """The data file ``name`` that header ``p`` names, which must lie in the
    header's folder or below it (symbolic links resolved) unless ``anywhere``."""
    data = p.parent / name
    if not anywhere:
        folder = p.parent.resolve()
        if not data.resolve().is_relative_to(folder):
            raise InputRefused(
                p,
                f"{lit(p)}: its {field} {lit(name)} lies outside the header's folder {lit(folder)}; a data file is "
                "read only beside its header unless {data_files_anywhere}",
            )
    if not data.is_file():
        raise ValueError(f"{p}: its data file {data} does not exist or is not a regular file")
    return data


# Deflate makes at most 1032 bytes of one (258 bytes from a 2-bit code).
_DEFLATE_RATIO = 1032
_PIECE = 1 << 20


def _inflated_pieces(f: IO[bytes], kind: str) -> Iterator[bytes]:
    """The decompressed bytes of the stream read from ``f`` (``zlib``, ``gzip``
    with its members one after another, or ``bzip2``), in pieces of at most
    _PIECE bytes: no more is ever held than the caller takes."""
    if kind == "bzip2":
        b = bz2.BZ2Decompressor()
        while not b.eof:
            data = b""
            if b.needs_input:
                data = f.read(_PIECE)
                if not data:
                    raise EOFError("the compressed stream ends early")
            yield b.decompress(data, _PIECE)
        return
    wbits = zlib.MAX_WBITS | (16 if kind == "gzip" else 0)
    d = zlib.decompressobj(wbits)
    data = b""
    while True:
        if d.eof:
            data = d.unused_data
            if kind != "gzip":
                return
            if len(data) < 2:
                data += f.read(_PIECE)
            if not data.startswith(b"\x1f\x8b"):  # what follows is not another member
                return
            d = zlib.decompressobj(wbits)
        if not data:
            held = d.decompress(b"", _PIECE)  # output an earlier limit held back
            if held:
                yield held
                continue
            data = f.read(_PIECE)
            if not data:
                raise EOFError("the compressed stream ends early")
        piece = d.decompress(data, _PIECE)
        data = d.unconsumed_tail
        if piece:
            yield piece


def _inflate(
    p: Path, data: Path, start: int, kind: str, need: int, memory: int | None, what: str, skip: int = 0
) -> np.ndarray[Any, Any]:
    """The ``need`` bytes that follow ``skip`` bytes of the stream compressed from
    byte ``start`` of ``data``: the claim is checked against the compressed size
    and the budget before it is allocated, and a stream that yields more than it
    is refused at the piece that does, one that yields fewer at its end."""
    stored = data.stat().st_size - start
    if kind != "bzip2" and need + skip > _DEFLATE_RATIO * stored + _PIECE:
        raise ValueError(
            f"{p}: {what} claims {need} bytes, more than its {stored} compressed bytes can hold; the file is "
            "damaged or its header is not true"
        )
    _budgeted(p, need, memory, what)
    out = np.empty(need, np.uint8)
    at = -skip
    with open(data, "rb") as f:
        f.seek(start)
        try:
            for piece in _inflated_pieces(f, kind):
                n = len(piece)
                if at + n > need:
                    raise ValueError(f"{p}: its data hold more than the {need} bytes {what} claims")
                if at + n > 0:
                    low = max(at, 0)
                    out[low : at + n] = np.frombuffer(piece, np.uint8)[low - at :]
                at += n
        except (zlib.error, OSError, EOFError) as error:
            raise ValueError(f"{p}: its data cannot be read ({' '.join(str(error).split())})") from None
    if at < need:
        raise ValueError(f"{p}: its data hold {max(at, 0)} bytes, but {what} claims {need}")
    return out


# (source, page reader or None, spacing, unit) of an opened file
Opened = tuple[Any, Any, tuple[float, float, float] | None, str | None]


class ReadOptions(NamedTuple):
    """What a volume reader may be told beyond the path: an HDF5 file's dataset,
    a raw file's layout, whether a header may name data files outside its
    folder, the memory budget for data read into memory, and whether a folder
    of slices may have gaps in its numbering."""

    dataset: str | None = None
    raw: RawLayout | None = None
    data_files_anywhere: bool = False
    memory: int | None = None
    allow_gaps: bool = False


def open_format(
    p: Path,
    fmt: str,
    *,
    dataset: str | None = None,
    raw: RawLayout | None = None,
    data_files_anywhere: bool = False,
    memory: int | None = None,
) -> Opened:
    """(source, page reader or None, spacing, unit) of a volume file in one of
    the scanners' formats (``hdf5``, ``raw``, ``metaimage``, ``nrrd``, ``nifti``);
    ``io.open_volume`` makes the Volume. A data file that the header
    names outside its folder (or an HDF5 link into another file) is refused
    unless ``data_files_anywhere``; data read into memory (decompressed) may
    take at most ``memory`` bytes (None: the memory available now)."""
    from voxelworks.io._registry import SCANNER_FORMATS, named

    if fmt not in SCANNER_FORMATS:
        raise ValueError(f"{p}: {fmt!r} is not one of the scanners' formats ({', '.join(SCANNER_FORMATS)})")
    opened: Opened = named(fmt).read(p, ReadOptions(dataset, raw, data_files_anywhere, memory))
    return opened


def _no_options(p: Path, o: ReadOptions, fmt: str) -> None:
    """Refuses a dataset or a raw layout given for a format that takes neither,
    and a path that is not a file."""
    if o.dataset is not None:
        raise InputRefused(p, f"{lit(p)}: {{dataset}} names a dataset of an HDF5 file, but this is read as {fmt}")
    if o.raw is not None:
        raise InputRefused(p, f"{lit(p)}: {{shape}} and {{dtype}} describe a raw file, but this is read as {fmt}")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")


def read_hdf5(p: Path, o: ReadOptions) -> Opened:
    return _open_hdf5(p, o.dataset, o.data_files_anywhere)


def read_raw(p: Path, o: ReadOptions) -> Opened:
    if o.dataset is not None:
        raise InputRefused(p, f"{lit(p)}: {{dataset}} names a dataset of an HDF5 file, but this is read as raw")
    if o.raw is None:
        raise InputRefused(p, f"{lit(p)}: a raw file needs its layout: give {{raw}}")
    return _open_raw(p, o.raw), None, None, None


def read_metaimage(p: Path, o: ReadOptions) -> Opened:
    _no_options(p, o, "metaimage")
    return _open_metaimage(p, o.data_files_anywhere, o.memory)


def read_nrrd(p: Path, o: ReadOptions) -> Opened:
    _no_options(p, o, "nrrd")
    return _open_nrrd(p, o.data_files_anywhere, o.memory)


def read_nifti(p: Path, o: ReadOptions) -> Opened:
    _no_options(p, o, "nifti")
    return _open_nifti(p, o.memory)


# ----- raw binary ---------------------------------------------------------------------


def element_type(text: Any) -> np.dtype[Any]:
    """The plain numeric element type (bool, integers, floats of at most 8 bytes) that
    ``text`` names, else ValueError: what a raw file's voxels can be read as."""
    try:
        dtype: np.dtype[Any] = np.dtype(text)
    except TypeError:
        raise ValueError(f"{text!r} is not an element type (uint8, uint16, int32, float32, ...)") from None
    if dtype.kind not in "biuf" or dtype.itemsize > 8 or dtype.subdtype is not None:
        raise ValueError(f"{dtype} is not a plain numeric element type")
    return dtype


def _numeric_dtype(text: Any, p: Path, what: str) -> np.dtype[Any]:
    try:
        return element_type(text)
    except ValueError as error:
        raise InputRefused(p, f"{lit(p)}: {what} {lit(error)}") from None


def _mapped(
    p: Path, dtype: np.dtype[Any], shape: tuple[int, ...], offset: int, what: str, header: str
) -> np.memmap[Any, Any]:
    """``shape`` voxels from byte ``offset`` of ``p``, which must hold them and
    nothing after them (a size that does not match is a wrong shape or type)."""
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    size = p.stat().st_size
    need = _claim(shape, dtype)
    if size - offset != need:
        raise InputRefused(
            p,
            f"{lit(p)}: holds {size - offset} bytes of voxels after {offset} bytes of {header}, but {what} "
            f"{' x '.join(map(str, shape))} of {dtype.name} needs {need}",
        )
    if need == 0:
        return cast(np.memmap[Any, Any], np.zeros(shape, dtype))
    return np.memmap(p, dtype=dtype, mode="r", offset=offset, shape=shape)


def _open_raw(p: Path, raw: RawLayout) -> Any:
    shape = tuple(int(s) for s in raw.shape)
    if len(shape) != 3 or min(shape) < 1:
        raise InputRefused(p, f"{lit(p)}: {{shape}} must be three positive sizes Z Y X, got {lit(raw.shape)}")
    if raw.byte_order not in ("little", "big"):
        raise InputRefused(p, f"{lit(p)}: {{byte_order}} must be little or big, got {lit(repr(raw.byte_order))}")
    if raw.header_bytes < 0:
        raise InputRefused(p, f"{lit(p)}: {{header_bytes}} must be 0 or more, got {raw.header_bytes}")
    dtype = _numeric_dtype(raw.dtype, p, "{dtype}").newbyteorder("<" if raw.byte_order == "little" else ">")
    return _mapped(p, dtype, shape, raw.header_bytes, "{shape}", "header")


# ----- HDF5 ---------------------------------------------------------------------------


class _H5Dataset:
    """One dataset of an HDF5 file read by hyperslabs through its own chunks. The
    file is opened for each read, so that the reader pickles as a path and a name
    and a dask task in another process reads its block itself."""

    def __init__(self, path: Path, name: str, shape: tuple[int, ...], dtype: np.dtype[Any], chunks: Any) -> None:
        self.path, self.name, self.shape, self.dtype = path, name, shape, dtype
        self.ndim = len(shape)
        if chunks is not None:
            self.chunks = tuple(int(c) for c in chunks)
        state = path.stat()
        self._stamp = (state.st_size, state.st_mtime_ns)

    def __getitem__(self, key: Any) -> np.ndarray[Any, Any]:
        import h5py

        with h5py.File(self.path, "r") as f:
            return np.asarray(f[self.name][key])

    def __dask_tokenize__(self) -> Any:
        return ("voxelworks-hdf5", str(self.path), self.name, self._stamp)


def _volumes_in(f: Any) -> list[str]:
    import h5py

    found: list[str] = []

    def visit(name: str, node: Any) -> None:
        if isinstance(node, h5py.Dataset) and len(node.shape) == 3:
            found.append("/" + name)

    f.visititems(visit)
    return found


def _other_file_link(f: Any, name: str) -> tuple[str, str, str] | None:
    """The first link into another file on the way to ``name``, as (where, file,
    path of ``name`` in that file), else None. The path is walked a name at a
    time, each soft link replaced by its target, so that no other file is
    opened by the library's own rules to find out."""
    import h5py

    parts = [part for part in name.split("/") if part]
    at, i, hops = "", 0, 0
    while i < len(parts):
        at = f"{at}/{parts[i]}"
        link = f.get(at, getlink=True)
        if isinstance(link, h5py.ExternalLink):
            return at, str(link.filename), "/".join([str(link.path).rstrip("/"), *parts[i + 1 :]])
        if isinstance(link, h5py.SoftLink) and hops < 64:
            hops += 1
            target = str(link.path) if str(link.path).startswith("/") else f"{at.rsplit('/', 1)[0]}/{link.path}"
            parts, at, i = [part for part in target.split("/") if part] + parts[i + 1 :], "", 0
            continue
        if link is None:
            return None
        i += 1
    return None


def _open_hdf5(p: Path, dataset: str | None, anywhere: bool = False) -> Opened:
    h5py = _need("h5py", "hdf5", "HDF5")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    try:
        f = h5py.File(p, "r")
    except OSError as error:
        raise ValueError(f"{p}: is not a readable HDF5 file ({' '.join(str(error).split())})") from None
    with contextlib.ExitStack() as opened:
        opened.enter_context(f)
        if dataset is None:
            volumes = _volumes_in(f)
            known = [name for name in KNOWN_DATASETS if name in volumes]
            if len(volumes) == 1 or len(known) == 1:
                dataset = (known or volumes)[0]
            else:
                listed = ", ".join(volumes) if volumes else "none"
                raise InputRefused(
                    p, f"{lit(p)}: name the dataset to read with {{dataset}} (3-D datasets: {lit(listed)})"
                )
        # Links into other files are followed here, to files in the linking file's
        # folder or below unless allowed anywhere, and never by the library, which
        # looks for their files in places of its own.
        holder, where, name = p, f, dataset
        for _ in range(16):
            elsewhere = _other_file_link(where, name)
            if elsewhere is None:
                break
            at, target, inside = elsewhere
            if not anywhere and not (holder.parent / target).resolve().is_relative_to(holder.parent.resolve()):
                raise InputRefused(
                    holder,
                    f"{lit(holder)}: {lit(at)} is a link to {lit(target)}:{lit(inside)} in a file outside its "
                    "folder, which is not followed; open that file itself, or pass {data_files_anywhere}",
                )
            holder = holder.parent / target
            if not holder.is_file():
                raise ValueError(f"{p}: {at} is a link into {holder}, which is not a file")
            try:
                where = opened.enter_context(h5py.File(holder, "r"))
            except OSError as error:
                raise ValueError(f"{p}: {at} is a link into {holder}, which is not a readable HDF5 file") from error
            name = inside
        node = where.get(name)
        if node is None:
            volumes = _volumes_in(f)
            raise ValueError(
                f"{p}: holds no dataset {dataset} (3-D datasets: {', '.join(volumes) if volumes else 'none'})"
            )
        if not isinstance(node, h5py.Dataset):
            raise ValueError(f"{p}: {dataset} is a group, not a dataset (3-D datasets: {', '.join(_volumes_in(f))})")
        shape, dtype = tuple(node.shape), np.dtype(node.dtype)
        if len(shape) != 3:
            raise ValueError(f"{p}: dataset {dataset} is {len(shape)}-D of shape {shape}; a volume is 3-D (z, y, x)")
        if dtype.kind not in "biuf":
            raise ValueError(f"{p}: dataset {dataset} holds {dtype}, not numbers")
        plist = node.id.get_create_plist()
        if not anywhere and (plist.get_external_count() > 0 or plist.get_layout() == h5py.h5d.VIRTUAL):
            raise InputRefused(
                p,
                f"{lit(p)}: dataset {lit(dataset)} keeps its voxels in other files (external or virtual storage), "
                "which are not read; pass {data_files_anywhere} to read them",
            )
        for i in range(plist.get_nfilters()):
            code, _, _, name = plist.get_filter(i)
            if not h5py.h5z.filter_avail(code):
                label = name.decode(errors="replace") if isinstance(name, bytes) else str(name)
                raise ValueError(
                    f"{p}: dataset {dataset} is compressed with filter {code} ({label or 'unnamed'}), which is not "
                    "installed here (pip install hdf5plugin provides the common ones)"
                )
        spacing, unit = _hdf5_calibration(node, p, shape)
        source = _H5Dataset(holder, node.name, shape, dtype, node.chunks)
    return source, None, spacing, unit


def _hdf5_calibration(node: Any, p: Path, shape: Sequence[int]) -> tuple[tuple[float, float, float] | None, str | None]:
    """The voxel size an HDF5 dataset records: ``element_size_um`` (z, y, x in
    micrometres), or ``spacing``/``voxel_size``/``pixel_size`` (one number or z, y,
    x) with ``unit``/``units``, on the dataset or its parent group. The first of
    these found is the file's voxel size, used or (unusable) ignored."""
    for holder in (node, node.parent):
        attrs = holder.attrs
        if "element_size_um" in attrs:
            field = f"{holder.name} attribute element_size_um"
            found = _spacing(attrs["element_size_um"], p, field, shape, one_for_all=True)
            return found, "um" if found else None
        for key in ("spacing", "voxel_size", "pixel_size"):
            if key in attrs:
                found = _spacing(attrs[key], p, f"{holder.name} attribute {key}", shape, one_for_all=True)
                unit = attrs.get("unit", attrs.get("units"))
                if isinstance(unit, bytes):
                    unit = unit.decode(errors="replace")
                return found, normal_unit(unit) if found else None
    return None, None


# ----- MetaImage ----------------------------------------------------------------------

_MET_TYPES = {
    "MET_CHAR": "i1",
    "MET_UCHAR": "u1",
    "MET_SHORT": "i2",
    "MET_USHORT": "u2",
    "MET_INT": "i4",
    "MET_UINT": "u4",
    "MET_LONG": "i4",
    "MET_ULONG": "u4",
    "MET_LONG_LONG": "i8",
    "MET_ULONG_LONG": "u8",
    "MET_FLOAT": "f4",
    "MET_DOUBLE": "f8",
}
_TRUE = ("true", "1", "yes")


def _metaimage_header(p: Path) -> tuple[dict[str, str], int]:
    """The ``Key = Value`` lines up to ElementDataFile (the last one), and the
    byte at which the data of a .mha follow."""
    fields: dict[str, str] = {}
    with open(p, "rb") as f:
        for _ in range(256):
            line = f.readline(4096)
            if not line:
                break
            text = line.decode("latin-1").strip()
            if not text:
                continue
            key, sep, value = text.partition("=")
            if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key.strip()):
                break
            fields[key.strip()] = value.strip()
            if key.strip() == "ElementDataFile":
                return fields, f.tell()
    raise ValueError(f"{p}: is not a MetaImage header (no ElementDataFile line among its first lines)")


def _open_metaimage(p: Path, anywhere: bool = False, memory: int | None = None) -> Opened:
    fields, end = _metaimage_header(p)
    dims = fields.get("NDims", "")
    size = fields.get("DimSize", "").split()
    if dims != "3" or len(size) != 3:
        raise ValueError(f"{p}: is a {dims or '?'}-D MetaImage of size {' '.join(size) or '?'}; a volume is 3-D")
    try:
        shape = tuple(int(s) for s in reversed(size))
    except ValueError:
        raise ValueError(f"{p}: DimSize {' '.join(size)} is not three whole numbers") from None
    if min(shape) < 1:
        raise ValueError(f"{p}: DimSize {' '.join(size)} must be three positive whole numbers")
    kind = fields.get("ElementType", "")
    if kind not in _MET_TYPES:
        raise ValueError(f"{p}: ElementType {kind or '(none)'} is not one of {', '.join(_MET_TYPES)}")
    channels = fields.get("ElementNumberOfChannels", "1")
    if channels != "1":
        raise ValueError(f"{p}: holds {channels} channels a voxel; a volume has one")
    big = any(fields.get(k, "").lower() in _TRUE for k in ("BinaryDataByteOrderMSB", "ElementByteOrderMSB"))
    dtype = np.dtype(_MET_TYPES[kind]).newbyteorder(">" if big else "<")
    name = fields["ElementDataFile"]
    if name.upper() == "LOCAL":
        data = p
    elif name.upper().startswith("LIST") or "%" in name or " " in name.strip():
        raise ValueError(f"{p}: keeps its slices in several files ({name}); one data file is read")
    else:
        data = _data_file(p, name, "ElementDataFile", anywhere)
        end = 0
    text = fields.get("HeaderSize", "0") or "0"
    try:
        header = int(text)
    except ValueError:
        header = -2
    if header < -1:
        raise ValueError(f"{p}: HeaderSize {text} is neither a number of bytes nor -1 (the data end the file)")
    spacing = fields.get("ElementSpacing") or fields.get("ElementSize")
    field = "ElementSpacing" if fields.get("ElementSpacing") else "ElementSize"
    calibration = _spacing(list(reversed(spacing.split())), p, field, shape) if spacing else None
    need = _claim(shape, dtype)
    if fields.get("CompressedData", "").lower() in _TRUE:
        voxels = _inflate(p, data, end + max(header, 0), "zlib", need, memory, "DimSize of " + dtype.name)
        return voxels.view(dtype).reshape(shape), None, calibration, None
    if header == -1:  # the data are the file's last bytes, after the header text of a .mha
        available = data.stat().st_size - end
        if available < need:
            raise ValueError(
                f"{p}: holds {available} bytes of voxels after {end} bytes of header, but DimSize "
                f"{' x '.join(map(str, shape))} of {dtype.name} needs {need}"
            )
        header = available - need
    return _mapped(data, dtype, shape, end + header, "DimSize", "header"), None, calibration, None


# ----- NRRD ---------------------------------------------------------------------------

_NRRD_TYPES = {
    "i1": ("signed char", "int8", "int8_t"),
    "u1": ("uchar", "unsigned char", "uint8", "uint8_t"),
    "i2": ("short", "short int", "signed short", "signed short int", "int16", "int16_t"),
    "u2": ("ushort", "unsigned short", "unsigned short int", "uint16", "uint16_t"),
    "i4": ("int", "signed int", "int32", "int32_t"),
    "u4": ("uint", "unsigned int", "uint32", "uint32_t"),
    "i8": ("longlong", "long long", "long long int", "signed long long", "signed long long int", "int64", "int64_t"),
    "u8": ("ulonglong", "unsigned long long", "unsigned long long int", "uint64", "uint64_t"),
    "f4": ("float",),
    "f8": ("double",),
}
_NRRD_DTYPE = {name: code for code, names in _NRRD_TYPES.items() for name in names}


_NRRD_SIZE_FIELDS = ("spacings", "space directions")
_NRRD_HEADER_LINES = 4096


def _nrrd_header(p: Path, nrrd: Any) -> tuple[dict[str, Any], int, dict[str, Any]]:
    """The header's fields as pynrrd parses them, the byte at which attached data
    follow the blank line, and the voxel-size fields parsed on their own (None
    for one that cannot be parsed): a malformed size does not make the volume
    unreadable."""
    lines: list[bytes] = []
    end = 0
    with open(p, "rb") as f:
        while True:
            line = f.readline(1 << 16)
            if not line:
                break
            if len(lines) >= _NRRD_HEADER_LINES:
                raise ValueError(f"{p}: is not a readable NRRD file (no end of its header in its first lines)")
            end += len(line)
            if lines and not line.strip():
                break
            lines.append(line)
    kept, sizes = lines[:1], {}
    for line in lines[1:]:
        field = line.decode("latin-1").split(":", 1)[0].strip()
        if field in _NRRD_SIZE_FIELDS and not line.startswith(b"#"):
            try:
                sizes[field] = nrrd.read_header(lines[:1] + [line])[field]
            except Exception:  # pynrrd's errors for a field it cannot parse
                sizes[field] = line.decode("latin-1").split(":", 1)[1].strip()
        else:
            kept.append(line)
    try:
        header = nrrd.read_header(kept)
    except Exception as error:  # pynrrd's own errors for a file that is not NRRD
        raise ValueError(f"{p}: is not a readable NRRD file ({' '.join(str(error).split())})") from None
    return dict(header), end, sizes


def _nrrd_spacing(p: Path, sizes: dict[str, Any], shape: Sequence[int]) -> tuple[float, float, float] | None:
    if "spacings" in sizes:
        found = sizes["spacings"]
        values = list(reversed(found)) if isinstance(found, np.ndarray) else found
        return _spacing(values, p, "spacings", shape)
    if "space directions" in sizes:
        found = sizes["space directions"]
        if isinstance(found, np.ndarray) and found.ndim == 2 and found.shape[0] == 3:
            with np.errstate(over="ignore", invalid="ignore"):
                found = list(reversed(np.sqrt((np.asarray(found, float) ** 2).sum(axis=1))))
        return _spacing(found, p, "space directions", shape)
    return None


def _after_lines(data: Path, start: int, count: int) -> int:
    """The byte that follows ``count`` lines from byte ``start`` of ``data``, found
    by reading those lines only."""
    at = start
    with open(data, "rb") as f:
        f.seek(start)
        for _ in range(count):
            while True:
                piece = f.read(1 << 16)
                if not piece:
                    raise ValueError(f"{data}: ends before the {count} lines to skip")
                cut = piece.find(b"\n")
                if cut >= 0:
                    at += cut + 1
                    f.seek(at)
                    break
                at += len(piece)
    return at


def _open_nrrd(p: Path, anywhere: bool = False, memory: int | None = None) -> Opened:
    nrrd = _need("nrrd", "nrrd", "NRRD")
    header, end, sizes_fields = _nrrd_header(p, nrrd)
    sizes = [int(s) for s in np.asarray(header.get("sizes", [])).ravel()]
    if int(header.get("dimension", 0)) != 3 or len(sizes) != 3:
        raise ValueError(f"{p}: is a {header.get('dimension')}-D NRRD of sizes {sizes}; a volume is 3-D")
    if min(sizes) < 1:
        raise ValueError(f"{p}: sizes {sizes} must be three positive whole numbers")
    code = _NRRD_DTYPE.get(str(header.get("type", "")).strip())
    if code is None:
        raise ValueError(f"{p}: element type {header.get('type')!r} is not a plain numeric type")
    dtype = np.dtype(code).newbyteorder(">" if header.get("endian") == "big" else "<")
    shape = (sizes[2], sizes[1], sizes[0])
    spacing = _nrrd_spacing(p, sizes_fields, shape)
    units = [normal_unit(u) for u in header.get("space units", header.get("units", []))]
    unit = units[0] if spacing and units and all(u == units[0] for u in units) else None
    name = header.get("data file", header.get("datafile"))
    data = p
    if name is not None:
        name = str(name).strip()
        if name.upper().startswith("LIST") or len(name.split()) > 1:
            raise ValueError(f"{p}: keeps its data in several files ({name}); one data file is read")
        data, end = _data_file(p, name, "data file", anywhere), 0
    line_skip = int(header.get("line skip", header.get("lineskip", 0)))
    byte_skip = int(header.get("byte skip", header.get("byteskip", 0)))
    if line_skip < 0 or byte_skip < -1:
        raise ValueError(f"{p}: line skip {line_skip} and byte skip {byte_skip} must be >= 0 (byte skip -1: the end)")
    start = _after_lines(data, end, line_skip) if line_skip else end
    need = _claim(shape, dtype)
    encoding = str(header.get("encoding", "")).lower()
    what = "sizes " + " x ".join(map(str, sizes)) + " of " + dtype.name
    if encoding == "raw":
        if byte_skip == -1:  # the data are the file's last bytes
            available = data.stat().st_size - start
            if available < need:
                raise ValueError(f"{p}: its data file holds {available} bytes after its skips, but {what} needs {need}")
            start += available - need
        else:
            start += byte_skip
        return _mapped(data, dtype, shape, start, "sizes", "header and skips"), None, spacing, unit
    if encoding in ("gzip", "gz", "bzip2", "bz2"):
        # pynrrd's reading: a byte skip counts decompressed bytes; -1 leaves none before the voxels.
        kind = "gzip" if encoding.startswith("gz") else "bzip2"
        voxels = _inflate(p, data, start, kind, need, memory, what, skip=max(byte_skip, 0))
        return voxels.view(dtype).reshape(shape), None, spacing, unit
    if encoding not in ("ascii", "text", "txt"):
        raise ValueError(f"{p}: its encoding {header.get('encoding')!r} is not read (raw, gzip, bzip2 or ascii)")
    # Text: parsed into the claimed number of values and one more, which would be one too many.
    _budgeted(p, need, memory, what)
    count = need // dtype.itemsize
    with open(data, "rb") as f, warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # numpy's word for text that is not numbers
        f.seek(start)
        try:
            values = np.fromfile(f, dtype.newbyteorder("="), count=count + 1, sep=" ")
        except (DeprecationWarning, ValueError) as error:
            raise ValueError(f"{p}: its text data cannot be read ({' '.join(str(error).split())})") from None
    if values.size != count:
        held = "more than" if values.size > count else f"only {values.size} of"
        raise ValueError(f"{p}: its data hold {held} the {count} numbers {what} needs")
    return values.reshape(shape), None, spacing, unit


# ----- NIfTI --------------------------------------------------------------------------


def _open_nifti(p: Path, memory: int | None = None) -> Opened:
    nib = _need("nibabel", "nifti", "NIfTI")
    try:
        image = nib.load(str(p))  # the header only
    except Exception as error:  # nibabel's ImageFileError and the gzip module's errors
        raise ValueError(f"{p}: is not a readable NIfTI file ({' '.join(str(error).split())})") from None
    header = image.header
    shape = tuple(int(s) for s in image.shape)
    while len(shape) > 3 and shape[-1] == 1:  # a single time point
        shape = shape[:-1]
    if len(shape) != 3:
        raise ValueError(f"{p}: is {len(shape)}-D of shape {tuple(image.shape)}; a volume is 3-D")
    # NIfTI's [i, j, k] = (x, y, z) with i fastest is (z, y, x) in C order.
    zyx = (shape[2], shape[1], shape[0])
    spacing = _spacing(list(reversed([float(z) for z in header.get_zooms()[:3]])), p, "pixdim", zyx)
    unit = normal_unit(header.get_xyzt_units()[0]) if spacing else None
    dtype = _numeric_dtype(np.dtype(header.get_data_dtype()), p, "element type")
    proxy = image.dataobj
    offset = int(getattr(proxy, "offset", header.get_data_offset()))
    stored: Any
    if str(p).lower().endswith(".gz"):
        # The whole file is one gzip stream: the header, then the voxels.
        what = f"its header's shape {' x '.join(map(str, zyx))} of {dtype.name}"
        stored = _inflate(p, p, 0, "gzip", _claim(zyx, dtype), memory, what, skip=offset)
        stored = stored.view(dtype).reshape(zyx)
    else:
        stored = _mapped(p, dtype, zyx, offset, "its header's shape", "header")
    slope, inter = getattr(proxy, "slope", 1.0), getattr(proxy, "inter", 0.0)
    if (slope, inter) == (1.0, 0.0):
        return stored, None, spacing, unit
    from voxelworks.io._mapped import Scaled

    # The values are the stored ones scaled, on every path and in every block alike.
    return Scaled(stored, slope, inter), None, spacing, unit


# ----- calibration in: TIFF and OME-Zarr ----------------------------------------------


def tiff_calibration(tif: Any) -> tuple[tuple[float, float, float] | None, str | None]:
    """The voxel size a TIFF records: OME-XML physical sizes, ImageJ's
    ``spacing`` and ``unit`` with the x and y resolution tags (pixels per unit),
    or the spacing and unit that this package writes into a non-ImageJ TIFF's
    description. The resolution unit tag is not read: ImageJ's description
    names the unit, and the package's own description gives the sizes."""
    where = getattr(tif.filehandle, "path", None) or tif.filename
    if tif.is_ome and tif.ome_metadata:
        found = _ome_tiff_calibration(tif.ome_metadata, where)
        if found[0] is not None:
            return found
    page = tif.pages[0]
    ij = tif.imagej_metadata if tif.is_imagej else None
    shaped = tif.shaped_metadata[0] if tif.is_shaped and tif.shaped_metadata else None
    if ij is None and not (isinstance(shaped, dict) and "spacing" in shaped):
        return None, None
    if isinstance(shaped, dict) and "spacing" in shaped:
        spacing = _spacing(shaped.get("spacing"), where, "description spacing")
        return spacing, normal_unit(shaped.get("unit")) if spacing else None
    assert ij is not None
    tags = page.tags

    def size(tag: str) -> float:
        value = tags.get(tag)
        if value is None:
            return 1.0
        num, den = value.value
        return float(den) / float(num) if num else math.nan

    unit = normal_unit(ij.get("unit"))
    values = [ij.get("spacing", 1.0), size("YResolution"), size("XResolution")]
    if unit is None and values == [1.0, 1.0, 1.0]:
        return None, None
    spacing = _spacing(values, where, "ImageJ spacing with YResolution and XResolution")
    return spacing, unit if spacing else None


def _ome_tiff_calibration(xml: str, where: Any = "OME-TIFF") -> tuple[tuple[float, float, float] | None, str | None]:
    try:
        root = ElementTree.fromstring(xml)
    except ElementTree.ParseError:
        return None, None
    for node in root.iter():
        if node.tag.rsplit("}", 1)[-1] == "Pixels":
            a = node.attrib
            sizes = [a.get(f"PhysicalSize{axis}") for axis in "ZYX"]
            if sizes[1] is None or sizes[2] is None:
                return None, None
            units = {normal_unit(a.get(f"PhysicalSize{axis}Unit", "µm")) for axis in "ZYX"}
            spacing = _spacing([sizes[0] or 1.0, sizes[1], sizes[2]], where, "OME PhysicalSizeZ, Y and X")
            return spacing, units.pop() if spacing and len(units) == 1 else None
    return None, None


def ome_zarr_level(
    group: Any, where: Any = "OME-Zarr"
) -> tuple[Any, tuple[float, float, float] | None, str | None] | None:
    """The full-resolution array of an OME-Zarr group (0.4 ``multiscales`` or 0.5
    under ``ome``) with its spacing and unit, or None for a group that is not one;
    ``where`` names the group in a warning of an unusable scale."""
    attrs = dict(group.attrs)
    scales = attrs.get("multiscales") or attrs.get("ome", {}).get("multiscales")
    if not scales:
        return None
    first = scales[0]
    level = first["datasets"][0]
    array = group[level["path"]]
    axes = first.get("axes", [])
    scale = np.ones(len(array.shape))
    for transforms in (level.get("coordinateTransformations", []), first.get("coordinateTransformations", [])):
        for t in transforms:
            if t.get("type") == "scale" and len(t.get("scale", [])) == len(scale):
                scale = scale * np.asarray(t["scale"], float)
    spacing = _spacing(scale[-3:], where, "multiscales scale", tuple(array.shape)[-3:]) if len(scale) >= 3 else None
    units = {normal_unit(a.get("unit")) for a in axes[-3:] if isinstance(a, dict)}
    unit = units.pop() if spacing and len(units) == 1 else None
    return array, spacing, unit


# ----- calibration out ----------------------------------------------------------------

# The element types an ImageJ hyperstack holds; others are written as plain TIFF
# with the resolution tags and this package's description (ImageJ cannot show them).
IMAGEJ_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))


# The key of an ImageJ description that marks the label volumes this package
# writes in an ImageJ type (uint16 or float32): read back as uint32 labels.
LABELS_KEY = "voxelworks_labels"


def imagej_tiff_args(
    dtype: np.dtype[Any], spacing: Sequence[float] | None, unit: str | None, labels: bool = False
) -> dict[str, Any]:
    """tifffile.imwrite's arguments that record the voxel size so that every
    reader gets it. An ImageJ hyperstack (uint8, uint16, float32) holds ImageJ's
    ``spacing`` and ``unit`` and the resolution tags in pixels per that unit, with
    no resolution unit (1), as Fiji reads it. Another type holds the spacing and
    unit in the package's description and the resolution tags in pixels per
    centimetre (unit 3) where the unit is a length, else with no unit: never in
    TIFF's default inch. ``labels``: a hyperstack marked as labels converted to
    an ImageJ type (``LABELS_KEY``), with or without a voxel size."""
    marked = {LABELS_KEY: True} if labels and np.dtype(dtype) in IMAGEJ_DTYPES else {}
    if spacing is None and unit is None:
        if marked:
            return {"photometric": "minisblack", "imagej": True, "metadata": {"axes": "ZYX", **marked}}
        return {"photometric": "minisblack"}
    z, y, x = (float(s) for s in (spacing or (1.0, 1.0, 1.0)))
    name = unit or "pixel"
    args: dict[str, Any] = {"photometric": "minisblack", "resolution": (1.0 / x, 1.0 / y), "resolutionunit": 1}
    if np.dtype(dtype) in IMAGEJ_DTYPES:
        args.update(imagej=True, metadata={"axes": "ZYX", "spacing": z, "unit": name, **marked})
        return args
    args.update(metadata={"spacing": [z, y, x], "unit": name})
    metres = checks.METRES.get(normal_unit(unit) or "")
    if metres is not None:
        centimetres = metres / 1e-2
        args.update(resolution=(1.0 / (x * centimetres), 1.0 / (y * centimetres)), resolutionunit=3)
    return args


def tiff_marked_labels(tif: Any) -> bool:
    """Whether a TIFF is an ImageJ hyperstack of labels that this package wrote
    in an ImageJ type (``LABELS_KEY``)."""
    ij = tif.imagej_metadata if tif.is_imagej else None
    return isinstance(ij, dict) and ij.get(LABELS_KEY) is True


def pyramid_levels(shape: Sequence[int], edge: int | None = None) -> int:
    """How many levels below the full resolution: halvings until the largest
    edge is at most ``edge`` (PYRAMID_EDGE)."""
    limit = PYRAMID_EDGE if edge is None else edge
    levels, size = 0, max(shape)
    while size > limit and min(s // 2 ** (levels + 1) for s in shape) >= 1:
        levels, size = levels + 1, size // 2
    return levels


def ome_zarr_metadata(
    name: str, levels: int, spacing: Sequence[float] | None, unit: str | None, labels: bool
) -> dict[str, Any]:
    """The NGFF 0.4 ``multiscales`` attribute of a (z, y, x) pyramid."""
    d = [float(s) for s in (spacing or (1.0, 1.0, 1.0))]
    axis_unit = _NGFF_UNITS.get(unit or "", unit) if unit else None
    axes = [{"name": a, "type": "space", **({"unit": axis_unit} if axis_unit else {})} for a in "zyx"]
    datasets = [
        {"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [s * 2**k for s in d]}]}
        for k in range(levels + 1)
    ]
    return {
        "multiscales": [
            {
                "version": "0.4",
                "name": name,
                "axes": axes,
                "datasets": datasets,
                "type": "subsample (nearest)" if labels else "mean of 2 x 2 x 2",
                "metadata": {"spacing": d, **({"unit": unit} if unit else {})},
            }
        ]
    }


def _halve(block: np.ndarray[Any, Any], labels: bool) -> np.ndarray[Any, Any]:
    """One level down: every second voxel (labels), or the mean of each 2 x 2 x 2
    cube summed in float64 and rounded back to the element type (grey). An odd
    edge's last voxel is dropped."""
    z, y, x = (s // 2 * 2 for s in block.shape)
    if labels:
        return np.ascontiguousarray(block[:z:2, :y:2, :x:2])
    cubes = block[:z, :y, :x].astype(np.float64).reshape(z // 2, 2, y // 2, 2, x // 2, 2)
    mean = cubes.mean(axis=(1, 3, 5))
    if block.dtype.kind in "iub":
        info = np.iinfo(block.dtype) if block.dtype.kind != "b" else None
        mean = np.rint(mean)
        if info is not None:
            mean = np.clip(mean, info.min, info.max)
    return mean.astype(block.dtype)


def create_array(group: Any, name: str, shape: tuple[int, ...], chunks: tuple[int, ...], dtype: Any) -> Any:
    """An array of zeros named ``name`` in a zarr group, in the group's format."""
    if hasattr(group, "create_array"):  # zarr 3
        return group.create_array(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=0)
    return group.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype, fill_value=0)


def open_group(path: str, mode: str) -> Any:
    """A zarr group in format 2, which NGFF 0.4 readers expect."""
    import zarr

    major = int(zarr.__version__.split(".", 1)[0])
    return cast(Any, zarr).open_group(path, mode=mode, **({"zarr_format": 2} if major >= 3 else {}))


def write_ome_zarr(
    volume: Any,
    path: Path,
    run: Callable[[Any], Any],
    *,
    spacing: Sequence[float] | None,
    unit: str | None,
    labels: bool,
    name: str,
) -> None:
    """An OME-Zarr 0.4 image at ``path`` (a new folder): the volume (a dask array
    of regular chunks) at level ``0`` and, while its largest edge exceeds
    PYRAMID_EDGE, halved levels ``1``, ``2``, ... computed from the level written
    before (a resumable run writes its level 0 itself, then ``write_pyramid``)."""
    import dask.array as da

    group = open_group(str(path), "w")
    chunks = tuple(int(c) for c in volume.chunksize)
    array = create_array(group, "0", tuple(volume.shape), chunks, volume.dtype)
    run(da.store(volume, array, lock=False, compute=False))
    write_pyramid(group, volume.dtype, spacing=spacing, unit=unit, labels=labels, name=name, run=run)


def write_pyramid(
    group: Any,
    dtype: Any,
    *,
    spacing: Sequence[float] | None,
    unit: str | None,
    labels: bool,
    name: str,
    run: Callable[[Any], Any],
) -> None:
    """The levels below ``group``'s level 0 and the group's ``multiscales``."""
    import dask.array as da

    levels = pyramid_levels(group["0"].shape)
    for k in range(1, levels + 1):
        above = group[str(k - 1)]
        source = cast(Any, da).from_array(above, chunks=tuple(2 * (c // 2) or 2 for c in above.chunks), name=False)
        lower = source.map_blocks(
            _halve,
            labels,
            chunks=tuple(tuple(max(1, c // 2) for c in axis) for axis in source.chunks),
            dtype=np.dtype(dtype),
        )
        shape = tuple(s // 2 for s in above.shape)
        lower = lower[: shape[0], : shape[1], : shape[2]]
        lower = lower.rechunk(lower.chunksize)
        target = create_array(group, str(k), shape, tuple(int(c) for c in lower.chunksize), dtype)
        run(da.store(lower, target, lock=False, compute=False))
    group.attrs.update(ome_zarr_metadata(name, levels, spacing, unit, labels))


def ngff_scale(path: str | os.PathLike[str]) -> Mapping[str, Any]:
    """The ``multiscales`` of an OME-Zarr folder, for a reader that checks it."""
    return dict(open_group(str(path), "r").attrs)
