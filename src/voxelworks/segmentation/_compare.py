"""``compare_labels(truth, found)``: how a segmentation's grains answer a known one.

One contingency table, the voxels each pair of labels shares, is counted with a
bincount over pair codes (or a sort of them where the table would be too large), and
every verdict is read from it in integer arithmetic: a pair matches when its
intersection over union is at least one half, 2 * shared >= |t| + |f| - shared.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from voxelworks._core import checks

FN = "voxelworks.compare_labels"
# Pair tables up to this many cells (or 4 per voxel) are counted with a bincount;
# larger ones by sorting the pair codes of the voxels both volumes label.
DENSE_CELLS = 2**24


@dataclass(frozen=True, eq=False)
class LabelComparison:
    """The verdicts of ``compare_labels``, each an ascending int64 array of labels.

    ``matches``: (k, 2) pairs (truth, found) whose intersection over union is at least
    0.5, one to one, ascending truth; ``iou``: their float64 intersection over union.
    ``splits``: truth grains that two or more found grains each cover by at least
    ``share`` of the truth grain's voxels. ``merges``: found grains that cover two or
    more truth grains, each by at least ``share`` of the found grain's voxels (the rule
    of ``splits`` with the volumes swapped). ``misses``: truth grains without a match;
    ``false_grains``: found grains without a match. ``truth_grains``, ``found_grains``:
    the labels present (> 0) in each volume. ``counts``: the numbers of each, as a dict.
    """

    matches: np.ndarray[Any, Any]
    iou: np.ndarray[Any, Any]
    splits: np.ndarray[Any, Any]
    merges: np.ndarray[Any, Any]
    misses: np.ndarray[Any, Any]
    false_grains: np.ndarray[Any, Any]
    truth_grains: int
    found_grains: int
    share: float

    @property
    def counts(self) -> dict[str, int]:
        """truth, found, matched, split, merged, missed and false: the numbers of grains."""
        return {
            "truth": self.truth_grains,
            "found": self.found_grains,
            "matched": len(self.matches),
            "split": len(self.splits),
            "merged": len(self.merges),
            "missed": len(self.misses),
            "false": len(self.false_grains),
        }


def _label_volume(x: np.ndarray[Any, Any], argument: str) -> tuple[np.ndarray[Any, Any], int, Any]:
    """The labels as flat indices, the largest index, and the labels the indices stand
    for (None where they are the labels themselves; else the volume's labels sorted,
    0 first, when the largest label is far above the voxel count)."""
    flat = x.reshape(-1)
    if flat.size == 0:
        return flat.astype(np.intp), 0, None
    low, high = int(flat.min()), int(flat.max())
    if low < 0:
        raise checks.ArgumentError(FN, argument, f"must not be negative (0 = background), got {low} ({flat.dtype})")
    if high > np.iinfo(np.int64).max:  # the verdicts name labels as int64
        raise checks.ArgumentError(FN, argument, f"must fit in int64 (at most 2**63 - 1), got {high} ({flat.dtype})")
    if high <= max(DENSE_CELLS, flat.size):
        return flat.astype(np.intp, copy=False), high, None
    values, inverse = np.unique(flat, return_inverse=True)
    index = np.asarray(inverse, np.intp).reshape(-1)
    if values[0] != 0:  # index 0 stays the background
        values = np.concatenate([np.zeros(1, values.dtype), values])
        index += 1
    return index, len(values) - 1, values


def _originals(values: Any, indices: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """The labels of ``indices`` as the caller numbered them."""
    return np.asarray(indices if values is None else values[indices], dtype=np.int64)


def compare_labels(truth: Any, found: Any, *, share: float = 0.1) -> LabelComparison:
    """Compares a label volume ``found`` with a known one ``truth`` (same shape,
    non-negative integers, 0 = background), grain by grain; returns a ``LabelComparison``.

    A truth grain t and a found grain f match when their intersection over union is at
    least 0.5; a grain has at most one match (two overlaps above one half would share
    voxels), and where exactly 0.5 ties one grain with two, the pair of lowest
    (truth, found) labels is taken first. ``splits`` and ``merges`` use ``share`` (in
    (0, 0.5], default 0.1): a truth grain is split when at least two found grains each
    hold ``share`` of its voxels or more, and a found grain is a merge when at least two
    truth grains each hold ``share`` of its voxels or more (compared in float64: shared
    >= share * size). A grain may be split (or a merge) and matched at once. Exact: the
    table counts voxels in int64, and the verdicts on it are integer comparisons.
    Either volume may be a file opened by ``voxelworks.io.open_volume``, read whole.
    """
    truth = np.asarray(checks.labels(checks.opened(truth, FN, "truth", check=checks.labels), FN, "truth"))
    found = np.asarray(checks.labels(checks.opened(found, FN, "found", check=checks.labels), FN, "found"))
    if truth.shape != found.shape:
        raise checks.ArgumentError(
            FN, "found", f"has shape {found.shape}, but truth has shape {truth.shape}; both must be on one grid"
        )
    t, t_top, t_labels = _label_volume(truth, "truth")
    f, f_top, f_labels = _label_volume(found, "found")
    ratio = checks.number(share, FN, "share", 0.0, True)
    if ratio > 0.5:
        raise checks.ArgumentError(
            FN, "share", f"must lie in (0, 0.5] (two parts above one half cannot be), got {ratio}"
        )

    t_size = np.bincount(t, minlength=t_top + 1).astype(np.int64)
    f_size = np.bincount(f, minlength=f_top + 1).astype(np.int64)
    both = (t > 0) & (f > 0)
    codes = t[both].astype(np.int64) * (f_top + 1) + f[both].astype(np.int64)
    del both
    cells = (t_top + 1) * (f_top + 1)
    if cells <= max(DENSE_CELLS, 4 * t.size):
        table = np.bincount(codes, minlength=cells)
        code = np.flatnonzero(table)
        shared = table[code].astype(np.int64)
        del table
    else:
        code, counted = np.unique(codes, return_counts=True)
        shared = counted.astype(np.int64)
    del codes
    pt, pf = code // (f_top + 1), code % (f_top + 1)  # ascending (truth, found)
    union = t_size[pt] + f_size[pf] - shared

    # Above one half a match is unique both ways; at exactly one half, first come first served.
    match = 2 * shared > union
    taken_t = np.zeros(t_top + 1, bool)
    taken_f = np.zeros(f_top + 1, bool)
    taken_t[pt[match]] = True
    taken_f[pf[match]] = True
    for k in np.flatnonzero(2 * shared == union):
        if not (taken_t[pt[k]] or taken_f[pf[k]]):
            match[k] = taken_t[pt[k]] = taken_f[pf[k]] = True

    holds_t = shared >= ratio * t_size[pt]
    holds_f = shared >= ratio * f_size[pf]
    split = np.flatnonzero(np.bincount(pt[holds_t], minlength=t_top + 1) >= 2)
    merge = np.flatnonzero(np.bincount(pf[holds_f], minlength=f_top + 1) >= 2)
    present_t = t_size > 0
    present_f = f_size > 0
    present_t[0] = present_f[0] = False
    miss = np.flatnonzero(present_t & ~taken_t)
    false = np.flatnonzero(present_f & ~taken_f)

    pairs = np.stack([_originals(t_labels, pt[match]), _originals(f_labels, pf[match])], axis=1)
    return LabelComparison(
        matches=pairs.reshape(-1, 2),
        iou=shared[match] / union[match],
        splits=_originals(t_labels, split),
        merges=_originals(f_labels, merge),
        misses=_originals(t_labels, miss),
        false_grains=_originals(f_labels, false),
        truth_grains=int(present_t.sum()),
        found_grains=int(present_f.sum()),
        share=ratio,
    )
