// linkgen_tools._rewire_native: degree-preserving rewiring for
// linkgen_tools.rewiring. A Plan is built once per graph and runs any number
// of chains, each with the interpreter lock released; every buffer is
// checked for dtype, shape and layout here, every index by the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "bindings/common/edge_arrays.hpp"
#include "bindings/common/interpreter_exit.hpp"
#include "rewire/rewire.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

// The wait between two calls of the poll in run: a longer one takes the lock less often but leaves
// Ctrl-C waiting longer.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

using Doubles = py::array_t<double, py::array::c_style>;
using Codes = py::array_t<std::uint32_t, py::array::c_style>;

// Builds the Plan from both columns read as Index. The edge count comes from rows alone, so
// make_plan has the two arrays checked before it calls this.
template <typename Index>
std::unique_ptr<rewire::Plan> build(const py::array& row, const py::array& col, std::int64_t n,
                                    const rewire::KeepInputs& keep, int workers) {
    const auto rows = row.cast<py::array_t<Index, py::array::c_style>>();
    const auto cols = col.cast<py::array_t<Index, py::array::c_style>>();
    // The casts above create Python objects and need the lock. Locals are destroyed in reverse
    // order, so `unlocked` takes the lock back before cols and rows drop their references, also
    // when the constructor throws.
    const py::gil_scoped_release unlocked;
    return std::make_unique<rewire::Plan>(n, rows.data(), cols.data(),
                                          static_cast<std::int64_t>(rows.shape(0)), keep, workers);
}

// Checks the arguments, gathers what the chains must keep and picks the index type. An input whose
// bit is not set in `keep` is ignored, even when it is passed. The pointers stored in `inputs` are
// borrowed from the argument arrays, which stay alive until this function returns.
std::unique_ptr<rewire::Plan> make_plan(const py::array& row, const py::array& col, std::int64_t n,
                                        unsigned keep, const std::optional<Doubles>& xyz,
                                        const std::optional<Doubles>& bin_edges,
                                        const std::optional<Codes>& types, std::uint32_t type_count,
                                        int workers) {
    check_edge_arrays(row, col);
    if (workers < 1) {
        throw py::value_error("workers must be at least 1");
    }
    if (n < 0) {
        throw py::value_error("n must not be negative");
    }
    rewire::KeepInputs inputs;
    inputs.keep = keep;
    if (keep & rewire::KEEP_DISTANCE) {
        if (!xyz || !bin_edges) {
            throw py::value_error("keeping distances needs xyz and bin edges");
        }
        // ndim goes first: shape(1) on a 1-D array would raise pybind11's own IndexError instead
        // of this message.
        if (xyz->ndim() != 2 || xyz->shape(0) != n || xyz->shape(1) != 3) {
            throw py::value_error("xyz must have shape (n, 3)");
        }
        if (bin_edges->ndim() != 1 || bin_edges->shape(0) < 2) {
            throw py::value_error("bin edges must be 1-D with at least two entries");
        }
        inputs.xyz = xyz->data();
        inputs.bin_edges = bin_edges->data();
        // Edges enclose the bins, so 4 edges make 3 bins, and two edges are the fewest that make
        // one.
        inputs.bins = bin_edges->shape(0) - 1;
    }
    if (keep & rewire::KEEP_TYPES) {
        if (!types || types->ndim() != 1 || types->shape(0) != n) {
            throw py::value_error("keeping types needs one type code per node");
        }
        inputs.types = types->data();
        inputs.type_count = type_count;
    }
    // is() compares object identity, which works because NumPy keeps one descriptor object for
    // each built-in type; a byte-swapped dtype is a different object and does not match. Only row
    // is asked, and build casts col to the same type.
    if (row.dtype().is(py::dtype::of<std::uint32_t>())) {
        return build<std::uint32_t>(row, col, n, inputs, workers);
    }
    if (row.dtype().is(py::dtype::of<std::int64_t>())) {
        return build<std::int64_t>(row, col, n, inputs, workers);
    }
    throw py::value_error("row and col must be uint32 or int64 arrays");
}

// Runs one chain with the lock released; every poll interval the calling
// thread takes the lock back to let Python handle signals (Ctrl-C raises
// KeyboardInterrupt and ends the chain).
py::tuple run(const rewire::Plan& plan, std::uint64_t swaps, std::uint64_t seed1,
              std::uint64_t seed2, int workers) {
    if (workers < 1) {
        throw py::value_error("workers must be at least 1");
    }
    // Allocated while the lock is still held, since this creates a Python object. The chain then
    // writes through the bare pointer `out` and leaves the array object alone.
    py::array_t<std::uint32_t> col(static_cast<py::ssize_t>(plan.edges()));
    std::uint32_t* out = col.mutable_data();
    // Called while the lock is released, so it takes the lock for its own duration;
    // PyErr_CheckSignals needs it. A nonzero result means a signal handler raised, and
    // error_already_set must be constructed under the lock because it fetches that exception from
    // the interpreter.
    const rewire::Poll poll = [] {
        const InterpreterLock lock;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    // Declared outside the lambda so that the counts outlast the unlocked run and can be turned
    // into Python numbers afterwards.
    rewire::RunCounts counts;
    run_without_lock(
        [&] { counts = plan.run(swaps, seed1, seed2, workers, out, poll, POLL_INTERVAL); });
    py::dict found;
    found["tried"] = counts.tried;
    found["accepted"] = counts.accepted;
    found["triangles_reversed"] = counts.triangles_reversed;
    found["changed"] = counts.changed;
    return py::make_tuple(std::move(col), std::move(found));
}

}  // namespace

}  // namespace linkgen

PYBIND11_MODULE(_rewire_native, module, py::multiple_interpreters::not_supported()) {
    namespace rewire = linkgen::rewire;
    module.doc() = "Degree-preserving rewiring for linkgen_tools.rewiring";
    // Cast to plain unsigned so that Python gets ordinary integers, which it can join with | and
    // pass as `keep`, without a registered enum type.
    module.attr("KEEP_DISTANCE") = static_cast<unsigned>(rewire::KEEP_DISTANCE);
    module.attr("KEEP_TYPES") = static_cast<unsigned>(rewire::KEEP_TYPES);
    module.attr("KEEP_RECIPROCITY") = static_cast<unsigned>(rewire::KEEP_RECIPROCITY);
    // The default holder of py::class_ is std::unique_ptr, which is what make_plan returns, so the
    // Python object takes over the Plan. No constructor argument has a default: a caller that
    // keeps no distances or types passes None for xyz, bin_edges or types, which arrives as an
    // empty optional.
    py::class_<rewire::Plan>(module, "Plan",
                             "The edges of one graph, ordered for the chains, with what they keep.")
        .def(py::init(&linkgen::make_plan), py::arg("row"), py::arg("col"), py::arg("n"),
             py::arg("keep"), py::arg("xyz"), py::arg("bin_edges"), py::arg("types"),
             py::arg("type_count"), py::arg("workers"))
        .def_property_readonly("nodes", &rewire::Plan::nodes)
        .def_property_readonly("edges", &rewire::Plan::edges)
        .def_property_readonly("groups", &rewire::Plan::groups,
                               "How many groups of sources the local pairs are drawn in.")
        .def("run", &linkgen::run, py::arg("swaps"), py::arg("seed1"), py::arg("seed2"),
             py::arg("workers"),
             "(col, counts): each input edge's new target after `swaps` steps of the chain, and "
             "the counts tried, accepted, triangles_reversed and changed.");
}
