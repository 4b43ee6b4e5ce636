// Module voxelworks._chunks: the native helpers of voxelworks.dask. Private to
// the package; its functions release the interpreter lock while they compute.
#include "functions.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_chunks, m, py::multiple_interpreters::not_supported()) {
    m.def("labelSums", &chunks::labelSums, py::arg("block"), py::arg("origin"),
          "Per-label count, corners and exact coordinate sums of one chunk, in the volume's coordinates.");
    m.def("mergeSums", &chunks::mergeSums, py::arg("tables"), "Tables of per-label sums merged into one.");
    m.def("inertiaTensors", &chunks::inertiaTensors, py::arg("sums"), py::arg("centres"),
          "(labels, tensors) of the labels whose centre row is measured, from merged sums.");
    m.def("symmetricEigen", &chunks::symmetricEigen, py::arg("matrices"),
          "(values ascending, vectors as columns) of symmetric 3x3 matrices, by momentOfInertia's solver.");
    m.def("windowTallies", &chunks::windowTallies, py::arg("block"), py::arg("origin"), py::arg("points"),
          py::arg("halfWidths"), "(sums, counts) of each point's porosity window inside one chunk.");
    m.def("average", &chunks::average, py::arg("block"), py::arg("kernel"), py::arg("fill"),
          "sieveWorks.average of a chunk into a new array whose voxels outside the interior hold fill.");
    m.def("variance", &chunks::variance, py::arg("block"), py::arg("kernel"), py::arg("fill"),
          "sieveWorks.variance of a chunk into a new array whose voxels outside the interior hold fill.");
    m.def("blockTable", &chunks::blockTable, py::arg("block"), py::arg("core"), py::arg("origin"), py::arg("shape"),
          py::arg("grey"), py::arg("contacts"),
          "(sums, grey sums, pair codes, pair voxels) of the core of a block: labelSums' rows, grey sum, sum of "
          "squares, minimum and maximum as 64-bit words, and the corner contacts of its voxels in the volume's "
          "interior.");
}
