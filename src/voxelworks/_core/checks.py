"""Every argument check of the package and its message, written once.

The public functions (``voxelworks.measure``, ``smooth``, ``porosity``, …), the
chunked adapter and the command line all call these. A refusal names the
function, the argument, what was expected and what came:
``voxelworks.smooth: sigma must be positive, got -1.0``. ``ArgumentError.argument``
is the parameter's name as the function calls it, so that the command line can
name its own option (``--sigma``) or file instead.
"""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from voxelworks._core.graph import is_dask

_SIZE_UNITS = {"": 1, "B": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}
INT32_MAX = 2**31 - 1

# The values a choice takes, listed once: the functions check against them and
# the command line offers them.
KERNELS = ("box", "gauss")  # the named windows of smooth and segment's smoothing
SOLID = ("bright", "dark")  # which side of segment's threshold the grains are
THRESHOLDS = ("otsu", "local")  # segment's named thresholds (else a grey value)
SPLITS = ("watershed", "none")  # how segment parts the solid into grains
CONNECTIVITIES = (6, 18, 26)  # the neighbours through which labels touch (faces, + edges, + corners)
WEIGHTS = ("count", "area")  # what a contact weighs in the fabric tensors


class ArgumentError(ValueError):
    """A value the function cannot work with; ``argument`` names the parameter."""

    def __init__(self, fn: str, argument: str, detail: str) -> None:
        super().__init__(f"{fn}: {argument} {detail}")
        self.function, self.argument, self.detail = fn, argument, detail


class ElementTypeError(TypeError):
    """An array of an element type the function cannot work with."""

    def __init__(self, fn: str, argument: str, detail: str) -> None:
        super().__init__(f"{fn}: {argument} {detail}")
        self.function, self.argument, self.detail = fn, argument, detail


def one_line(error: BaseException) -> str:
    """An error's message on one line (its type's name where it has none)."""
    return " ".join((str(error) or type(error).__name__).split())


# ----- volumes --------------------------------------------------------------------------


def volume(x: Any, fn: str, argument: str) -> Any:
    """A 3-D NumPy array (anything array-like is converted) or dask array."""
    if not is_dask(x):
        x = np.asarray(x)
    if x.ndim != 3:
        raise ArgumentError(fn, argument, f"must be a 3-D (z, y, x) volume, got shape {tuple(x.shape)}")
    if is_dask(x) and any(math.isnan(c) for axis in x.chunks for c in axis):
        raise ArgumentError(
            fn, argument, "has unknown chunk sizes (as after boolean indexing); call its compute_chunk_sizes() first"
        )
    return x


def labels(x: Any, fn: str, argument: str = "labels") -> Any:
    x = volume(x, fn, argument)
    dtype = np.dtype(x.dtype)
    if not np.issubdtype(dtype, np.integer):
        raise ElementTypeError(
            fn, argument, f"must be an integer label volume (0 = background), got element type {dtype}"
        )
    return x


def label_range(low: int, high: int, dtype: np.dtype[Any], fn: str, argument: str = "labels") -> None:
    if low < 0:
        raise ArgumentError(fn, argument, f"must not be negative, got {low} ({dtype})")
    if high > 0xFFFFFFFF:
        raise ArgumentError(fn, argument, f"must fit in 32 bits (at most 4294967295), got {high} ({dtype})")


def numeric(x: Any, fn: str, argument: str) -> Any:
    x = volume(x, fn, argument)
    dtype = np.dtype(x.dtype)
    if not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise ElementTypeError(fn, argument, f"must hold integer or floating-point values, got element type {dtype}")
    return x


def same_grid(x: Any, shape: tuple[int, ...], fn: str, argument: str, other: str) -> Any:
    x = numeric(x, fn, argument)
    if tuple(x.shape) != tuple(shape):
        raise ArgumentError(
            fn,
            argument,
            f"has shape {tuple(x.shape)}, but {other} have shape {tuple(shape)}; both must be on the same grid",
        )
    return x


def binary(x: Any, fn: str, argument: str = "binary") -> Any:
    x = volume(x, fn, argument)
    dtype = np.dtype(x.dtype)
    if dtype != np.bool_ and not np.issubdtype(dtype, np.integer):
        raise ElementTypeError(fn, argument, f"must hold integers 0 .. 255 (or true/false), got element type {dtype}")
    return x


def binary_range(low: int, high: int, fn: str, argument: str = "binary") -> None:
    if low < 0 or high > 255:
        raise ArgumentError(fn, argument, f"values must lie in 0 .. 255, got {low} .. {high}")


# ----- opened files ---------------------------------------------------------------------
#
# Every function that takes a volume takes a file opened without reading it
# (``voxelworks.io.open_volume``'s Volume) as well, and with it the voxel size
# and unit the file records. The rule, for every function alike: a ``spacing``
# given wins over the file's (as the command line's --spacing does, but without
# a warning), the file's unit going with it unless the two agree; with none
# given, the first volume argument (in the signature's order) that records a
# voxel size gives it and its unit; else 1 1 1 and no unit.

DEFAULT_SPACING = (1.0, 1.0, 1.0)


def is_opened(x: Any) -> bool:
    """A volume opened without reading it: ``voxelworks.io.Volume`` or anything
    shaped like one (read by duck typing, since io imports this module)."""
    return not isinstance(x, np.ndarray) and all(
        hasattr(x, a) for a in ("read", "chunked", "spacing", "unit", "shape", "dtype")
    )


def header(x: Any) -> np.ndarray[Any, Any]:
    """An opened volume's shape and element type as an array that holds no voxels
    (every index reads one zero), for the checks that look at nothing else."""
    shape = tuple(int(n) for n in x.shape)
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.dtype(x.dtype)), shape, (0,) * len(shape))


def opened(
    x: Any,
    fn: str,
    argument: str,
    *,
    check: Callable[[Any, str, str], Any] | None = None,
    chunked: bool | Callable[[tuple[int, ...]], bool] = False,
) -> Any:
    """``x`` as the function works with it: an opened volume read whole, or as a
    dask array read chunk by chunk where ``chunked`` says so (a bool, or a rule
    on the volume's shape: a function's memory budget); anything else as given.
    ``check(volume, fn, argument)`` looks at the opened volume's shape and
    element type before a voxel is read (its refusals are the array's)."""
    if not is_opened(x):
        return x
    if check is not None:
        check(header(x), fn, argument)
    shape = tuple(int(n) for n in x.shape)
    if chunked(shape) if callable(chunked) else chunked:
        return x.chunked()
    return x.read()


def calibration(
    given: Any, volumes: Sequence[Any], fn: str, argument: str = "spacing"
) -> tuple[tuple[float, float, float], str | None]:
    """The spacing (z, y, x) a function works with and its unit, by the rule
    above: ``given`` (None: not given) against the voxel sizes that the opened
    volumes among ``volumes`` record."""
    source = next((v for v in volumes if is_opened(v) and v.spacing is not None), None)
    if source is None:
        return spacing(DEFAULT_SPACING if given is None else given, fn, argument), None
    if given is None:
        try:
            return spacing(source.spacing, fn, argument), source.unit
        except ArgumentError as error:
            where = getattr(source, "path", "the opened volume")
            raise ArgumentError(fn, argument, f"recorded by {where} {error.detail}") from None
    space = spacing(given, fn, argument)
    agree = np.allclose(space, source.spacing, rtol=1e-6, atol=0)
    return space, source.unit if agree else None


def recorded(table: Any, space: Sequence[float], unit: str | None) -> Any:
    """A table (pandas DataFrame or Series) with the spacing it was measured with
    and that spacing's unit in its ``attrs``, as ``write_table`` keeps them."""
    table.attrs["spacing"] = [float(s) for s in space]
    table.attrs["unit"] = unit
    return table


# ----- numbers --------------------------------------------------------------------------


# The voxel sizes accepted: squared distances across a volume of up to 2**20
# voxels along each axis then stay finite in float32, the type of the distance
# maps, and that of one voxel stays a normal float32 (a larger spacing turns
# distances to inf and merges grains; a smaller one rounds them to 0 and loses
# every grain, both without a word).
SPACING_MIN, SPACING_MAX = 1e-12, 1e12


def spacing(value: Any, fn: str, argument: str = "spacing") -> tuple[float, float, float]:
    """One number or three (z, y, x), each positive and finite, with a voxel volume
    that is a positive finite float64, and each within SPACING_MIN .. SPACING_MAX."""
    try:
        values = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ArgumentError(fn, argument, f"must be one number or three (z, y, x), got {value!r}") from None
    if values.ndim == 0:
        values = np.repeat(values, 3)
    if values.shape != (3,):
        raise ArgumentError(fn, argument, f"must be one number or three (z, y, x), got {value!r}")
    z, y, x = (float(v) for v in values)
    if not all(math.isfinite(v) and v > 0 for v in (z, y, x)):
        raise ArgumentError(fn, argument, f"must be positive and finite, got {(z, y, x)}")
    cube = z * y * x
    # A quotient, not a square: Python's float power raises OverflowError.
    if not (math.isfinite(cube) and cube > 0 and max(z, y, x) <= math.sqrt(np.finfo(np.float64).max) / 2.0**32):
        raise ArgumentError(
            fn, argument, f"must give a voxel volume and second moments that float64 holds, got {(z, y, x)}"
        )
    if not SPACING_MIN <= min(z, y, x) <= max(z, y, x) <= SPACING_MAX:
        raise ArgumentError(
            fn,
            argument,
            f"must lie within {SPACING_MIN:g} .. {SPACING_MAX:g} along each axis, so that distances stay "
            f"finite and non-zero in float32, got {(z, y, x)}",
        )
    return z, y, x


def integer(value: Any, fn: str, argument: str, low: int, high: int) -> int:
    """A Python integer (not a float, not a bool) within low .. high."""
    if isinstance(value, bool):
        raise ArgumentError(fn, argument, f"must be an integer, got {value!r}")
    try:
        v = operator.index(value)
    except TypeError:
        raise ArgumentError(fn, argument, f"must be an integer, got {value!r}") from None
    if not low <= v <= high:
        raise ArgumentError(fn, argument, f"must lie in {low} .. {high}, got {v}")
    return v


def choice(value: Any, choices: Sequence[Any], fn: str, argument: str) -> Any:
    """One of a few allowed values (compared with ==; a bool is never a number here)."""
    if isinstance(value, bool) or value not in choices:
        allowed = ", ".join(repr(c) for c in choices[:-1]) + f" or {choices[-1]!r}"
        raise ArgumentError(fn, argument, f"must be {allowed}, got {value!r}")
    return value


def odd_size(value: Any, fn: str, argument: str = "size") -> int:
    v = integer(value, fn, argument, 1, INT32_MAX)
    if v % 2 == 0:
        raise ArgumentError(fn, argument, f"must be an odd number of voxels (1, 3, 5, ...), got {v}")
    return v


def positive(value: Any, fn: str, argument: str) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ArgumentError(fn, argument, f"must be a number, got {value!r}") from None
    if not (v > 0 and math.isfinite(v)):
        raise ArgumentError(fn, argument, f"must be positive and finite, got {v}")
    return v


def window(kernel_shape: Sequence[int], shape: Sequence[int], fn: str, argument: str = "kernel") -> None:
    """A window of odd extents whose half-widths fit in the volume."""
    if len(kernel_shape) != 3 or any(e % 2 == 0 for e in kernel_shape):
        raise ArgumentError(
            fn, argument, f"must be 3-D with an odd extent on every axis, got shape {tuple(kernel_shape)}"
        )
    half = tuple(int(e) // 2 for e in kernel_shape)
    if any(h > n for h, n in zip(half, shape, strict=True)):
        raise ArgumentError(fn, argument, f"half-widths {half} exceed the volume's shape {tuple(shape)}")


def weights(kernel: Any, fn: str, argument: str = "kernel") -> np.ndarray[Any, Any]:
    """The kernel as float32 weights: finite, with a sum that is neither zero
    nor infinite (the average divides by it)."""
    k = np.ascontiguousarray(np.asarray(kernel), dtype=np.float32)
    if k.ndim != 3:
        raise ArgumentError(fn, argument, f"must be 3-D with an odd extent on every axis, got shape {k.shape}")
    with np.errstate(over="ignore", invalid="ignore"):
        total = float(k.astype(np.float64).sum())
    if not np.all(np.isfinite(k)) or total == 0 or not math.isfinite(total):
        raise ArgumentError(
            fn,
            argument,
            f"must hold finite float32 weights with a non-zero sum, got weights from "
            f"{float(np.nanmin(k)) if k.size else 0:g} to "
            f"{float(np.nanmax(k)) if k.size else 0:g} summing to {total:g}",
        )
    return k


def points(pts: Any, fn: str, argument: str = "points") -> np.ndarray[Any, Any]:
    """(N, 3) rows of whole (z, y, x) voxel coordinates that fit in int32."""
    p = np.asarray(pts)
    if p.ndim != 2 or p.shape[1] != 3:
        raise ArgumentError(fn, argument, f"must be rows of (z, y, x), an (N, 3) array, got shape {p.shape}")
    if p.dtype == np.bool_ or not (np.issubdtype(p.dtype, np.integer) or np.issubdtype(p.dtype, np.floating)):
        raise ElementTypeError(fn, argument, f"must hold whole voxel coordinates, got element type {p.dtype}")
    if np.issubdtype(p.dtype, np.floating) and not np.all(np.isfinite(p) & (p == np.round(p))):
        raise ArgumentError(fn, argument, "must hold whole voxel coordinates, got fractions or non-finite values")
    if p.size and (p.min() < -(2**31) or p.max() > INT32_MAX):
        raise ArgumentError(fn, argument, f"coordinates must fit in 32 bits, got {p.min()} .. {p.max()}")
    return np.ascontiguousarray(p, dtype=np.int32)


def mesh(faces: Any, vertices: Any, fn: str) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Triangles as (F, 3) uint32 vertex indices and vertices as (V, 3) float64,
    each triangle naming vertices that exist."""
    v = np.asarray(vertices)
    if v.ndim != 2 or v.shape[1] != 3 or not (np.issubdtype(v.dtype, np.number) and v.dtype != np.bool_):
        raise ArgumentError(fn, "vertices", f"must be (V, 3) numbers, 3-D points, got shape {v.shape} of {v.dtype}")
    f = np.asarray(faces)
    if f.ndim != 2 or f.shape[1] != 3 or not (np.issubdtype(f.dtype, np.integer) or f.size == 0):
        raise ArgumentError(fn, "faces", f"must be (F, 3) integer vertex indices, got shape {f.shape} of {f.dtype}")
    if len(f) == 0:
        raise ArgumentError(fn, "faces", "holds no triangles")
    if f.min() < 0 or f.max() >= len(v):
        raise ArgumentError(
            fn, "faces", f"name vertices {int(f.min())} .. {int(f.max())}, but there are {len(v)} vertices"
        )
    if len(v) > 0xFFFFFFFF:
        raise ArgumentError(fn, "vertices", f"number {len(v)}; 32-bit indices reach at most 4294967296")
    return np.ascontiguousarray(f, dtype=np.uint32), np.ascontiguousarray(v, dtype=np.float64)


# ----- memory budget --------------------------------------------------------------------


def physical_memory() -> int:
    try:
        return int(os.sysconf("SC_PAGE_SIZE")) * int(os.sysconf("SC_PHYS_PAGES"))
    except (ValueError, OSError, AttributeError):  # pragma: no cover - not Linux
        return 8 * 2**30


MEMINFO = "/proc/meminfo"


def available_memory() -> int:
    """The memory a run can take without pushing other programs out: the
    kernel's estimate (MemAvailable), or the physical memory where it gives none.
    A share of the physical memory would choose an in-memory run that the free
    memory cannot hold."""
    try:
        with open(MEMINFO, encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    fields = line.split()
                    return int(fields[1]) * (2**10 if fields[2:] == ["kB"] else 1)
    except (OSError, ValueError, IndexError):
        pass
    return physical_memory()


def memory(value: Any, fn: str, argument: str = "memory") -> int:
    """A budget in bytes: a number of bytes, or text such as '512M', '8G',
    '2.5GiB', '1000000', or '25%' of the memory available now."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        if value <= 0:
            raise ArgumentError(fn, argument, f"must be a positive number of bytes, got {value}")
        return int(value)
    text = str(value)
    t = text.strip().upper()
    if not t.endswith("%"):
        t = t.removesuffix("B").removesuffix("I")  # 8G, 8GB and 8GiB alike
    try:
        if t.endswith("%"):
            share = float(t[:-1])
            if not 0 < share <= 100:
                raise ValueError
            return max(1, int(available_memory() * share / 100))
        unit = t[-1] if t and t[-1] in _SIZE_UNITS else ""
        number = float(t[: len(t) - len(unit)])
        if not number > 0 or not math.isfinite(number) or number * _SIZE_UNITS[unit] < 1:
            raise ValueError
        return int(number * _SIZE_UNITS[unit])
    except ValueError:
        raise ArgumentError(fn, argument, f"must be a size such as 512M, 8G or 25% of memory, got {text!r}") from None


def size_text(nbytes: float) -> str:
    """A size as people read it: '512 B', '3.2 KiB', '41.0 MiB', '2.5 GiB'."""
    for unit, scale in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if nbytes >= scale:
            return f"{nbytes / scale:.1f} {unit}"
    return f"{int(nbytes)} B"


def over_budget(need: int, budget: int | None) -> bool:
    return budget is not None and need > budget


def needs_chunks(shape: Sequence[int], memory_budget: int | str | None, bytes_per_voxel: int, fn: str) -> bool:
    """Whether work holding ``bytes_per_voxel`` per voxel of a volume of this shape
    takes the chunked path under the budget (bytes, or text such as '8G' or '25%';
    None: no budget): the one rule of every function with a chunked path."""
    budget = None if memory_budget is None else memory(memory_budget, fn)
    return over_budget(voxels(shape) * bytes_per_voxel, budget)


def voxels(shape: Sequence[int]) -> int:
    return int(np.prod(shape, dtype=np.int64))


def within_budget(need: int, budget: int | None, fn: str, what: str, argument: str = "memory") -> None:
    """Refuses work that has no chunked path and needs more than the budget."""
    if over_budget(need, budget):
        raise ArgumentError(
            fn,
            argument,
            f"is {size_text(budget or 0)}, but {what} needs about {size_text(need)} "
            "in memory and has no chunked path; raise the budget to run it",
        )


def counts32(counts: np.ndarray[Any, Any], fn: str) -> np.ndarray[Any, Any]:
    """64-bit voxel counts as the 32-bit volume table, refused where one does not fit."""
    if counts.max(initial=0) > 0xFFFFFFFF:
        L = int(np.argmax(counts))
        raise ValueError(f"{fn}: the volume table is 32-bit, but label {L} has {counts[L]} voxels")
    return counts.astype(np.uint32)


def kernel_shape_known(size: int, shape: Sequence[int], fn: str, argument: str = "size") -> None:
    """The window of a named kernel (size voxels on every axis) against a volume's shape."""
    if any(size // 2 > n for n in shape):
        raise ArgumentError(
            fn, argument, f"is {size}, whose half-width {size // 2} exceeds the volume's shape {tuple(shape)}"
        )


# ----- segment's options ------------------------------------------------------------------


def grey_values(x: Any, fn: str, argument: str = "grey") -> Any:
    """A non-empty 3-D volume of integer or float grey values (not bool)."""
    x = volume(x, fn, argument)
    if np.dtype(x.dtype) == np.bool_:
        raise ElementTypeError(fn, argument, "must hold integer or float grey values, got element type bool")
    x = numeric(x, fn, argument)
    if 0 in x.shape:
        raise ArgumentError(fn, argument, f"is empty, shape {tuple(x.shape)}")
    return x


def number(value: Any, fn: str, argument: str, low: float, strict: bool) -> float:
    """A finite real number (not a bool) at least ``low`` (above it if ``strict``)."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ArgumentError(fn, argument, f"must be a number, got {value!r}")
    v = float(value)
    if not math.isfinite(v) or v < low or (strict and v == low):
        raise ArgumentError(fn, argument, f"must be finite and {'>' if strict else '>='} {low:g}, got {value!r}")
    return v


def count(value: Any, fn: str, argument: str, low: int, what: str = "whole number") -> int:
    """A whole number (not a bool nor a float) at least ``low``."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low:
        raise ArgumentError(fn, argument, f"must be a {what} >= {low}, got {value!r}")
    return int(value)


def threshold(value: Any, fn: str, argument: str = "threshold") -> float | str:
    """A named threshold (``THRESHOLDS``) or a finite grey value."""
    if isinstance(value, str):
        if value not in THRESHOLDS:
            raise ArgumentError(
                fn, argument, f"must be {' or '.join(map(repr, THRESHOLDS))} or a grey value, got {value!r}"
            )
        return value
    return number(value, fn, argument, -math.inf, False)


def threshold_in(value: float, lowest: float, highest: float, fn: str, argument: str = "threshold") -> None:
    """A grey-value threshold inside the grey range it splits."""
    if not lowest <= value <= highest:
        raise ArgumentError(fn, argument, f"{value:g} lies outside the grey range {lowest:g} .. {highest:g}")


def smoothing(value: Any, fn: str, argument: str = "smooth") -> tuple[str, int] | None:
    """None, or a named window and its odd size: (``KERNELS``, 1, 3, 5, ...)."""
    if value is None:
        return None
    if isinstance(value, str) or not isinstance(value, Sequence) or len(value) != 2:
        raise ArgumentError(
            fn, argument, f"must be None or ({' or '.join(map(repr, KERNELS))}, odd size), got {value!r}"
        )
    kind, size = value
    if kind not in KERNELS:
        raise ArgumentError(fn, argument, f"must be ({' or '.join(map(repr, KERNELS))}, size), got kernel {kind!r}")
    if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or size < 1 or size % 2 == 0:
        raise ArgumentError(fn, argument, f"size must be an odd number of voxels (1, 3, 5, ...), got {size!r}")
    return str(kind), int(size)


def local_window(value: Any, threshold: float | str, fn: str, argument: str = "window") -> int | None:
    """The edge of the local threshold's cubic window: an odd whole number >= 3, given
    with ``threshold="local"`` and only then."""
    if threshold != "local":
        if value is not None:
            raise ArgumentError(fn, argument, f"applies to threshold='local', got threshold={threshold!r}")
        return None
    if value is None:
        raise ArgumentError(fn, argument, "must be given with threshold='local' (an odd number of voxels >= 3)")
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 3 or value % 2 == 0:
        raise ArgumentError(fn, argument, f"must be an odd number of voxels >= 3 (3, 5, 7, ...), got {value!r}")
    return int(value)


def marker_distance(value: Any, fn: str, argument: str = "min_distance") -> float | None:
    """None (peaks are not merged by distance) or a positive finite distance."""
    return None if value is None else number(value, fn, argument, 0.0, True)


def dynamic(value: Any, fn: str, argument: str = "h", given: str = "") -> float:
    """A positive height that float32 holds (the markers subtract it in float32,
    as the distance map is); ``given`` says where a derived height came from."""
    v = number(value, fn, argument, 0.0, True)
    if v > float(np.finfo(np.float32).max) or np.float32(v) == 0:
        raise ArgumentError(fn, argument, f"must lie within float32's range (1.4e-45 to 3.4e+38), got {value!r}{given}")
    return v


def distances(space: tuple[float, float, float], shape: Sequence[int], fn: str, argument: str = "spacing") -> None:
    """The distance map is float32 and its squares are summed in float32: a spacing whose
    distances across the volume overflow that would turn the map to infinity."""
    across = math.sqrt(sum((float(n) * s) ** 2 for n, s in zip(shape, space, strict=True)))
    limit = math.sqrt(float(np.finfo(np.float32).max))
    if not across <= limit:
        raise ArgumentError(
            fn,
            argument,
            f"must keep the distances across the volume {tuple(int(n) for n in shape)} within float32's range "
            f"(a diagonal of at most {limit:.3g} units), got {space}",
        )


# Metres per length unit, in the spellings ``formats.normal_unit`` gives.
METRES = {"m": 1.0, "cm": 1e-2, "mm": 1e-3, "um": 1e-6, "nm": 1e-9, "A": 1e-10}


def length_in_voxels(
    text: str | float, spacing: Sequence[float], unit: str | None, fn: str, argument: str, spelled: Any = None
) -> float:
    """A length given as a number of voxels (``"2"``, edges of the finest axis) or as a
    number with its unit (``"13um"``, ``"0.5 mm"``), in voxels of ``spacing``, whose
    unit is ``unit``. ``spelled`` turns a unit's name into the package's spelling. A
    unit is refused where the voxel size has none that it can be converted from."""
    body = str(text).strip()
    cut = len(body)
    while cut and not (body[cut - 1].isdigit() or body[cut - 1] == "."):
        cut -= 1
    number_text, named = body[:cut].strip(), body[cut:].strip()
    try:
        value = float(number_text)
    except ValueError:
        raise ArgumentError(
            fn, argument, f"must be a number of voxels or a length with its unit (such as 13um), got {text!r}"
        ) from None
    if not named or named.lower() in ("vox", "voxel", "voxels"):
        return value
    want = spelled(named) if spelled is not None else named
    if want not in METRES:
        known = ", ".join(METRES)
        raise ArgumentError(fn, argument, f"names the unit {named!r}, which is not a length ({known}), in {text!r}")
    have = spelled(unit) if spelled is not None and unit is not None else unit
    if have not in METRES:
        raise ArgumentError(
            fn,
            argument,
            f"is a length in {named}, but the voxel size has "
            + (f"the unit {unit!r}, not a length" if unit else "no unit")
            + f"; give it in voxels, got {text!r}",
        )
    return value * METRES[want] / METRES[have] / min(float(s) for s in spacing)
