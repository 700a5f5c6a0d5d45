/*
 * Builds the linkgen extension module, with one Python function for each model type listed in
 * linkgen::Models.
 */
#include <pybind11/pybind11.h>

#include "bindings/linkgen/register_model.hpp"
#include "models/catalog.hpp"

namespace py = pybind11;

PYBIND11_MODULE(linkgen, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python interface for random models";
    m.attr("__version__") = LINKGEN_VERSION;
    linkgen::register_models(m, linkgen::Models{});
}
