#pragma once

#include <cstdint>
#include <tuple>

#include "models/model_declaration.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// ER: every pair of distinct nodes connects with the same probability p.
struct Er {
    struct Inputs {
        double p;
    };
    static constexpr const char* name = "ER";
    static constexpr auto parameters = std::make_tuple(parameter("p", &Inputs::p));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    static bool symmetric(const Inputs&) { return true; }
    static constexpr ScanNeeds scan_needs = THRESHOLD_SCAN_NEEDS;
    static void sample(const Inputs& inputs, const Share& share);
    // Every pair's threshold, exactly.
    struct PairBounds {
        std::uint32_t threshold;
        PairThresholds upper(std::int32_t, std::int32_t) const { return {threshold, threshold}; }
    };
    static PairBounds pair_bounds(const Inputs& inputs, std::int32_t n);
    static PairProbabilities pair_probabilities(const Inputs& inputs, std::int32_t, std::int32_t) {
        return {inputs.p, inputs.p};
    }
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::NoLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

}  // namespace linkgen
