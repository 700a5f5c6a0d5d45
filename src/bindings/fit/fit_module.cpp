// linkgen_tools._fit_native: pair-distance histograms for the model fits,
// counted on worker threads with the interpreter lock released. The Python
// side sorts the nodes by group; this layer checks every buffer it reads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings/common/interpreter_exit.hpp"
#include "fit/pair_histogram.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

using Doubles = py::array_t<double, py::array::c_style>;
using Indices = py::array_t<std::int64_t, py::array::c_style>;

// Enough for any histogram the fits ask for, and far below what would
// overflow a size computation.
constexpr std::int64_t MAX_CELLS = std::int64_t{1} << 30;

// Checks everything while the interpreter lock is held, gathers sizes and raw pointers in a
// PairHistogramInput, counts with the lock released, then copies the counts into a new 4-D array.
py::array_t<std::int64_t> pair_counts(const Doubles& coords, const py::object& depths_object,
                                      const Indices& bounds, double inv_width, std::int64_t bins,
                                      int workers) {
    if (coords.ndim() != 2 || coords.shape(0) != 3) {
        throw py::value_error("coords must have shape (3, n)");
    }
    const std::int64_t n = coords.shape(1);
    if (bounds.ndim() != 1 || bounds.shape(0) < 2) {
        throw py::value_error("bounds must be 1-D with at least two entries");
    }
    PairHistogramInput input;
    input.bounds.assign(bounds.data(), bounds.data() + bounds.shape(0));
    // Group g covers nodes bounds[g] up to but excluding bounds[g + 1]. With n = 5, bounds {0, 2,
    // 2, 5} pass and give three groups, the middle one empty.
    if (input.bounds.front() != 0 || input.bounds.back() != n) {
        throw py::value_error("bounds must run from 0 to n = " + std::to_string(n));
    }
    for (std::size_t g = 1; g < input.bounds.size(); ++g) {
        if (input.bounds[g] < input.bounds[g - 1]) {
            throw py::value_error("bounds must not decrease");
        }
    }
    if (!(std::isfinite(inv_width) && inv_width > 0.0)) {
        throw py::value_error("inv_width must be finite and positive");
    }
    if (bins < 1) {
        throw py::value_error("bins must be at least 1");
    }
    if (workers < 1) {
        throw py::value_error("workers must be at least 1");
    }
    // Declared outside the branch because the cast may create a converted array, and input.depths
    // points into it until the counting ends.
    Doubles depths;
    if (!depths_object.is_none()) {
        depths = depths_object.cast<Doubles>();
        if (depths.ndim() != 1 || depths.shape(0) != n) {
            throw py::value_error("depths must be 1-D with n = " + std::to_string(n) + " entries");
        }
        input.depths = depths.data();
    }
    const std::int64_t groups = static_cast<std::int64_t>(input.bounds.size()) - 1;
    const std::int64_t classes = input.depths != nullptr ? 2 : 1;
    // Dividing the limit avoids a product that could overflow. The divisors are at least 1 by now.
    // For 4 groups, 2 classes and 1000 bins the right side is 134217, so 4 passes.
    if (groups > MAX_CELLS / groups / classes / bins) {
        throw py::value_error("histogram of " + std::to_string(groups) + "^2 groups and " +
                              std::to_string(bins) + " bins is too large");
    }
    // Rows of a C-contiguous (3, n) array: x, then y, then z.
    input.x = coords.data();
    // With n = 4, y starts at element 4 and z at element 8.
    input.y = input.x + n;
    input.z = input.y + n;
    input.inv_width = inv_width;
    input.bins = bins;
    std::vector<std::int64_t> counts;
    // The work must touch no Python object, only the C++ input and the buffers that the arrays in
    // this frame keep alive. If the interpreter exits meanwhile, the thread ends here.
    run_without_lock([&] { counts = unordered_pair_counts(input, workers); });
    // Allocating the array needs the lock, so it waits until the count is over.
    py::array_t<std::int64_t> result({groups, groups, classes, bins});
    std::copy(counts.begin(), counts.end(), result.mutable_data());
    return result;
}

}  // namespace

}  // namespace linkgen

PYBIND11_MODULE(_fit_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "Pair-distance histograms for linkgen_tools.fit";
    // The array types omit forcecast, so float bounds are refused instead of truncated.
    module.def("unordered_pair_counts", &linkgen::pair_counts, py::arg("coords"), py::arg("depths"),
               py::arg("bounds"), py::arg("inv_width"), py::arg("bins"), py::arg("workers"),
               "Counts of unordered pairs i < j by (group of i, group of j, class, bin).");
}
