#pragma once

// What every model file declares, and the little the bindings, the engine
// and the checks need to read it. A model declaration is a struct with
//   Inputs                 the model's own inputs (everything but n and how
//                          the call runs: threads, shares, seeds);
//   name                   the name both modules bind it under;
//   parameters             parameter(name, &Inputs::member[, check]) for each
//                          input, in call order: the bindings convert, read
//                          and check the arguments in this order;
//   probability(inputs, row, col)
//                          the rule as written: the pair's probability as a
//                          double, evaluated in the order the law fixes; the
//                          plain scan (plain_share_task) evaluates it for
//                          every pair, the fast one where no bound settles
//                          the pair;
//   scan_needs             what its fast scan needs of an instruction set
//                          (THRESHOLD_SCAN_NEEDS or DISTANCE_SCAN_NEEDS),
//                          which picks the path it runs on;
//   sample(inputs, share)  samples one share (the fast scan);
//   SkipLayout, skip_layout(inputs, n), skip_sample(inputs, layout, share)
//                          the second sampler, the scan's law in O(n + edges)
//                          (skip/skip_sampler.hpp): what it builds once per
//                          call from the checked inputs, and one share of it.
// A model may declare
//   symmetric(inputs)      true only where probability(inputs, r, c) and
//                          probability(inputs, c, r) are the same double for
//                          every pair, so that readers of the rule may
//                          evaluate it once per unordered pair; a model that
//                          does not declare it is taken as asymmetric.
// A model whose shares read tables made from the inputs (cut tables,
// coordinate copies, thresholds by type) makes them once per call instead:
//   Prepared               what every share of a call reads;
//   prepare(inputs, n)     makes it, before the shares run;
//   sample(inputs, prepared, share)
//                          samples one share, only reading `prepared` (the
//                          shares run on many threads at once).
// A model may declare bounds on its thresholds that cost no evaluation of
// the rule, for the samplers that evaluate it only where bounds leave a pair
// open (the p1 variant's scan):
//   PairBounds             what the bounds read, made once per call;
//   pair_bounds(inputs, n) makes it from the checked inputs;
//   bounds.upper(lo, hi)   for lo < hi, a PairThresholds at least the
//                          acceptance thresholds of probability(lo, hi) and
//                          of probability(hi, lo); any numbers from those up
//                          to 2^24 are right, tighter ones leave fewer pairs
//                          to the rule.
// and both directions' probabilities at once, with what they share (the
// distance, the rule's parameters) computed once:
//   pair_probabilities(inputs, lo, hi)
//                          a PairProbabilities, bit for bit probability(lo,
//                          hi) and probability(hi, lo).
// The check of an input says what the sampler reads of it, so that a call
// that would read past its end fails first, with std::invalid_argument
// naming the input: one_per_node, or indexed_by_types(&Inputs::mtypes) for a
// table looked up by node type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_task.hpp"
#include "engine/threshold_bounds.hpp"
#include "engine/value_types.hpp"
#include "models/preconditions.hpp"
#include "scan/pair_scan.hpp"
#include "scan/scan_ops.hpp"

namespace linkgen {

// The checks an input may declare.
struct ReadAnyLength {};
struct OnePerNode {};
template <class Inputs>
struct IndexedByTypes {
    std::vector<std::uint8_t> Inputs::* types;
};

constexpr OnePerNode one_per_node{};

template <class Inputs>
constexpr IndexedByTypes<Inputs> indexed_by_types(std::vector<std::uint8_t> Inputs::* types) {
    return {types};
}

// One input of a model: its name in calls, where it lives in Inputs and
// what the sampler reads of it.
template <class Inputs, class Value, class Check>
struct Parameter {
    const char* name;
    Value Inputs::* member;
    Check check;
};

template <class Inputs, class Value, class Check = ReadAnyLength>
constexpr Parameter<Inputs, Value, Check> parameter(const char* name, Value Inputs::* member,
                                                    Check check = {}) {
    return {name, member, check};
}

template <class Inputs, class Value>
void check_input(const Parameter<Inputs, Value, ReadAnyLength>&, const Inputs&, std::int32_t) {}

template <class Inputs, class Value>
void check_input(const Parameter<Inputs, Value, OnePerNode>& input, const Inputs& inputs,
                 std::int32_t n) {
    check_node_sequence(input.name, (inputs.*input.member).size(), n);
}

template <class Inputs, class Value>
void check_input(const Parameter<Inputs, Value, IndexedByTypes<Inputs>>& input,
                 const Inputs& inputs, std::int32_t n) {
    check_type_table(inputs.*input.member, inputs.*input.check.types, n);
}

// Every input's check, in call order.
template <class Model>
void check_inputs(const typename Model::Inputs& inputs, std::int32_t n) {
    std::apply([&](const auto&... input) { (check_input(input, inputs, n), ...); },
               Model::parameters);
}

template <class Model>
constexpr std::size_t parameter_count = std::tuple_size_v<decltype(Model::parameters)>;

// The type of the model's input I.
template <class Model, std::size_t I>
using ParameterType = std::remove_reference_t<decltype(std::declval<typename Model::Inputs&>().*
                                                       (std::get<I>(Model::parameters).member))>;

template <class Model, std::size_t I>
constexpr const char* parameter_name() {
    return std::get<I>(Model::parameters).name;
}

template <class Model, std::size_t I>
ParameterType<Model, I>& parameter_value(typename Model::Inputs& inputs) {
    return inputs.*(std::get<I>(Model::parameters).member);
}

template <class Model, class = void>
struct HasPrepared : std::false_type {};

template <class Model>
struct HasPrepared<Model, std::void_t<typename Model::Prepared>> : std::true_type {};

template <class Model, class = void>
struct DeclaresSymmetric : std::false_type {};

template <class Model>
struct DeclaresSymmetric<
    Model, std::void_t<decltype(Model::symmetric(std::declval<const typename Model::Inputs&>()))>>
    : std::true_type {};

// Whether the model's rule over `inputs` gives both directions of every pair
// the same value (false where the model does not say).
template <class Model>
bool rule_is_symmetric(const typename Model::Inputs& inputs) {
    if constexpr (DeclaresSymmetric<Model>::value) {
        return Model::symmetric(inputs);
    } else {
        return false;
    }
}

// Whether a square table reads the same at [t][s] and [s][t] throughout.
template <class Value>
bool table_is_symmetric(const std::vector<std::vector<Value>>& table) {
    for (std::size_t t = 0; t < table.size(); ++t) {
        if (table[t].size() != table.size()) {
            return false;
        }
        for (std::size_t s = 0; s < t; ++s) {
            if (!(table[t][s] == table[s][t])) {
                return false;
            }
        }
    }
    return true;
}

template <class Model, class = void>
struct HasPairBounds : std::false_type {};

template <class Model>
struct HasPairBounds<Model, std::void_t<typename Model::PairBounds>> : std::true_type {};

// The engine's task for the model's sampler over `inputs`, which must
// outlive it, for calls over n nodes: what the shares read is prepared here,
// once, and shared by all of them.
template <class Model>
ShareTask share_task(const typename Model::Inputs& inputs, std::int32_t n) {
    if constexpr (HasPrepared<Model>::value) {
        const auto prepared =
            std::make_shared<const typename Model::Prepared>(Model::prepare(inputs, n));
        return [&inputs, prepared, n](const Share& share) {
            if (share.n != n) {
                throw std::logic_error("a share of a call over a different n");
            }
            Model::sample(inputs, *prepared, share);
        };
    } else {
        return [&inputs](const Share& share) { Model::sample(inputs, share); };
    }
}

// The engine's task for the model's sampler over `inputs`, which must
// outlive it, where every share makes what it reads for itself, as a lone
// share of a call would: for the checks and timings of single shares.
template <class Model>
ShareTask standalone_share_task(const typename Model::Inputs& inputs) {
    return [&inputs](const Share& share) { share_task<Model>(inputs, share.n)(share); };
}

// The engine's task for the model's skip sampler over `inputs` and the
// layout built from them, which must both outlive it.
template <class Model>
ShareTask skip_share_task(const typename Model::Inputs& inputs,
                          const typename Model::SkipLayout& layout) {
    return [&inputs, &layout](const Share& share) { Model::skip_sample(inputs, layout, share); };
}

// The engine's task for the model's plain scan over `inputs`, which must
// outlive it: per pair one draw and one evaluation of the rule as written,
// the reference that both samplers' shortcuts are checked against.
template <class Model>
ShareTask plain_share_task(const typename Model::Inputs& inputs) {
    return [&inputs](const Share& share) {
        scan_pairs(share, [&inputs](std::int32_t row, std::int32_t col) {
            return Model::probability(inputs, row, col);
        });
    };
}

// The models the modules bind, in the order they bind them.
template <class... Models>
struct ModelList {};

}  // namespace linkgen
