// The skip samplers in linkgen_tools._native: ER_skip, SBM_skip, ... take the
// arguments of the scan entries of the same model, make the same checks,
// and sample with the interpreter lock released.
#include "tools_module/skip_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/share_range.hpp"
#include "models/preconditions.hpp"
#include "models/skip_sampler.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

// At 50 ms the calling thread takes the lock about 20 times a second at most. A longer interval
// delays the response to Ctrl-C, a shorter one contends more with other Python threads.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Types = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using Range = std::pair<std::int32_t, std::int32_t>;

// A width of 0 asks for a 1-D array of any length, any other width for a 2-D array with that many
// columns: for width 3, shape (5, 3) passes and (3, 5) does not. The number of rows is left to the
// callers, which compare it with n. The result is another reference to the same array, not a copy
// of its data.
Doubles with_shape(const Doubles& array, const char* name, py::ssize_t width) {
    const bool ok = width == 0 ? array.ndim() == 1
                               : array.ndim() == 2 && array.shape(1) == width;
    if (!ok) {
        throw py::type_error(std::string(name) + " has the wrong shape");
    }
    return array;
}

// Copies the values out, so that sampling reads memory which Python code cannot change while the
// lock is released. The c_style flag of Doubles makes the range from data() contiguous.
std::vector<double> to_doubles(const Doubles& array, const char* name) {
    const Doubles checked = with_shape(array, name, 0);
    return std::vector<double>(checked.data(), checked.data() + checked.shape(0));
}

std::vector<std::uint8_t> to_types(const Types& array) {
    if (array.ndim() != 1) {
        throw py::type_error("mtypes has the wrong shape");
    }
    return std::vector<std::uint8_t>(array.data(), array.data() + array.shape(0));
}

// Turns C-ordered rows of three into points: point 2 takes data[6], data[7] and data[8]. The row
// count becomes the size that check_node_sequence later compares with n.
std::vector<Point3> to_points(const Doubles& array) {
    const Doubles checked = with_shape(array, "xyz", 3);
    std::vector<Point3> points(static_cast<std::size_t>(checked.shape(0)));
    const double* data = checked.data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = Point3{data[3 * i], data[3 * i + 1], data[3 * i + 2]};
    }
    return points;
}

// Turns rows of two into parameter pairs: row 3 takes data[6] and data[7]. It serves both for a
// whole table and for a single row of a table of tables.
std::vector<BlockParams> to_block_params(const Doubles& array, const char* name) {
    const Doubles checked = with_shape(array, name, 2);
    std::vector<BlockParams> params(static_cast<std::size_t>(checked.shape(0)));
    const double* data = checked.data();
    for (std::size_t i = 0; i < params.size(); ++i) {
        params[i] = BlockParams{data[2 * i], data[2 * i + 1]};
    }
    return params;
}

// Hands the index memory to NumPy without copying it. The capsule frees it with std::free once the
// last array using it is gone, so the memory has to come from the malloc family.
py::array_t<std::uint32_t> to_array(IndexArray&& indices) {
    // A capsule cannot hold a null pointer, so an empty result gets an ordinary array of length 0.
    if (indices.size == 0) {
        return py::array_t<std::uint32_t>(0);
    }
    std::uint32_t* data = indices.data.get();
    // The capsule is made before the release below. If making it throws, indices still owns the
    // memory; once it exists, indices must let go or the memory would be freed twice.
    const py::capsule owner(data, [](void* memory) { std::free(memory); });
    static_cast<void>(indices.data.release());
    // Passing owner as the base makes the array refer to data and keep the capsule alive; without
    // a base, pybind11 would copy the data.
    return py::array_t<std::uint32_t>({static_cast<py::ssize_t>(indices.size)},
                                      {static_cast<py::ssize_t>(sizeof(std::uint32_t))}, data,
                                      owner);
}

// Samples with the interpreter lock released; `prepare` builds what the
// shares read (the cells and bounds) and runs without the lock too. Every
// poll interval the calling thread takes the lock back to let Python handle
// signals and to report progress as report(rows_done, shares_done).
template <class Prepare, class MakeTask>
py::tuple sample(std::int32_t n, std::int32_t shares, Range range, std::uint64_t seed1,
                 std::uint64_t seed2, std::int32_t workers, const py::object& report,
                 Prepare&& prepare, MakeTask&& make_task) {
    // Holding report by reference is enough, since poll is used only within this call.
    const RangePoll poll = [&report](const RangeProgress& progress) {
        const py::gil_scoped_acquire acquire;
        // A nonzero result means that a signal handler raised, as Ctrl-C does with
        // KeyboardInterrupt. The pending Python exception is carried on as a C++ one, and an
        // exception raised by report itself takes the same way out.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!report.is_none()) {
            report(progress.rows_done, progress.shares_done);
        }
    };
    // Declared outside the unlocked block, because the edges are filled without the lock but
    // turned into arrays with it.
    RangeEdges edges;
    {
        const py::gil_scoped_release release;
        // The task may hold references into prepared, so prepared has to be declared first and
        // live until sampling is done.
        const auto prepared = prepare();
        const ControlledShareTask task = make_task(prepared);
        edges = sample_share_range(n, shares, range.first, range.second, seed1, seed2, workers,
                                   task, poll, POLL_INTERVAL);
    }
    // The lock is held again here, as creating the capsules and arrays requires.
    py::array_t<std::uint32_t> rows = to_array(std::move(edges.rows));
    py::array_t<std::uint32_t> cols = to_array(std::move(edges.cols));
    return py::make_tuple(std::move(rows), std::move(cols));
}

// Stands in for the prepared data of a model that has none, so that skip_er can go through the
// same prepare and make_task steps as the others.
struct Nothing {};

py::tuple skip_er(std::int32_t n, double p, std::int32_t shares, Range range, std::uint64_t seed1,
                  std::uint64_t seed2, std::int32_t workers, const py::object& report) {
    // The probability is captured by value at both levels, so the task depends on no local of this
    // function.
    return sample(n, shares, range, seed1, seed2, workers, report, [] { return Nothing{}; },
                  [p](const Nothing&) -> ControlledShareTask {
                      return [p](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                                 EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                          skip::er_share(start, rows_n, step, p, edges, seeds, control);
                      };
                  });
}

// Each row of pathways arrives as its own 1-D array and is copied into a vector. Conversion and
// checks run with the lock held, before sample releases it, so a bad argument raises before any
// sampling starts.
py::tuple skip_sbm(std::int32_t n, const std::vector<Doubles>& pathways_rows, const Types& types,
                   std::int32_t shares, Range range, std::uint64_t seed1, std::uint64_t seed2,
                   std::int32_t workers, const py::object& report) {
    std::vector<std::vector<double>> pathways;
    for (const Doubles& row : pathways_rows) {
        pathways.push_back(to_doubles(row, "pathways"));
    }
    const auto mtypes = to_types(types);
    // Runs on the copies, the very data the shares will read, and so must stay ahead of sample.
    check_type_pair_table(pathways, mtypes, n);
    // For n of 1 or less the grouping is asked for 0 nodes, which also keeps a negative n from
    // reaching it as a count; n = 5 is passed on as 5.
    return sample(
        n, shares, range, seed1, seed2, workers, report,
        [&] { return skip::group_by_type(mtypes, n > 1 ? n : 0); },
        [&](const skip::TypeColumns& columns) -> ControlledShareTask {
            // Capturing by reference works because pathways and mtypes are locals of skip_sbm,
            // which waits for sample, and columns refers to the prepared object that sample keeps.
            // The tables are therefore not copied into the task.
            return [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                       EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                skip::sbm_share(start, rows_n, step, pathways, mtypes, columns, edges, seeds,
                                control);
            };
        });
}

py::tuple skip_dd2(std::int32_t n, double a, double b, const Doubles& positions,
                   std::int32_t shares, Range range, std::uint64_t seed1, std::uint64_t seed2,
                   std::int32_t workers, const py::object& report) {
    const auto xyz = to_points(positions);
    // Compares the number of points with n before the bounds and the shares use the points as one
    // per node.
    check_node_sequence("xyz", xyz.size(), n);
    return sample(
        n, shares, range, seed1, seed2, workers, report,
        [&] { return skip::dd2_bounds(a, b, xyz, n); },
        [&](const skip::SpatialBounds& bounds) -> ControlledShareTask {
            // Every share reads the same xyz and bounds by const access; only edges, seeds and
            // control are passed in per call.
            return [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                       EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                skip::dd2_share(start, rows_n, step, a, b, xyz, bounds, edges, seeds, control);
            };
        });
}

// Follows the pattern of skip_dd2 with two parameter pairs and a depth per node. The bounds are
// built from the parameters and positions alone; the depths enter only in dd3_share.
py::tuple skip_dd3(std::int32_t n, double a1, double b1, double a2, double b2,
                   const Doubles& positions, const Doubles& node_depths, std::int32_t shares,
                   Range range, std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                   const py::object& report) {
    const auto xyz = to_points(positions);
    const auto depths = to_doubles(node_depths, "depths");
    // Both sequences are checked against n separately, so the error can name the argument that
    // does not fit.
    check_node_sequence("xyz", xyz.size(), n);
    check_node_sequence("depths", depths.size(), n);
    return sample(
        n, shares, range, seed1, seed2, workers, report,
        [&] { return skip::dd3_bounds(a1, b1, a2, b2, xyz, n); },
        [&](const skip::SpatialBounds& bounds) -> ControlledShareTask {
            return [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                       EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                skip::dd3_share(start, rows_n, step, a1, b1, a2, b2, xyz, depths, bounds, edges,
                                seeds, control);
            };
        });
}

// Takes its parameters as one 2-D array with a pair per row, unlike skip_dd2_block, which takes a
// list of such arrays. That is why it uses check_row_type_table and not the check for type pairs.
py::tuple skip_dd2_block_pre(std::int32_t n, const Doubles& table, const Types& types,
                             const Doubles& positions, std::int32_t shares, Range range,
                             std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                             const py::object& report) {
    const auto pathways = to_block_params(table, "pathways");
    const auto mtypes = to_types(types);
    const auto xyz = to_points(positions);
    check_row_type_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample(
        n, shares, range, seed1, seed2, workers, report,
        [&] { return skip::dd2_block_pre_bounds(pathways, mtypes, xyz, n); },
        [&](const skip::SpatialBounds& bounds) -> ControlledShareTask {
            return [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                       EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                skip::dd2_block_pre_share(start, rows_n, step, pathways, mtypes, xyz, bounds,
                                          edges, seeds, control);
            };
        });
}

// The parameters form a table of tables: pathways[i][j] is the pair in row j of the i-th array.
// The outer sequence is converted row by row, and the table is then checked together with the
// types, as in skip_sbm.
py::tuple skip_dd2_block(std::int32_t n, const std::vector<Doubles>& pathways_rows,
                         const Types& types, const Doubles& positions, std::int32_t shares,
                         Range range, std::uint64_t seed1, std::uint64_t seed2,
                         std::int32_t workers, const py::object& report) {
    std::vector<std::vector<BlockParams>> pathways;
    for (const Doubles& row : pathways_rows) {
        pathways.push_back(to_block_params(row, "pathways"));
    }
    const auto mtypes = to_types(types);
    const auto xyz = to_points(positions);
    // Has to precede sample, whose prepare step already hands the table and the types to
    // dd2_block_bounds.
    check_type_pair_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample(
        n, shares, range, seed1, seed2, workers, report,
        [&] { return skip::dd2_block_bounds(pathways, mtypes, xyz, n); },
        [&](const skip::SpatialBounds& bounds) -> ControlledShareTask {
            return [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                       EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                skip::dd2_block_share(start, rows_n, step, pathways, mtypes, xyz, bounds, edges,
                                      seeds, control);
            };
        });
}

}  // namespace

// Binds the samplers under the names Python calls. The py::arg names are matched to the C++
// parameters by position alone, so a changed parameter order must be repeated here or keyword
// calls would fill the wrong parameters. No argument has a default: report has to be passed, as
// None when no progress is wanted.
void register_skip_samplers(py::module_& m) {
    m.def("ER_skip", &skip_er, py::arg("n"), py::arg("p"), py::arg("shares"),
          py::arg("share_range"), py::arg("seed1"), py::arg("seed2"), py::arg("workers"),
          py::arg("report"));
    // pathways is converted from a Python sequence to a vector of arrays by pybind11/stl.h, which
    // therefore has to stay included.
    m.def("SBM_skip", &skip_sbm, py::arg("n"), py::arg("pathways"), py::arg("mtypes"),
          py::arg("shares"), py::arg("share_range"), py::arg("seed1"), py::arg("seed2"),
          py::arg("workers"), py::arg("report"));
    m.def("DD2_skip", &skip_dd2, py::arg("n"), py::arg("a"), py::arg("b"), py::arg("xyz"),
          py::arg("shares"), py::arg("share_range"), py::arg("seed1"), py::arg("seed2"),
          py::arg("workers"), py::arg("report"));
    m.def("DD3_skip", &skip_dd3, py::arg("n"), py::arg("a1"), py::arg("b1"), py::arg("a2"),
          py::arg("b2"), py::arg("xyz"), py::arg("depths"), py::arg("shares"),
          py::arg("share_range"), py::arg("seed1"), py::arg("seed2"), py::arg("workers"),
          py::arg("report"));
    // Here pathways is a single array, while DD2_block_skip below expects a sequence of arrays
    // under the same keyword.
    m.def("DD2_block_pre_skip", &skip_dd2_block_pre, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("shares"), py::arg("share_range"),
          py::arg("seed1"), py::arg("seed2"), py::arg("workers"), py::arg("report"));
    m.def("DD2_block_skip", &skip_dd2_block, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("shares"), py::arg("share_range"),
          py::arg("seed1"), py::arg("seed2"), py::arg("workers"), py::arg("report"));
}

}  // namespace linkgen
