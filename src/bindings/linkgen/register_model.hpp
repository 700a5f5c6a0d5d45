#pragma once

// The linkgen function of a model: its arguments converted (all of them,
// whichever fails), its inputs checked, its shares sampled and returned as
// {"row": [...], "col": [...]}. Its parameters are n, the model's own, then
// threads and the two seeds.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/linkgen/call_arguments.hpp"
#include "bindings/linkgen/result_dict.hpp"
#include "engine/seeds.hpp"
#include "engine/share_runner.hpp"
#include "models/model_declaration.hpp"

namespace linkgen {

// A number argument, read by load_number.
template <class Number>
struct NumberCaster {
    Number value{};
    bool load(pybind11::handle source, bool) { return load_number(source, value); }
};

// Numbers by load_number, everything else by pybind11's own conversion.
template <class Value>
using Caster = std::conditional_t<std::is_arithmetic_v<Value>, NumberCaster<Value>,
                                  pybind11::detail::make_caster<Value>>;

template <class Value, class Number>
Value converted_value(NumberCaster<Number>&& caster) {
    return caster.value;
}

template <class Value, class Other>
Value converted_value(Other&& caster) {
    return pybind11::detail::cast_op<Value>(std::move(caster));
}

template <class Model, std::size_t... I>
pybind11::dict call_model(const std::string& signature, const pybind11::args& args,
                          const pybind11::kwargs& kwargs) {
    namespace py = pybind11;
    const py::object seed_default = py::int_(SEED_AUTO);
    const ParameterList parameters{
        {"n", parameter_name<Model, I>()..., "threads", "seed1", "seed2"},
        {py::object(), (static_cast<void>(I), py::object())..., py::object(), seed_default,
         seed_default}};
    std::vector<py::handle> bound;
    if (!bind_arguments(args, kwargs, parameters, bound)) {
        throw_incompatible_arguments(Model::name, signature, args, kwargs);
    }
    constexpr std::size_t THREADS = 1 + sizeof...(I);
    Caster<std::int32_t> n;
    std::tuple<Caster<ParameterType<Model, I>>...> values;
    Caster<std::int32_t> threads;
    Caster<std::uint64_t> seed1;
    Caster<std::uint64_t> seed2;
    // In call order, every one of them, before any failure is reported.
    const bool converted[] = {
        n.load(bound[0], true), std::get<I>(values).load(bound[1 + I], true)...,
        threads.load(bound[THREADS], true), seed1.load(bound[THREADS + 1], true),
        seed2.load(bound[THREADS + 2], true)};
    if (std::find(std::begin(converted), std::end(converted), false) != std::end(converted)) {
        throw_incompatible_arguments(Model::name, signature, args, kwargs);
    }
    typename Model::Inputs inputs;
    ((parameter_value<Model, I>(inputs) =
          converted_value<ParameterType<Model, I>>(std::move(std::get<I>(values)))),
     ...);
    check_share_count(threads.value);
    check_inputs<Model>(inputs, n.value);
    return sample_parallel(n.value, threads.value, seed1.value, seed2.value,
                           share_task<Model>(inputs, n.value));
}

template <class Model, std::size_t... I>
void register_model(pybind11::module_& module, std::index_sequence<I...>) {
    namespace py = pybind11;
    // The docstring, and the signature the TypeError quotes, are the ones
    // pybind11 writes for a function of the converted types: read from one.
    const py::cpp_function typed([](std::int32_t, const ParameterType<Model, I>&..., std::int32_t,
                                    std::uint64_t, std::uint64_t) { return py::dict(); },
                                 py::name(Model::name), py::arg("n"),
                                 py::arg(parameter_name<Model, I>())..., py::arg("threads"),
                                 py::arg("seed1") = SEED_AUTO, py::arg("seed2") = SEED_AUTO);
    const std::string doc = py::str(typed.attr("__doc__"));
    const std::size_t name_length = std::strlen(Model::name);
    std::string signature = doc.substr(name_length, doc.size() - name_length - 1);
    py::options options;
    options.disable_function_signatures();
    module.def(
        Model::name,
        [signature = std::move(signature)](const py::args& args, const py::kwargs& kwargs) {
            return call_model<Model, I...>(signature, args, kwargs);
        },
        doc.c_str());
}

template <class... Models>
void register_models(pybind11::module_& module, ModelList<Models...>) {
    (register_model<Models>(module, std::make_index_sequence<parameter_count<Models>>{}), ...);
}

}  // namespace linkgen
