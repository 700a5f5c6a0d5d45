// linkgen_tools._native: the six models over a range of shares, sampled with
// the interpreter lock released, returned as two numpy uint32 arrays.
// linkgen_tools prepares the arguments; this layer still checks every buffer
// it reads, so that no call can make the kernels read out of range.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/share_range.hpp"
#include "models/kernels.hpp"
#include "models/preconditions.hpp"
#include "tools_module/skip_bindings.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

// Each poll takes the interpreter lock, so a shorter interval costs more lock traffic, while a
// longer one delays Ctrl-C and the progress reports.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// Raises Python's TypeError, with the argument's name in front: "xyz has the wrong shape".
[[noreturn]] void bad_argument(const char* name, const std::string& what) {
    throw py::type_error(std::string(name) + " " + what);
}

// Buffers may spell a native-order, standard-size format with a prefix ("=d",
// "<d" on little-endian machines, "@d"): the same bytes as the bare code.
bool is_native_format(const std::string& format, const std::string& code) {
    if (format == code) {
        return true;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char native_order = '>';
#else
    constexpr char native_order = '<';
#endif
    // An empty format gets a prefix that matches none of the accepted ones.
    const char prefix = format.empty() ? '\0' : format[0];
    // The length test must come first: compare(1, ...) throws on an empty string. On a
    // little-endian machine "<d" has length 1 + 1, its tail equals "d" and its prefix is native,
    // so it passes, while ">d" fails on the prefix.
    return format.size() == code.size() + 1 && format.compare(1, std::string::npos, code) == 0 &&
           (prefix == '@' || prefix == '=' || prefix == native_order);
}

// A read-only view of a buffer of T with the expected number of dimensions
// and, for two dimensions, the expected row width.
template <class T>
struct Strided {
    // Holds the buffer export until the view is destroyed, which keeps the memory behind ptr in
    // place while at() reads it.
    py::buffer_info info;

    Strided(const py::buffer& buffer, const char* name, py::ssize_t ndim, py::ssize_t width)
        : info(buffer.request()) {
        // at() copies sizeof(T) bytes per element, so the item size must match as well as the
        // format. Nothing is converted: an integer array given where doubles are expected is
        // refused.
        if (!is_native_format(info.format, py::format_descriptor<T>::format()) ||
            info.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            bad_argument(name, "has buffer format '" + info.format + "', expected '" +
                                   py::format_descriptor<T>::format() + "'");
        }
        // The number of dimensions is compared first, so shape[1] is read only when it exists. For
        // one dimension the width is ignored, and callers pass 0.
        if (info.ndim != ndim || (ndim == 2 && info.shape[1] != width)) {
            bad_argument(name, "has the wrong shape");
        }
    }

    std::size_t length() const { return static_cast<std::size_t>(info.shape[0]); }

    // Strides are in bytes and need not equal the item size, so slices and transposed arrays work
    // without a copy. Taking every second row of an n by 3 array of doubles gives strides 48 and
    // 8, and at(2, 1) then reads at byte 2 * 48 + 8 = 104. The indices are not checked here:
    // callers stay below length() and the width given to the constructor.
    T at(py::ssize_t i, py::ssize_t j = 0) const {
        const char* address = static_cast<const char*>(info.ptr) + i * info.strides[0] +
                              (info.ndim == 2 ? j * info.strides[1] : 0);
        T value;
        // Copied bytewise because a buffer's elements need not be aligned for T.
        std::memcpy(&value, address, sizeof(T));
        return value;
    }
};

// Copies the values into a vector of its own, as the other readers do. The kernels run without the
// interpreter lock, when other Python threads could change or resize the source, so they must work
// on memory that Python does not reach.
std::vector<double> read_doubles(const py::buffer& buffer, const char* name) {
    const Strided<double> view(buffer, name, 1, 0);
    std::vector<double> values(view.length());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = view.at(static_cast<py::ssize_t>(i));
    }
    return values;
}

// Accepts one-byte unsigned elements only; wider integers are refused rather than narrowed, so no
// type number can wrap around.
std::vector<std::uint8_t> read_types(const py::buffer& buffer, const char* name) {
    const Strided<std::uint8_t> view(buffer, name, 1, 0);
    std::vector<std::uint8_t> values(view.length());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = view.at(static_cast<py::ssize_t>(i));
    }
    return values;
}

// Expects shape (rows, 3), with the coordinates in column order. Zero rows pass here and give an
// empty vector; the callers compare the number of points with n.
std::vector<Point3> read_points(const py::buffer& buffer, const char* name) {
    const Strided<double> view(buffer, name, 2, 3);
    std::vector<Point3> points(view.length());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        points[i] = Point3{view.at(row, 0), view.at(row, 1), view.at(row, 2)};
    }
    return points;
}

// Expects shape (rows, 2) and fills the two BlockParams members from columns 0 and 1 in that
// order.
std::vector<BlockParams> read_block_params(const py::buffer& buffer, const char* name) {
    const Strided<double> view(buffer, name, 2, 2);
    std::vector<BlockParams> params(view.length());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        params[i] = BlockParams{view.at(row, 0), view.at(row, 1)};
    }
    return params;
}

// A table given as a sequence of rows, each row a buffer of its own, so that
// rows may differ in length.
template <class Row, class ReadRow>
std::vector<Row> read_table(const py::sequence& rows, const char* name, ReadRow read_row) {
    // Row lengths are not compared here; the callers pass the finished table to
    // check_type_pair_table.
    std::vector<Row> table;
    table.reserve(rows.size());
    for (const py::handle row : rows) {
        // reinterpret_borrow does not check the type. An object without buffer support is caught
        // when read_row requests its buffer, which raises a Python error. Errors carry the name of
        // the whole table, not the row's index.
        table.push_back(read_row(py::reinterpret_borrow<py::buffer>(row), name));
    }
    return table;
}

// Hands the sampled memory to numpy without copying it. Creates Python objects, so the interpreter
// lock must be held.
py::array_t<std::uint32_t> to_array(IndexArray&& indices) {
    // Handled apart because a capsule cannot be made around a null pointer.
    if (indices.size == 0) {
        return py::array_t<std::uint32_t>(0);
    }
    std::uint32_t* data = indices.data.get();
    // The capsule is made before indices gives up the memory: if making it throws, indices still
    // owns the block and frees it. The release that follows leaves the capsule as sole owner, so
    // the block is freed once. It is freed with std::free, so it must come from malloc or its
    // relatives.
    const py::capsule owner(data, [](void* memory) { std::free(memory); });
    static_cast<void>(indices.data.release());
    // Passing owner as the base makes the array keep the capsule alive, and so the memory, for as
    // long as the array or a view of it exists.
    return py::array_t<std::uint32_t>({static_cast<py::ssize_t>(indices.size)},
                                      {static_cast<py::ssize_t>(sizeof(std::uint32_t))}, data,
                                      owner);
}

// Samples with the interpreter lock released. Every poll interval the
// calling thread takes the lock back briefly to let Python handle signals
// (Ctrl-C raises KeyboardInterrupt and stops the workers) and to report
// progress as report(rows_done, shares_done), unless report is None.
py::tuple sample(std::int32_t n, std::int32_t shares, std::pair<std::int32_t, std::int32_t> range,
                 std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                 const py::object& report, const ControlledShareTask& task) {
    // Capturing report by reference is enough, as poll does not outlive this call. Its reference
    // count is left alone, which matters because the lambda may be copied while the lock is
    // released.
    const RangePoll poll = [&report](const RangeProgress& progress) {
        // Must come first: both the signal check and the call to report need the lock, which
        // sample has released. The destructor gives it up again, also when an exception leaves the
        // lambda.
        const py::gil_scoped_acquire acquire;
        // Nonzero means that a signal handler raised; error_already_set carries that Python error
        // out as a C++ exception.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!report.is_none()) {
            // An exception raised by report leaves the same way as one from a signal handler; its
            // return value is ignored.
            report(progress.rows_done, progress.shares_done);
        }
    };
    // Declared outside the block so that the result outlives it: the lock is back when the block
    // ends, before to_array makes Python objects.
    RangeEdges edges;
    {
        // From here to the end of the block no Python object may be touched except inside poll.
        // The tasks passed in keep to this by using plain numbers and vectors.
        const py::gil_scoped_release release;
        edges = sample_share_range(n, shares, range.first, range.second, seed1, seed2, workers,
                                   task, poll, POLL_INTERVAL);
    }
    py::array_t<std::uint32_t> rows = to_array(std::move(edges.rows));
    py::array_t<std::uint32_t> cols = to_array(std::move(edges.cols));
    return py::make_tuple(std::move(rows), std::move(cols));
}

using Range = std::pair<std::int32_t, std::int32_t>;

// Takes plain numbers only, so there is no buffer to copy or check. Like the other samplers, it
// wraps its kernel in a lambda with the signature that sample expects and leaves the locking,
// polling and result arrays to sample.
py::tuple sample_er(std::int32_t n, double p, std::int32_t shares, Range range,
                    std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                    const py::object& report) {
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [p](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      er_kernel(start, rows_n, step, p, edges.rows, edges.cols, seeds.state_seed,
                                seeds.stream_seed, control);
                  });
}

py::tuple sample_sbm(std::int32_t n, const py::sequence& pathways_rows, const py::buffer& types,
                     std::int32_t shares, Range range, std::uint64_t seed1, std::uint64_t seed2,
                     std::int32_t workers, const py::object& report) {
    // One buffer of doubles per row, read into a vector of vectors.
    const auto pathways = read_table<std::vector<double>>(pathways_rows, "pathways", read_doubles);
    const auto mtypes = read_types(types, "mtypes");
    // Must run before sample, which starts the kernel on these tables; the table, the types and n
    // are checked together.
    check_type_pair_table(pathways, mtypes, n);
    // Captures by reference: the vectors live in this frame, and sample returns only after the
    // sampling is over.
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      sbm_kernel(start, rows_n, step, edges.rows, edges.cols, pathways, mtypes,
                                 seeds.state_seed, seeds.stream_seed, control);
                  });
}

py::tuple sample_dd2(std::int32_t n, double a, double b, const py::buffer& positions,
                     std::int32_t shares, Range range, std::uint64_t seed1, std::uint64_t seed2,
                     std::int32_t workers, const py::object& report) {
    const auto xyz = read_points(positions, "xyz");
    // The kernel gets n and xyz separately, so their agreement has to be established here.
    check_node_sequence("xyz", xyz.size(), n);
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      dd2_kernel(start, rows_n, step, a, b, edges.rows, edges.cols, xyz,
                                 seeds.state_seed, seeds.stream_seed, control);
                  });
}

py::tuple sample_dd3(std::int32_t n, double a1, double b1, double a2, double b2,
                     const py::buffer& positions, const py::buffer& node_depths,
                     std::int32_t shares, Range range, std::uint64_t seed1, std::uint64_t seed2,
                     std::int32_t workers, const py::object& report) {
    const auto xyz = read_points(positions, "xyz");
    const auto depths = read_doubles(node_depths, "depths");
    // Both sequences are checked against n, each under its own name, so that an error tells which
    // one is wrong.
    check_node_sequence("xyz", xyz.size(), n);
    check_node_sequence("depths", depths.size(), n);
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      dd3_kernel(start, rows_n, step, a1, b1, a2, b2, edges.rows, edges.cols, xyz,
                                 depths, seeds.state_seed, seeds.stream_seed, control);
                  });
}

py::tuple sample_dd2_block_pre(std::int32_t n, const py::buffer& table, const py::buffer& types,
                               const py::buffer& positions, std::int32_t shares, Range range,
                               std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                               const py::object& report) {
    // A single two-column buffer with one parameter pair per row, unlike the table of rows in
    // sample_dd2_block; hence the different check below.
    const auto pathways = read_block_params(table, "pathways");
    const auto mtypes = read_types(types, "mtypes");
    const auto xyz = read_points(positions, "xyz");
    check_row_type_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      dd2_block_pre_kernel(start, rows_n, step, pathways, edges.rows, edges.cols,
                                           xyz, mtypes, seeds.state_seed, seeds.stream_seed,
                                           control);
                  });
}

py::tuple sample_dd2_block(std::int32_t n, const py::sequence& pathways_rows,
                           const py::buffer& types, const py::buffer& positions,
                           std::int32_t shares, Range range, std::uint64_t seed1,
                           std::uint64_t seed2, std::int32_t workers, const py::object& report) {
    // Each row is itself a two-column buffer, so pathways[i][j] is one parameter pair. A table for
    // 3 by 3 types is passed as three buffers of shape (3, 2).
    const auto pathways =
        read_table<std::vector<BlockParams>>(pathways_rows, "pathways", read_block_params);
    const auto mtypes = read_types(types, "mtypes");
    const auto xyz = read_points(positions, "xyz");
    // The type check covers the table and mtypes, the next one the positions; both precede sample,
    // so a rejected call does no sampling.
    check_type_pair_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample(n, shares, range, seed1, seed2, workers, report,
                  [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                      EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
                      dd2_block_kernel(start, rows_n, step, pathways, edges.rows, edges.cols, xyz,
                                       mtypes, seeds.state_seed, seeds.stream_seed, control);
                  });
}

}  // namespace

}  // namespace linkgen

// The name must match the file name of the built extension, because Python derives the init
// function from it. The tag declares that the module does not support sub-interpreters.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native core of linkgen_tools: shares of a graph sampled into numpy arrays";
    // The py::arg names are matched to the C++ parameters by position alone, so they must follow
    // the order of the function's signature: swapping two of the same type would compile and
    // exchange their values. None has a default, so callers must pass them all, report included
    // (None for no reports). share_range is a pair, converted from a two-element sequence.
    m.def("ER", &linkgen::sample_er, py::arg("n"), py::arg("p"), py::arg("shares"),
          py::arg("share_range"), py::arg("seed1"), py::arg("seed2"), py::arg("workers"),
          py::arg("report"));
    // pathways must be a Python sequence and mtypes a buffer; pybind11 refuses other objects with
    // a TypeError before sample_sbm is entered.
    m.def("SBM", &linkgen::sample_sbm, py::arg("n"), py::arg("pathways"), py::arg("mtypes"),
          py::arg("shares"), py::arg("share_range"), py::arg("seed1"), py::arg("seed2"),
          py::arg("workers"), py::arg("report"));
    m.def("DD2", &linkgen::sample_dd2, py::arg("n"), py::arg("a"), py::arg("b"), py::arg("xyz"),
          py::arg("shares"), py::arg("share_range"), py::arg("seed1"), py::arg("seed2"),
          py::arg("workers"), py::arg("report"));
    m.def("DD3", &linkgen::sample_dd3, py::arg("n"), py::arg("a1"), py::arg("b1"), py::arg("a2"),
          py::arg("b2"), py::arg("xyz"), py::arg("depths"), py::arg("shares"),
          py::arg("share_range"), py::arg("seed1"), py::arg("seed2"), py::arg("workers"),
          py::arg("report"));
    // pathways is one buffer here, while DD2_block below takes a sequence of buffers under the
    // same argument name.
    m.def("DD2_block_pre", &linkgen::sample_dd2_block_pre, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("shares"), py::arg("share_range"),
          py::arg("seed1"), py::arg("seed2"), py::arg("workers"), py::arg("report"));
    m.def("DD2_block", &linkgen::sample_dd2_block, py::arg("n"), py::arg("pathways"),
          py::arg("mtypes"), py::arg("xyz"), py::arg("shares"), py::arg("share_range"),
          py::arg("seed1"), py::arg("seed2"), py::arg("workers"), py::arg("report"));
    // Adds to the same module object, so its function names must differ from those above: pybind11
    // would treat a repeated name as an overload.
    linkgen::register_skip_samplers(m);
}
