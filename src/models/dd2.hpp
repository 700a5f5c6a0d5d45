#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/threshold_bounds.hpp"
#include "models/model_declaration.hpp"
#include "scan/scan_coordinates.hpp"
#include "scan/scan_rows.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// What every share of a DD2 call reads, made once per call before the
// shares run: the bound's parameters, the cut tables and the coordinate
// copies.
struct Dd2Tables {
    DecayParams params;
    int bucket_bits;
    std::vector<DistanceCuts> cuts;
    CoarseCuts coarse;
    bool has_coarse;
    SeparateCoordinates coordinates;
};

// DD2: a pair at distance d connects with the probability a exp(-b d).
struct Dd2 {
    struct Inputs {
        double a;
        double b;
        std::vector<Point3> xyz;
    };
    static constexpr const char* name = "DD2";
    static constexpr auto parameters =
        std::make_tuple(parameter("a", &Inputs::a), parameter("b", &Inputs::b),
                        parameter("xyz", &Inputs::xyz, one_per_node));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    // The distance's squares are the same either way round.
    static bool symmetric(const Inputs&) { return true; }
    static constexpr ScanNeeds scan_needs = DISTANCE_SCAN_NEEDS;
    using Prepared = Dd2Tables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // Bounds on every pair's threshold by its squared distance.
    struct PairBounds {
        DecayThresholdBounds decay;
        const Point3* xyz = nullptr;
        PairThresholds upper(std::int32_t lo, std::int32_t hi) const {
            const std::size_t bucket = decay.bucket(pair_squared_distance(
                xyz[static_cast<std::size_t>(lo)], xyz[static_cast<std::size_t>(hi)]));
            const std::uint32_t threshold = decay.upper(0, bucket);
            return {threshold, threshold};
        }
    };
    static PairBounds pair_bounds(const Inputs& inputs, std::int32_t n);
    // The distance is the same both ways, to the bit: so is the rule.
    static PairProbabilities pair_probabilities(const Inputs& inputs, std::int32_t lo,
                                                std::int32_t hi) {
        const double q = probability(inputs, lo, hi);
        return {q, q};
    }
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::DecayLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

}  // namespace linkgen
