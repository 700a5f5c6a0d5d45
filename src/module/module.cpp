#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/seeds.hpp"
#include "models/entries.hpp"

namespace py = pybind11;

PYBIND11_MODULE(linkgen, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python interface for random models";

    m.def("ER", &linkgen::model_er, py::arg("n"), py::arg("p"), py::arg("threads"),
          py::arg("seed1") = linkgen::SEED_AUTO, py::arg("seed2") = linkgen::SEED_AUTO);
    m.def("SBM", &linkgen::model_sbm, py::arg("n"), py::arg("pathways"), py::arg("mtypes"),
          py::arg("threads"), py::arg("seed1") = linkgen::SEED_AUTO,
          py::arg("seed2") = linkgen::SEED_AUTO);
    m.def("DD2", &linkgen::model_dd2, py::arg("n"), py::arg("a"), py::arg("b"), py::arg("xyz"),
          py::arg("threads"), py::arg("seed1") = linkgen::SEED_AUTO,
          py::arg("seed2") = linkgen::SEED_AUTO);
    m.def("DD3", &linkgen::model_dd3, py::arg("n"), py::arg("a1"), py::arg("b1"), py::arg("a2"),
          py::arg("b2"), py::arg("xyz"), py::arg("depths"), py::arg("threads"),
          py::arg("seed1") = linkgen::SEED_AUTO, py::arg("seed2") = linkgen::SEED_AUTO);
    m.def("DD2_block_pre", &linkgen::model_dd2_block_pre, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("threads"),
          py::arg("seed1") = linkgen::SEED_AUTO, py::arg("seed2") = linkgen::SEED_AUTO);
    m.def("DD2_block", &linkgen::model_dd2_block, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("threads"),
          py::arg("seed1") = linkgen::SEED_AUTO, py::arg("seed2") = linkgen::SEED_AUTO);
}
