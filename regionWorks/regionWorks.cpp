// Module regionWorks: measurements and transforms of labelled 3-D volumes.
#include "functions.hpp"

namespace py = pybind11;
namespace rw = regionworks;

// Registers the free functions under their C++ names. No argument names or defaults are declared,
// so Python callers pass every argument by position. Each binding takes a plain function address,
// so overloading one of these functions would make its line ambiguous without a cast.
PYBIND11_MODULE(regionWorks, m, py::multiple_interpreters::not_supported()) {
    m.def("boundingBoxes", &rw::boundingBoxes, "boundingBoxes c++ function");
    m.def("centresOfMass", &rw::centresOfMass, "centresOfMass c++ function");
    m.def("volumes", &rw::volumes, "volumes c++ function");
    m.def("momentOfInertia", &rw::momentOfInertia, "momentOfInertia c++ function");
    m.def("labelToFloat", &rw::labelToFloat, "labelToFloat c++ function");
    m.def("relabel", &rw::relabel, "relabel c++ function");
    m.def("tetPixelLabel", &rw::tetPixelLabel, "tetPixelLabel c++ function");
    m.def("setVoronoi", &rw::setVoronoi, "setVoronoi c++ function");
    m.def("labelContacts", &rw::labelContacts, "labelContacts c++ function");
}
