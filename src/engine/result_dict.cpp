#include "engine/result_dict.hpp"

#include <vector>

#include "engine/huge_pages.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

// One integer object per node index 0 .. n-1, each owned once here. A dense
// graph names every node many times, and a new reference to a ready object
// costs far less than a new object; the lists then share these objects.
struct IndexObjects {
    std::vector<PyObject*> objects;

    IndexObjects() = default;
    IndexObjects(const IndexObjects&) = delete;
    IndexObjects& operator=(const IndexObjects&) = delete;
    ~IndexObjects() {
        for (PyObject* object : objects) {
            Py_DECREF(object);
        }
    }

    void make(std::int32_t n) {
        objects.reserve(static_cast<std::size_t>(n));
        for (std::int32_t index = 0; index < n; ++index) {
            PyObject* object = PyLong_FromLong(index);
            if (object == nullptr) {
                throw py::error_already_set();
            }
            objects.push_back(object);
        }
    }
};

// The list of `indices`, created at its final length and filled in one pass.
// A run of equal indices (a share's rows) shares one object either way.
py::list make_index_list(const std::vector<std::uint32_t>& indices,
                         const IndexObjects& cached) {
    py::list list(indices.size());
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    advise_huge_pages(items, indices.size() * sizeof(PyObject*));
    if (!cached.objects.empty()) {
        PyObject* const* objects = cached.objects.data();
        for (std::size_t i = 0; i < indices.size(); ++i) {
            PyObject* value = objects[indices[i]];
            Py_INCREF(value);
            items[i] = value;
        }
        return list;
    }
    PyObject* previous = nullptr;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        PyObject* value = nullptr;
        if (previous != nullptr && indices[i] == indices[i - 1]) {
            value = previous;
            Py_INCREF(value);
        } else {
            value = PyLong_FromSize_t(indices[i]);
            if (value == nullptr) {
                // The list owns the items stored so far and frees them.
                throw py::error_already_set();
            }
        }
        items[i] = value;
        previous = value;
    }
    return list;
}

}  // namespace

py::dict sample_parallel(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task) {
    EdgeBuffer edges = sample_shares(n, threads, seed1, seed2, task);
    py::dict result;
    IndexObjects cached;
    // Worth it once there are about as many edges as nodes.
    if (n > 0 && edges.rows.size() >= static_cast<std::size_t>(n)) {
        cached.make(n);
    }
    result["row"] = make_index_list(edges.rows, cached);
    edges.rows = std::vector<std::uint32_t>();
    result["col"] = make_index_list(edges.cols, cached);
    return result;
}

}  // namespace linkgen
