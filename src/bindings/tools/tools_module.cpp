// linkgen_tools._native: every model of models/catalog.hpp over a range of
// shares, sampled with the interpreter lock released, returned as two numpy
// uint32 arrays; each by its scan under the model's name and by its skip
// sampler under the name with "_skip" appended, and its p1 variant likewise
// under the name with "_p1" (and "_p1_skip") appended, with the variant's
// likelihood over an observed graph as the class "<name>_p1_likelihood".
// linkgen_tools prepares the arguments; this layer still checks every buffer
// it reads, so that no call can make the kernels read out of range.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/common/interpreter_exit.hpp"
#include "engine/share_range.hpp"
#include "models/catalog.hpp"
#include "variants/p1_likelihood.hpp"
#include "variants/p1_tasks.hpp"

namespace py = pybind11;

namespace linkgen {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{50};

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
    const char prefix = format.empty() ? '\0' : format[0];
    return format.size() == code.size() + 1 && format.compare(1, std::string::npos, code) == 0 &&
           (prefix == '@' || prefix == '=' || prefix == native_order);
}

// A read-only view of a buffer of T with the expected number of dimensions
// and, for two dimensions, the expected row width.
template <class T>
struct Strided {
    py::buffer_info info;

    Strided(const py::buffer& buffer, const char* name, py::ssize_t ndim, py::ssize_t width)
        : info(buffer.request()) {
        if (!is_native_format(info.format, py::format_descriptor<T>::format()) ||
            info.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            bad_argument(name, "has buffer format '" + info.format + "', expected '" +
                                   py::format_descriptor<T>::format() + "'");
        }
        if (info.ndim != ndim || (ndim == 2 && info.shape[1] != width)) {
            bad_argument(name, "has the wrong shape");
        }
    }

    std::size_t length() const { return static_cast<std::size_t>(info.shape[0]); }

    T at(py::ssize_t i, py::ssize_t j = 0) const {
        const char* address = static_cast<const char*>(info.ptr) + i * info.strides[0] +
                              (info.ndim == 2 ? j * info.strides[1] : 0);
        T value;
        std::memcpy(&value, address, sizeof(T));
        return value;
    }
};

template <class Element, class = void>
struct IsTupleLike : std::false_type {};

template <class Element>
struct IsTupleLike<Element, std::void_t<decltype(std::tuple_size<Element>::value)>>
    : std::true_type {};

template <class Element, class Number, std::size_t... J>
Element read_row(const Strided<Number>& view, py::ssize_t row, std::index_sequence<J...>) {
    Element element;
    ((std::get<J>(element) = view.at(row, static_cast<py::ssize_t>(J))), ...);
    return element;
}

// The elements of a buffer, one per row: a number per row for a number, a
// row of as many numbers as it holds for a point or a parameter pair.
template <class Element>
std::vector<Element> read_buffer(const py::buffer& buffer, const char* name) {
    if constexpr (IsTupleLike<Element>::value) {
        using Number = std::tuple_element_t<0, Element>;
        constexpr auto width = static_cast<py::ssize_t>(std::tuple_size_v<Element>);
        const Strided<Number> view(buffer, name, 2, width);
        std::vector<Element> values(view.length());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = read_row<Element>(view, static_cast<py::ssize_t>(i),
                                          std::make_index_sequence<std::tuple_size_v<Element>>{});
        }
        return values;
    } else {
        const Strided<Element> view(buffer, name, 1, 0);
        std::vector<Element> values(view.length());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = view.at(static_cast<py::ssize_t>(i));
        }
        return values;
    }
}

// A table given as a sequence of rows, each row a buffer of its own, so that
// rows may differ in length. Each row is held while it is read: a sequence
// may make its rows as it hands them out (a 2-D array makes a view per row).
template <class Row, class ReadRow>
std::vector<Row> read_table(const py::sequence& rows, const char* name, ReadRow read_one) {
    std::vector<Row> table;
    table.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const py::object row = rows[i];
        table.push_back(read_one(py::reinterpret_borrow<py::buffer>(row), name));
    }
    return table;
}

py::array_t<std::uint32_t> to_array(IndexBuffer&& indices) {
    if (indices.empty()) {
        return py::array_t<std::uint32_t>(0);
    }
    const auto size = static_cast<py::ssize_t>(indices.size());
    std::uint32_t* data = indices.data();
    const py::capsule owner(data, [](void* memory) { std::free(memory); });
    static_cast<void>(indices.release());
    return py::array_t<std::uint32_t>({size}, {static_cast<py::ssize_t>(sizeof(std::uint32_t))},
                                      data, owner);
}

// Samples with the interpreter lock released: make_task() builds the task
// (and what its shares read, such as the prepared tables or the skip
// sampler's cells) without the lock too. Every poll interval the calling
// thread takes the lock back briefly to let Python handle signals (Ctrl-C
// raises KeyboardInterrupt and stops the workers) and to report progress as
// report(rows_done, shares_done), unless report is None.
template <class MakeTask>
py::tuple sample(std::int32_t n, std::int32_t shares, std::pair<std::int32_t, std::int32_t> range,
                 std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
                 const py::object& report, ShareSeeds share_seeds, MakeTask&& make_task) {
    const RangePoll poll = [&report](const RangeProgress& progress) {
        const InterpreterLock lock;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!report.is_none()) {
            report(progress.rows_done, progress.shares_done);
        }
    };
    RangeEdges edges;
    run_without_lock([&] {
        const ShareTask task = make_task();
        edges = sample_share_range(n, shares, range.first, range.second, seed1, seed2, workers,
                                   task, poll, POLL_INTERVAL, share_seeds);
    });
    py::array_t<std::uint32_t> rows = to_array(std::move(edges.rows));
    py::array_t<std::uint32_t> cols = to_array(std::move(edges.cols));
    return py::make_tuple(std::move(rows), std::move(cols));
}

// How this module takes an input of type Value: as Python, what pybind11
// converts the argument to, and read, which copies it out of that, checking
// every buffer on the way.
template <class Value>
struct BufferArgument;

template <class Value>
struct BufferArgument {
    using Python = Value;
    static Value read(Value value, const char*) { return value; }
};

template <class Element>
struct BufferArgument<std::vector<Element>> {
    using Python = py::buffer;
    static std::vector<Element> read(const py::buffer& buffer, const char* name) {
        return read_buffer<Element>(buffer, name);
    }
};

template <class Row>
struct BufferArgument<std::vector<std::vector<Row>>> {
    using Python = py::sequence;
    static std::vector<std::vector<Row>> read(const py::sequence& rows, const char* name) {
        return read_table<std::vector<Row>>(rows, name, read_buffer<Row>);
    }
};

template <class Model, std::size_t I>
using PythonArgument = typename BufferArgument<ParameterType<Model, I>>::Python;

using Range = std::pair<std::int32_t, std::int32_t>;

// The two samplers of a model: the scan, whose shares draw from linkgen's
// streams (its graph is linkgen's), and the skip sampler, which first builds
// its layout from the checked inputs and keeps it for the call, and whose
// shares draw from unrelated streams.
template <class Model>
struct ScanSampler {
    static constexpr const char* suffix = "";
    static constexpr ShareSeeds share_seeds = explicit_seed_pair;
    ShareTask task(const typename Model::Inputs& inputs, std::int32_t n) {
        return share_task<Model>(inputs, n);
    }
};

template <class Model>
struct SkipSampler {
    static constexpr const char* suffix = "_skip";
    static constexpr ShareSeeds share_seeds = mixed_seed_pair;
    std::optional<typename Model::SkipLayout> layout;
    ShareTask task(const typename Model::Inputs& inputs, std::int32_t n) {
        layout.emplace(Model::skip_layout(inputs, n));
        return skip_share_task<Model>(inputs, *layout);
    }
};

// The module's function of a model's sampler: n, the model's inputs, then
// the shares, the range of them to sample, the seeds, the worker count and
// the progress callback. The inputs are read in call order, then checked.
template <class Model, template <class> class Sampler, std::size_t... I>
void register_sampler(py::module_& module, std::index_sequence<I...>) {
    const std::string name = std::string(Model::name) + Sampler<Model>::suffix;
    module.def(
        name.c_str(),
        [](std::int32_t n, const PythonArgument<Model, I>&... arguments, std::int32_t shares,
           Range range, std::uint64_t seed1, std::uint64_t seed2, std::int32_t workers,
           const py::object& report) {
            typename Model::Inputs inputs;
            ((parameter_value<Model, I>(inputs) = BufferArgument<ParameterType<Model, I>>::read(
                  arguments, parameter_name<Model, I>())),
             ...);
            check_inputs<Model>(inputs, n);
            Sampler<Model> sampler;
            return sample(n, shares, range, seed1, seed2, workers, report,
                          Sampler<Model>::share_seeds, [&] { return sampler.task(inputs, n); });
        },
        py::arg("n"), py::arg(parameter_name<Model, I>())..., py::arg("shares"),
        py::arg("share_range"), py::arg("seed1"), py::arg("seed2"), py::arg("workers"),
        py::arg("report"));
}

// The p1 variant's inputs as the module takes them after the model's own.
p1::Inputs read_p1_inputs(const py::buffer& out_propensity, const py::buffer& in_propensity,
                          const py::buffer& reciprocity, const py::buffer& reciprocity_types,
                          std::int32_t type_count) {
    p1::Inputs inputs;
    inputs.out_propensity = read_buffer<double>(out_propensity, "out_propensity");
    inputs.in_propensity = read_buffer<double>(in_propensity, "in_propensity");
    inputs.reciprocity = read_buffer<double>(reciprocity, "reciprocity");
    inputs.types = read_buffer<std::uint8_t>(reciprocity_types, "reciprocity_types");
    inputs.type_count = type_count;
    return inputs;
}

template <class Model>
struct P1ScanSampler {
    static constexpr const char* suffix = "_p1";
    ShareTask task(const typename Model::Inputs& inputs, const p1::Factors& factors, std::int32_t n,
                   std::uint64_t) {
        return p1::scan_task<Model>(inputs, factors, n);
    }
};

template <class Model>
struct P1SkipSampler {
    static constexpr const char* suffix = "_p1_skip";
    std::optional<typename Model::SkipLayout> layout;
    ShareTask task(const typename Model::Inputs& inputs, const p1::Factors& factors, std::int32_t n,
                   std::uint64_t key) {
        layout.emplace(Model::skip_layout(inputs, n));
        return p1::skip_task<Model>(inputs, *layout, factors, key);
    }
};

// The variant's samplers: the model's arguments, then the variant's
// (propensities per node, the reciprocity table flattened, the nodes' types
// for it and its type count), then the run's as for the model.
template <class Model, template <class> class Sampler, std::size_t... I>
void register_p1_sampler(py::module_& module, std::index_sequence<I...>) {
    const std::string name = std::string(Model::name) + Sampler<Model>::suffix;
    module.def(
        name.c_str(),
        [](std::int32_t n, const PythonArgument<Model, I>&... arguments,
           const py::buffer& out_propensity, const py::buffer& in_propensity,
           const py::buffer& reciprocity, const py::buffer& reciprocity_types,
           std::int32_t type_count, std::int32_t shares, Range range, std::uint64_t seed1,
           std::uint64_t seed2, std::int32_t workers, const py::object& report) {
            typename Model::Inputs inputs;
            ((parameter_value<Model, I>(inputs) = BufferArgument<ParameterType<Model, I>>::read(
                  arguments, parameter_name<Model, I>())),
             ...);
            const p1::Inputs variant = read_p1_inputs(out_propensity, in_propensity, reciprocity,
                                                      reciprocity_types, type_count);
            check_inputs<Model>(inputs, n);
            const p1::Factors factors = p1::make_factors(variant, n);
            const std::uint64_t key = p1::pair_key(seed1, seed2);
            Sampler<Model> sampler;
            // A sampler linkgen does not have: its shares draw from unrelated streams.
            return sample(n, shares, range, seed1, seed2, workers, report, mixed_seed_pair,
                          [&] { return sampler.task(inputs, factors, n, key); });
        },
        py::arg("n"), py::arg(parameter_name<Model, I>())..., py::arg("out_propensity"),
        py::arg("in_propensity"), py::arg("reciprocity"), py::arg("reciprocity_types"),
        py::arg("type_count"), py::arg("shares"), py::arg("share_range"), py::arg("seed1"),
        py::arg("seed2"), py::arg("workers"), py::arg("report"));
}

// The base model's rule over inputs it owns.
template <class Model>
struct RuleOf {
    explicit RuleOf(typename Model::Inputs owned)
        : inputs(std::move(owned)), symmetric(rule_is_symmetric<Model>(inputs)) {}
    typename Model::Inputs inputs;
    bool symmetric;
    double operator()(std::int32_t row, std::int32_t col) const {
        return Model::probability(inputs, row, col);
    }
};

// The model's inputs read from a tuple of its arguments, in call order, and checked.
template <class Model, std::size_t... I>
typename Model::Inputs inputs_of(const py::tuple& arguments, std::int32_t n,
                                 std::index_sequence<I...>) {
    if (arguments.size() != sizeof...(I)) {
        throw py::value_error(std::string(Model::name) + " takes " + std::to_string(sizeof...(I)) +
                              " arguments after n");
    }
    typename Model::Inputs inputs;
    ((parameter_value<Model, I>(inputs) = BufferArgument<ParameterType<Model, I>>::read(
          arguments[I].template cast<PythonArgument<Model, I>>(), parameter_name<Model, I>())),
     ...);
    check_inputs<Model>(inputs, n);
    return inputs;
}

py::array_t<double> to_numbers(const std::vector<double>& values) {
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The variant's likelihood over one observed graph for one setting of the
// model's inputs: built from n, a tuple of the model's arguments, the
// observed edges, a list of tuples of the model's arguments at shifted
// settings (for base_sums), the worker count, the bytes its cache of
// probabilities may take, and optionally per shifted setting the (row type,
// column type) of the pairs it reaches (-1: any) with the nodes' types. Its
// passes take the variant's inputs as the samplers do and release the
// interpreter lock.
template <class Model, std::size_t... I>
void register_p1_likelihood(py::module_& module, std::index_sequence<I...> inputs) {
    using Likelihood = p1::Likelihood<RuleOf<Model>>;
    const std::string name = std::string(Model::name) + "_p1_likelihood";
    auto factors_of = [](const Likelihood& likelihood, const py::buffer& out_propensity,
                         const py::buffer& in_propensity, const py::buffer& reciprocity,
                         const py::buffer& reciprocity_types, std::int32_t type_count) {
        return p1::make_factors(read_p1_inputs(out_propensity, in_propensity, reciprocity,
                                               reciprocity_types, type_count),
                                likelihood.n());
    };
    py::class_<Likelihood>(module, name.c_str())
        .def(py::init([inputs](std::int32_t n, const py::tuple& arguments, const py::buffer& rows,
                               const py::buffer& cols, const py::list& shifted,
                               std::int32_t workers, std::size_t cache_bytes,
                               const py::list& scopes, const py::buffer& scope_types) {
                 if (n < 0) {
                     throw py::value_error("n must not be negative");
                 }
                 std::vector<RuleOf<Model>> rules;
                 rules.emplace_back(inputs_of<Model>(arguments, n, inputs));
                 for (const py::handle setting : shifted) {
                     rules.emplace_back(
                         inputs_of<Model>(py::reinterpret_borrow<py::tuple>(setting), n, inputs));
                 }
                 std::vector<std::uint32_t> row = read_buffer<std::uint32_t>(rows, "rows");
                 std::vector<std::uint32_t> col = read_buffer<std::uint32_t>(cols, "cols");
                 std::vector<p1::RuleScope> rule_scopes;
                 for (const py::handle scope : scopes) {
                     const auto pair = scope.cast<std::pair<std::int32_t, std::int32_t>>();
                     rule_scopes.push_back(p1::RuleScope{pair.first, pair.second});
                 }
                 std::vector<std::uint8_t> types =
                     read_buffer<std::uint8_t>(scope_types, "scope_types");
                 std::unique_ptr<Likelihood> likelihood;
                 run_without_lock([&] {
                     likelihood = std::make_unique<Likelihood>(
                         n, p1::observed_graph(n, row, col), std::move(rules), workers, cache_bytes,
                         std::move(rule_scopes), std::move(types));
                 });
                 return likelihood;
             }),
             py::arg("n"), py::arg("arguments"), py::arg("rows"), py::arg("cols"),
             py::arg("shifted"), py::arg("workers"), py::arg("cache_bytes"),
             // Empty bytes, not an array: the module must import without numpy.
             py::arg("scopes") = py::list(), py::arg("scope_types") = py::bytes())
        .def_property_readonly("cached", &Likelihood::cached)
        .def(
            "sums",
            [factors_of](Likelihood& likelihood, const py::buffer& out_propensity,
                         const py::buffer& in_propensity, const py::buffer& reciprocity,
                         const py::buffer& reciprocity_types, std::int32_t type_count,
                         const py::buffer& directions, std::size_t count, bool expected,
                         bool blocks) {
                const p1::Factors factors = factors_of(likelihood, out_propensity, in_propensity,
                                                       reciprocity, reciprocity_types, type_count);
                const std::vector<double> values = read_buffer<double>(directions, "directions");
                p1::PassSums result;
                run_without_lock(
                    [&] { result = likelihood.sums(factors, values, count, expected, blocks); });
                py::dict sums;
                sums["expected"] = to_numbers(result.expected);
                sums["blocks"] = to_numbers(result.blocks);
                sums["products"] = to_numbers(result.products);
                return sums;
            },
            py::arg("out_propensity"), py::arg("in_propensity"), py::arg("reciprocity"),
            py::arg("reciprocity_types"), py::arg("type_count"), py::arg("directions"),
            py::arg("count"), py::arg("expected") = true, py::arg("blocks") = true)
        .def(
            "loglik",
            [factors_of](Likelihood& likelihood, const py::buffer& out_propensity,
                         const py::buffer& in_propensity, const py::buffer& reciprocity,
                         const py::buffer& reciprocity_types, std::int32_t type_count) {
                const p1::Factors factors = factors_of(likelihood, out_propensity, in_propensity,
                                                       reciprocity, reciprocity_types, type_count);
                double value = 0;
                run_without_lock([&] { value = likelihood.loglik(factors); });
                return value;
            },
            py::arg("out_propensity"), py::arg("in_propensity"), py::arg("reciprocity"),
            py::arg("reciprocity_types"), py::arg("type_count"))
        .def(
            "base_sums",
            [factors_of](Likelihood& likelihood, const py::buffer& out_propensity,
                         const py::buffer& in_propensity, const py::buffer& reciprocity,
                         const py::buffer& reciprocity_types, std::int32_t type_count,
                         const py::buffer& steps) {
                const p1::Factors factors = factors_of(likelihood, out_propensity, in_propensity,
                                                       reciprocity, reciprocity_types, type_count);
                const std::vector<double> values = read_buffer<double>(steps, "steps");
                p1::BaseSums result;
                run_without_lock([&] { result = likelihood.base_sums(factors, values); });
                py::dict sums;
                sums["gradient"] = to_numbers(result.gradient);
                sums["information"] = to_numbers(result.information);
                sums["coupling"] = to_numbers(result.coupling);
                return sums;
            },
            py::arg("out_propensity"), py::arg("in_propensity"), py::arg("reciprocity"),
            py::arg("reciprocity_types"), py::arg("type_count"), py::arg("steps"));
}

template <class Model>
void register_model(py::module_& module) {
    constexpr auto inputs = std::make_index_sequence<parameter_count<Model>>{};
    register_sampler<Model, ScanSampler>(module, inputs);
    register_sampler<Model, SkipSampler>(module, inputs);
    register_p1_sampler<Model, P1ScanSampler>(module, inputs);
    register_p1_sampler<Model, P1SkipSampler>(module, inputs);
    register_p1_likelihood<Model>(module, inputs);
}

template <class... Models>
void register_models(py::module_& module, ModelList<Models...>) {
    (register_model<Models>(module), ...);
}

}  // namespace

}  // namespace linkgen

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native core of linkgen_tools: shares of a graph sampled into numpy arrays";
    m.attr("__version__") = LINKGEN_VERSION;
    linkgen::register_models(m, linkgen::Models{});
}
