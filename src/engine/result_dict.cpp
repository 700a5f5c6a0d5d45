#include "engine/result_dict.hpp"

#include <vector>

namespace py = pybind11;

namespace linkgen {

namespace {

py::list make_index_list(const std::vector<std::uint32_t>& indices) {
    py::list list(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        PyObject* value = PyLong_FromSize_t(indices[i]);
        if (value == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

}  // namespace

py::dict sample_parallel(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task) {
    EdgeBuffer edges = sample_shares(n, threads, seed1, seed2, task);
    py::dict result;
    result["row"] = make_index_list(edges.rows);
    edges.rows = std::vector<std::uint32_t>();
    result["col"] = make_index_list(edges.cols);
    return result;
}

}  // namespace linkgen
