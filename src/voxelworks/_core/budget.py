"""The memory budget of one run, parsed once.

A budget given as a share ('25%') is a share of the memory available when it is
parsed; parsed again later it would be another number. A run parses its budget
once, at its start, and hands the bytes to everything it does: the choice of
the chunked path, the size of dask's chunks, the readers' limit, the
segmentation's windows."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from voxelworks._core import checks

MiB = 2**20


@dataclass(frozen=True)
class Budget:
    """``bytes`` of memory a run may hold; ``given`` is how it was said."""

    bytes: int
    given: str = ""

    @classmethod
    def parse(cls, value: Any, fn: str, argument: str = "memory") -> Budget:
        """A budget from bytes, text ('512M', '8G', '25%' of the memory available
        now) or a Budget already parsed (kept as it is)."""
        if isinstance(value, Budget):
            return value
        return cls(checks.memory(value, fn, argument), str(value))

    def over(self, need: int) -> bool:
        """Whether work that needs ``need`` bytes exceeds the budget."""
        return checks.over_budget(need, self.bytes)

    def refuse_over(self, need: int, fn: str, what: str) -> None:
        """Refuses work with no chunked path that needs more than the budget,
        naming the budget and the need."""
        checks.within_budget(need, self.bytes, fn, what)

    @property
    def chunk_bytes(self) -> int:
        """dask's chunks: small enough that a few per thread fit well inside the
        budget, never below 1 MiB nor above 128 MiB."""
        return max(MiB, min(128 * MiB, self.bytes // 16))

    @contextlib.contextmanager
    def dask(self) -> Iterator[None]:
        """dask configured for a chunked run under this budget (its chunk size,
        and the allocator's arenas shared by the threads that take the tasks)."""
        import dask

        from voxelworks._core.runtime import share_allocator_arenas, threads

        share_allocator_arenas(threads())
        with dask.config.set({"array.chunk-size": self.chunk_bytes}):
            yield
