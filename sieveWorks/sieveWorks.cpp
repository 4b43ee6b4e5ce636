// Module sieveWorks: moving-window filters and the eigen-analysis of
// symmetric-matrix fields over float32 volumes. Single-threaded.
#include "functions.hpp"

namespace py = pybind11;
namespace sw = sieveworks;

PYBIND11_MODULE(sieveWorks, m, py::multiple_interpreters::not_supported()) {
    m.def("average", &sw::average, "average c++ function moving filters");
    m.def("variance", &sw::variance, "variance c++ function moving filters");
    m.def("hessian", &sw::hessian, "hessian c++ function not moving filters");
}
