"""Figures for a report: one function per figure, each returning a matplotlib
Figure (no pyplot state), and ``save`` to write one as PNG, PDF or SVG atomically.

- the grain table's (``measure_figures``: sizes, long axes, coordination
  numbers, a labelled plane, the grading curve) and the correlation function's;
- a segmentation's (``segment_figures``: outlines over a grey plane, the grey
  histogram with its threshold);
- a fabric's (``fabric_figures``: the contact normals on an equal-area
  projection, the rose of their inclinations);
- the grains' motion between two scans (``motion_figures``: displacement,
  rotation and strain per grain, the rotation axes).

Every figure is drawn at a journal's column width (``COLUMN_WIDTHS``: single,
85 mm, or double, 177 mm) with print-sized fonts, and written with its fonts
embedded (TrueType in PDF, glyphs as paths in SVG), so that a figure goes into a
manuscript as it is.

Needs matplotlib (``pip install 'voxelworks[demo]'`` or ``'voxelworks[cli]'``).
"""

from voxelworks.figures._drawing import COLUMN_WIDTHS, FIGURE_FORMATS, named, new_figure, save, styled, unit_circle
from voxelworks.figures._fabric import (
    DENSITY_DIRECTIONS,
    DRAWN_DIRECTIONS,
    FABRIC_FIGURES,
    direction_figure,
    equal_area,
    fabric_figures,
    inclination_rose,
    isotropic_shares,
)
from voxelworks.figures._grains import (
    CONTACT_FIGURES,
    CONTACTS_RULE,
    HISTOGRAM_SAMPLE,
    MEASURE_CORNER_RULE,
    MEASURE_FIGURES,
    SEGMENT_FIGURES,
    contacts_figures,
    contacts_rule,
    coordination_histogram,
    correlation_curve,
    correlation_levels,
    grading_curve,
    grey_histogram,
    label_slice,
    measure_figures,
    orientations,
    plane,
    segment_figures,
    segment_slice,
    size_distribution,
    slice_colours,
)
from voxelworks.figures._motion import (
    MOTION_FIGURES,
    QUANTITIES,
    grain_values,
    motion_figures,
    rotation_axes,
    value_histogram,
    value_slice,
)
from voxelworks.figures._sets import FIGURE_SETS, FigureSet, figure_set

__all__ = [
    # the figure sets of the jobs that draw (their files, checked before work, and their drawing)
    "FIGURE_SETS",
    "FigureSet",
    "figure_set",
    "contacts_figures",
    "CONTACT_FIGURES",
    # the grain table's and the correlation's
    "size_distribution",
    "grading_curve",
    "orientations",
    "coordination_histogram",
    "label_slice",
    "plane",
    "slice_colours",
    "correlation_curve",
    "correlation_levels",
    "measure_figures",
    "MEASURE_FIGURES",
    "MEASURE_CORNER_RULE",
    "CONTACTS_RULE",
    "contacts_rule",
    # a segmentation's
    "segment_slice",
    "grey_histogram",
    "segment_figures",
    "SEGMENT_FIGURES",
    "HISTOGRAM_SAMPLE",
    # a fabric's
    "equal_area",
    "direction_figure",
    "inclination_rose",
    "isotropic_shares",
    "fabric_figures",
    "FABRIC_FIGURES",
    "DRAWN_DIRECTIONS",
    "DENSITY_DIRECTIONS",
    # the grains' motion
    "QUANTITIES",
    "MOTION_FIGURES",
    "grain_values",
    "value_slice",
    "value_histogram",
    "rotation_axes",
    "motion_figures",
    # drawing and saving
    "save",
    "new_figure",
    "unit_circle",
    "styled",
    "named",
    "FIGURE_FORMATS",
    "COLUMN_WIDTHS",
]
