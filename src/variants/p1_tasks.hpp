#pragma once

// The engine's tasks of the p1 variant over any model declaration: the
// variant reads the model's rule (`probability`) and, for the skip sampler,
// its skip sampler; everything else is the variant's own (variants/p1.hpp).

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/share_task.hpp"
#include "models/model_declaration.hpp"
#include "variants/p1.hpp"

namespace linkgen::p1 {

// The variant's scan over the model's inputs and the factors, which must
// both outlive it; the model's own scan where every new parameter is zero.
template <class Model>
ShareTask scan_task(const typename Model::Inputs& base, const Factors& factors, std::int32_t n) {
    if (factors.is_base) {
        return share_task<Model>(base, n);
    }
    return [&base, &factors](const Share& share) {
        scan_share(factors, share, [&base](std::int32_t row, std::int32_t col) {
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
            [&base](std::int32_t row, std::int32_t col) {
                return Model::probability(base, row, col);
            });
    };
}

}  // namespace linkgen::p1
