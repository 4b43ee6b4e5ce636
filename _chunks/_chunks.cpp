// Module voxelworks._chunks: the package's native helpers. Private to the
// package; its functions release the interpreter lock while they compute.
#include "functions.hpp"

namespace py = pybind11;

namespace chunks {
// Declared by hand rather than through functions.hpp, so a change to its parameters must be
// repeated here or the module fails to link.
void addLayouts(py::module_& m);  // layouts.cpp
}

// With not_supported() pybind11 refuses to import the module in a subinterpreter. The body runs
// once per import, and the docstrings below are what Python's help() shows.
PYBIND11_MODULE(_chunks, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "Private native helpers of voxelworks: the one-pass tables of measure (blockTable, labelSums, mergeSums and "
        "the tables read from them), the contacts and their geometry (contactSums), the markers, watershed and "
        "connected components of segment, the CSV writer of the tables (csvRows), the correlation figure's centres, "
        "and the chunked adapter voxelworks.dask. SUM_COLUMNS and CONTACT_COLUMNS name the columns of the tables of "
        "sums.";
    chunks::addLayouts(m);
    // The py::arg names are the keywords Python callers may use, so renaming one breaks those
    // calls even though the C++ still compiles.
    m.def("labelSums", &chunks::labelSums, py::arg("block"), py::arg("origin"),
          "Per-label count, corners and exact coordinate sums of one chunk, in the volume's coordinates.");
    // Rows of different blocks can be added up only because they share the volume's coordinates:
    // blockTable, for one, shifts its sums by the origin plus the core's low corner, so a core
    // starting at 1 in a block at origin 100 counts from 101.
    m.def("mergeSums", &chunks::mergeSums, py::arg("tables"), "Tables of per-label sums merged into one.");
    m.def("inertiaTables", &chunks::inertiaTables, py::arg("sums"), py::arg("centres"), py::arg("fill") = 0.0f,
          "(moments, axes) tables of momentOfInertia from merged sums; rows not measured hold fill.");
    m.def("symmetricEigen", &chunks::symmetricEigen, py::arg("matrices"),
          "(values ascending, vectors as columns) of symmetric 3x3 matrices, by momentOfInertia's solver.");
    m.def("windowTallies", &chunks::windowTallies, py::arg("block"), py::arg("origin"), py::arg("points"),
          py::arg("halfWidths"), "(sums, counts) of each point's porosity window inside one chunk.");
    m.def("average", &chunks::average, py::arg("block"), py::arg("kernel"), py::arg("fill"),
          "sieveWorks.average of a chunk into a new array whose voxels outside the interior hold fill.");
    m.def("variance", &chunks::variance, py::arg("block"), py::arg("kernel"), py::arg("fill"),
          "sieveWorks.variance of a chunk into a new array whose voxels outside the interior hold fill.");
    // Each numerator is N * S(pq) - S(p) * S(q) in 128-bit integers. Two voxels at z = 0 and 1
    // have N = 2, S(z) = 1 and S(zz) = 1, so the zz numerator is 1, stored as the words (1, 0),
    // and the moment is 0.5. A row with count 0 gets moments of 0, and an overflow in one row
    // rejects the whole table.
    m.def("centralMoments", &chunks::centralMoments, py::arg("sums"),
          "(labels, counts, central second moments, their exact numerators) of every label in merged sums.");
    m.def("labelTables", &chunks::labelTables, py::arg("sums"), py::arg("rows"), py::arg("shape"),
          py::arg("minimumCount"), "(boxes, counts, centres) tables of n rows from merged sums.");
    m.def("windowQuotients", &chunks::windowQuotients, py::arg("sums"), py::arg("counts"),
          "porosityFieldBinary's float32 quotient of each window's merged sum and count.");
    m.def("correlationCentres", &chunks::correlationCentres, py::arg("shape"), py::arg("rows"), py::arg("step"),
          "(first, count, step) along z, y, x of the centres computeCorrelationFunction averages over.");
    m.def("contactSums", &chunks::contactSums, py::arg("block"), py::arg("origin"), py::arg("core"),
          py::arg("connectivity"), py::arg("geometry"),
          "(pair codes, sums) of the labels that touch in a block's core: see voxelworks.tables._contacts.");
    // The grey array has the shape of the core, not of the block, while the visit box must leave
    // one voxel of the block around it. An empty visit box gives empty pair arrays, as None does.
    // Labels 2 and 5 share the code 2 * 2^32 + 5 = 8589934597; a pair met only at a junction is
    // listed with 0 voxels. For float32 greys 10, 11, 12 the shift is 10, the sum 3 and the
    // squares 5, so the spread is 5 - 3 * (3 / 3) = 2; these words are the bits of doubles and
    // must be reinterpreted, not converted.
    m.def("blockTable", &chunks::blockTable, py::arg("block"), py::arg("core"), py::arg("origin"), py::arg("shape"),
          py::arg("grey"), py::arg("visit"),
          "(sums, grey sums, pair codes, pair voxels) of the core of a block: labelSums' rows; the grey shift, sum "
          "of differences from it, spread (sum of squares, or of squared deviations), minimum and maximum as "
          "64-bit words; and the corner contacts of the voxels of the visit box (None: no contacts).");
    m.def("csvRows", &chunks::csvRows, py::arg("columns"), py::arg("start"), py::arg("stop"),
          "Rows start .. stop - 1 of 1-D numeric columns as CSV text (bytes), each value as pandas' to_csv "
          "writes it.");
    m.def("distanceMarkers", &chunks::distanceMarkers, py::arg("distance"), py::arg("h"),
          py::arg("progress") = py::none(),
          "(int32 markers, count) of voxelworks.segment: the regional maxima (26-connected) of the reconstruction "
          "by dilation of float32 (distance - h) under the distance, where distance > 0, numbered 1..M as "
          "26-connected components in raster order of their first voxels; progress(done, total) is called with the "
          "interpreter lock held, a few hundred times at most.");
    // Nonzero values are not told apart, so touching voxels of 1 and 2 form one component. Runs
    // along x are joined to earlier rows: 1 0 1 above 1 1 1 makes runs 0, 1 and 2, and run 2 joins
    // both others under root 0, giving a single label 1.
    m.def("components", &chunks::components, py::arg("mask"), py::arg("connectivity") = 6, py::arg("invert") = false,
          "(int32 labels, count) of the connected components (6, 18 or 26 neighbours) of the nonzero voxels of a "
          "bool or uint8 mask (its zero voxels if invert), numbered 1..N in the C order of their first voxels: "
          "scipy.ndimage.label's labels with the matching structure.");
    // The second item is an array, not the number of components, which is its length minus 1: a
    // row 1 1 0 1 gives labels 1 1 0 2 and counts 1, 2, 1.
    m.def("componentSizes", &chunks::componentSizes, py::arg("mask"), py::arg("connectivity") = 6,
          py::arg("invert") = false,
          "(int32 labels, int64 counts) as components gives the labels; counts[l] is the voxel count of label l, "
          "counts[0] that of the voxels not labelled (np.bincount of the labels).");
    m.def("distanceWatershed", &chunks::distanceWatershed, py::arg("distance"), py::arg("markers"), py::arg("mask"),
          py::arg("progress") = py::none(),
          "int32 labels grown from the int32 markers (>= 0) over the bool mask as scikit-image's "
          "watershed(-distance, markers, mask=mask) grows them: 6-connected, ties broken alike; progress(done, "
          "total) is called with the interpreter lock held, a few hundred times at most.");
    // The py::arg names are matched to the C++ parameters by position, and pybind11 checks only
    // how many there are, so a reordering must be made in both places.
    m.def("grainMotion", &chunks::grainMotion, py::arg("labels"), py::arg("first"), py::arg("second"), py::arg("boxes"),
          py::arg("starts"), py::arg("spacing"), py::arg("margin"), py::arg("search"), py::arg("tolerance"),
          py::arg("maxIterations"), py::arg("minVoxels"), py::arg("minNcc"), py::arg("windows"),
          "(n, 16) float64 rows of the rigid motion of each grain between two scans: shift of its centre (voxels), "
          "rotation matrix (row-major, physical z y x), ncc, iterations, status (5: the match read beyond the "
          "second window), share of its points inside the second scan; labels and first are the window of the "
          "volumes from windows[3:6], second the window from windows[6:9], of a volume of shape windows[0:3]; "
          "see voxelworks.motion.");
}
