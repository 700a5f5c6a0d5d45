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

using IndexColumn = std::vector<std::uint32_t> EdgeBuffer::*;

// The list of one column (rows or cols) of the shares' edges, share after
// share, created at its final length and filled in one pass. A run of equal
// indices (a share's rows) shares one object either way.
py::list make_index_list(const std::vector<EdgeBuffer>& shares, IndexColumn column,
                         std::size_t total, const IndexObjects& cached) {
    py::list list(total);
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    advise_huge_pages(items, total * sizeof(PyObject*));
    PyObject* const* objects = cached.objects.data();
    PyObject* previous = nullptr;
    std::uint32_t previous_index = 0;
    for (const EdgeBuffer& share : shares) {
        const std::vector<std::uint32_t>& indices = share.*column;
        if (!cached.objects.empty()) {
            for (const std::uint32_t index : indices) {
                PyObject* value = objects[index];
                Py_INCREF(value);
                *items++ = value;
            }
            continue;
        }
        for (const std::uint32_t index : indices) {
            PyObject* value = nullptr;
            if (previous != nullptr && index == previous_index) {
                value = previous;
                Py_INCREF(value);
            } else {
                value = PyLong_FromSize_t(index);
                if (value == nullptr) {
                    // The list owns the items stored so far and frees them.
                    throw py::error_already_set();
                }
            }
            *items++ = value;
            previous = value;
            previous_index = index;
        }
    }
    return list;
}

}  // namespace

py::dict result_from_shares(std::int32_t n, std::int32_t threads,
                            std::vector<EdgeBuffer>& shares) {
    static_cast<void>(threads);
    std::size_t total = 0;
    for (const EdgeBuffer& share : shares) {
        total += share.rows.size();
    }
    py::dict result;
    IndexObjects cached;
    // Worth it once there are about as many edges as nodes.
    if (n > 0 && total >= static_cast<std::size_t>(n)) {
        cached.make(n);
    }
    result["row"] = make_index_list(shares, &EdgeBuffer::rows, total, cached);
    for (EdgeBuffer& share : shares) {
        share.rows = std::vector<std::uint32_t>();
    }
    result["col"] = make_index_list(shares, &EdgeBuffer::cols, total, cached);
    return result;
}

py::dict sample_parallel(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task) {
    // The lists are filled from the shares in share order, which is the
    // order of the merged edges, without merging them first.
    std::vector<EdgeBuffer> shares = sample_share_buffers(n, threads, seed1, seed2, task);
    return result_from_shares(n, threads, shares);
}

}  // namespace linkgen
