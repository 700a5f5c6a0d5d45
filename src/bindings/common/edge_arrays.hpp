#pragma once

// The measured graph's two index arrays as the statistics and the rewiring
// take them: one dimension, equal lengths, one dtype, contiguous (the
// dtype's own dispatch and the range of each index are the engines').
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace linkgen {

inline void check_edge_arrays(const pybind11::array& row, const pybind11::array& col) {
    if (row.ndim() != 1 || col.ndim() != 1 || row.shape(0) != col.shape(0)) {
        throw pybind11::value_error("row and col must be 1-D arrays of equal length");
    }
    if (!row.dtype().is(col.dtype())) {
        throw pybind11::value_error("row and col must have the same dtype");
    }
    if (!(row.flags() & pybind11::array::c_style) || !(col.flags() & pybind11::array::c_style)) {
        throw pybind11::value_error("row and col must be contiguous");
    }
}

}  // namespace linkgen
