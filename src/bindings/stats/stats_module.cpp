// linkgen_tools._stats_native: graph statistics for linkgen_tools.stats,
// computed on worker threads with the interpreter lock released. Every
// buffer is checked for dtype, shape and layout here; every index is checked
// against n by the core before it is used.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/edge_arrays.hpp"
#include "bindings/common/interpreter_exit.hpp"
#include "stats/graph_stats.hpp"
#include "stats/simplex_counts.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

// Copies the values into a new array, so the vector may be freed afterwards. It creates a Python
// object and must run with the lock held; an empty vector gives an array of length 0.
template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Reads both columns as Index and builds the adjacency without the lock. The edge count is taken
// from rows alone, so the arrays must have been checked first.
template <typename Index>
stats::Adjacency build(const py::array& row, const py::array& col, std::int64_t n, int workers) {
    const auto rows = row.cast<py::array_t<Index, py::array::c_style>>();
    const auto cols = col.cast<py::array_t<Index, py::array::c_style>>();
    // Declared after rows and cols, hence destroyed before them: the lock is held again when their
    // references are dropped, even if build_adjacency throws.
    const py::gil_scoped_release unlocked;
    return stats::build_adjacency(n, rows.data(), cols.data(),
                                  static_cast<std::int64_t>(rows.shape(0)), workers);
}

void check_edges_and_workers(const py::array& row, const py::array& col, int workers) {
    check_edge_arrays(row, col);
    if (workers < 1) {
        throw py::value_error("workers must be at least 1");
    }
}

// The common first step of graph_stats and simplex_counts: checks the arrays and the worker count,
// then picks the index type. It must be called with the lock held, which build releases for the
// work itself.
stats::Adjacency adjacency(const py::array& row, const py::array& col, std::int64_t n,
                           int workers) {
    check_edges_and_workers(row, col, workers);
    // An identity test against NumPy's single descriptor object for the type, not a comparison of
    // kind and size. col is not asked, as build casts it to the type found here.
    if (row.dtype().is(py::dtype::of<std::uint32_t>())) {
        return build<std::uint32_t>(row, col, n, workers);
    }
    if (row.dtype().is(py::dtype::of<std::int64_t>())) {
        return build<std::int64_t>(row, col, n, workers);
    }
    throw py::value_error("row and col must be uint32 or int64 arrays");
}

// Returns the three degree arrays for any graph; the keys "census" and "triangle_weight" exist
// only when `triangles` is true.
py::dict graph_stats(const py::array& row, const py::array& col, std::int64_t n, bool triangles,
                     int workers) {
    const stats::Adjacency graph = adjacency(row, col, n, workers);
    py::dict result;
    result["out_degree"] = to_numpy(graph.out_degree);
    result["in_degree"] = to_numpy(graph.in_degree);
    result["mutual_degree"] = to_numpy(graph.mutual_degree);
    if (triangles) {
        stats::TriadResult census;
        {
            // The inner block ends the release before to_numpy creates arrays again, while
            // `census`, declared outside it, keeps the result.
            const py::gil_scoped_release unlocked;
            census = stats::triads(graph, true, workers);
        }
        // Copied into a vector first, because to_numpy takes nothing else.
        result["census"] =
            to_numpy(std::vector<std::int64_t>(census.census.begin(), census.census.end()));
        result["triangle_weight"] = to_numpy(census.triangle_weight);
    }
    return result;
}

// Counted with the lock released; every poll interval the calling thread
// takes it back to let Python handle signals (Ctrl-C raises KeyboardInterrupt).
py::list simplex_counts(const py::array& row, const py::array& col, std::int64_t n,
                        std::int64_t max_dim, int workers, std::int64_t bitset_limit) {
    const stats::Adjacency graph = adjacency(row, col, n, workers);
    // Runs while the lock is released and takes it for each check. The exception set by a signal
    // handler is fetched under that lock and leaves the count as a C++ exception.
    const stats::CountPoll poll = [] {
        const InterpreterLock lock;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    std::vector<std::uint64_t> counts;
    // The lambda borrows graph, poll and counts from this frame; the list is built after it, from
    // plain integers.
    run_without_lock([&] {
        counts = stats::simplex_counts(graph, max_dim, workers, poll, std::chrono::milliseconds{50},
                                       bitset_limit);
    });
    py::list result;
    for (const std::uint64_t count : counts) {
        // Converted from unsigned 64-bit, so a count of 2**63 or more stays positive in Python.
        result.append(py::int_(count));
    }
    return result;
}

// The parameter types make pybind11 supply C-contiguous doubles before the body runs, so xyz can
// be walked as x, y, z triples row after row. The number of nodes is the length of xyz, and zero
// nodes pass the checks.
py::array_t<std::int64_t> pair_distance_counts(const py::array_t<double, py::array::c_style>& xyz,
                                               const py::array_t<double, py::array::c_style>& edges,
                                               int workers) {
    if (xyz.ndim() != 2 || xyz.shape(1) != 3) {
        throw py::value_error("xyz must have shape (n, 3)");
    }
    if (edges.ndim() != 1 || edges.shape(0) < 2) {
        throw py::value_error("bin edges must be 1-D with at least two entries");
    }
    if (workers < 1) {
        throw py::value_error("workers must be at least 1");
    }
    std::vector<std::int64_t> counts;
    {
        // data() and shape() below read the array's fields without changing a reference count, so
        // they may run unlocked; the caller's references keep both arrays alive.
        const py::gil_scoped_release unlocked;
        // One bin fewer than edges: 5 edges give 4 bins.
        counts = stats::pair_distance_counts(xyz.data(), xyz.shape(0), edges.data(),
                                             edges.shape(0) - 1, workers);
    }
    return to_numpy(counts);
}

}  // namespace

}  // namespace linkgen

PYBIND11_MODULE(_stats_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "Graph statistics for linkgen_tools.stats";
    py::tuple names(linkgen::stats::TRIAD_NAMES.size());
    for (std::size_t k = 0; k < linkgen::stats::TRIAD_NAMES.size(); ++k) {
        // Item assignment goes through PyTuple_SetItem, which accepts a tuple only while it has a
        // single reference, so the loop has to finish before attr() below takes a second one.
        names[k] = py::str(linkgen::stats::TRIAD_NAMES[k]);
    }
    module.attr("TRIAD_NAMES") = names;
    module.def(
        "graph_stats", &linkgen::graph_stats, py::arg("row"), py::arg("col"), py::arg("n"),
        py::arg("triangles"), py::arg("workers"),
        "Degrees of a simple directed graph and, with triangles, its triad census (\"003\" left "
        "at 0) and the weighted triangles through every node.");
    // The default of bitset_limit is converted to a Python integer once, when the module is
    // imported.
    module.def("simplex_counts", &linkgen::simplex_counts, py::arg("row"), py::arg("col"),
               py::arg("n"), py::arg("max_dim"), py::arg("workers"),
               py::arg("bitset_limit") = linkgen::stats::SIMPLEX_BITSET_LIMIT,
               "The directed simplices of each dimension 0 .. max_dim (max_dim < 0: up to the "
               "largest); sources with more than bitset_limit out-neighbours are searched as "
               "sorted lists.");
    // Bound straight to the core function: it gets sizes rather than arrays, so there is no buffer
    // to check, and the lock stays held during the call.
    module.def("graph_stats_bytes", &linkgen::stats::graph_stats_bytes, py::arg("n"),
               py::arg("edges"), py::arg("triangles"), py::arg("workers"),
               "The bytes that graph_stats holds at most at one time for a graph of this size.");
    module.def("pair_distance_counts", &linkgen::pair_distance_counts, py::arg("xyz"),
               py::arg("edges"), py::arg("workers"),
               "Counts of the unordered node pairs by distance bin.");
}
