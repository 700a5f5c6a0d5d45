#pragma once

// The engine's tasks of the p1 variant over any model declaration: the
// variant reads the model's rule (`probability`) and, for the skip sampler,
// its skip sampler; everything else is the variant's own (variants/p1.hpp).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/draws.hpp"
#include "engine/share_task.hpp"
#include "engine/threshold_bounds.hpp"
#include "models/model_declaration.hpp"
#include "variants/p1.hpp"

namespace linkgen::p1 {

// Bounds that leave every pair to the rule, for a model that declares none.
struct NoPairBounds {
    PairThresholds upper(std::int32_t, std::int32_t) const { return {DRAW_RANGE, DRAW_RANGE}; }
};

template <class Model>
auto make_pair_bounds(const typename Model::Inputs& base, std::int32_t n) {
    if constexpr (HasPairBounds<Model>::value) {
        return Model::pair_bounds(base, n);
    } else {
        return NoPairBounds{};
    }
}

template <class Model, class = void>
struct HasPairProbabilities : std::false_type {};

template <class Model>
struct HasPairProbabilities<Model, std::void_t<decltype(&Model::pair_probabilities)>>
    : std::true_type {};

// Both directions' probabilities, by the model's pair_probabilities where
// it declares one.
template <class Model>
PairProbabilities pair_probabilities(const typename Model::Inputs& base, std::int32_t lo,
                                     std::int32_t hi) {
    if constexpr (HasPairProbabilities<Model>::value) {
        return Model::pair_probabilities(base, lo, hi);
    } else {
        return {Model::probability(base, lo, hi), Model::probability(base, hi, lo)};
    }
}

// The variant's scan over the model's inputs and the factors, which must
// both outlive it; the model's own scan where every new parameter is zero.
// The model's pair bounds are made here, once per call.
template <class Model>
ShareTask scan_task(const typename Model::Inputs& base, const Factors& factors, std::int32_t n) {
    if (factors.is_base) {
        return share_task<Model>(base, n);
    }
    const auto bounds = std::make_shared<const decltype(make_pair_bounds<Model>(base, n))>(
        make_pair_bounds<Model>(base, n));
    return [&base, &factors, bounds, n](const Share& share) {
        if (share.n != n) {
            throw std::logic_error("a share of a call over a different n");
        }
        scan_share(factors, share, *bounds, [&base](std::int32_t lo, std::int32_t hi) {
            return pair_probabilities<Model>(base, lo, hi);
        });
    };
}

// The variant's scan as plain_scan_share runs it, the reference for checks.
template <class Model>
ShareTask plain_scan_task(const typename Model::Inputs& base, const Factors& factors) {
    return [&base, &factors](const Share& share) {
        plain_scan_share(factors, share, [&base](std::int32_t row, std::int32_t col) {
            return Model::probability(base, row, col);
        });
    };
}

// The variant's skip sampler over the model's inputs, its skip layout and
// the factors, which must all outlive it; `key` is pair_key of the call's
// seeds. The model's own skip sampler where every new parameter is zero.
template <class Model>
ShareTask skip_task(const typename Model::Inputs& base, const typename Model::SkipLayout& layout,
                    const Factors& factors, std::uint64_t key) {
    if (factors.is_base) {
        return skip_share_task<Model>(base, layout);
    }
    if (factors.skip_rounds > MOST_SKIP_ROUNDS) {
        throw std::invalid_argument(
            "the propensities and reciprocity tilt some pair beyond what method=\"skip\" samples "
            "(it would take more than " +
            std::to_string(MOST_SKIP_ROUNDS) + " rounds): use method=\"scan\"");
    }
    return [&base, &layout, &factors, key](const Share& share) {
        skip_share(
            factors, key, share,
            [&base, &layout](const Share& round) { Model::skip_sample(base, layout, round); },
            [&base](std::int32_t lo, std::int32_t hi) {
                return pair_probabilities<Model>(base, lo, hi);
            });
    };
}

}  // namespace linkgen::p1
