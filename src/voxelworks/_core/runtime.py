"""What the process runs on: the threads its passes use and the C allocator's
behaviour under chunked work (glibc's arenas and the memory handed back)."""

from __future__ import annotations

import os
from typing import Any


def threads() -> int:
    """The cores this process may run on (its affinity, which taskset and
    container limits set), the number of threads its passes use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def _libc() -> Any:
    """glibc, or None where the C library is another (or cannot be loaded)."""
    import ctypes
    import ctypes.util

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        return libc if hasattr(libc, "malloc_trim") and hasattr(libc, "mallopt") else None
    except OSError:  # pragma: no cover - no C library by that name
        return None


def share_allocator_arenas(threads: int) -> None:
    """At most ``threads`` malloc arenas (glibc gives each new thread its own, up
    to 8 per core): chunks freed by one worker thread are then reused by the
    next instead of staying resident in an arena of their own. For a process
    that runs chunked work; call it before the worker threads start."""
    libc = _libc()
    if libc is not None:
        libc.mallopt(-8, max(1, threads))  # M_ARENA_MAX


def trim_memory() -> None:
    """Hands the memory freed after a chunked computation back to the system, so
    that the resident peak of what follows starts from what is still in use."""
    libc = _libc()
    if libc is not None:
        libc.malloc_trim(0)
