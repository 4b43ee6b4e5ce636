"""The columns of both tables, declared once: the grain table of ``measure`` (with
its grey columns) and the pairs table of ``contacts`` (with the geometry of each
contact), each column with its element type, unit, space and meaning."""

from __future__ import annotations

from typing import NamedTuple

AXES = "zyx"


class Column(NamedTuple):
    """One column of a table: its name, NumPy element type, unit, the space its
    values live in (voxel: voxel indices and lengths; physical: scaled by the
    spacing; none) and what it holds."""

    name: str
    dtype: str
    unit: str
    space: str
    meaning: str
    # grain, grey (with a grey volume), pair, geometry and interface (the contacts
    # table; interface with a grey volume)
    group: str = "grain"


def _axis_columns(suffix: str, dtype: str, unit: str, space: str, where: str, size: str = "") -> list[Column]:
    moments = [
        Column(
            f"moment_{k}{suffix}",
            dtype,
            unit,
            space,
            f"principal moment of inertia {k} ({('largest', 'middle', 'smallest')[k]}) {where}{size}",
        )
        for k in range(3)
    ]
    axes = [
        Column(
            f"axis_{k}_{a}{suffix}",
            dtype,
            "—",
            space,
            f"{a} component of the unit axis of moment {k}{' (the long axis)' if k == 2 else ''} {where}",
        )
        for k in range(3)
        for a in AXES
    ]
    return moments + axes


# The one schema of both tables (grains, and the pairs of contacts with their
# geometry): the table builders, the docstrings, the README's column tables and
# the figures all read it.
SCHEMA: tuple[Column, ...] = tuple(
    [
        Column("label", "int64", "—", "none", "the grain's label, as in the label volume"),
        Column("voxels", "uint32", "voxels", "voxel", "voxel count (volumes)"),
        Column("volume", "float64", "unit³", "physical", "voxel count × voxel volume"),
    ]
    + [
        Column(
            f"{a}{e}",
            "uint16 or uint32",
            "voxel index",
            "voxel",
            f"{'lowest' if e == 'min' else 'highest'} {a} of the inclusive box (boundingBoxes; uint32 "
            "where the volume is longer than 65,536 voxels along an axis, which boundingBoxes refuses)",
        )
        for a in AXES
        for e in ("min", "max")
    ]
    + [Column(f"centre_{a}", "float32", "voxels", "voxel", f"{a} of the centre of mass (centresOfMass)") for a in AXES]
    + [Column(f"centre_{a}_phys", "float64", "unit", "physical", f"{a} of the centre of mass × spacing") for a in AXES]
    + _axis_columns(
        "", "float32", "voxels × voxel²", "voxel", "in voxel space (momentOfInertia); NaN where it skips the row"
    )
    + _axis_columns(
        "_phys",
        "float64",
        "voxels × unit²",
        "physical",
        "in physical space, from exact sums",
        ": the sum over the voxels of the squared distance to the axis (moment_k at a spacing of 1)",
    )
    + [
        Column("equivalent_diameter", "float64", "unit", "physical", "diameter of the sphere of the grain's volume"),
        Column(
            "elongation",
            "float64",
            "—",
            "physical",
            "√(long / middle) of the principal second moments (1 for "
            "a sphere; inf for a line of voxels, NaN for one voxel)",
        ),
        Column(
            "flatness",
            "float64",
            "—",
            "physical",
            "√(middle / short) of the principal second moments (1 for "
            "a sphere; inf for a flat grain, NaN for a line or one voxel)",
        ),
        Column("touches_border", "bool", "—", "none", "the box reaches a face of the volume (the grain may be cut)"),
        Column(
            "coordination",
            "uint8",
            "labels",
            "none",
            "how many labels the grain touches through a voxel corner (labelContacts; at most 255)",
        ),
        Column("grey_mean", "float64", "grey level", "none", "mean grey value", "grey"),
        Column("grey_std", "float64", "grey level", "none", "population standard deviation of the grey values", "grey"),
        Column(
            "grey_min",
            "int64, uint64 or float",
            "grey level",
            "none",
            "least grey value (int64 for integer grey, uint64 for uint64 grey, else its float type)",
            "grey",
        ),
        Column("grey_max", "int64, uint64 or float", "grey level", "none", "greatest grey value (as grey_min)", "grey"),
        Column("label_a", "int64", "—", "none", "the smaller label of a touching pair", "pair"),
        Column("label_b", "int64", "—", "none", "the larger label of the pair", "pair"),
        Column(
            "voxels",
            "int64",
            "voxels",
            "voxel",
            "voxels of the contact zone: voxels of either label with a neighbour of the other",
            "pair",
        ),
        Column("faces", "int64", "faces", "voxel", "voxel faces the two grains share", "geometry"),
        Column("area", "float64", "unit²", "physical", "area of the shared voxel faces", "geometry"),
    ]
    + [
        Column(f"centre_{a}", "float64", "voxels", "voxel", f"{a} of the mean of the contact zone's voxels", "geometry")
        for a in AXES
    ]
    + [Column(f"centre_{a}_phys", "float64", "unit", "physical", f"centre_{a} × spacing", "geometry") for a in AXES]
    + [
        Column(
            f"normal_{a}",
            "float64",
            "—",
            "physical",
            f"{a} component of the contact's unit normal, from a towards b, fitted to the shared faces "
            "(NaN where they define no plane: see normal_note)",
            "geometry",
        )
        for a in AXES
    ]
    + [
        Column(
            "normal_note",
            "category",
            "—",
            "none",
            "fitted where the normal is defined; else why it is NaN: no shared face (an edge or corner "
            "contact), too few faces (fewer than 6), faces in a line, not flat, faces disagree (the fitted "
            "plane's normal lies more than 30° from the sum of the faces' oriented areas)",
            "geometry",
        )
    ]
    + [
        Column(
            f"branch_{a}",
            "float64",
            "unit",
            "physical",
            f"{a} component of the vector from a's centre to b's (centres as measure gives them, × spacing)",
            "geometry",
        )
        for a in AXES
    ]
    + [
        Column("branch_length", "float64", "unit", "physical", "length of the branch vector", "geometry"),
        Column(
            "branch_angle",
            "float64",
            "degrees",
            "none",
            "angle between the branch vector and the normal's axis, 0 to 90",
            "geometry",
        ),
        Column(
            "interface_grey",
            "float64",
            "grey level",
            "none",
            "mean grey over the shared faces, each face the mean of its two voxels (with a grey volume; "
            "NaN without a shared face)",
            "interface",
        ),
        Column(
            "interface_grey_ratio",
            "float64",
            "—",
            "none",
            "interface_grey over the mean grey of the solid (all labelled voxels): near 1 at a true contact, "
            "lower across a gap the scan's blur bridged",
            "interface",
        ),
        Column(
            "branch_grey_min",
            "float64",
            "grey level",
            "none",
            "least grey along the segment between the two grains' centres (the voxels nearest to points "
            "every half voxel; with a grey volume)",
            "interface",
        ),
        Column(
            "branch_grey_ratio",
            "float64",
            "—",
            "none",
            "branch_grey_min over the mean grey of the solid: the darkest point between the two centres, "
            "low where they meet across a gap",
            "interface",
        ),
    ]
)

COLUMNS = [c.name for c in SCHEMA if c.group == "grain"]
GREY_COLUMNS = [c.name for c in SCHEMA if c.group == "grey"]
PAIR_COLUMNS = [c.name for c in SCHEMA if c.group == "pair"]
GEOMETRY_COLUMNS = [c.name for c in SCHEMA if c.group == "geometry"]
INTERFACE_COLUMNS = [c.name for c in SCHEMA if c.group == "interface"]
BOX_COLUMNS = [f"{a}{e}" for a in AXES for e in ("min", "max")]
MODULE_AXIS_COLUMNS = [c.name for c in _axis_columns("", "", "", "", "")]
LONG_AXIS_VOXELS = [f"axis_2_{a}" for a in AXES]  # the axis of the smallest moment
LONG_AXIS = [f"axis_2_{a}_phys" for a in AXES]
PHYSICAL_AXIS_COLUMNS = [c.name for c in _axis_columns("_phys", "", "", "", "")]


def column_list(groups: tuple[str, ...]) -> str:
    """The columns of the groups named, one docstring line each."""
    return "\n".join(
        f"    ``{c.name}`` ({c.dtype}; {c.unit}; {c.space}): {c.meaning}." for c in SCHEMA if c.group in groups
    )
