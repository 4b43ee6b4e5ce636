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
NRRD, zlib MetaImage) is decompressed whole when it is opened.
"""

from __future__ import annotations

import math
import os
import re
import xml.etree.ElementTree as ElementTree
import zlib
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple, cast

import numpy as np

__all__ = [
    "FORMATS",
    "RawLayout",
    "MissingExtra",
    "format_of",
    "split_dataset",
    "open_format",
    "tiff_calibration",
    "ome_zarr_level",
    "normal_unit",
    "imagej_tiff_args",
    "write_ome_zarr",
    "ome_zarr_metadata",
    "pyramid_levels",
    "PYRAMID_EDGE",
]

FORMATS = ("hdf5", "raw", "metaimage", "nrrd", "nifti")
_SUFFIXES = {
    ".h5": "hdf5",
    ".hdf5": "hdf5",
    ".hdf": "hdf5",
    ".nxs": "hdf5",
    ".raw": "raw",
    ".mhd": "metaimage",
    ".mha": "metaimage",
    ".nrrd": "nrrd",
    ".nhdr": "nrrd",
    ".nii": "nifti",
}
# The datasets that tomography layouts keep their projections' reconstruction in
# (DXchange, NeXus NXtomo), looked for first where a file holds several.
KNOWN_DATASETS = ("/exchange/data", "/entry/data/data", "/entry/instrument/detector/data")
# Levels of an OME-Zarr pyramid are added while the largest edge of the last one
# exceeds this many voxels.
PYRAMID_EDGE = 256


class MissingExtra(ImportError):
    """A reader's library is not installed; the message names the extra."""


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
    name = path.name.lower()
    if name.endswith(".nii.gz"):
        return "nifti"
    fmt = _SUFFIXES.get(path.suffix.lower())
    if fmt is None and raw is not None and path.is_file():
        return "raw"  # the layout was given: whatever the name, it is read as raw voxels
    return fmt


def split_dataset(path: Path, dataset: str | None) -> tuple[Path, str | None]:
    """``scan.h5:/exchange/data`` as the file and the dataset, where the whole
    name is not itself a file or folder."""
    text = str(path)
    if path.exists() or ":" not in text:
        return path, dataset
    head, _, tail = text.rpartition(":")
    if head and tail.startswith("/") and Path(head).is_file():
        if dataset is not None and dataset != tail:
            raise ValueError(f"{path}: names dataset {tail}, but --dataset names {dataset}")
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


def _spacing(values: Any) -> tuple[float, float, float] | None:
    """Three positive finite sizes (z, y, x), else None: a file that records no
    usable size is as one that records none."""
    if values is None:
        return None
    try:
        out = tuple(float(v) for v in values)
    except (TypeError, ValueError):
        return None
    if len(out) != 3 or not all(math.isfinite(v) and v > 0 for v in out):
        return None
    return out[0], out[1], out[2]


# (source, page reader or None, spacing, unit) of an opened file
Opened = tuple[Any, Any, tuple[float, float, float] | None, str | None]


def open_format(p: Path, fmt: str, *, dataset: str | None = None, raw: RawLayout | None = None) -> Opened:
    """(source, page reader or None, spacing, unit) of a volume file in one of
    FORMATS; ``io.open_volume`` makes the Volume."""
    if fmt == "hdf5":
        return _open_hdf5(p, dataset)
    if dataset is not None:
        raise ValueError(f"{p}: --dataset names a dataset of an HDF5 file, but this is read as {fmt}")
    if fmt == "raw":
        if raw is None:
            raise ValueError(f"{p}: a raw file needs its layout: give --shape Z Y X and --dtype")
        return _open_raw(p, raw), None, None, None
    if raw is not None:
        raise ValueError(f"{p}: --shape and --dtype describe a raw file, but this is read as {fmt}")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    if fmt == "metaimage":
        return _open_metaimage(p)
    if fmt == "nrrd":
        return _open_nrrd(p)
    return _open_nifti(p)


# ----- raw binary ---------------------------------------------------------------------


def _numeric_dtype(text: Any, p: Path, what: str) -> np.dtype[Any]:
    try:
        dtype: np.dtype[Any] = np.dtype(text)
    except TypeError:
        raise ValueError(f"{p}: {what} {text!r} is not an element type (uint8, uint16, int32, float32, ...)") from None
    if dtype.kind not in "biuf" or dtype.itemsize > 8 or dtype.subdtype is not None:
        raise ValueError(f"{p}: {what} {dtype} is not a plain numeric element type")
    return dtype


def _mapped(
    p: Path, dtype: np.dtype[Any], shape: tuple[int, ...], offset: int, what: str, header: str
) -> np.memmap[Any, Any]:
    """``shape`` voxels from byte ``offset`` of ``p``, which must hold them and
    nothing after them (a size that does not match is a wrong shape or type)."""
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    size = p.stat().st_size
    need = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    if size - offset != need:
        raise ValueError(
            f"{p}: holds {size - offset} bytes of voxels after {offset} bytes of {header}, but {what} "
            f"{' x '.join(map(str, shape))} of {dtype.name} needs {need}"
        )
    if need == 0:
        return cast(np.memmap[Any, Any], np.zeros(shape, dtype))
    return np.memmap(p, dtype=dtype, mode="r", offset=offset, shape=shape)


def _open_raw(p: Path, raw: RawLayout) -> Any:
    shape = tuple(int(s) for s in raw.shape)
    if len(shape) != 3 or min(shape) < 1:
        raise ValueError(f"{p}: --shape must be three positive sizes Z Y X, got {raw.shape}")
    if raw.byte_order not in ("little", "big"):
        raise ValueError(f"{p}: --byte-order must be little or big, got {raw.byte_order!r}")
    if raw.header_bytes < 0:
        raise ValueError(f"{p}: --header-bytes must be 0 or more, got {raw.header_bytes}")
    dtype = _numeric_dtype(raw.dtype, p, "--dtype").newbyteorder("<" if raw.byte_order == "little" else ">")
    return _mapped(p, dtype, shape, raw.header_bytes, "--shape", "header")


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


def _open_hdf5(p: Path, dataset: str | None) -> Opened:
    h5py = _need("h5py", "hdf5", "HDF5")
    if not p.is_file():
        raise ValueError(f"{p}: not a file")
    try:
        f = h5py.File(p, "r")
    except OSError as error:
        raise ValueError(f"{p}: is not a readable HDF5 file ({' '.join(str(error).split())})") from None
    with f:
        if dataset is None:
            volumes = _volumes_in(f)
            known = [name for name in KNOWN_DATASETS if name in volumes]
            if len(volumes) == 1 or len(known) == 1:
                dataset = (known or volumes)[0]
            else:
                listed = ", ".join(volumes) if volumes else "none"
                raise ValueError(f"{p}: name the dataset to read with --dataset (3-D datasets: {listed})")
        node = f.get(dataset)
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
        for i in range(plist.get_nfilters()):
            code, _, _, name = plist.get_filter(i)
            if not h5py.h5z.filter_avail(code):
                label = name.decode(errors="replace") if isinstance(name, bytes) else str(name)
                raise ValueError(
                    f"{p}: dataset {dataset} is compressed with filter {code} ({label or 'unnamed'}), which is not "
                    "installed here (pip install hdf5plugin provides the common ones)"
                )
        spacing, unit = _hdf5_calibration(node)
        source = _H5Dataset(p, node.name, shape, dtype, node.chunks)
    return source, None, spacing, unit


def _hdf5_calibration(node: Any) -> tuple[tuple[float, float, float] | None, str | None]:
    """The voxel size an HDF5 dataset records: ``element_size_um`` (z, y, x in
    micrometres), or ``spacing``/``voxel_size``/``pixel_size`` (one number or z, y,
    x) with ``unit``/``units``, on the dataset or its parent group."""
    for holder in (node, node.parent):
        attrs = holder.attrs
        if "element_size_um" in attrs:
            return _spacing(np.broadcast_to(np.asarray(attrs["element_size_um"], float).ravel(), 3)), "um"
        for key in ("spacing", "voxel_size", "pixel_size"):
            if key in attrs:
                try:
                    values = np.asarray(attrs[key], float).ravel()
                except (TypeError, ValueError):
                    continue
                if values.size not in (1, 3):
                    continue
                unit = attrs.get("unit", attrs.get("units"))
                if isinstance(unit, bytes):
                    unit = unit.decode(errors="replace")
                return _spacing(np.broadcast_to(values, 3)), normal_unit(unit)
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


def _open_metaimage(p: Path) -> Opened:
    fields, end = _metaimage_header(p)
    dims = fields.get("NDims", "")
    size = fields.get("DimSize", "").split()
    if dims != "3" or len(size) != 3:
        raise ValueError(f"{p}: is a {dims or '?'}-D MetaImage of size {' '.join(size) or '?'}; a volume is 3-D")
    try:
        shape = tuple(int(s) for s in reversed(size))
    except ValueError:
        raise ValueError(f"{p}: DimSize {' '.join(size)} is not three whole numbers") from None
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
        data = p.parent / name
        if not data.is_file():
            raise ValueError(f"{p}: its data file {data} does not exist")
        end = 0
    header = int(fields.get("HeaderSize", "0") or 0)
    spacing = fields.get("ElementSpacing") or fields.get("ElementSize")
    calibration = _spacing(list(reversed(spacing.split()))) if spacing else None
    if fields.get("CompressedData", "").lower() in _TRUE:
        with open(data, "rb") as f:
            f.seek(end + max(header, 0))
            try:
                voxels = zlib.decompress(f.read())
            except zlib.error as error:
                raise ValueError(f"{p}: its compressed data cannot be read ({error})") from None
        need = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        if len(voxels) != need:
            raise ValueError(f"{p}: its data hold {len(voxels)} bytes, but DimSize of {dtype.name} needs {need}")
        return np.frombuffer(voxels, dtype).reshape(shape), None, calibration, None
    if header == -1:  # the data are the file's last bytes
        end = data.stat().st_size - int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        header = 0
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


def _open_nrrd(p: Path) -> Opened:
    nrrd = _need("nrrd", "nrrd", "NRRD")
    try:
        header = nrrd.read_header(str(p))
    except Exception as error:  # pynrrd's own errors for a file that is not NRRD
        raise ValueError(f"{p}: is not a readable NRRD file ({' '.join(str(error).split())})") from None
    sizes = [int(s) for s in np.asarray(header.get("sizes", [])).ravel()]
    if int(header.get("dimension", 0)) != 3 or len(sizes) != 3:
        raise ValueError(f"{p}: is a {header.get('dimension')}-D NRRD of sizes {sizes}; a volume is 3-D")
    code = _NRRD_DTYPE.get(str(header.get("type", "")).strip())
    if code is None:
        raise ValueError(f"{p}: element type {header.get('type')!r} is not a plain numeric type")
    dtype = np.dtype(code).newbyteorder(">" if header.get("endian") == "big" else "<")
    shape = (sizes[2], sizes[1], sizes[0])
    spacing: Any = None
    if "spacings" in header:
        spacing = list(reversed(np.asarray(header["spacings"], float)))
    elif "space directions" in header:
        directions = np.asarray(header["space directions"], dtype=float)
        if directions.shape[0] == 3:
            spacing = list(reversed(np.sqrt((directions**2).sum(axis=1))))
    units = [normal_unit(u) for u in header.get("space units", header.get("units", []))]
    unit = units[0] if units and all(u == units[0] for u in units) else None
    plain = header.get("encoding") == "raw" and not any(
        k in header for k in ("data file", "datafile", "line skip", "lineskip", "byte skip", "byteskip")
    )
    if plain:
        with open(p, "rb") as f:
            head = f.read(1 << 16)
        end = head.find(b"\n\n")
        if end >= 0:
            return _mapped(p, dtype, shape, end + 2, "sizes", "header"), None, _spacing(spacing), unit
    try:
        data, _ = nrrd.read(str(p), index_order="C")
    except Exception as error:  # a truncated or damaged compressed body
        raise ValueError(f"{p}: its data cannot be read ({' '.join(str(error).split())})") from None
    return np.ascontiguousarray(data), None, _spacing(spacing), unit


# ----- NIfTI --------------------------------------------------------------------------


def _open_nifti(p: Path) -> Opened:
    nib = _need("nibabel", "nifti", "NIfTI")
    try:
        image = nib.load(str(p))
    except Exception as error:  # nibabel's ImageFileError and the gzip module's errors
        raise ValueError(f"{p}: is not a readable NIfTI file ({' '.join(str(error).split())})") from None
    header = image.header
    shape = tuple(int(s) for s in image.shape)
    while len(shape) > 3 and shape[-1] == 1:  # a single time point
        shape = shape[:-1]
    if len(shape) != 3:
        raise ValueError(f"{p}: is {len(shape)}-D of shape {tuple(image.shape)}; a volume is 3-D")
    zooms = [float(z) for z in header.get_zooms()[:3]]
    spacing = _spacing(list(reversed(zooms)))
    unit = normal_unit(header.get_xyzt_units()[0])
    slope, inter = header.get_slope_inter()
    scaled = slope not in (None, 1.0) or inter not in (None, 0.0)
    dtype = np.dtype(header.get_data_dtype())
    zyx = (shape[2], shape[1], shape[0])
    if not scaled and not str(p).lower().endswith(".gz"):
        # NIfTI's [i, j, k] = (x, y, z) with i fastest is (z, y, x) in C order.
        offset = int(getattr(image.dataobj, "offset", header.get_data_offset()))
        data = _mapped(p, _numeric_dtype(dtype, p, "element type"), zyx, offset, "its header's shape", "header")
        return data, None, spacing, unit
    try:
        data = np.asanyarray(image.dataobj)
    except Exception as error:  # a truncated gzip stream
        raise ValueError(f"{p}: its data cannot be read ({' '.join(str(error).split())})") from None
    return np.ascontiguousarray(data.reshape(shape).transpose(2, 1, 0)), None, spacing, unit


# ----- calibration in: TIFF and OME-Zarr ----------------------------------------------


def tiff_calibration(tif: Any) -> tuple[tuple[float, float, float] | None, str | None]:
    """The voxel size a TIFF records: OME-XML physical sizes, ImageJ's
    ``spacing`` and ``unit`` with the x and y resolution tags (pixels per unit),
    or the spacing and unit that this package writes into a non-ImageJ TIFF's
    description."""
    if tif.is_ome and tif.ome_metadata:
        found = _ome_tiff_calibration(tif.ome_metadata)
        if found[0] is not None:
            return found
    page = tif.pages[0]
    ij = tif.imagej_metadata if tif.is_imagej else None
    shaped = tif.shaped_metadata[0] if tif.is_shaped and tif.shaped_metadata else None
    if ij is None and not (isinstance(shaped, dict) and "spacing" in shaped):
        return None, None
    if isinstance(shaped, dict) and "spacing" in shaped:
        return _spacing(shaped.get("spacing")), normal_unit(shaped.get("unit"))
    assert ij is not None
    tags = page.tags

    def size(tag: str) -> float:
        value = tags.get(tag)
        if value is None:
            return 1.0
        num, den = value.value
        return float(den) / float(num) if num else math.nan

    z = float(ij.get("spacing", 1.0))
    unit = normal_unit(ij.get("unit"))
    spacing = _spacing([z, size("YResolution"), size("XResolution")])
    if unit is None and spacing == (1.0, 1.0, 1.0):
        return None, None
    return spacing, unit


def _ome_tiff_calibration(xml: str) -> tuple[tuple[float, float, float] | None, str | None]:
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
            return _spacing([sizes[0] or 1.0, sizes[1], sizes[2]]), units.pop() if len(units) == 1 else None
    return None, None


def ome_zarr_level(group: Any) -> tuple[Any, tuple[float, float, float] | None, str | None] | None:
    """The full-resolution array of an OME-Zarr group (0.4 ``multiscales`` or 0.5
    under ``ome``) with its spacing and unit, or None for a group that is not one."""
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
    spacing = _spacing(scale[-3:]) if len(scale) >= 3 else None
    units = {normal_unit(a.get("unit")) for a in axes[-3:] if isinstance(a, dict)}
    unit = units.pop() if len(units) == 1 else None
    return array, spacing, unit


# ----- calibration out ----------------------------------------------------------------

# The element types an ImageJ hyperstack holds; others are written as plain TIFF
# with the resolution tags and this package's description (ImageJ cannot show them).
IMAGEJ_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))


def imagej_tiff_args(dtype: np.dtype[Any], spacing: Sequence[float] | None, unit: str | None) -> dict[str, Any]:
    """tifffile.imwrite's arguments that record the voxel size as Fiji reads it
    (ImageJ ``spacing`` and ``unit``, resolution tags in pixels per unit)."""
    if spacing is None and unit is None:
        return {"photometric": "minisblack"}
    z, y, x = (float(s) for s in (spacing or (1.0, 1.0, 1.0)))
    name = unit or "pixel"
    args: dict[str, Any] = {"photometric": "minisblack", "resolution": (1.0 / x, 1.0 / y)}
    if np.dtype(dtype) in IMAGEJ_DTYPES:
        args.update(imagej=True, metadata={"axes": "ZYX", "spacing": z, "unit": name})
    else:
        args.update(metadata={"spacing": [z, y, x], "unit": name})
    return args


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
