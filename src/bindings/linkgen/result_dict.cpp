#include "bindings/linkgen/result_dict.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/huge_pages.hpp"
#include "engine/share_range.hpp"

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

using IndexColumn = NodeIndices EdgeBuffer::*;

std::vector<IndexPiece> column_pieces(const std::vector<EdgeBuffer>& shares, IndexColumn column) {
    std::vector<IndexPiece> pieces;
    pieces.reserve(shares.size());
    for (const EdgeBuffer& share : shares) {
        const NodeIndices& indices = share.*column;
        pieces.push_back(IndexPiece{indices.data(), indices.size()});
    }
    return pieces;
}

// Slots [begin, end) of a list of the pieces' indices, one after the other:
// stores the shared object of each index and counts in `counts` how often
// each index was stored. Plain memory only, no Python API, so it runs on any
// thread; counting in runs keeps a share's rows (one index many times over)
// from stalling on one counter.
void fill_slots(PyObject** items, PyObject* const* objects, const std::vector<IndexPiece>& pieces,
                std::size_t begin, std::size_t end, std::uint32_t* counts,
                std::size_t count_size) noexcept {
    std::memset(counts, 0, count_size * sizeof(std::uint32_t));
    std::size_t offset = 0;
    for (const IndexPiece& piece : pieces) {
        const std::size_t from = std::max(begin, offset);
        const std::size_t to = std::min(end, offset + piece.size);
        if (from < to) {
            const std::uint32_t* indices = piece.data + (from - offset);
            PyObject** slots = items + from;
            const std::size_t length = to - from;
            std::uint32_t run_index = indices[0];
            std::uint32_t run = 0;
            for (std::size_t k = 0; k < length; ++k) {
                const std::uint32_t index = indices[k];
                slots[k] = objects[index];
                if (index != run_index) {
                    counts[run_index] += run;
                    run_index = index;
                    run = 0;
                }
                ++run;
            }
            counts[run_index] += run;
        }
        offset += piece.size;
    }
}

// Adds `count` references to an object at once. The interpreter's own
// increments saturate where a count reads as immortal (the object then
// simply stays alive); a count that comes near that is added one reference
// at a time, so that it ends exactly where the interpreter's would, and
// stops at the first increment that changes nothing, as every later one
// would too. The immortal objects (the small integers) stop there at once.
void add_references(PyObject* object, std::uint64_t count) {
    constexpr std::uint64_t SAFE_COUNT = std::uint64_t{1} << 30;
    const auto current = static_cast<std::uint64_t>(Py_REFCNT(object));
    if (current + count < SAFE_COUNT) {
        Py_SET_REFCNT(object, static_cast<Py_ssize_t>(current + count));
        return;
    }
    for (std::uint64_t added = 0; added < count; ++added) {
        const Py_ssize_t before = Py_REFCNT(object);
        Py_INCREF(object);
        if (Py_REFCNT(object) == before) {
            return;
        }
    }
}

// Fills every slot of `items` from the pieces with shared objects, on up to
// `threads` threads (one per core at most), each a run of consecutive slots
// with its own counts; the calling thread then adds the counts to the
// objects in one pass.
// Nothing here throws once the first slot is written, so a list is never
// left holding objects it has no reference to.
void fill_shared(PyObject** items, std::size_t total, const std::vector<IndexPiece>& pieces,
                 const IndexObjects& cached, std::int32_t threads) {
    const std::size_t n = cached.objects.size();
    // Starting a thread costs about as much as filling 50,000 slots; a part
    // at least four times as long as its count table keeps the tables, and
    // the pass that adds them up, small beside the fill.
    const std::size_t least_per_part = std::max<std::size_t>(std::size_t{1} << 18, 4 * n);
    // One part's counts must fit 32 bits.
    constexpr std::size_t MOST_PER_PART = std::numeric_limits<std::uint32_t>::max();
    std::size_t parts = std::clamp<std::size_t>(
        total / least_per_part, 1, static_cast<std::size_t>(copy_thread_count(threads)));
    parts = std::max(parts, (total + MOST_PER_PART - 1) / MOST_PER_PART);
    const std::size_t chunk = (total + parts - 1) / parts;
    parts = (total + chunk - 1) / chunk;

    const std::unique_ptr<std::uint32_t[]> counts(new std::uint32_t[parts * n]);
    std::vector<std::uint64_t> totals(n);
    PyObject* const* objects = cached.objects.data();
    auto fill_part = [&, items, objects](std::size_t part) noexcept {
        const std::size_t begin = part * chunk;
        fill_slots(items, objects, pieces, begin, std::min(total, begin + chunk),
                   counts.get() + part * n, n);
    };

    std::vector<std::thread> helpers;
    std::size_t started = 1;  // part 0 is this thread's
    try {
        helpers.reserve(parts - 1);
        for (; started < parts; ++started) {
            helpers.emplace_back(fill_part, started);
        }
    } catch (...) {
        // No more threads to be had: this thread fills the rest.
    }
    fill_part(0);
    for (std::size_t part = started; part < parts; ++part) {
        fill_part(part);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }

    // Table after table: plain streams, which the other cores' caches give up fastest.
    for (std::size_t part = 0; part < parts; ++part) {
        const std::uint32_t* table = counts.get() + part * n;
        for (std::size_t index = 0; index < n; ++index) {
            totals[index] += table[index];
        }
    }
    for (std::size_t index = 0; index < n; ++index) {
        if (totals[index] != 0) {
            add_references(cached.objects[index], totals[index]);
        }
    }
}

// Fills the list one new integer per run of equal indices (a share's rows
// share one), for graphs too sparse for a table of shared objects.
void fill_fresh(PyObject** items, const std::vector<IndexPiece>& pieces) {
    PyObject* previous = nullptr;
    std::uint32_t previous_index = 0;
    for (const IndexPiece& piece : pieces) {
        for (std::size_t k = 0; k < piece.size; ++k) {
            const std::uint32_t index = piece.data[k];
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
}

// The list of one column (rows or cols) of the shares' edges, share after
// share, created at its final length and filled in one pass.
py::list make_index_list(const std::vector<EdgeBuffer>& shares, IndexColumn column,
                         std::size_t total, const IndexObjects& cached, std::int32_t threads) {
    const std::vector<IndexPiece> pieces = column_pieces(shares, column);
    py::list list(total);
    if (total == 0) {
        return list;
    }
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    advise_huge_pages(items, total * sizeof(PyObject*));
    if (cached.objects.empty()) {
        fill_fresh(items, pieces);
    } else {
        fill_shared(items, total, pieces, cached, threads);
    }
    return list;
}

}  // namespace

py::dict result_from_shares(std::int32_t n, std::int32_t threads, std::vector<EdgeBuffer>& shares) {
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
    result["row"] = make_index_list(shares, &EdgeBuffer::rows, total, cached, threads);
    for (EdgeBuffer& share : shares) {
        share.rows = NodeIndices();
    }
    result["col"] = make_index_list(shares, &EdgeBuffer::cols, total, cached, threads);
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
