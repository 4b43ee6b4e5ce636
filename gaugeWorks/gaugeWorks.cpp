// Module gaugeWorks: correlation, local porosity and surface curvature measurements.
#include "functions.hpp"

namespace py = pybind11;
namespace gw = gaugeworks;

PYBIND11_MODULE(gaugeWorks, m, py::multiple_interpreters::not_supported()) {
    m.def("computeCorrelationFunction", &gw::computeCorrelationFunction, "computeCorrelationFunction");
    m.def("computeCurvatures", &gw::computeCurvatures, "computeCurvatures");
    m.def("porosityFieldBinary", &gw::porosityFieldBinary, "porosityFieldBinary");
}
