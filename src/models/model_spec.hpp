#pragma once

// What every model file declares, and the little the bindings and the engine
// need to read it. A model spec is a struct with
//   Inputs                 the model's own inputs (everything but n and how
//                          the call runs: threads, shares, seeds);
//   name                   the name both modules bind it under;
//   parameters             parameter(name, &Inputs::member) for each input,
//                          in call order: the bindings convert and read the
//                          arguments in this order;
//   check(inputs, n)       throws std::invalid_argument, naming the input,
//                          where the sampler would read past an input;
//   sample(inputs, share)  samples one share (the fast kernel).
// The plain rule, the reference the fast kernel is checked against, sits in
// the same file, in namespace reference.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/edge_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_task.hpp"
#include "models/kernels.hpp"

namespace linkgen {

// One input of a model: its name in calls and where it lives in Inputs.
template <class Inputs, class Value>
struct Parameter {
    const char* name;
    Value Inputs::*member;
};

template <class Inputs, class Value>
constexpr Parameter<Inputs, Value> parameter(const char* name, Value Inputs::*member) {
    return {name, member};
}

// One share of a call, as the engine hands it to a task.
struct Share {
    std::int32_t start;
    std::int32_t n;
    std::int32_t step;
    EdgeBuffer& edges;
    const SeedPair& seeds;
    ScanControl* control;
};

template <class Model>
constexpr std::size_t parameter_count = std::tuple_size_v<decltype(Model::parameters)>;

// The type of the model's input I.
template <class Model, std::size_t I>
using ParameterType = std::remove_reference_t<
    decltype(std::declval<typename Model::Inputs&>().*(std::get<I>(Model::parameters).member))>;

template <class Model, std::size_t I>
constexpr const char* parameter_name() {
    return std::get<I>(Model::parameters).name;
}

template <class Model, std::size_t I>
ParameterType<Model, I>& parameter_value(typename Model::Inputs& inputs) {
    return inputs.*(std::get<I>(Model::parameters).member);
}

// The engine's task for the model's sampler over `inputs`, which must
// outlive it.
template <class Model>
ShareTask share_task(const typename Model::Inputs& inputs) {
    return [&inputs](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& edges,
                     const SeedPair& seeds, ScanControl* control) {
        Model::sample(inputs, Share{start, n, step, edges, seeds, control});
    };
}

// The models the modules bind, in the order they bind them.
template <class... Models>
struct ModelList {};

}  // namespace linkgen
