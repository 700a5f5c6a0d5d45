/*
 * Builds the Python module: sets its docstring, then registers one function per listed model.
 */
#include <pybind11/pybind11.h>

#include "models/catalog.hpp"
#include "module/register_model.hpp"

namespace py = pybind11;

PYBIND11_MODULE(linkgen, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python interface for random models";
    linkgen::register_models(m, linkgen::Models{});
}
